/*
 * Reads threshold matrices from text, compares them with ones converted from memory, and screens
 * contone lines with them. Most tests hand a short text to one helper, which opens it as a stream
 * and returns the parsed matrix or null, and a second helper flattens a plane to numbers for
 * comparison. The refusal, size and failure tests watch what the reader allocates as well as what
 * it returns. The last tests move a plane's row cursor, which belongs to the matrix and must be
 * set before a line is packed by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "output_fixture.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/halftone/packer.h"
#include "support/test_allocator.h"

namespace {

using namespace output_test;

// A stream over the text; null when the text is empty, as fmemopen cannot open nothing.
struct Text {
    // Declared before the stream because members are initialised in this order and the stream
    // reads this string's own storage.
    std::string text;
    FILE* stream;

    explicit Text(std::string t) : text(std::move(t)), stream(fmemopen(text.data(), text.size(), "r")) {}
    ~Text() {
        if (stream) std::fclose(stream);
    }
};

// The stream is closed on return, so the matrix has to stand without its text. The depth must suit
// the text's dwDitherNum: these tests pair 1 bit with one threshold per cell and 2 bits with
// three.
SO_DitherMatrix* read(test::TestAllocator& allocator, const std::string& text, int bits, int planes,
                      int32_t* id = nullptr) {
    Text t(text);
    int32_t ignored = 0;
    return SO_read_dither_matrix(&allocator, t.stream, bits, planes, id ? id : &ignored);
}

std::vector<uint32_t> thresholds(const SO_DitherMatrix* matrix, int plane = 0) {
    const SO_DitherPlane* p = matrix->planes[plane];
    std::vector<uint32_t> values;
    for (const uint8_t* at = p->thresholds; at < p->end; at += matrix->value_bytes) {
        // Two-byte thresholds are copied in the machine's own byte order, which also avoids a
        // misaligned read. Single bytes are taken directly below, so their value does not depend
        // on that order.
        uint16_t word = 0;
        std::memcpy(&word, at, matrix->value_bytes);
        values.push_back(matrix->value_bytes == 1 ? *at : word);
    }
    return values;
}

// Each plane holds six values, 2 x 1 x 3 and 1 x 2 x 3. The settings are followed by an equals
// sign, a colon or a space, and the values are parted by commas, spaces and line ends.
const char kTwoPlanes[] =
    "DITHERMATRIX 5\n"
    "dwPlaneNum = 2\n"
    "dwDecimal: 1\n"
    "PLANE\n"
    "dwWidth 2\ndwHeight 1\ndwDitherNum 3\n"
    "10 20 30, 40 50 60\n"
    "PLANE\n"
    "dwWidth 1\ndwHeight 2\ndwDitherNum 3\n"
    "1 2 3\n4 5 255\n";

// The same numbers in hexadecimal, the form read when dwDecimal is not given: 0a is 10, 14 is 20
// and 3C is 60. Digits may run together and mix upper and lower case.
const char kTwoPlanesHex[] =
    "DITHERMATRIX 5\n"
    "dwPlaneNum 2\n"
    "PLANE\n"
    "dwWidth 2\ndwHeight 1\ndwDitherNum 3\n"
    "0a141e28 32 3C\n"
    "PLANE\n"
    "dwWidth 1\ndwHeight 2\ndwDitherNum 3\n"
    "010203\n0405fF\n";

TEST(DitherText, DecimalHexadecimalAndConvertedAgree) {
    test::TestAllocator allocator;
    int32_t id = 0;
    SO_DitherMatrix* decimal = read(allocator, kTwoPlanes, 2, 2, &id);
    ASSERT_NE(decimal, nullptr);
    EXPECT_EQ(id, 5);
    SO_DitherMatrix* hex = read(allocator, kTwoPlanesHex, 2, 2);
    ASSERT_NE(hex, nullptr);
    const uint8_t first[] = {10, 20, 30, 40, 50, 60}, second[] = {1, 2, 3, 4, 5, 255};
    SO_HalftonePlane planes[2] = {};
    planes[0].width = 2;
    planes[0].height = 1;
    planes[0].thresholds = first;
    planes[1].width = 1;
    planes[1].height = 2;
    planes[1].thresholds = second;
    SO_HalftoneInfo info{planes, 0, 2, 8, 2};
    SO_DitherMatrix* converted = nullptr;
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 5, &converted));
    for (const SO_DitherMatrix* m : {decimal, hex, converted}) {
        EXPECT_EQ(m->id, 5u);
        EXPECT_EQ(m->plane_count, 2u);
        EXPECT_EQ(m->period, 2u);
        EXPECT_EQ(thresholds(m, 0), (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
        EXPECT_EQ(thresholds(m, 1), (std::vector<uint32_t>{1, 2, 3, 4, 5, 255}));
        // With two planes the slot after them is null, whereas a single plane is repeated through
        // the slots.
        EXPECT_EQ(m->planes[2], nullptr);
    }
    // A clone shares the planes; releasing it leaves the matrix whole.
    SO_DitherMatrix* clone = SO_clone_dither_matrix(&allocator, decimal, 9);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->id, 9u);
    EXPECT_EQ(clone->planes[0], decimal->planes[0]);
    EXPECT_FALSE(clone->owns_planes);
    SO_free_dither_matrix(&allocator, clone);
    EXPECT_EQ(thresholds(decimal, 0).size(), 6u);
    for (SO_DitherMatrix* m : {decimal, hex, converted}) SO_free_dither_matrix(&allocator, m);
}

TEST(DitherText, BlocksSettingsAndValueForms) {
    test::TestAllocator allocator;
    int32_t id = 0;
    // The first block is for four planes; the second is taken.
    SO_DitherMatrix* m = read(allocator,
                              "DITHERMATRIX 1\ndwPlaneNum 4\nPLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 1\n00\n"
                              "DITHERMATRIX 2\ndwPlaneNum 1\nPLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 1\n7f\n",
                              1, 1, &id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(m->planes[3], m->planes[0]);  // one plane in every slot
    SO_free_dither_matrix(&allocator, m);
    // A second plane for another output depth drops the block; the search goes on.
    m = read(allocator,
             "DITHERMATRIX 3\ndwPlaneNum 2\nPLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 1\n01\n"
             "dwWidth 1\ndwHeight 1\ndwDitherNum 3\n010203\n"
             "DITHERMATRIX 4\nPLANE\ndwWidth 6\ndwHeight 1\ndwDitherNum 1\n010203040506\n"
             "dwWidth 8\ndwHeight 1\ndwDitherNum 1\n0102030405060708\n",
             1, 2, &id);
    ASSERT_NE(m, nullptr);
    // Block 4 is taken without a dwPlaneNum line of its own, and its second plane follows without
    // another PLANE line.
    EXPECT_EQ(id, 4);
    // Widths 6 and 8 first line up again after 24 pixels, their least common multiple, not after
    // their product 48.
    EXPECT_EQ(m->period, 24u);
    SO_free_dither_matrix(&allocator, m);
    // A block skipped for its plane count leaves that count in force: a later block without one is skipped too.
    EXPECT_EQ(
        read(allocator,
             "DITHERMATRIX 1\ndwPlaneNum 7\nDITHERMATRIX 2\nPLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 1\n01\n", 1, 1),
        nullptr);
    // Alignment of values and their forms.
    struct Form {
        std::string settings, values;
        std::vector<uint32_t> expected;
    };
    // Two-byte values keep the byte order of the text, so on a little-endian machine 00ff reads
    // back as 0xff00, or 65280. A 4-bit value moves to the top of its byte: 0f becomes f0, or 240.
    // Blanks between hexadecimal digits do not count, so "0 a1 B f f" still pairs up as 0a, 1b,
    // ff. Decimal values may cross lines, and text after the last one needed is ignored.
    const std::vector<Form> forms = {
        {"dwPixelSize 2\n", "00ff 0001 00FF\n", {65280, 256, 65280}},
        {"dwPixelSize 1\ndwBitDepth 4\n", "0f 01 00\n", {240, 16, 0}},
        {"", "0a1B ff\n", {10, 27, 255}},
        {"", "0 a1 B f f\n", {10, 27, 255}},
        {"dwDecimal 1\n", "3,  7\t12\n", {3, 7, 12}},
        {"dwDecimal 1\n", "3 7\n12 trailing text\n", {3, 7, 12}},
        {"dwDecimal 1\n", "259 7 12\n", {3, 7, 12}},  // oversized values keep their low bits
    };
    for (const Form& f : forms) {
        m = read(
            allocator,
            "DITHERMATRIX 1\ndwPlaneNum 1\n" + f.settings + "PLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 3\n" + f.values,
            2, 1);
        ASSERT_NE(m, nullptr) << f.values;
        EXPECT_EQ(thresholds(m), f.expected) << f.values;
        SO_free_dither_matrix(&allocator, m);
    }
}

TEST(DitherText, Refusals) {
    // With 010203 and a line end after them, these two strings make a readable block, so an entry
    // built on both is refused for what it adds or alters.
    const std::string head = "DITHERMATRIX 1\ndwPlaneNum 1\n";
    const std::string plane = "PLANE\ndwWidth 1\ndwHeight 1\ndwDitherNum 3\n";
    // The large sizes aim at integer overflow: 65536 x 65536 cells is 2^32, which wraps to 0 in 32
    // bits, and 99999999999 does not fit in 32 bits at all.
    const std::vector<std::string> refused = {
        "",
        "DITHERMATRIX\n" + plane + "010203\n",
        head + "dwPlaneOrder\n" + plane + "010203\n",
        head + "dwPixelSize 3\n" + plane + "010203\n",
        head + "dwBitDepth 9\n" + plane + "010203\n",
        head + "dwBitDepth -1\n" + plane + "010203\n",
        head + "dwPixelSize 2000000000\ndwBitDepth\n" + plane + "010203\n",  // a depth from a size none can have
        head + "PLANE\ndwWidth -1\ndwHeight 1\ndwDitherNum 3\n010203\n",
        head + "PLANE\ndwWidth 0\ndwHeight 1\ndwDitherNum 3\n010203\n",
        head + "PLANE\ndwWidth 65536\ndwHeight 65536\ndwDitherNum 3\n010203\n",
        head + "PLANE\ndwWidth 99999999999\ndwHeight 1\ndwDitherNum 3\n010203\n",
        head + "dwDecimal 1\n" + plane + "1;2 3\n",
        head + plane + "01020\n3\n",  // a value cut by the line end
        head + plane + "010203",      // no line end after the last values
        head + plane + "0102\n",      // the stream ends first
        head + plane + "01020g\n",
    };
    for (const std::string& text : refused) {
        test::TestAllocator allocator;
        EXPECT_EQ(read(allocator, text, 2, 1), nullptr) << text;
    }
}

// Records the largest request and refuses any beyond what a matrix of this text could need, so that a reader that
// allocates what a block claims shows here instead of taking the machine's memory.
struct LargestRequest {
    static constexpr size_t kRefused = size_t{64} << 20;
    size_t largest = 0;
    bool refuse(size_t size) {
        // Recorded before the decision, so a refused request still counts towards the largest.
        largest = std::max(largest, size);
        return size > kRefused;
    }
    static void leaked(size_t blocks) { ADD_FAILURE() << blocks << " allocations were never freed"; }
    static bool foreign() {
        ADD_FAILURE() << "freed what this allocator does not hold";
        return false;
    }
};

TEST(DitherText, StatedSizesCostOnlyWhatTheTextHolds) {
    const std::string head = "DITHERMATRIX 1\ndwPlaneNum 1\nPLANE\n";
    // The claims run far past the few values given: 2147483647 is the largest signed 32-bit
    // number, 60000 x 60000 is 3.6 billion and exceeds it, and the last text holds 2000 values
    // where a billion are stated.
    const std::vector<std::string> claims = {
        head + "dwWidth 2147483647\ndwHeight 1\ndwDitherNum 1\n01020304\n",
        head + "dwWidth 60000\ndwHeight 60000\ndwDitherNum 1\n0102\n0304\n",
        head + "dwWidth 1\ndwHeight 1000000000\ndwDitherNum 1\n" + std::string(4000, '7') + "\n",
    };
    for (const std::string& text : claims) {
        support::CountingAllocator<LargestRequest> allocator;
        Text t(text);
        int32_t id = 0;
        EXPECT_EQ(SO_read_dither_matrix(&allocator, t.stream, 1, 1, &id), nullptr) << text.substr(0, 60);
        // The bound of 64 KiB is far below the 64 MiB at which requests are refused, so an
        // oversized request that was granted fails here too.
        EXPECT_LT(allocator.largest, size_t{64} << 10) << text.substr(0, 60);
    }

    // A plane larger than the room first taken still reads whole, over many lines.
    std::string text = head + "dwWidth 3000\ndwHeight 3\ndwDitherNum 1\n";
    std::vector<uint32_t> expected;
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < 3000; ++x) {
            // Adding the row makes neighbouring rows differ, so a row read twice or skipped would
            // show. For x = 37 in row 0 the value is 259, cut to 3.
            const uint32_t value = uint32_t(x * 7 + row) & 0xFF;
            expected.push_back(value);
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", value);
            text += hex;
            // Lines break after 500 whole values, since a value cut by a line end is refused. Each
            // row spans six lines, and x = 2999 also gets a break, which supplies the line end
            // needed after the last values.
            if (x % 500 == 499) text += "\n";
        }
    }
    support::CountingAllocator<LargestRequest> allocator;
    Text t(text);
    int32_t id = 0;
    SO_DitherMatrix* m = SO_read_dither_matrix(&allocator, t.stream, 1, 1, &id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(thresholds(m), expected);
    SO_free_dither_matrix(&allocator, m);
}

TEST(DitherText, CallsWithoutAnAllocatorAreRefused) {
    Text t{std::string(kTwoPlanes)};
    int32_t id = 0;
    EXPECT_EQ(SO_read_dither_matrix(nullptr, t.stream, 2, 2, &id), nullptr);

    test::TestAllocator allocator;
    const uint8_t values[3] = {1, 2, 3};
    const SO_HalftonePlane plane{0, 1, 1, 0, values, nullptr};
    const SO_HalftoneInfo info{&plane, 0, 1, 8, 2};
    // Starts as a non-null pointer that is never followed, so finding null after the refused call
    // proves that the call cleared it.
    SO_DitherMatrix* made = reinterpret_cast<SO_DitherMatrix*>(&id);
    EXPECT_FALSE(SO_convert_halftone_info_to_dither_matrix(nullptr, &info, 1, &made));
    EXPECT_EQ(made, nullptr);
    EXPECT_FALSE(SO_convert_halftone_info_to_dither_matrix(&allocator, nullptr, 1, &made));
    EXPECT_FALSE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 1, nullptr));

    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 1, &made));
    EXPECT_EQ(SO_clone_dither_matrix(nullptr, made, 2), nullptr);
    EXPECT_EQ(SO_clone_dither_matrix(&allocator, nullptr, 2), nullptr);
    // Without an allocator this call must leave the matrix alone, or the next line would free it a
    // second time.
    SO_free_dither_matrix(nullptr, made);
    SO_free_dither_matrix(&allocator, made);
}

TEST(DitherText, TruncationAndAllocationFailuresLeakNothing) {
    const std::string text = kTwoPlanes;
    // Starts at 1 because an empty text has no stream. Either outcome is accepted for a prefix;
    // what matters is that nothing stays allocated.
    for (size_t length = 1; length < text.size(); ++length) {
        test::TestAllocator allocator;
        SO_DitherMatrix* m = read(allocator, text.substr(0, length), 2, 2);
        if (m) SO_free_dither_matrix(&allocator, m);
    }
    for (size_t failing = 0; failing < 8; ++failing) {
        test::TestAllocator allocator;
        allocator.fail_request(failing);
        SO_DitherMatrix* m = read(allocator, text, 2, 2);
        // A matrix may come back only if the chosen request was never reached; one returned after
        // a failed request is an error.
        if (m) {
            EXPECT_FALSE(allocator.has_failed());
            SO_free_dither_matrix(&allocator, m);
        }
    }
}

TEST(DitherCursors, NextLineWrapsAndRestarts) {
    test::TestAllocator allocator;
    // Three rows of one threshold each, valued 1, 2 and 3, so the value at the row start tells
    // which row is current.
    SO_DitherMatrix* m = read(
        allocator, "DITHERMATRIX 1\ndwPlaneNum 1\nPLANE\ndwWidth 1\ndwHeight 3\ndwDitherNum 1\n01\n02\n03\n", 1, 1);
    ASSERT_NE(m, nullptr);
    SO_DitherPlane* plane = m->planes[0];
    SOUT_dither_set_row(plane, 5, 0);
    EXPECT_EQ(*plane->row_start, 3);  // row 5 mod 3
    SOUT_dither_plane_next_line(plane, 6);
    EXPECT_EQ(*plane->row_start, 1);  // on from the last row back to the first
    SOUT_dither_plane_next_line(plane, 10);
    EXPECT_EQ(*plane->row_start, 2);
    SOUT_dither_plane_next_line(plane, 0);
    EXPECT_EQ(*plane->row_start, 1);
    SO_free_dither_matrix(&allocator, m);
}

// Screening held contone lines equals packing each line whole.
TEST(HalftoneBuffer, EqualsPackingTheLines) {
    test::TestAllocator allocator;
    Instance instance(format(1, 4, false, GBC_MODEL_SUBTRACTIVE), format(8, 4, false, GBC_MODEL_SUBTRACTIVE));
    SO_DitherMatrix* m = read(allocator,
                              "DITHERMATRIX 1\ndwPlaneNum 1\nPLANE\ndwWidth 8\ndwHeight 2\ndwDitherNum 1\n"
                              "10 30 50 70 90 b0 d0 f0\n08 28 48 68 88 a8 c8 e8\n",
                              1, 1);
    ASSERT_NE(m, nullptr);
    instance.ticket.dither_sets = &m;
    instance.ticket.dither_set_count = 1;
    // Each output line holds four planes of 32 bytes. A plane needs 13 bytes for 100 pixels at one
    // bit, so the rest of its stride is never needed.
    instance.ticket.plane_stride = 32;
    const int width = 100, lines = 2;
    std::vector<uint8_t> contone(4 * width * lines), tags(width * lines, 0), digireg(width, 15);
    for (int i = 0; i < width * lines; ++i) {
        const int value = (i % width) < 60 ? 77 : (i * 37) & 255;  // a long run, then changing pixels
        // The channels differ by 40, so in the long run they hold 77, 117, 157 and 197 and a
        // swapped plane shows. Larger sums wrap to a byte.
        for (int c = 0; c < 4; ++c) contone[4 * i + c] = static_cast<uint8_t>(value + 40 * c);
    }
    SO_OutBufDesc in{};
    in.data = contone.data();
    in.stride = 4 * width;
    SO_OutBufs input{};
    input.buffer_count = 1;
    input.buffers = &in;
    input.attribute.data = tags.data();
    input.attribute.stride = width;
    input.digireg.data = digireg.data();
    // Both buffers start as zeros, so the unused bytes of each stride compare equal unless a
    // writer strays into them.
    std::vector<uint8_t> halftoned(4 * 32 * lines, 0), packed = halftoned;
    SO_OutBufDesc out{};
    out.data = halftoned.data();
    out.stride = 4 * 32;
    SO_OutBufs output{};
    output.buffer_count = 1;
    output.buffers = &out;
    ASSERT_TRUE(SO_halftone_buffer(instance.get(), SO_format_code(instance.ticket.render_format), &input, 1, 0, width,
                                   3, lines, SO_format_code(instance.ticket.output_format), &output));
    EXPECT_EQ(out.data, halftoned.data());
    for (int l = 0; l < lines; ++l) {
        SOUT_dither_set_row(m->planes[0], static_cast<uint32_t>(3 + l), 0);
        SO_OutBufDesc line{};
        line.data = packed.data() + 4 * 32 * l;
        SO_OutBufs line_out{};
        line_out.buffer_count = 1;
        line_out.buffers = &line;
        sout_pack_8_to_1bpp_and_insert(instance.get(), contone.data() + 4 * width * l, width, &line_out,
                                       tags.data() + width * l, digireg.data(), 0, 4, false, false, false, false);
    }
    EXPECT_EQ(halftoned, packed);
    // Thresholds of the wrong size for the input are refused.
    EXPECT_FALSE(SO_halftone_buffer(instance.get(), 128 + SO_format_code(instance.ticket.render_format), &input, 1, 0,
                                    width, 3, lines, SO_format_code(instance.ticket.output_format), &output));
    // So are cells of one threshold for output of two bits, which reads three of them.
    EXPECT_FALSE(SO_halftone_buffer(instance.get(), SO_format_code(instance.ticket.render_format), &input, 1, 0, width,
                                    3, lines, SO_format_code(format(2, 4, false, GBC_MODEL_SUBTRACTIVE)), &output));
    SO_free_dither_matrix(&allocator, m);
}

}  // namespace
