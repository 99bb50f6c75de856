// The nearest-sample writers against the plain model, over every layout, depth, source space and source depth,
// direct and indexed, clamped and tiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"
#include "renderer/output/nearest/nearest.h"

namespace nearest_test {
namespace {

constexpr Dst kLayouts[] = {Dst::alpha, Dst::l, Dst::la, Dst::rgb, Dst::rgba, Dst::d, Dst::cmyk, Dst::cmyka};

struct Case {
    uint32_t width, height, bits, channels, model;
    bool opacity, indexed, replicate;
    uint32_t palette_bits;
};

// What a random case may be: its width and height ranges, one case in how many is indexed, and the index depths.
struct CaseRanges {
    uint32_t least_width, widths, heights, indexed_one_in;
    std::vector<uint32_t> index_depths;
};

Case random_case(std::mt19937& random, const CaseRanges& ranges) {
    constexpr uint32_t kDepths[] = {1, 2, 4, 8, 16, 32};
    constexpr uint32_t kChannelCounts[] = {0, 1, 3, 4};
    Case k{};
    k.width = ranges.least_width + random() % ranges.widths;
    k.height = 1 + random() % ranges.heights;
    k.channels = kChannelCounts[random() % 4];
    k.model = random() % 3;
    k.opacity = k.channels == 0 || random() % 2;
    k.indexed = random() % ranges.indexed_one_in == 0;
    k.bits = k.indexed ? ranges.index_depths[random() % ranges.index_depths.size()] : kDepths[random() % 6];
    k.palette_bits = random() % 2 ? 8 : 16;
    k.replicate = random() % 2;
    return k;
}

// A random image of the case, every component random; floats stay within 0 to 1.
Image make_image(const Case& k, std::mt19937& random) {
    Image image(k.width, k.height, k.bits, k.channels, k.opacity, k.model);
    image.fill.replicate = k.replicate;
    const uint32_t components = (k.channels == 0 ? 1 : k.channels) + (k.channels && k.opacity ? 1 : 0);
    if (k.indexed) {
        const uint32_t entries = 1u << k.bits;
        image.index(k.bits, k.palette_bits, entries);
        for (uint32_t e = 0; e < entries; ++e)
            for (uint32_t c = 0; c < components; ++c) image.set_entry(e, c, random() & ((1u << k.palette_bits) - 1));
        for (uint32_t r = 0; r < k.height; ++r)
            for (uint32_t c = 0; c < k.width; ++c) image.set(c, r, 0, random() & (entries - 1));
        return image;
    }
    for (uint32_t r = 0; r < k.height; ++r)
        for (uint32_t c = 0; c < k.width; ++c)
            for (uint32_t i = 0; i < components; ++i) {
                if (k.bits == 32)
                    image.set_float(c, r, i, static_cast<float>(random() % 1001) / 1000.0f);
                else
                    image.set(c, r, i, random() & ((1u << k.bits) - 1));
            }
    return image;
}

double dyadic(std::mt19937& random, int lo, int hi, int denominator) {
    return static_cast<double>(std::uniform_int_distribution<int>(lo, hi)(random)) / denominator;
}

// Runs `count` pixels of line `line` from x into one plain buffer and compares them with the model.
void expect_model(Image& image, Dst layout, bool wide, int32_t line, int32_t x, int32_t count, const char* what) {
    const uint16_t code = code_of(layout, wide);
    const SOUT_OutputFn writer = writer_for(code, image.fill);
    ASSERT_NE(writer, nullptr) << what;
    const int samples = samples_of(layout);
    const size_t bytes = static_cast<size_t>(count) * samples * (wide ? 2 : 1);
    Buffers buffers({samples}, bytes);
    Scene scene(image.fill, format(wide ? 16 : 8, 1, false, 0), format(wide ? 16 : 8, 1, false, 0));
    scene.at_line(line);
    ASSERT_TRUE(writer(scene.slot(), &scene.level, x, count, &buffers.out));
    ASSERT_TRUE(buffers.guards_intact(bytes)) << what;
    const Oracle oracle{image.fill, wide ? 65535u : 255u};
    for (int32_t i = 0; i < count; ++i) {
        uint32_t c, r;
        const std::vector<uint32_t> want =
            oracle.locate(x + i, line, &c, &r) ? oracle.convert(layout, oracle.components(c, r)) : oracle.gap(layout);
        for (int s = 0; s < samples; ++s) {
            uint32_t got;
            if (wide) {
                uint16_t w;
                std::memcpy(&w, buffers.memory[0].data() + (static_cast<size_t>(i) * samples + s) * 2, 2);
                got = w;
            } else {
                got = buffers.memory[0][static_cast<size_t>(i) * samples + s];
            }
            ASSERT_EQ(got, want[s]) << what << " pixel " << i << " sample " << s << " source " << c << "," << r;
        }
    }
}

TEST(NearestWriters, MatchThePlainModelOverRandomImages) {
    std::mt19937 random(20261228);
    const CaseRanges ranges{1, 5, 4, 3, {1, 2, 4, 8, 16}};
    for (int trial = 0; trial < 4000; ++trial) {
        Case k = random_case(random, ranges);
        std::string what = "trial " + std::to_string(trial) + " bits " + std::to_string(k.bits) + " channels " +
                           std::to_string(k.channels) + " model " + std::to_string(k.model) +
                           (k.indexed ? " indexed" : "") + (k.opacity ? " opacity" : "");
        if (k.indexed && k.bits == 16) {
            // A 16-bit index reaches any of 65536 entries; a small image uses few of them.
            k.width = 2;
            k.height = 2;
        }
        Image image = make_image(k, random);
        image.fill.opacity = random() % 3 ? 0xFFFF : static_cast<uint16_t>(random());
        image.fill.u_per_x = dyadic(random, -8, 8, 4);
        image.fill.v_per_x = random() % 2 ? 0 : dyadic(random, -8, 8, 8);
        image.fill.u_per_y = dyadic(random, -4, 4, 4);
        image.fill.v_per_y = dyadic(random, -4, 8, 4);
        image.fill.u_offset = dyadic(random, -24, 48, 8);
        image.fill.v_offset = dyadic(random, -24, 48, 8);
        image.fill.x0 = static_cast<int32_t>(random() % 7) - 3;
        image.fill.y0 = static_cast<int32_t>(random() % 7) - 3;
        if (random() % 3 == 0) {
            image.fill.tile_width = 1 + random() % 7;
            image.fill.tile_height = 1 + random() % 7;
            image.fill.mirror_x = random() % 2;
            image.fill.mirror_y = random() % 2;
            what += " tiled";
        }
        const Dst layout = kLayouts[random() % 8];
        const bool wide = random() % 2;
        const int32_t count = 1 + static_cast<int32_t>(random() % 40);
        const int32_t x = static_cast<int32_t>(random() % 30) - 8;
        const int32_t line = static_cast<int32_t>(random() % 12) - 2;
        expect_model(image, layout, wide, line, x, count, what.c_str());
        if (HasFatalFailure()) return;
        // The next line comes from the cache, by addition.
        expect_model(image, layout, wide, line + 1, x, count, what.c_str());
        if (HasFatalFailure()) return;
    }
}

// Enlarged by 1 to 4 and reduced, along rows of wider images: a source pixel met at several device pixels in a row,
// at one listed offset again, or in a column that repeats the one before (as the few values of images of 1 to 4
// bits often do), is converted once and put again, and must give what converting each pixel gives.
TEST(NearestWriters, EnlargedAndReducedRowsMatchThePlainModel) {
    std::mt19937 random(20261229);
    const double steps[] = {1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 0.4, 2.0 / 3, 0.3, 1.5, 2, 3, -1.0 / 2, -0.4, -2};
    const CaseRanges ranges{8, 33, 3, 4, {1, 2, 4, 8}};
    for (int trial = 0; trial < 3000; ++trial) {
        const Case k = random_case(random, ranges);
        Image image = make_image(k, random);
        image.fill.opacity = random() % 3 ? 0xFFFF : static_cast<uint16_t>(random());
        const double step = steps[random() % std::size(steps)];
        image.fill.u_per_x = step;
        image.fill.v_per_x = 0;
        image.fill.u_per_y = 0;
        image.fill.v_per_y = 1;
        // Starts inside the image, mostly, so that the run has an unchecked middle. Every position lies at least
        // 1/80 from a column's edge, so that stepping by a step that is not dyadic (1/3, 0.4, 0.3) and placing each
        // pixel afresh, as the model does, find the same column.
        const int w8 = 8 * static_cast<int>(k.width);
        image.fill.u_offset =
            (step > 0 ? dyadic(random, -16, w8 / 2, 8) : dyadic(random, w8 / 2, w8 + 16, 8)) + 1.0 / 16;
        image.fill.v_offset = dyadic(random, 0, 8 * static_cast<int>(k.height) - 1, 8);
        std::string what = "trial " + std::to_string(trial) + " step " + std::to_string(step) + " bits " +
                           std::to_string(k.bits) + " channels " + std::to_string(k.channels) + " model " +
                           std::to_string(k.model) + (k.indexed ? " indexed" : "") + (k.opacity ? " opacity" : "");
        if (random() % 4 == 0) {
            // Periods past the image's width leave gaps, which come in runs of their own.
            image.fill.tile_width = k.width + random() % 6;
            image.fill.tile_height = k.height;
            image.fill.mirror_x = random() % 2;
            what += " tiled";
        }
        const Dst layout = kLayouts[random() % 8];
        const bool wide = random() % 2;
        const int32_t count = 1 + static_cast<int32_t>(random() % 160);
        const int32_t x = static_cast<int32_t>(random() % 12) - 4;
        expect_model(image, layout, wide, 0, x, count, what.c_str());
        if (HasFatalFailure()) return;
    }
}

// A tiled row crosses many copies of its tile, which start at one place in the tile after the first: each copy
// must give what converting its pixels gives, whether the tile's period is its width or leaves gaps, the first copy
// starts within the tile, and the last one stops short.
TEST(NearestWriters, TiledRowsOverManyCopiesMatchThePlainModel) {
    std::mt19937 random(20261230);
    const double steps[] = {1, 1.0 / 2, 1.0 / 4, 2, 3};
    const CaseRanges ranges{2, 12, 3, 4, {1, 2, 4, 8}};
    for (int trial = 0; trial < 2000; ++trial) {
        const Case k = random_case(random, ranges);
        Image image = make_image(k, random);
        image.fill.opacity = random() % 3 ? 0xFFFF : static_cast<uint16_t>(random());
        const double step = steps[random() % std::size(steps)];
        image.fill.u_per_x = step;
        image.fill.v_per_x = 0;
        image.fill.u_per_y = 0;
        image.fill.v_per_y = 1;
        image.fill.u_offset = dyadic(random, 0, 8 * static_cast<int>(k.width) - 1, 8);
        image.fill.v_offset = dyadic(random, 0, 8 * static_cast<int>(k.height) - 1, 8);
        image.fill.tile_width = k.width + (random() % 3 == 0 ? random() % 4 : 0);
        image.fill.tile_height = k.height;
        const Dst layout = kLayouts[random() % 8];
        const bool wide = random() % 2;
        const int32_t count = 40 + static_cast<int32_t>(random() % 400);
        const int32_t x = static_cast<int32_t>(random() % 12) - 4;
        const std::string what = "trial " + std::to_string(trial) + " step " + std::to_string(step) + " width " +
                                 std::to_string(k.width) + " period " + std::to_string(image.fill.tile_width) +
                                 " bits " + std::to_string(k.bits) + " channels " + std::to_string(k.channels);
        expect_model(image, layout, wide, static_cast<int32_t>(random() % 5), x, count, what.c_str());
        if (HasFatalFailure()) return;
    }
}

// Where the band loop moves one plain buffer past each piece that a span writer hands back.
struct PieceCursor {
    SO_OutBufs* out;
    size_t pixel_bytes;
    int32_t next_x;
    bool in_order = true;

