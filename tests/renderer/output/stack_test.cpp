/*
 * Checks the writers that turn a run of stack pixels into output samples, from worked single
 * pixels up to a whole composited span. Most tests build an Instance from an output and a stack
 * format, fill a Node with pixels, look a writer up in SOUT_output_from_stack by SOUT_stack_index,
 * run it and compare the Buffers it filled. Expected values are either worked by hand or come from
 * a second path that must agree: another buffer split, a node of equal pixels, single pixel calls,
 * or a contone writer followed by a packer. The last tests cover conversion by runs of tags, the
 * attribute plane, and the return of nodes to the slot's free list. Random input comes from fixed
 * seeds, so a failure repeats with the same pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"
#include "renderer/compositing/compositing.h"
#include "renderer/format_code.h"
#include "renderer/output/halftone/packer.h"
#include "support/test_allocator.h"

namespace {

using namespace output_test;

// In the additive model a full sample is white and 0 is black; in the subtractive model 0 is no
// ink. White {255, 255, 255} therefore becomes {0, 0, 0, 0} in four subtractive channels.
constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

uint32_t byte(std::mt19937& random) {
    return static_cast<uint32_t>(random() & 255u);
}

// One pixel through one writer. Samples are held as uint32_t so that the same struct serves 8 and
// 16 bits; opacity is used only when stack_opacity is set, and expected lists the output opacity
// last when there is one.
struct StackCase {
    const char* name;
    uint32_t stack_model;
    int stack_channels;
    bool stack_opacity;
    std::vector<uint32_t> pixel;  // colour samples
    uint32_t opacity;
    uint32_t output_model;
    uint32_t output_channels;
    bool output_opacity;
    bool fold;
    std::vector<uint32_t> expected;
};

// Converts the case's one pixel and returns its output samples. T must be the sample type for
// bits, uint8_t for 8 and uint16_t for 16, because both the node and the output bytes are accessed
// as T.
template <class T>
std::vector<uint32_t> write_one(const StackCase& c, int bits) {
    // The output format comes first and the stack format second, the same order in which
    // SOUT_stack_index takes them.
    Instance instance(format(bits, c.output_channels, c.output_opacity, c.output_model),
                      format(bits, c.stack_channels, c.stack_opacity, c.stack_model));
    Node node(c.stack_channels, c.stack_opacity, bits, 1, c.stack_model);
    node.set<T>(0, c.pixel);
    if (c.stack_opacity) node.set_opacity<T>(0, c.opacity);
    const SOUT_StackOutputFn writer =
        SOUT_output_from_stack[SOUT_stack_index(instance.ticket.output_format, instance.ticket.render_format, c.fold)];
    EXPECT_NE(writer, nullptr) << c.name;
    // EXPECT_NE does not stop the function, so this return keeps a null writer from being called.
    // The empty result then also fails the caller's comparison.
    if (!writer) return {};
    const int components = static_cast<int>(c.output_channels) + (c.output_opacity ? 1 : 0);
    // One buffer with all the components interleaved, so sample i of the pixel is simply element i
    // of the buffer.
    Buffers out({components}, 64);
    EXPECT_TRUE(writer(instance.slot(), &node.node, 0, 1, &out.out));
    std::vector<uint32_t> result;
    for (int i = 0; i < components; ++i) result.push_back(reinterpret_cast<const T*>(out[0].data())[i]);
    return result;
}

TEST(StackWriters, WorkedPixels) {
    // Folding composites over white: grey 100 at opacity 128 gives (100 * 128 + 255 * 127) / 255 =
    // 177, and as density 255 - 177 = 78. Going from CMYK to RGB, K adds to each ink and the sum
    // stops at full: {200, 0, 0, 100} gives 255 - min(255, 300) = 0 and 255 - 100 = 155 twice.
    // Channels beyond the known colours are filled with the model's white, 255 additive or 0
    // subtractive. At opacity 0 a folded pixel is white whatever its colour.
    const std::vector<StackCase> cases = {
        {"near white to grey", kAdd, 3, false, {255, 255, 254}, 0, kAdd, 1, false, false, {255}},
        {"near white to density", kAdd, 3, false, {255, 255, 254}, 0, kSub, 1, false, false, {0}},
        {"black to cmyk", kAdd, 3, false, {0, 0, 0}, 0, kSub, 4, false, false, {0, 0, 0, 255}},
        {"white to cmyk", kAdd, 3, false, {255, 255, 255}, 0, kSub, 4, false, false, {0, 0, 0, 0}},
        {"red to cmyk", kAdd, 3, false, {255, 0, 0}, 0, kSub, 4, false, false, {0, 255, 255, 0}},
        {"K to rgb", kSub, 4, false, {0, 0, 0, 255}, 0, kAdd, 3, false, false, {0, 0, 0}},
        {"K to grey", kSub, 4, false, {0, 0, 0, 255}, 0, kAdd, 1, false, false, {0}},
        {"K to density", kSub, 4, false, {0, 0, 0, 255}, 0, kSub, 1, false, false, {255}},
        {"cyan and K to rgb", kSub, 4, false, {200, 0, 0, 100}, 0, kAdd, 3, false, false, {0, 155, 155}},
        {"cmyk to density", kSub, 4, false, {10, 20, 30, 40}, 0, kSub, 1, false, false, {59}},
        {"transparent folded rgb", kAdd, 3, true, {10, 20, 30}, 0, kAdd, 3, false, true, {255, 255, 255}},
        {"transparent folded density", kAdd, 3, true, {10, 20, 30}, 0, kSub, 1, false, true, {0}},
        {"transparent folded cmyk", kSub, 4, true, {10, 20, 30, 40}, 0, kSub, 4, false, true, {0, 0, 0, 0}},
        {"opaque folded rgb", kAdd, 3, true, {10, 20, 30}, 255, kAdd, 3, false, true, {10, 20, 30}},
        {"folded grey", kAdd, 1, true, {100}, 128, kAdd, 1, false, true, {177}},
        {"folded grey to density", kAdd, 1, true, {100}, 128, kSub, 1, false, true, {78}},
        {"red to cmyka", kAdd, 3, true, {255, 0, 0}, 200, kSub, 4, true, false, {0, 255, 255, 0, 200}},
        {"grey to cmyka", kAdd, 1, true, {55}, 9, kSub, 4, true, false, {0, 0, 0, 200, 9}},
        {"one subtractive channel is K", kSub, 1, true, {70}, 255, kAdd, 3, true, false, {185, 185, 185, 255}},
        {"subtractive to five additive",
         kSub,
         4,
         false,
         {200, 0, 0, 100},
         0,
         kAdd,
         5,
         false,
         false,
         {0, 155, 155, 255, 255}},
        {"black to five subtractive", kAdd, 3, false, {0, 0, 0}, 0, kSub, 5, false, false, {0, 0, 0, 255, 0}},
        {"six additive pass", kAdd, 6, true, {1, 2, 3, 4, 5, 6}, 77, kAdd, 6, false, false, {1, 2, 3, 4, 5, 6}},
        {"six additive with opacity",
         kAdd,
         6,
         true,
         {1, 2, 3, 4, 5, 6},
         77,
         kAdd,
         6,
         true,
         false,
         {1, 2, 3, 4, 5, 6, 77}},
        {"transparent folded five", kAdd, 5, true, {1, 2, 3, 4, 5}, 0, kAdd, 5, false, true, {255, 255, 255, 255, 255}},
    };
    for (const StackCase& c : cases) EXPECT_EQ(write_one<uint8_t>(c, 8), c.expected) << c.name;
    // White is 0 in the subtractive model, so folding only scales the ink: 65535 * 32768 / 65535 =
    // 32768. This case runs apart from the table because it needs uint16_t samples.
    const StackCase sixteen{"folded subtractive 16", kSub, 5, true, {65535, 0, 0, 0, 0}, 32768, kSub, 5, false, true,
                            {32768, 0, 0, 0, 0}};
    EXPECT_EQ(write_one<uint16_t>(sixteen, 16), sixteen.expected);
}

// Pins the size and indexing of the writer table. Adding or removing a writer, or changing how
// SOUT_stack_index orders its entries, has to be matched by the numbers here.
TEST(StackWriters, TableShape) {
    int filled = 0;
    // The comparison yields 0 or 1, so the sum is the number of entries that hold a writer.
    for (auto writer : SOUT_output_from_stack) filled += writer != nullptr;
    EXPECT_EQ(filled, 420);
    const SO_PixelFormat rgba16 = format(16, 3, true, kAdd);
    EXPECT_EQ(SOUT_stack_index(rgba16, format(16, 4, true, kSub), false), 583);
    // Folding uses the opacity up, so there is no writer that folds and also puts out opacity for
    // this layout. Code that looks a writer up has to expect null, as the layout loops below do.
    EXPECT_EQ(SOUT_output_from_stack[SOUT_stack_index(rgba16, format(16, 3, true, kAdd), true)], nullptr);
}

// Pixels written straight into one buffer, dealt over 3 + 1 buffers and over one buffer a channel are the same
// samples; a constant node writes what a node of equal pixels writes.
TEST(StackWriters, OneStoreForEveryBufferSplit) {
    std::mt19937 random(7);
    const int count = 300;
    for (bool constant : {false, true}) {
        Instance instance(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
        Node node(3, true, 8, count, kAdd);
        for (int i = 0; i < count; ++i) {
            const int source = constant ? 0 : i;
            // For a constant node only pixel 0 is set, and the checks below compare every output
            // pixel with it. The braced list is evaluated left to right, so the random bytes land
            // in the same samples on each run.
            if (source == i) node.set<uint8_t>(i, {byte(random), byte(random), byte(random), byte(random)});
        }
        node.node.constant_run = constant;
        // The writer is also stored in the instance as its opaque stack writer, besides being
        // called directly below.
        const SOUT_StackOutputFn writer = instance.instance->stack_writer_opaque =
            SOUT_output_from_stack[SOUT_stack_index(instance.ticket.output_format, instance.ticket.render_format,
                                                    false)];
        // Each split adds up to the same four components. The sizes leave 8 bytes beyond the
        // samples: with 300 pixels the interleaved buffer needs 1200 of its 1208 bytes, and the
        // rest keep their fill for the overrun check.
        Buffers one({4}, 4 * count + 8), split({3, 1}, 4 * count + 8), planes({1, 1, 1, 1}, count + 8);
        ASSERT_TRUE(writer(instance.slot(), &node.node, 0, count, &one.out));
        ASSERT_TRUE(writer(instance.slot(), &node.node, 0, count, &split.out));
        ASSERT_TRUE(writer(instance.slot(), &node.node, 0, count, &planes.out));
        for (int i = 0; i < count; ++i) {
            // A stack pixel takes four bytes here, three colours and then the opacity, so pixel i
            // starts at byte 4 * i.
            const uint8_t* pixel = node.pixels.data() + 4 * (constant ? 0 : i);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(one[0][4 * i + c], pixel[c]);
                EXPECT_EQ(split[0][3 * i + c], pixel[c]);
                EXPECT_EQ(planes[c][i], pixel[c]);
            }
            EXPECT_EQ(one[0][4 * i + 3], pixel[3]);
            EXPECT_EQ(split[1][i], pixel[3]);
            EXPECT_EQ(planes[3][i], pixel[3]);
        }
        // 0xA5 is what the buffers are filled with beforehand. The first byte after the span, 1200
        // in the single buffer and 300 in the opacity buffer, must still hold it.
        EXPECT_EQ(one[0][4 * count], 0xA5);
        EXPECT_EQ(split[1][count], 0xA5);
    }
}

// A constant node, whose one pixel is written over the run at once, writes what a node of that pixel throughout
// writes pixel by pixel: across named layouts from both models, folded or not, at both depths, in one buffer, padded
// to four samples or dealt a channel a buffer, for runs of every length class.
TEST(StackWriters, ConstantRunIsEveryPixelAlike) {
    // The stack side and the output side of a conversion. Depth and folding are left out because
    // the test loops over both for each entry.
    struct Layouts {
        uint32_t stack_model;
        int stack_channels;
        bool stack_opacity;
        uint32_t output_model;
        uint32_t output_channels;
        bool output_opacity;
    };
    const Layouts layouts[] = {{kAdd, 3, true, kAdd, 3, false},  {kAdd, 3, true, kAdd, 3, true},
                               {kAdd, 3, true, kSub, 4, false},  {kAdd, 3, true, kAdd, 1, false},
                               {kSub, 4, true, kSub, 4, false},  {kSub, 4, true, kAdd, 3, false},
                               {kSub, 4, false, kSub, 1, false}, {kAdd, 1, true, kAdd, 1, true},
                               {kAdd, 3, false, kSub, 4, true},  {kSub, 1, true, kAdd, 3, false}};
    std::mt19937 random(29);
    for (const Layouts& l : layouts) {
        for (const int bits : {8, 16}) {
            for (const bool fold : {false, true}) {
                const SO_PixelFormat output = format(bits, l.output_channels, l.output_opacity, l.output_model);
                const SO_PixelFormat render = format(bits, l.stack_channels, l.stack_opacity, l.stack_model);
                const SOUT_StackOutputFn writer = SOUT_output_from_stack[SOUT_stack_index(output, render, fold)];
                // Not every combination has a writer, for instance folding into an output that
                // keeps opacity, so a null entry is passed over and is not a failure.
                if (!writer) continue;
                const int components = static_cast<int>(l.output_channels) + (l.output_opacity ? 1 : 0);
                const int sample_bytes = bits / 8;
                for (const int count : {1, 2, 5, 21, 64, 300}) {
                    Instance instance(output, render);
                    Node constant(l.stack_channels, l.stack_opacity, bits, count, l.stack_model);
                    Node every(l.stack_channels, l.stack_opacity, bits, count, l.stack_model);
                    // Every sample of the padded pixel, padding included; now and then all full, as white is.
                    const size_t samples = every.node.bytes_per_pixel / sample_bytes;
                    std::vector<uint32_t> pixel;
                    for (size_t s = 0; s < samples; ++s) {
                        // Keeps the top bits of a 32 bit random number: a shift by 24 leaves 0 to
                        // 255, a shift by 16 leaves 0 to 65535.
                        pixel.push_back(static_cast<uint32_t>(random()) >> (bits == 8 ? 24 : 16));
                    }
                    // About one pixel in four is replaced by full samples, opacity and padding
                    // included. In the additive model that is opaque white, in the subtractive
                    // model full ink.
                    if (random() % 4 == 0) pixel.assign(samples, bits == 8 ? 255u : 65535u);
                    for (int i = 0; i < count; ++i) {
                        if (bits == 8) {
                            every.set<uint8_t>(i, pixel);
                        } else {
                            every.set<uint16_t>(i, pixel);
                        }
                    }
                    // Only the first pixel is copied, byte for byte. The others in this node are
                    // never given that colour, so the writer has to take the whole run from pixel
                    // 0.
                    std::memcpy(constant.pixels.data(), every.pixels.data(), constant.node.bytes_per_pixel);
                    constant.node.constant_run = true;
                    // The components in one buffer, or one buffer for each. An output of a single
                    // component gives {1} both times.
                    const std::vector<std::vector<int>> splits = {{components}, std::vector<int>(components, 1)};
                    for (const auto& split : splits) {
                        for (const bool pad : {false, true}) {
                            // Padding widens each pixel of a single buffer to four samples, so it
                            // is not combined with one buffer a channel.
                            if (pad && split.size() > 1) continue;
                            // Room for the widest layout, four colours and opacity: 300 pixels
                            // need 1500 samples, and (4 * 300 + 8) * 2 is 2416.
                            const size_t bytes = static_cast<size_t>(4 * count + 8) * sample_bytes * 2;
                            Buffers from_constant(split, bytes), from_every(split, bytes);
                            from_constant.out.pad_to_four = from_every.out.pad_to_four = pad;
                            // Each pass works on its own copies of the nodes. The copied pixels
                            // live in new storage, so the data and buffer pointers are set again
                            // below; otherwise they could still lead to the node that was copied.
                            Node a = constant, b = every;
                            a.node.colour.data = a.pixels.data();
                            a.node.outbufs.buffers = &a.node.colour;
                            b.node.colour.data = b.pixels.data();
                            b.node.outbufs.buffers = &b.node.colour;
                            // The run starts at x = 3 and not at 0, and both nodes are written
                            // with the same start and count.
                            ASSERT_TRUE(writer(instance.slot(), &a.node, 3, count, &from_constant.out));
                            ASSERT_TRUE(writer(instance.slot(), &b.node, 3, count, &from_every.out));
                            for (size_t buffer = 0; buffer < split.size(); ++buffer) {
                                // Whole buffers are compared, not just the samples of the run, so
                                // a write beyond the run by only one of the two calls shows up as
                                // well.
                                EXPECT_EQ(from_constant[buffer], from_every[buffer])
                                    << bits << " bits, fold " << fold << ", " << count << " pixels, " << split.size()
                                    << " buffers, pad " << pad << ", output channels " << l.output_channels;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A stack pixel that repeats the one before is put as it was converted. Spans of repeated and changed pixels, padding
// included, must come out as the same pixels written one at a time, where nothing repeats.
TEST(StackWriters, ASpanMatchesItsPixelsWrittenOneByOne) {
    // The same fields as in the test above, with a shorter list of layouts because every pixel is
    // also written by a call of its own.
    struct Layouts {
        uint32_t stack_model;
        int stack_channels;
        bool stack_opacity;
        uint32_t output_model;
        uint32_t output_channels;
        bool output_opacity;
    };
    const Layouts layouts[] = {{kAdd, 3, true, kAdd, 3, false}, {kAdd, 3, true, kAdd, 3, true},
                               {kAdd, 3, true, kSub, 4, false}, {kSub, 4, false, kAdd, 3, false},
                               {kAdd, 1, true, kAdd, 1, true},  {kSub, 4, true, kSub, 4, false}};
    std::mt19937 random(28);
    constexpr int kCount = 40;
    for (const Layouts& l : layouts)
        for (const int bits : {8, 16})
            for (const bool fold : {false, true}) {
                const SO_PixelFormat output = format(bits, l.output_channels, l.output_opacity, l.output_model);
                const SO_PixelFormat render = format(bits, l.stack_channels, l.stack_opacity, l.stack_model);
                const SOUT_StackOutputFn writer = SOUT_output_from_stack[SOUT_stack_index(output, render, fold)];
                if (!writer) continue;
                SCOPED_TRACE(testing::Message() << bits << " bits, fold " << fold << ", output channels "
                                                << l.output_channels << ", stack channels " << l.stack_channels);
                const int components = static_cast<int>(l.output_channels) + (l.output_opacity ? 1 : 0);
                const size_t sample_bytes = static_cast<size_t>(bits) / 8, out_pixel = components * sample_bytes;
                Instance instance(output, render);
                Node span(l.stack_channels, l.stack_opacity, bits, kCount, l.stack_model);
                const size_t samples = span.node.bytes_per_pixel / sample_bytes;
                // This pixel is carried from one step of the loop to the next, which is what makes
                // neighbours repeat. Its length includes opacity and padding samples.
                std::vector<uint32_t> pixel(samples);
                for (uint32_t& sample : pixel) sample = static_cast<uint32_t>(random()) >> (bits == 8 ? 24 : 16);
                std::vector<std::vector<uint32_t>> pixels;
                for (int i = 0; i < kCount; ++i) {
                    // About two pixels in three repeat the one before exactly. Otherwise one
                    // sample is redrawn, which may be a colour, the opacity or padding, so
                    // neighbours may differ in a single sample that a check for repeats must not
                    // overlook.
                    if (random() % 3 == 0)
                        pixel[random() % samples] = static_cast<uint32_t>(random()) >> (bits == 8 ? 24 : 16);
                    pixels.push_back(pixel);
                    if (bits == 8) {
                        span.set<uint8_t>(i, pixel);
                    } else {
                        span.set<uint16_t>(i, pixel);
                    }
                }
                // Sized to exactly the span, so pixel i starts at byte i * out_pixel: with four 16
                // bit components a pixel is 8 bytes and pixel 3 starts at byte 24.
                Buffers whole({components}, kCount * out_pixel);
                ASSERT_TRUE(writer(instance.slot(), &span.node, 0, kCount, &whole.out));
                for (int i = 0; i < kCount; ++i) {
                    // A fresh node of one pixel has no pixel before it, so this result cannot come
                    // from reusing an earlier conversion.
                    Node one(l.stack_channels, l.stack_opacity, bits, 1, l.stack_model);
                    if (bits == 8) {
                        one.set<uint8_t>(0, pixels[i]);
                    } else {
                        one.set<uint16_t>(0, pixels[i]);
                    }
                    Buffers alone({components}, out_pixel);
                    ASSERT_TRUE(writer(instance.slot(), &one.node, 0, 1, &alone.out));
                    // ASSERT stops at the first pixel that differs, and the trace set above names
                    // the layout, depth and folding it belongs to.
                    ASSERT_TRUE(std::equal(alone[0].begin(), alone[0].end(), whole[0].begin() + i * out_pixel))
                        << "pixel " << i;
                }
            }
}

// From a stack of the output's own model, unfolded, every pixel of a span is the node pixel's colour samples as
// stored, whatever its opacity, at 8 and 16 bits and for spans of any length; nothing past the span is written.
TEST(StackWriters, OwnModelSpansAreTheNodesColourSamples) {
    // A model and its number of colour channels, used for the stack and the output alike so that
    // no colour conversion is involved.
    struct Own {
        uint32_t model;
        int channels;
    };
    std::mt19937 random(61);
    for (const Own own : {Own{kAdd, 3}, Own{kSub, 4}})
        for (const int bits : {8, 16})
            for (const bool opacity : {false, true})
                for (const int count : {1, 5, 33, 64}) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, " << own.channels << " channels, opacity "
                                                    << opacity << ", " << count << " pixels");
                    // The output never has opacity, while the stack has it in half the runs. The
                    // opacity must then be skipped, not applied, because the writer is looked up
                    // unfolded.
                    const SO_PixelFormat output = format(bits, own.channels, false, own.model);
                    const SO_PixelFormat render = format(bits, own.channels, opacity, own.model);
                    const SOUT_StackOutputFn writer = SOUT_output_from_stack[SOUT_stack_index(output, render, false)];
                    ASSERT_NE(writer, nullptr);
                    Instance instance(output, render);
                    Node span(own.channels, opacity, bits, count, own.model);
                    // samples counts everything a node pixel stores, including opacity and
                    // padding; size is the number of bytes in one sample.
                    const size_t samples = span.node.bytes_per_pixel * 8u / bits, size = bits / 8u;
                    std::vector<uint8_t> expected;
                    for (int i = 0; i < count; ++i) {
                        std::vector<uint32_t> pixel(samples);
                        for (uint32_t& sample : pixel)
                            sample = static_cast<uint32_t>(random()) >> (bits == 8 ? 24 : 16);
                        if (bits == 8) {
                            span.set<uint8_t>(i, pixel);
                        } else {
                            span.set<uint16_t>(i, pixel);
                        }
                        const uint8_t* stored = span.pixels.data() + i * span.node.bytes_per_pixel;
                        // The colour samples come first in a stored pixel. Taking channels * size
                        // bytes, such as 6 for three 16 bit channels, leaves opacity and padding
                        // out of what is expected.
                        expected.insert(expected.end(), stored, stored + own.channels * size);
                    }
                    // Eight bytes of the buffers' own fill are added to the expected bytes, and
                    // the output buffer gets the same size, so one comparison covers both the span
                    // and the bytes after it.
                    expected.resize(expected.size() + 8, 0xA5);
                    Buffers out({own.channels}, expected.size());
                    ASSERT_TRUE(writer(instance.slot(), &span.node, 0, count, &out.out));
                    EXPECT_TRUE(out[0] == expected);
                }
}

// A packed stack writer is the contone writer followed by the packer.
TEST(StackWriters, PackedIsContoneThenPacker) {
    std::mt19937 random(3);
    // Starting at x = 5 puts the first pixel inside a byte of the packed planes, so the writer has
    // to join its bits to those already there.
    const int count = 200, x = 5;
    Instance packed(format(1, 4, false, kSub), format(8, 3, false, kAdd));
    Instance contone(format(8, 4, false, kSub), format(8, 3, false, kAdd));
    // The planes lie 64 bytes apart, so four of them fill the 256 byte buffers below. The span
    // ends at bit 205, within the 26th byte of a row.
    packed.ticket.plane_stride = 64;
    Node node(3, false, 8, count, kAdd);
    for (int i = 0; i < count; ++i) node.set<uint8_t>(i, {byte(random), byte(random), byte(random)});
    // Four runs of 50 pixels with tags 0 to 3. Clearing tag_constant makes the writer look at the
    // tag of each pixel instead of taking one for the span.
    for (int i = 0; i < count; ++i) node.tags[i] = static_cast<uint8_t>(i / 50);
    node.node.tag_constant = false;
    const auto index = [](Instance& in) {
        return SOUT_stack_index(in.ticket.output_format, in.ticket.render_format, false);
    };
    // Both packed buffers start with the same fill, which has ones and zeros. Bits beside the span
    // that the packing should keep are then compared too, which an all-zero start would partly
    // hide.
    Buffers bits({4}, 256, 0x5A), expected_bits({4}, 256, 0x5A), samples({4}, 4 * count);
    ASSERT_TRUE(SOUT_output_from_stack[index(packed)](packed.slot(), &node.node, x, count, &bits.out));
    ASSERT_TRUE(SOUT_output_from_stack[index(contone)](contone.slot(), &node.node, x, count, &samples.out));
    // Packs the contone result by hand with the same x, tags and digireg bytes that the packed
    // writer took from its node, so both paths see the same input.
    sout_pack_8_to_1bpp_and_insert(packed.get(), samples[0].data(), count, &expected_bits.out, node.tags.data(),
                                   node.digireg.data(), x, 4, false, false, true, false);
    EXPECT_EQ(bits[0], expected_bits[0]);
}

// From a stack of the output's own model, with or without opacity, at 8 and 16 bits: the packed writer copies the
// colours that the contone writer converts pixel by pixel, and packs them alike.
TEST(StackWriters, PackedFromItsOwnModelIsContoneThenPacker) {
    // A model, channel count, opacity and depth for the stack. The packed output takes the model
    // and channels from here and is one bit deep.
    struct OwnModel {
        uint32_t model;
        int channels;
        bool opacity;
        int bits;
    };
    const OwnModel cases[] = {{kSub, 4, false, 8}, {kSub, 4, true, 8},  {kAdd, 3, false, 8},
                              {kAdd, 3, true, 8},  {kSub, 4, true, 16}, {kAdd, 3, false, 16}};
    std::mt19937 random(16);
    for (const OwnModel& c : cases) {
        for (const int count : {1, 7, 64, 333}) {
            // x from 0 to 7 covers the possible bit positions at which a span can start within a
            // byte. The longest span, 333 pixels, then ends by bit 340, which is 43 bytes and fits
            // the stride of 64.
            const int x = static_cast<int>(random() % 8);
            const uint32_t channels = static_cast<uint32_t>(c.channels);
            // The two instances share the stack format and differ only in output depth: one bit
            // against the depth of the stack, which leaves the contone samples ready for the
            // packer.
            Instance packed(format(1, channels, false, c.model), format(c.bits, channels, c.opacity, c.model));
            Instance contone(format(c.bits, channels, false, c.model), format(c.bits, channels, c.opacity, c.model));
            packed.ticket.plane_stride = 64;
            Node node(c.channels, c.opacity, c.bits, count, c.model);
            // The raw bytes of the node are filled directly, which sets opacity and padding at
            // random as well. Neither may reach the packed colours.
            for (auto& b : node.pixels) b = static_cast<uint8_t>(random());
            const auto index = [](Instance& in) {
                return SOUT_stack_index(in.ticket.output_format, in.ticket.render_format, false);
            };
            const size_t sample_bytes = size_t(c.bits / 8);
            Buffers bits({c.channels}, 256, 0x5A), expected_bits({c.channels}, 256, 0x5A),
                samples({c.channels}, static_cast<uint32_t>(size_t(c.channels) * count * sample_bytes));
            ASSERT_TRUE(SOUT_output_from_stack[index(packed)](packed.slot(), &node.node, x, count, &bits.out));
            ASSERT_TRUE(SOUT_output_from_stack[index(contone)](contone.slot(), &node.node, x, count, &samples.out));
            // The packer has to match the depth of the contone samples, which is that of the
            // stack.
            const SOUT_PackFn packer = c.bits == 8 ? sout_pack_8_to_1bpp_and_insert : sout_pack_16_to_1bpp_and_insert;
            packer(packed.get(), samples[0].data(), count, &expected_bits.out, node.tags.data(), node.digireg.data(), x,
                   c.channels, false, true, true, false);
            ASSERT_EQ(bits[0], expected_bits[0]) << c.channels << " channels, opacity " << c.opacity << ", " << c.bits
                                                 << " bits, " << count << " pixels";
        }
    }
}

// One recorded call of the conversion hook. The offsets are in bytes from the start of the test's
// source and destination.
struct ConvertCall {
    size_t source_offset, destination_offset;
    uint32_t count;
    uint8_t tag;
};

// The hook is a plain function and cannot capture anything, so the test hands it the list and the
// two base addresses through these globals. They must be set before the conversion runs.
std::vector<ConvertCall>* g_calls = nullptr;
const uint8_t* g_source = nullptr;
const uint8_t* g_destination = nullptr;

bool record_call(void*, void* source, void* destination, uint32_t count, uint8_t tag, uint8_t padded_source,
                 uint8_t padded_destination, const SO_PixelFormat*, const SO_PixelFormat*) {
    EXPECT_TRUE(padded_source);
    EXPECT_FALSE(padded_destination);
    // Subtracting the base addresses turns the pointers into offsets that can be compared with
    // fixed numbers.
    g_calls->push_back({static_cast<size_t>(static_cast<const uint8_t*>(source) - g_source),
                        static_cast<size_t>(static_cast<const uint8_t*>(destination) - g_destination), count, tag});
    return false;  // not looked at
}

TEST(StackWriters, PostRenderConversionByRunsOfTags) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    std::vector<ConvertCall> calls;
    g_calls = &calls;
    instance.ticket.post_render_convert = record_call;
    // Three runs: two pixels of tag 1, three of tag 2 and one of tag 3, hence three calls.
    const uint8_t tags[] = {1, 1, 2, 2, 2, 3};
    std::vector<uint8_t> source(64), destination(64);
    g_source = source.data();
    g_destination = destination.data();
    SOUT_post_render_convert(instance.get(), source.data(), destination.data(), 6, tags, false);
    ASSERT_EQ(calls.size(), 3u);
    // The second run starts at pixel 2. Source pixels are padded to 4 bytes and destination pixels
    // are 3, giving 2 * 4 = 8 and 2 * 3 = 6; the third run starts at pixel 5, giving 20 and 15.
    EXPECT_EQ(calls[1].source_offset, 8u);
    EXPECT_EQ(calls[1].destination_offset, 6u);
    EXPECT_EQ(calls[1].count, 3u);
    EXPECT_EQ(calls[2].source_offset, 20u);
    EXPECT_EQ(calls[2].destination_offset, 15u);
    EXPECT_EQ(calls[2].tag, 3);
    calls.clear();
    // The tags after the first one here are also 2, but the count is 1, so a single call is due.
    SOUT_post_render_convert(instance.get(), source.data(), destination.data(), 1, tags + 2, false);
    EXPECT_EQ(calls.size(), 1u);
    g_calls = nullptr;
}

TEST(StackWriters, AttributesFromTheNode) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    Node node(3, false, 8, 4, kAdd);
    node.tags = {7, 7, 7, 7};
    // Assigning the tags may move the vector's storage, so the node's attribute pointer is set
    // after it.
    node.node.outbufs.attribute.data = node.tags.data();
    Buffers out({3}, 16);
    std::vector<uint8_t> plane(8, 0);
    out.out.attribute.data = plane.data();
    // The second argument is null here; the tags are taken from the node passed last.
    ASSERT_TRUE(SOUT_attr_from_stack(instance.slot(), nullptr, 0, 4, &out.out, &node.node));
    EXPECT_EQ(plane, (std::vector<uint8_t>{7, 7, 7, 7, 0, 0, 0, 0}));
    // Copying the tags must also mark the value in attributes_seen, not just fill the plane.
    EXPECT_EQ(instance.instance->attributes_seen[7], 1);
}

// A composited span through the compositor: a translucent flat colour over a transparent backdrop comes out folded
// over white, the level's tag and first digireg byte go into the planes, and every node goes back to the slot's free
// list, also when the stack writer fails.
TEST(CompositedOutput, WritesThePlanesAndReturnsTheNodes) {
    // The allocator and the error record are declared before the instance that points to them, so
    // they are destroyed after it.
    test::TestAllocator allocator;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    Instance instance(format(8, 3, false, kAdd), format(8, 3, true, kAdd));
    instance.list.fold = true;
    instance.list.transparent_backdrop = 1;
    // The format, folding, band, allocator and error record are all in place before the two init
    // calls. Keep that order when adding a setting that initialisation may depend on.
    instance.ticket.band = {0, 0, 8, 1};
    instance.ticket.opacity_mode = SO_OPACITY_FULL;
    instance.instance->allocator = &allocator;
    instance.instance->errors = &errors;
    instance.instance->band = instance.ticket.band;
    ASSERT_TRUE(SOCO_init(instance.get()));
    ASSERT_TRUE(SOUT_init(instance.get()));
    // Walks the free list from the slot's current head on each call, so the count reflects the
    // list at that moment.
    auto free_nodes = [&] {
        size_t n = 0;
        for (SO_CompositeBufs* node = instance.slot()->free_nodes; node; node = node->link) ++n;
        return n;
    };
    // The count after initialisation is the baseline. Both the successful and the failing call
    // must come back to it, or a node was lost or returned twice.
    const size_t pooled = free_nodes();

    // The four channels include the opacity, matching a stack of three colours with opacity. At
    // opacity 128 the red covers about half of the backdrop.
    GBC_Color red{};
    red.channels = 4;
    red.bits = 8;
    red.has_opacity = true;
    red.opacity = 128;
    red.values[0] = 255;
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::direct8;
    fill.colour = &red;
    fill.planes_clear = 3;
    VELK_ObjectLevel object{};
    object.head.kind = velk::LevelKind::object;
    object.operator_type = velk::OperatorType::raster;
    object.op = velk::kRop2Copy;
    object.region_mask = 7;
    object.attribute = 4;
    object.attribute_source = velk::AttributeSource::level;
    object.fill = &fill;
    // The level holds pointers to object and fill, which are locals here and have to outlive both
    // output calls.
    SO_ActiveLevel level{};
    level.level = &object;
    level.fill = &fill;
    level.format = instance.ticket.render_format;
    level.stack_format_code = SOUT_FormatCode(level.format);
    // Three colours and opacity at 8 bits make 4 bytes a pixel, and a node spans the 8 pixels of
    // the band, so node_bytes is 32.
    level.bytes_per_pixel = 4;
    level.node_bytes = 4 * 8;
    level.stack = SOUT_stack_generic;
    level.attribute = SOUT_attr_level;
    level.digireg = SOUT_digireg_attr_level;
    using velk::compositing::RoutineClass, velk::compositing::RoutineKind;
    level.composite = SOCO_composite_routines[velk::compositing::routine_slot(false, false, RoutineClass::raster, false,
                                                                              RoutineKind::full)];

    Buffers out({3}, 32);
    std::vector<uint8_t> tags(4, 0), digireg(4, 0);
    out.out.attribute.data = tags.data();
    out.out.digireg.data = digireg.data();
    ASSERT_TRUE(SOUT_output_composited_level(instance.slot(), &level, 0, 3, &out.out)) << errors.text;
    // Folded over white: 255 a + 255 (255 - a), and 255 (255 - a) for the empty channels, divided by 255.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[0][3 * i], 255);
        // 255 * 127 / 255 is 127. The tolerance of 1 allows for rounding in compositing and again
        // in folding.
        EXPECT_NEAR(out[0][3 * i + 1], 127, 1);
        EXPECT_NEAR(out[0][3 * i + 2], 127, 1);
    }
    // Three pixels of three samples take bytes 0 to 8, so byte 9 must still hold the fill. The
    // fourth entry of each plane below stays 0 for the same reason.
    EXPECT_EQ(out[0][9], 0xA5);
    EXPECT_EQ(tags, (std::vector<uint8_t>{4, 4, 4, 0}));
    EXPECT_EQ(digireg, (std::vector<uint8_t>{3, 3, 3, 0}));
    EXPECT_EQ(free_nodes(), pooled);

    // Replaces the writer after SOUT_init, so initialisation cannot overwrite it. The list is set
    // to fold, which is why it is the folding writer that has to fail.
    instance.instance->stack_writer_folding = [](SO_RenderSlot*, SO_CompositeBufs*, int32_t, int32_t,
                                                 const SO_OutBufs*) { return false; };
    // The writer's failure must reach the caller, and the node count after it must still match the
    // baseline.
    EXPECT_FALSE(SOUT_output_composited_level(instance.slot(), &level, 0, 3, &out.out));
    EXPECT_EQ(free_nodes(), pooled);
    // Gives up the slot's nodes at the end, while the allocator still exists.
    velk::compositing::soco_free_nodes(instance.slot());
}

}  // namespace
