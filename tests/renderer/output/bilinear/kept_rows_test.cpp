#include "renderer/output/bilinear/kept_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display_list/display_list.h"
#include "image_fixture.h"
#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/clamped_row.h"
#include "support/test_allocator.h"

namespace {

using namespace velk::output;
using namespace velk::output::bilinear;

// A render slot whose instance lends the kept rows from a test allocator, over a band `width` pixels wide.
struct KeepingSlot {
    test::TestAllocator allocator;
    VELK_DisplayList list{};
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();

    explicit KeepingSlot(int32_t width) {
        list.width = static_cast<uint32_t>(width);
        instance->allocator = &allocator;
        instance->display_list = &list;
        instance->band = {0, 0, width, 1 << 20};
        instance->slot.instance = instance.get();
    }
    ~KeepingSlot() { get()->kept_rows.free(&allocator); }

    SO_RenderSlot* get() { return &instance->slot; }
};

// ---- The rows kept, and where a run finds them ------------------------------------------------------------------

// Which rows a run finds kept, step by step: the next line's rows, lines that jump, and runs whose positions differ
// in anything (start, length, first position to the bit, fill) or that come after the rows were forgotten.
TEST(KeptRows, ARunReadsOnlyRowsKeptForTheSamePositions) {
    KeepingSlot slot(400);
    std::vector<uint8_t> image(20 * 64 * 3);
    const int fill_a = 0, fill_b = 0;
    auto row = [&](int r) { return image.data() + r * 64 * 3; };
    const double u = 2.25, next_u = std::nextafter(u, 10.0);
    const struct {
        const char* what;
        const void* fill;
        int top, bottom, x, count;
        double u;
        bool forget;
        bool top_read, bottom_read;
    } steps[] = {
        {"the first run", &fill_a, 0, 1, 10, 50, u, false, false, false},
        {"the same run on the next line", &fill_a, 0, 1, 10, 50, u, false, true, true},
        {"one row down", &fill_a, 1, 2, 10, 50, u, false, true, false},
        {"the same rows again", &fill_a, 1, 2, 10, 50, u, false, true, true},
        {"one row up", &fill_a, 0, 1, 10, 50, u, false, false, true},
        {"a jump", &fill_a, 5, 6, 10, 50, u, false, false, false},
        {"the last row twice", &fill_a, 6, 6, 10, 50, u, false, true, true},
        {"a run that starts a column further", &fill_a, 6, 7, 11, 50, u, false, false, false},
        {"a shorter run", &fill_a, 6, 7, 11, 49, u, false, false, false},
        {"the first position one unit further", &fill_a, 6, 7, 11, 49, next_u, false, false, false},
        {"the same again", &fill_a, 6, 7, 11, 49, next_u, false, true, true},
        {"another fill", &fill_b, 6, 7, 11, 49, next_u, false, false, false},
        {"after the rows are forgotten", &fill_b, 6, 7, 11, 49, next_u, true, false, false},
        {"a run of its own beside it", &fill_b, 6, 7, 100, 50, u, false, false, false},
        {"both runs keep their rows", &fill_b, 6, 7, 11, 49, next_u, false, true, true},
    };
    for (const auto& step : steps) {
        if (step.forget) forget_kept_rows(slot.get());
        KeptRows kept{};
        ASSERT_TRUE(plan_kept_rows(slot.get(), KeptRun{step.fill, 3, 64, 3, step.x, step.count, step.u, 0.5},
                                   row(step.top), row(step.bottom), &kept))
            << step.what;
        EXPECT_EQ(kept.top.formed, step.top_read) << step.what;
        EXPECT_EQ(kept.bottom.formed, step.bottom_read) << step.what;
        // One row is formed once, and two rows are never formed into or read from the same blends.
        if (step.top == step.bottom) {
            EXPECT_EQ(kept.top.blends, kept.bottom.blends) << step.what;
            EXPECT_TRUE(kept.bottom.formed) << step.what;
        } else {
            EXPECT_NE(kept.top.blends, kept.bottom.blends) << step.what;
        }
    }
}

// Runs outside the band, and a slot without memory for the arrays, keep nothing.
TEST(KeptRows, KeepNothingOutsideTheBandOrWithoutMemory) {
    std::vector<uint8_t> image(2 * 64 * 3);
    KeptRows kept{};
    KeepingSlot slot(100);
    const int fill = 0;
    EXPECT_FALSE(plan_kept_rows(slot.get(), KeptRun{&fill, 3, 64, 3, -1, 10, 0.0, 0.5}, image.data(),
                                image.data() + 192, &kept));
    EXPECT_FALSE(plan_kept_rows(slot.get(), KeptRun{&fill, 3, 64, 3, 91, 10, 0.0, 0.5}, image.data(),
                                image.data() + 192, &kept));
    EXPECT_TRUE(plan_kept_rows(slot.get(), KeptRun{&fill, 3, 64, 3, 90, 10, 0.0, 0.5}, image.data(), image.data() + 192,
                               &kept));

    KeepingSlot refusing(100);
    refusing.allocator.fail_request(0);
    EXPECT_FALSE(plan_kept_rows(refusing.get(), KeptRun{&fill, 3, 64, 3, 0, 10, 0.0, 0.5}, image.data(),
                                image.data() + 192, &kept));
    EXPECT_TRUE(refusing.allocator.has_failed());
    refusing.allocator.stop_failing();
    EXPECT_FALSE(plan_kept_rows(refusing.get(), KeptRun{&fill, 3, 64, 3, 0, 10, 0.0, 0.5}, image.data(),
                                image.data() + 192, &kept))
        << "a refusal holds for the rest of the render";
}

// A line blended down ahead is found only by a run over the same rows, positions and fill at the same fraction to
// the bit, and not once the rows are forgotten or a later run's lines ahead cover its place.
TEST(KeptRows, ALineAheadIsFoundOnlyForTheSameRowsPositionsAndFraction) {
    KeepingSlot slot(400);
    std::vector<uint8_t> image(4 * 64 * 3);
    const int fill_a = 0, fill_b = 0;
    const uint8_t *row0 = image.data(), *row1 = row0 + 192, *row2 = row1 + 192;
    const KeptRun run{&fill_a, 3, 64, 3, 10, 50, 2.25, 0.5};
    KeptRows kept{};
    ASSERT_TRUE(plan_kept_rows(slot.get(), run, row0, row1, &kept));
    const double fy[] = {0.25, 0.5, 0.75, 0.9};
    plan_lines_ahead(slot.get(), run, row0, row1, fy, 4, &kept.ahead);
    ASSERT_EQ(kept.ahead.lines, kMostLinesAhead);
    for (int j = 0; j < kMostLinesAhead; ++j)
        EXPECT_EQ(find_line_ahead(slot.get(), run, row0, row1, fy[j]), kept.ahead.samples[j]) << j;
    KeptRun moved = run;
    moved.u = std::nextafter(run.u, 10.0);
    KeptRun other_fill = run;
    other_fill.fill = &fill_b;
    EXPECT_EQ(find_line_ahead(slot.get(), run, row0, row1, std::nextafter(fy[0], 1.0)), nullptr);
    EXPECT_EQ(find_line_ahead(slot.get(), run, row1, row2, fy[0]), nullptr);
    EXPECT_EQ(find_line_ahead(slot.get(), run, row0, row0, fy[0]), nullptr);
    EXPECT_EQ(find_line_ahead(slot.get(), moved, row0, row1, fy[0]), nullptr);
    EXPECT_EQ(find_line_ahead(slot.get(), other_fill, row0, row1, fy[0]), nullptr);
    // A run over the next rows, at a place that overlaps, takes the first array's place.
    const KeptRun next{&fill_a, 3, 64, 3, 30, 50, 2.25, 0.5};
    ASSERT_TRUE(plan_kept_rows(slot.get(), next, row1, row2, &kept));
    plan_lines_ahead(slot.get(), next, row1, row2, fy, 1, &kept.ahead);
    EXPECT_EQ(kept.ahead.lines, 1);
    EXPECT_EQ(find_line_ahead(slot.get(), run, row0, row1, fy[0]), nullptr);
    EXPECT_NE(find_line_ahead(slot.get(), run, row0, row1, fy[1]), nullptr);
    EXPECT_NE(find_line_ahead(slot.get(), next, row1, row2, fy[0]), nullptr);
    forget_kept_rows(slot.get());
    EXPECT_EQ(find_line_ahead(slot.get(), next, row1, row2, fy[0]), nullptr);
    EXPECT_EQ(find_line_ahead(slot.get(), run, row0, row1, fy[1]), nullptr);
}

// ---- Pixels from kept rows ----------------------------------------------------------------------------------------

using Sampler = void (*)(Isa, const ClampedRow&, double, double, int32_t, uint8_t, const Run<uint8_t>&,
                         const KeptRows*);

// A picture drawn over part of each line, in runs of at most `piece` pixels, moving down its rows by `rows_a_line`.
struct Picture {
    size_t colours, samples, pixel_bytes;
    Sampler sampler;
    int64_t width, height;
    double du, row_start, rows_a_line;
    int32_t piece;
    std::vector<uint8_t> bytes;
    int32_t x0 = 0, x1 = 0;  // the part of the line it covers
    double v = 0.0;
};

Picture picture(size_t colours, size_t samples, size_t pixel_bytes, int64_t width, int64_t height, double du,
                double rows_a_line, int32_t piece, std::mt19937& random) {
    static constexpr Sampler kSamplers[] = {sample_clamped_row_with<3, 3>, sample_clamped_row_with<3, 4>,
                                            sample_clamped_row_with<4, 4>, sample_clamped_row_with<4, 5>};
    Picture p{};
    p.colours = colours, p.samples = samples, p.pixel_bytes = pixel_bytes;
    p.sampler = kSamplers[(colours - 3) * 2 + samples - colours];
    p.width = width, p.height = height;
    p.du = du, p.row_start = -0.3, p.rows_a_line = rows_a_line, p.v = -0.6;
    p.piece = piece;
    p.bytes.resize(static_cast<size_t>(width * height) * pixel_bytes);
    for (auto& b : p.bytes) b = static_cast<uint8_t>(random());
    return p;
}

// Many lines of four pictures side by side, drawn in a random order: one enlarged down the page, one moved a row a
// line, one reduced along the line and off the image's right edge, one reduced by more than two columns a pixel. Their
// edges move now and then, as clips change the runs, and then they overlap for a while; now and then a picture jumps
// rows, or its row start moves along the line. Every run blended down from kept rows must equal the run sampled from
// the image.
TEST(KeptRows, BlendingDownKeptRowsEqualsSamplingOverManyLines) {
    std::vector<Isa> isas{Isa::portable};
    if (widest_isa() >= Isa::avx2) isas.push_back(Isa::avx2);
    constexpr int32_t kBand = 1200;
    for (const Isa isa : isas) {
        SCOPED_TRACE(isa == Isa::avx2 ? "avx2" : "portable");
        std::mt19937 random(6151);
        KeepingSlot slot(kBand);
        std::vector<Picture> pictures;
        pictures.push_back(picture(3, 3, 3, 300, 90, 0.4, 0.4, 256, random));
        pictures.push_back(picture(4, 5, 4, 120, 200, 0.61, 1.0, 2048, random));
        pictures.push_back(picture(3, 4, 4, 700, 300, 1.7, 0.37, 200, random));
        pictures.push_back(picture(4, 4, 5, 2000, 40, 2.6, 0.25, 160, random));
        pictures[0].x0 = 0, pictures[0].x1 = 450;
        pictures[1].x0 = 450, pictures[1].x1 = 780;
        pictures[2].x0 = 780, pictures[2].x1 = 900;
        pictures[3].x0 = 900, pictures[3].x1 = 1200;
        pictures[3].row_start = -2300.2;  // columns 40 to 820
        int64_t read = 0, formed = 0;
        for (int line = 0; line < 400; ++line) {
            std::vector<size_t> order{0, 1, 2, 3};
            std::shuffle(order.begin(), order.end(), random);
            for (const size_t which : order) {
                Picture& p = pictures[which];
                p.v += random() % 23 == 0 ? static_cast<double>(random() % 5) + 0.5 : p.rows_a_line;
                if (p.v > static_cast<double>(p.height)) p.v -= static_cast<double>(p.height);
                if (random() % 16 == 0) p.x0 = std::max<int32_t>(0, p.x0 + static_cast<int32_t>(random() % 31) - 15);
                if (random() % 16 == 0)
                    p.x1 = std::min<int32_t>(kBand, p.x1 + static_cast<int32_t>(random() % 31) - 15);
                if (random() % 37 == 0) p.row_start += 0.3;
                const Tap ty = clamp_tap(p.height, p.v);
                const size_t stride = static_cast<size_t>(p.width) * p.pixel_bytes;
                const ClampedRow row{p.bytes.data() + static_cast<size_t>(ty.i0) * stride,
                                     p.bytes.data() + static_cast<size_t>(ty.i1) * stride, p.pixel_bytes, p.width,
                                     ty.fraction};
                for (int32_t x = p.x0; x < p.x1; x += p.piece) {
                    const int32_t count = std::min(p.piece, p.x1 - x);
                    const double u = static_cast<double>(x) * p.du + p.row_start;
                    KeptRows kept{};
                    ASSERT_TRUE(plan_kept_rows(
                        slot.get(),
                        KeptRun{&p, p.pixel_bytes, p.width, static_cast<uint32_t>(p.colours), x, count, u, p.du},
                        row.top, row.bottom, &kept));
                    read += kept.top.formed + kept.bottom.formed;
                    formed += !kept.top.formed + !kept.bottom.formed;
                    const size_t bytes = static_cast<size_t>(count) * p.samples;
                    std::vector<uint8_t> got(bytes, 0xA5), want(bytes, 0xA5);
                    const auto n = static_cast<int>(p.samples);
                    const velk::output::Run<uint8_t> got_run{reinterpret_cast<std::byte*>(got.data()),
                                                             n,
                                                             n - 1,
                                                             static_cast<int>(p.colours),
                                                             p.samples > p.colours,
                                                             false};
                    const velk::output::Run<uint8_t> want_run{reinterpret_cast<std::byte*>(want.data()),
                                                              n,
                                                              n - 1,
                                                              static_cast<int>(p.colours),
                                                              p.samples > p.colours,
                                                              false};
                    p.sampler(isa, row, u, p.du, count, 0x5C, got_run, &kept);
                    p.sampler(isa, row, u, p.du, count, 0x5C, want_run, nullptr);
                    ASSERT_EQ(got, want) << "line " << line << " picture " << which << " x " << x << " count " << count
                                         << " rows " << ty.i0 << ", " << ty.i1;
                }
            }
        }
        // Most rows come from what earlier runs kept.
        EXPECT_GT(read, formed);
    }
}

// ---- The writers ------------------------------------------------------------------------------------------------

// The writers draw the same pixels with kept rows as without: on successive lines of a picture enlarged down the page
// and on lines that skip, revisit or go back up, in runs that a moving clip cuts, and with two pictures on each line.
TEST(KeptRows, WritersDrawTheSamePixelsAsWithoutThem) {
    using namespace bilinear_test;
    constexpr int32_t kBand = 160;
    struct Case {
        const char* destination;
        uint32_t colours;
        bool subtractive;
    };
    for (const Case& c :
         {Case{"rgb8", 3, false}, Case{"rgba8", 3, false}, Case{"cmyk8", 4, true}, Case{"cmyka8", 4, true}}) {
        SCOPED_TRACE(c.destination);
        const Destination* d = nullptr;
        for (const Destination& each : destinations())
            if (std::string(each.name) == c.destination) d = &each;
        ASSERT_NE(d, nullptr);
        std::mt19937 random(811);
        std::vector<std::unique_ptr<Image>> images;
        for (const double rdv : {0.4, -0.7}) {
            ImageDescription s;
            s.colours = c.colours;
            s.subtractive = c.subtractive;
            s.width = 41, s.height = 23;
            s.du = 0.29, s.dv = 0.0, s.rdu = 0.0, s.rdv = rdv, s.tu = -1.1, s.tv = rdv > 0 ? -0.6 : 22.5;
            images.push_back(std::make_unique<Image>(s, random));
        }
        // One instance keeps rows, the other cannot have them.
        test::TestAllocator allocator;
        const SO_PixelFormat output =
            output_test::format(8, d->colours, d->opacity, d->subtractive ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE);
        output_test::Instance keeping(output, output), plain(output, output);
        for (output_test::Instance* instance : {&keeping, &plain}) {
            instance->list.width = kBand;
            instance->get()->band = {0, 0, kBand, 100};
            instance->get()->allocator = &allocator;
        }
        plain.slot()->kept_rows.refused = true;
        int32_t line = 0;
        for (int step = 0; step < 60; ++step) {
            line += random() % 11 == 0 ? static_cast<int32_t>(random() % 7) - 3 : 1;
            for (auto& image : images) {
                const int32_t x0 = static_cast<int32_t>(random() % 3 == 0 ? random() % 20 : 5);
                const int32_t x1 = kBand - static_cast<int32_t>(random() % 3 == 0 ? random() % 20 : 5);
                for (int32_t x = x0; x < x1; x += 64) {
                    const int32_t count = std::min(64, x1 - x);
                    std::vector<uint8_t> results[2];
                    for (int which = 0; which < 2; ++which) {
                        output_test::Instance& instance = which == 0 ? keeping : plain;
                        instance.get()->current_line = line;
                        output_test::Buffers buffers({d->samples()}, static_cast<size_t>(count) * d->samples(), 0);
                        ASSERT_TRUE(writer_for(*d, *image)(instance.slot(), &image->level, x, count, &buffers.out));
                        results[which] = buffers[0];
                    }
                    ASSERT_EQ(results[0], results[1]) << "line " << line << " x " << x;
                }
            }
        }
        EXPECT_NE(keeping.slot()->kept_rows.record, nullptr);
        keeping.slot()->kept_rows.free(&allocator);
    }
}

}  // namespace
