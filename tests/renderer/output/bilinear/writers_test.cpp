/*
 * Compares the interpolated image writers, sample by sample, with a reference model over a broad
 * sweep of sources, tilings and steps. A sweep builds descriptions, each becomes an image with
 * reproducible random contents, and every destination's writer draws short runs that are checked
 * against the model and against guard bytes. Further tests repeat this with padded pixels and with
 * samples dealt over several buffers, and compare the fast and general sampling rules directly
 * with each other. The image keeps a cached row start between runs, so the order of lines and the
 * reuse of an image are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "image_fixture.h"

namespace {

using namespace bilinear_test;
using output_test::Buffers;
using output_test::format;
using output_test::Instance;

constexpr int kRun = 23;
// Buffers start out filled with this byte, so a sample that should stay untouched is recognised by
// still holding it.
constexpr uint8_t kGuard = 0xA5;

// The label goes into failure messages, because the sweep runs thousands of cases inside one test.
struct Case {
    ImageDescription description;
    std::string label;
};

// Runs `count` pixels from x on `line` into one buffer (pad flag as given) and returns the buffer, which holds one
// guard pixel past the run.
std::vector<uint8_t> run_one_buffer(Image& image, const Destination& d, int32_t x, int32_t line, int32_t count,
                                    bool pad, int* step) {
    Instance instance(format(8, 3, false, GBC_MODEL_ADDITIVE), format(8, 3, false, GBC_MODEL_ADDITIVE));
    instance.get()->current_line = line;
    *step = pad ? (d.samples() + 3) / 4 * 4 : d.samples();
    // The step is the distance between pixels in samples. With padding it is rounded up to a
    // multiple of four: 3 samples take 4 places and 5 take 8.
    Buffers buffers({d.samples()}, static_cast<size_t>(count + 1) * *step * d.bytes(), kGuard);
    buffers.out.pad_to_four = pad;
    const SOUT_OutputFn writer = writer_for(d, image);
    // A fatal assertion needs a function returning void, so a missing writer is only recorded
    // here, and the untouched buffer goes back to the caller.
    EXPECT_NE(writer, nullptr);
    if (writer) {
        EXPECT_TRUE(writer(instance.slot(), &image.level, x, count, &buffers.out));
    }
    return buffers[0];
}

// Every sample of a run against the model; padding and the guard pixel unchanged.
void expect_run_matches_model(Image& image, const Destination& d, bool pad, const std::string& label) {
    for (int32_t line = 0; line < 3; ++line) {
        int step = 0;
        const int32_t x = line - 4;
        const std::vector<uint8_t> bytes = run_one_buffer(image, d, x, line, kRun, pad, &step);
        const bool fast = takes_fast_rules(image, d, 1);
        for (int i = 0; i < kRun; ++i) {
            const std::vector<uint32_t> want = model_pixel(image, d, x + i, line, fast);
            // A fatal failure leaves this function only; callers have to test for it themselves to
            // stop their loops.
            ASSERT_EQ(samples_at(bytes, d, i, step), want)
                << label << " into " << d.name << " line " << line << " pixel " << i << (pad ? " padded" : "");
            // Padding sits between the colours and the opacity, which stays in the last place.
            // Four colours with opacity and a step of 8 use places 0 to 3 and 7, leaving 4 to 6 as
            // padding. Without padding the range is empty.
            for (int sample = d.colours; sample < step - (d.opacity ? 1 : 0); ++sample) {
                for (int b = 0; b < d.bytes(); ++b) {
                    ASSERT_EQ(bytes[(static_cast<size_t>(i) * step + sample) * d.bytes() + b], kGuard)
                        << label << " into " << d.name << ": a pad sample was written";
                }
            }
        }
        for (size_t b = static_cast<size_t>(kRun) * step * d.bytes(); b < bytes.size(); ++b) {
            ASSERT_EQ(bytes[b], kGuard) << label << " into " << d.name << ": written past the run";
        }
    }
}

// Builds every combination of colour space, depth, palette, flags, tiling and steps except those
// skipped below, 4290 cases in all. Adding an entry to one list multiplies the run time of both
// tests that use the sweep.
std::vector<Case> sweep_cases() {
    std::vector<Case> cases;
    struct Space {
        uint32_t colours;
        bool subtractive;
        const char* name;
    };
    const Space spaces[] = {{3, false, "rgb"}, {1, false, "grey"}, {4, true, "cmyk"}, {3, true, "cmy"},
                            {1, true, "k"},    {0, false, "none"}, {4, false, "rgbx"}};
    struct Tiling {
        uint32_t tw, th;
        bool mx, my;
        const char* name;
    };
    // A period of 0 stands for no tiling, with positions held at the image's edges. The two axes
    // differ in period, and one entry mirrors a single axis, so mixing up the axes shows.
    const Tiling tilings[] = {{0, 0, false, false, "clamp"},
                              {7, 6, false, false, "gap"},
                              {4, 3, false, false, "wrap"},
                              {7, 3, true, false, "mirror x with gap"},
                              {5, 4, true, true, "mirror"}};
    struct Steps {
        double du, dv, rdu, rdv;
        const char* name;
    };
    // Dyadic steps, so that stepping by addition equals the closed form; offsets keep off exact mirrored ties.
    const Steps steps[] = {
        {0.75, 0.25, -0.125, 0.5, "general"}, {0.375, 0.0, 0.0625, 0.625, "row"}, {0.0, 0.3125, 0.5, 0.0625, "column"}};
    for (const Space& space : spaces) {
        for (uint32_t bits : {1u, 2u, 4u, 8u, 16u, 32u}) {
            for (int indexed = 0; indexed < 2; ++indexed) {
                if (indexed && bits == 32) continue;
                for (int flags = 0; flags < 4; ++flags) {
                    // Bit 0 of the counter is the alpha flag and bit 1 the replicate flag, so the
                    // four rounds cover each of them alone, both and neither.
                    const bool alpha = flags & 1, replicate = flags & 2;
                    if (space.colours == 0 && !alpha) continue;  // an opacity-only image carries its opacity
                    for (const Tiling& tiling : tilings) {
                        for (const Steps& step : steps) {
                            ImageDescription s;
                            s.colours = space.colours;
                            s.subtractive = space.subtractive;
                            s.bits = bits;
                            s.indexed = indexed;
                            // The palette depth alternates with the alpha flag, so both depths
                            // occur at each sample depth without another loop. An 8-bit source
                            // gets an 8-bit palette without alpha and a 16-bit one with it.
                            s.palette_bits = (bits + flags) % 2 ? 16 : 8;
                            s.alpha = alpha;
                            s.replicate = replicate;
                            // Reduced fill opacity is used only when both flags are set; the other
                            // rounds draw at full opacity.
                            s.opacity = flags == 3 ? 0xC0FF : 0xFFFF;
                            s.tile_width = tiling.tw;
                            s.tile_height = tiling.th;
                            s.mirror_x = tiling.mx;
                            s.mirror_y = tiling.my;
                            s.du = step.du, s.dv = step.dv, s.rdu = step.rdu, s.rdv = step.rdv;
                            // The steps are multiples of 1/16 and these offsets are odd multiples
                            // of 1/32. With whole-numbered origins a position therefore never
                            // falls on a half, where mirrored tiles have their ties.
                            s.tu = -1.03125;
                            s.tv = -0.53125;
                            s.extra_columns = bits == 4 ? 3 : 0;
                            // A finished label reads like "rgb8 indexed alpha wrap row".
                            cases.push_back({s, std::string(space.name) + std::to_string(bits) +
                                                    (indexed ? " indexed" : "") + (alpha ? " alpha" : "") +
                                                    (replicate ? " replicate" : "") + " " + tiling.name + " " +
                                                    step.name});
                        }
                    }
                }
            }
        }
    }
    return cases;
}

TEST(BilinearWriters, EveryDestinationSourceAndSamplingEqualsTheModel) {
    // The fixed seed gives the same image contents on each run, so a failing case can be repeated.
    std::mt19937 random(20261228);
    for (const Case& c : sweep_cases()) {
        Image image(c.description, random);
        for (const Destination& d : destinations()) {
            expect_run_matches_model(image, d, false, c.label);
            // Without this check the sweep would go on after the first mismatch and bury it under
            // further failures.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(BilinearWriters, CompositingNodesGetPaddedPixelsWithPaddingUntouched) {
    std::mt19937 random(7);
    for (const Case& c : sweep_cases()) {
        // Only the 8- and 16-bit sources are repeated with padding, which keeps this second pass
        // over the sweep short.
        if (c.description.bits != 8 && c.description.bits != 16) continue;
        Image image(c.description, random);
        for (const Destination& d : destinations()) {
            expect_run_matches_model(image, d, true, c.label);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Several host buffers: the interleaved run is dealt over them by their channel counts, opacity in the last.
TEST(BilinearWriters, SeveralBuffersHoldTheSamplesOfOneInterleavedBuffer) {
    std::mt19937 random(11);
    ImageDescription s;
    s.alpha = true;
    s.tile_width = 7;
    s.tile_height = 6;
    s.opacity = 0x80FF;
    for (uint32_t colours : {1u, 3u}) {
        s.colours = colours;
        for (const Destination& d : destinations()) {
            Image image(s, random);
            std::vector<std::vector<int>> splits;
            // One buffer for each sample. For a destination with one colour and opacity this is
            // the same split as the next one.
            splits.push_back(std::vector<int>(d.samples(), 1));  // planar
            if (d.opacity) splits.push_back({d.colours, 1});     // colour plus opacity
            for (const std::vector<int>& split : splits) {
                Instance instance(format(8, 3, false, GBC_MODEL_ADDITIVE), format(8, 3, false, GBC_MODEL_ADDITIVE));
                instance.get()->current_line = 2;
                // Each buffer could hold the whole interleaved run and one pixel more, so a writer
                // that used the wrong channel count would land in guard bytes instead of outside
                // the memory.
                Buffers buffers(split, static_cast<size_t>(kRun + 1) * d.samples() * d.bytes(), kGuard);
                ASSERT_TRUE(writer_for(d, image)(instance.slot(), &image.level, -3, kRun, &buffers.out));
                // The choice between fast and general rules takes the number of buffers into
                // account, so the model is told how many there are.
                const bool fast = takes_fast_rules(image, d, static_cast<int>(split.size()));
                for (int i = 0; i < kRun; ++i) {
                    const std::vector<uint32_t> want = model_pixel(image, d, -3 + i, 2, fast);
                    // This index runs on across the buffers of a pixel, since the model returns
                    // its samples in interleaved order.
                    int sample = 0;
                    for (size_t b = 0; b < split.size(); ++b) {
                        for (int j = 0; j < split[b]; ++j, ++sample) {
                            const size_t at = (static_cast<size_t>(i) * split[b] + j) * d.bytes();
                            // 16-bit samples are put together with the low byte first.
                            const uint32_t got =
                                d.bits == 8 ? buffers[b][at] : buffers[b][at] | buffers[b][at + 1] << 8;
                            ASSERT_EQ(got, want[sample]) << d.name << " buffer " << b << " pixel " << i;
                        }
                        const size_t end = static_cast<size_t>(kRun) * split[b] * d.bytes();
                        for (size_t at = end; at < buffers[b].size(); ++at) ASSERT_EQ(buffers[b][at], kGuard);
                    }
                }
            }
        }
    }
}

// The fast rules and the general rules draw the same pixels at full opacity, away from mirrored ties: an RGBA
// image into one buffer against the same into colour and opacity buffers, over small images and periods.
TEST(BilinearWriters, FastRulesEqualGeneralRulesAtFullOpacity) {
    std::mt19937 random(3);
    // The positions in the destination list matter here: these two entries must be the four-sample
    // RGBA formats, because the split below assumes three colours and one opacity.
    const Destination& rgba8 = destinations()[2];
    const Destination& rgba16 = destinations()[7];
    for (uint32_t width = 1; width <= 6; ++width) {
        for (uint32_t period = 1; period <= 7; ++period) {
            for (int mirror = 0; mirror < 2; ++mirror) {
                for (uint32_t bits : {8u, 16u}) {
                    ImageDescription s;
                    s.bits = bits;
                    s.alpha = true;
                    s.width = width;
                    s.height = 3;
                    s.tile_width = period;
                    s.tile_height = 2;
                    s.mirror_x = mirror;
                    s.du = 0.0625;
                    s.dv = 0.0;
                    s.rdu = 0.0;
                    s.rdv = 0.25;
                    // The columns advance by 1/16 from an odd multiple of 1/32, which keeps them
                    // off exact halves, where the two rules may choose different columns.
                    s.tu = -2.03125;
                    s.tv = 0.03125;
                    Image image(s, random);
                    for (const Destination* d : {&rgba8, &rgba16}) {
                        // At 1/16 of a column per pixel, 128 pixels span almost eight columns.
                        // That is more than the largest period of 7, so each run crosses at least
                        // one seam.
                        const int count = 16 * 8;
                        int step = 0;
                        const std::vector<uint8_t> fast = run_one_buffer(image, *d, 0, 1, count, false, &step);
                        Instance instance(format(8, 3, false, GBC_MODEL_ADDITIVE),
                                          format(8, 3, false, GBC_MODEL_ADDITIVE));
                        instance.get()->current_line = 1;
                        image.fill.cached_line = velk::kNoCachedLine;
                        // Two buffers instead of one are what moves the writer from the fast rules
                        // to the general ones; image, line and run stay the same.
                        Buffers split({3, 1}, static_cast<size_t>(count) * 4 * d->bytes());
                        ASSERT_TRUE(writer_for(*d, image)(instance.slot(), &image.level, 0, count, &split.out));
                        for (int i = 0; i < count; ++i) {
                            const std::vector<uint32_t> one = samples_at(fast, *d, i, 4);
                            for (int j = 0; j < 3; ++j) {
                                const size_t at = (static_cast<size_t>(i) * 3 + j) * d->bytes();
                                const uint32_t got = d->bits == 8 ? split[0][at] : split[0][at] | split[0][at + 1] << 8;
                                ASSERT_EQ(got, one[j]) << "width " << width << " period " << period << " pixel " << i;
                            }
                            const size_t at = static_cast<size_t>(i) * d->bytes();
                            const uint32_t a = d->bits == 8 ? split[1][at] : split[1][at] | split[1][at + 1] << 8;
                            ASSERT_EQ(a, one[3]) << "width " << width << " period " << period << " pixel " << i;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