    static bool done(void* context, int32_t x, int32_t count) {
        auto& cursor = *static_cast<PieceCursor*>(context);
        cursor.in_order = cursor.in_order && x == cursor.next_x && count >= 1 && count <= velk::kMaxSpan;
        cursor.next_x = x + count;
        cursor.out->buffers[0].data += cursor.pixel_bytes * static_cast<size_t>(count);
        return true;
    }
};

// A span longer than a piece, walked once by the writer's span form, gives byte for byte what the writer gives called
// for each piece in turn, at odd offsets, over enlarged, reduced, reversed, turned and tiled images.
TEST(NearestWriters, SpansOfManyPiecesMatchTheWriterPieceByPiece) {
    std::mt19937 random(20261231);
    const double steps[] = {1, 1.0 / 3, 0.4, 1.0 / 8, 1.0 / 16, 3, -1.0 / 2, -1.0 / 8};
    const CaseRanges ranges{16, 700, 40, 4, {1, 2, 4, 8}};
    for (int trial = 0; trial < 300; ++trial) {
        const Case k = random_case(random, ranges);
        Image image = make_image(k, random);
        const double step = steps[random() % std::size(steps)];
        const int kind = static_cast<int>(random() % 4);  // 0 rows, 1 turned, 2 tiled rows, 3 one column wide
        image.fill.u_per_x = kind == 3 ? 0 : step;
        image.fill.v_per_x = kind == 1 ? step / 7 : 0;
        image.fill.u_per_y = 0;
        image.fill.v_per_y = 1;
        image.fill.u_offset = dyadic(random, -64, 8 * static_cast<int>(k.width) + 64, 8) + 1.0 / 16;
        image.fill.v_offset = dyadic(random, 0, 8 * static_cast<int>(k.height) - 1, 8);
        if (kind == 2) {
            image.fill.tile_width = k.width + random() % 3;
            image.fill.tile_height = k.height;
        }
        const Dst layout = kLayouts[random() % 8];
        const bool wide = random() % 2;
        const SOUT_OutputFn writer = writer_for(code_of(layout, wide), image.fill);
        const SOUT_SpanForm form = SOUT_nearest_span_form_of(code_of(layout, wide));
        ASSERT_EQ(form.writer, writer);
        const SOUT_SpanOutputFn span = form.span;
        ASSERT_NE(span, nullptr);
        const int32_t count = velk::kMaxSpan + 1 + static_cast<int32_t>(random() % 5000);
        const int32_t x = static_cast<int32_t>(random() % 2000) - 999;
        const int32_t line = static_cast<int32_t>(random() % 5);
        const std::string what = "trial " + std::to_string(trial) + " kind " + std::to_string(kind) + " step " +
                                 std::to_string(step) + " width " + std::to_string(k.width) + " x " +
                                 std::to_string(x) + " count " + std::to_string(count);
        const size_t pixel_bytes = static_cast<size_t>(samples_of(layout)) * (wide ? 2 : 1);
        const size_t bytes = pixel_bytes * static_cast<size_t>(count);
        const SO_PixelFormat depth = format(wide ? 16 : 8, 1, false, 0);

        Buffers whole({samples_of(layout)}, bytes);
        Scene scene(image.fill, depth, depth);
        scene.at_line(line);
        PieceCursor cursor{&whole.out, pixel_bytes, x};
        ASSERT_TRUE(span(scene.slot(), &scene.level, x, count, &whole.out, {&cursor, PieceCursor::done})) << what;
        EXPECT_TRUE(cursor.in_order && cursor.next_x == x + count) << what;
        ASSERT_TRUE(whole.guards_intact(bytes)) << what;

        Buffers pieces({samples_of(layout)}, bytes);
        Scene plain(image.fill, depth, depth);
        plain.at_line(line);
        for (int32_t done = 0; done < count; done += velk::kMaxSpan) {
            const int32_t piece = std::min(count - done, velk::kMaxSpan);
            pieces.descriptors[0].data = pieces.memory[0].data() + pixel_bytes * static_cast<size_t>(done);
            ASSERT_TRUE(writer(plain.slot(), &plain.level, x + done, piece, &pieces.out)) << what;
        }
        ASSERT_TRUE(std::equal(whole.memory[0].begin(), whole.memory[0].end(), pieces.memory[0].begin())) << what;
    }
}

// The band loop gives a long span to the span form when the span's writer is the one chosen for the output, so no
// destination's table may hold a writer with a span form but its own.
TEST(NearestWriters, EveryWriterWithASpanFormIsItsDestinationsOwn) {
    std::vector<SOUT_OutputFn> with_forms;
    for (int code = 0; code < SO_FORMAT_CODE_COUNT; ++code) {
        const SOUT_SpanForm form = SOUT_nearest_span_form_of(static_cast<uint16_t>(code));
        EXPECT_EQ(form.writer == nullptr, form.span == nullptr) << "code " << code;
        if (form.writer) with_forms.push_back(form.writer);
    }
    for (const Dst layout : kLayouts)
        for (const bool wide : {false, true})
            EXPECT_NE(SOUT_nearest_span_form_of(code_of(layout, wide)).span, nullptr) << samples_of(layout) << wide;
    for (int code = 0; code < SO_FORMAT_CODE_COUNT; ++code) {
        const SOUT_OutputFn* table = SOUT_output_from_bitmap[code];
        if (!table) continue;
        const SOUT_OutputFn own = SOUT_nearest_span_form_of(static_cast<uint16_t>(code)).writer;
        for (int slot = 0; slot < kNearestSlots; ++slot) {
            const bool has_form = std::find(with_forms.begin(), with_forms.end(), table[slot]) != with_forms.end();
            EXPECT_TRUE(!has_form || table[slot] == own) << "code " << code << " slot " << slot;
        }
    }
}

}  // namespace
}  // namespace nearest_test

namespace {

using namespace nearest_test;

// A writer that cannot write fails with its cause on record, never silently.
TEST(NearestWriters, AFailedRunRecordsItsCause) {
    Image image(4, 1, 8, 3, false, GBC_MODEL_ADDITIVE);
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    Scene scene(image.fill, format(8, 3, false, 0), format(8, 3, false, 0));
    scene.instance->errors = &errors;
    scene.instance->slot.temp_line = nullptr;  // three buffers are staged, but there is no line to stage in
    Buffers buffers({1, 1, 1}, 4);
    EXPECT_FALSE(writer_for(6, image.fill)(scene.slot(), &scene.level, 0, 4, &buffers.out));
    EXPECT_STRNE(errors.text, "");
    GER_init(&errors, nullptr, nullptr);
    VELK_FillHandle flat{};
    scene.level.fill = &flat;
    EXPECT_FALSE(writer_for(6, image.fill)(scene.slot(), &scene.level, 0, 4, &buffers.out));
    EXPECT_STRNE(errors.text, "");
}

}  // namespace
