// Whole hardware lists through the drawing interface: a host paints, the builder completes the list, and the
// receptor reads the finished job back through the page table, following every edge record to the levels it names.
#include "builder/kwim/jpeg_passthrough.h"
#include "builder/kwlg/hardware_tables.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"
#include "support/drawing.h"
#include "support/hardware_list_reader.h"
#include "support/jpeg_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

using test::byte_at;
using test::read_list;
using test::ReadList;

constexpr SO_PixelFormat kRgb8{8, false, false, 3, GBC_MODEL_ADDITIVE};

// A hardware list's host: the list is read in the receptor, then handed back.
struct HardwarePage {
    test::Host host;
    VYM_DrawingContextTable table{};
    std::vector<ReadList> lists;
    VELK_DisplayList* kept = nullptr;
    uint32_t width, height;

    HardwarePage(uint32_t w, uint32_t h, bool fragment_images = false, const SO_PixelFormat& format = kRgb8)
        : width(w), height(h) {
        host.form = VELK_LIST_HARDWARE;
        host.configuration.memory_size = uint64_t{16} << 20;
        host.configuration.glyph_edges = 1;
        host.colour_ticket.render = format;
        host.colour_ticket.output = format;
        host.codecs = GCD_default_services();
        host.on_notify = [this](VELK_DisplayList* list) {
            lists.push_back(read_list(*list));
            host.render_and_delete(list);
        };
        if (fragment_images) host.fragment_images();
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, width, height)) << host.errors.text;
    }

    bool paint(const GSH_ShapeHolder& shape, uint16_t r, uint16_t g, uint16_t b, KWVL_ClipInEffect* clips = nullptr) {
        GOP_Operand colour = test::rgb_operand(r, g, b);
        VYM_Operand operand{};
        operand.operand = &colour;
        return table.object_paint.function(&table, 0, 0, nullptr, &shape, 0, clips, &operand, nullptr, nullptr);
    }
    // Paints `shape` in `operand`, under `op` with `second` as its next operand where they are given.
    bool paint(const GSH_ShapeHolder& shape, VYM_Operand& operand, const VYM_Operator* op = nullptr,
               VYM_Operand* second = nullptr) {
        return table.object_paint.function(&table, 0, 0, op, &shape, 0, nullptr, &operand, second, nullptr);
    }
    bool finish() { return table.drawing_finish.function(&table); }
    // Finishes the page and keeps its list, unrendered, in `kept`, so that a test can read the list's memory.
    bool finish_keeping() {
        host.on_notify = [this](VELK_DisplayList* list) {
            lists.push_back(read_list(*list));
            kept = list;
        };
        return finish();
    }
    // Finishes the page keeping its list, and reads `entry`, the seven words of the fill-table entry of its one image
    // level.
    testing::AssertionResult finish_with_image(std::vector<uint32_t>& entry) {
        if (!finish_keeping()) return testing::AssertionFailure() << host.errors.text;
        if (!kept) return testing::AssertionFailure() << "no list was kept";
        entry = image_entry(lists[0], memory(), 7);
        if (entry.size() != 7u) return testing::AssertionFailure() << "no image level";
        return testing::AssertionSuccess();
    }
    // The same, and the job's first DECOMPRESS request, which unpacks the image's pixels, in `opening`.
    testing::AssertionResult finish_with_decompression(std::vector<uint32_t>& entry,
                                                       const test::ParsedInstruction*& opening) {
        testing::AssertionResult finished = finish_with_image(entry);
        if (!finished) return finished;
        const auto decompressions = lists[0].job.of(5);
        if (decompressions.empty())
            return testing::AssertionFailure() << "no DECOMPRESS in " << lists[0].job.sequence();
        opening = decompressions[0];
        return testing::AssertionSuccess();
    }
    // The kept list's memory, read through its page table.
    test::HardwareMemory memory() const { return {*kept}; }
    // Hands the kept list back, as the receptor must, and stops the builder.
    void close() {
        if (kept) host.render_and_delete(kept);
        kept = nullptr;
        host.stop();
    }

    // A grey image of `columns` x `lines` 8-bit pixels scaled by `scale` with its origin at (6, 4).
    bool paint_image(const std::vector<uint8_t>& rows, uint32_t columns, uint32_t lines, uint32_t qualifier,
                     double scale = 5) {
        GOP_Operand description =
            test::image_operand(columns, lines, {scale, 0, 0, scale, 6, 4}, 1, static_cast<uint8_t>(qualifier));
        VYM_Operand operand{};
        operand.operand = &description;
        operand.imp_DirectImage = {rows.data(), columns, 0};
        const GSH_Shape area =
            test::device_rectangle(6, 4, static_cast<uint32_t>(scale * columns), static_cast<uint32_t>(scale * lines));
        return paint(GSH_ShapeHolder{&area, {nullptr}, nullptr}, operand);
    }

    // The fill-table entry of the list's one image level, `words` words of it.
    static std::vector<uint32_t> image_entry(const ReadList& r, const test::HardwareMemory& m, uint32_t words) {
        const jva fills = r.job.set_reg(0x37FC)->value;
        for (uint32_t level = 0; level < r.levels; ++level) {
            const uint32_t w0 = r.fills[2 * level], w1 = r.fills[2 * level + 1];
            if ((w0 & 3) != 0 || (w1 >> 18 & 7) != 3 || (w1 >> 21 & 7) != 1) continue;
            return m.words(fills + 4 * ((w0 >> 30) | (w1 & 0x3FFFF) << 2), words);
        }
        return {};
    }
};

TEST(HardwarePage, FlatObjectsAndAClipBuildAJobWhoseRecordsNameTheirLevels) {
    HardwarePage page(120, 90);
    const GSH_Shape rectangle = test::device_rectangle(5, 5, 40, 30);
    const GSH_ShapeHolder rectangle_holder{&rectangle, {nullptr}, nullptr};
    ASSERT_TRUE(page.paint(rectangle_holder, 0xFF, 0, 0)) << page.host.errors.text;

    revorav::QuadPath diamond({60, 10}, {90, 40}, {60, 70}, {30, 40});
    const GSH_Shape path = test::path_shape();
    const GSH_ShapeHolder diamond_holder{&path, {&diamond.path()}, nullptr};
    ASSERT_TRUE(page.paint(diamond_holder, 0, 0x80, 0)) << page.host.errors.text;

    // Two objects under one clip, with an unclipped one between them: the clip's run breaks and opens again.
    revorav::QuadPath window{GGO_Box{20, 20, 100, 80}};
    GSH_Shape clip_shape = path;
    GSH_ShapeHolder clip_holder{&clip_shape, {&window.path()}, nullptr};
    KWVL_ClipInEffect clip{VYM_CLIP_LAST, 1, clip_holder, nullptr, nullptr, 7};
    revorav::QuadPath wide{GGO_Box{0, 50, 120, 60}};
    const GSH_ShapeHolder wide_holder{&path, {&wide.path()}, nullptr};
    ASSERT_TRUE(page.paint(wide_holder, 0, 0, 0xFF, &clip)) << page.host.errors.text;
    ASSERT_TRUE(page.paint(rectangle_holder, 0x10, 0x20, 0x30)) << page.host.errors.text;
    revorav::QuadPath tall{GGO_Box{70, 0, 80, 90}};
    const GSH_ShapeHolder tall_holder{&path, {&tall.path()}, nullptr};
    ASSERT_TRUE(page.paint(tall_holder, 0xFF, 0xFF, 0, &clip)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;

    ASSERT_EQ(page.lists.size(), 1u);
    const ReadList& r = page.lists[0];
    EXPECT_EQ(test::page_lines(r.job), 90u);
    ASSERT_GE(r.levels, 6u) << "five objects, two clip levels and the backdrop";
    ASSERT_FALSE(r.records.empty());

    // Every record names levels that exist; object levels and clip levels are told apart by their LST words.
    std::set<uint32_t> clip_levels;
    for (size_t i = 0; i < r.named.size(); ++i) {
        ASSERT_FALSE(r.named[i].empty()) << "record " << i;
        for (uint32_t level : r.named[i]) {
            ASSERT_LT(level, r.levels) << "record " << i;
            EXPECT_EQ(r.states[level] & 1, 1u) << "level " << level << " is in use";
        }
        const uint32_t first = r.named[i][0];
        if (r.states[first] & 0x10000) {
            clip_levels.insert(first);
            ASSERT_GE(r.named[i].size(), 2u) << "a clip's list holds its clip level and the levels under it";
            for (size_t k = 1; k < r.named[i].size(); ++k) {
                EXPECT_EQ(r.states[r.named[i][k]] & 0x10000, 0u);
                EXPECT_EQ(r.states[r.named[i][k]] >> 10 & 0x1F, 1u) << "one inside clip in effect";
            }
        }
    }
    EXPECT_EQ(clip_levels.size(), 2u) << "the clip's edges, drawn again for its second run";

    // The red rectangle's level: the direct 8-bit form, its colour in w1.
    bool red = false, blue_clipped = false;
    for (uint32_t level = 0; level < r.levels; ++level) {
        const uint32_t w0 = r.fills[2 * level], w1 = r.fills[2 * level + 1];
        if ((w0 & 3) == 3 && (w1 & 0xFFFFFF) == 0x0000FF && (r.states[level] & 0x10000) == 0) red = true;
        if ((w0 & 3) == 3 && (w1 & 0xFFFFFF) == 0xFF0000 && (r.states[level] >> 10 & 0x1F) == 1) blue_clipped = true;
    }
    EXPECT_TRUE(red);
    EXPECT_TRUE(blue_clipped);
    page.host.stop();
}

// Blend modes and arithmetic operators take the hardware's own codes: a subtractive list swaps the blends whose
// meaning turns over with the colour model, and only the arithmetic operators the hardware has are accepted.
TEST(HardwarePage, OperatorsTakeTheHardwaresFamilyAndCode) {
    constexpr SO_PixelFormat kCmyk8{8, false, false, 4, GBC_MODEL_SUBTRACTIVE};
    struct Case {
        bool subtractive;
        uint32_t type, code;
        uint32_t family, family_code;  // of the object's level
    };
    const Case cases[] = {
        {false, VYM_OPERATOR_BLEND, VYM_BLEND_LIGHTEN, 2, 4},
        {true, VYM_OPERATOR_BLEND, VYM_BLEND_LIGHTEN, 2, 3},
        {false, VYM_OPERATOR_BLEND, VYM_BLEND_MULTIPLY, 2, 0},
        {true, VYM_OPERATOR_BLEND, VYM_BLEND_MULTIPLY, 2, 1},
        {false, VYM_OPERATOR_BLEND, VYM_BLEND_COLOUR_DODGE, 3, 0},
        {true, VYM_OPERATOR_BLEND, VYM_BLEND_COLOUR_DODGE, 3, 1},
        {false, VYM_OPERATOR_BLEND, VYM_BLEND_EXCLUSION, 2, 10},
        {true, VYM_OPERATOR_BLEND, VYM_BLEND_EXCLUSION, 6, 2},
        {false, VYM_OPERATOR_ARITHMETIC, 3, 2, 7},
        {true, VYM_OPERATOR_ARITHMETIC, 9, 2, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " code " << c.code << " subtractive " << c.subtractive);
        HardwarePage page(60, 40, false, c.subtractive ? kCmyk8 : kRgb8);
        const GSH_Shape rectangle = test::device_rectangle(5, 5, 20, 10);
        const GSH_ShapeHolder holder{&rectangle, {nullptr}, nullptr};
        GOP_Operand colour = test::rgb_operand(0x40, 0x80, 0xC0);
        colour.colour.channels = c.subtractive ? 4 : 3;
        VYM_Operand operand{};
        operand.operand = &colour;
        VYM_Operator op{};
        op.type = c.type;
        op.code = static_cast<uint16_t>(c.code);
        ASSERT_TRUE(page.paint(holder, operand, &op)) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        ASSERT_EQ(page.lists.size(), 1u);
        const ReadList& r = page.lists[0];
        bool found = false;
        for (uint32_t level = 0; level < r.levels; ++level) {
            const uint32_t w0 = r.fills[2 * level];
            if ((w0 & 3) != velk::levels::hw::kDirect8 || (w0 >> 24 & 0xF) == 0) continue;
            found = true;
            EXPECT_EQ(w0 >> 24 & 0xF, c.family);
            EXPECT_EQ(w0 >> 4 & 0xF, c.family_code);
        }
        EXPECT_TRUE(found) << "a level of the operator's family";
        page.host.stop();
    }

    HardwarePage page(60, 40);
    const GSH_Shape rectangle = test::device_rectangle(5, 5, 20, 10);
    const GSH_ShapeHolder holder{&rectangle, {nullptr}, nullptr};
    GOP_Operand colour = test::rgb_operand(0x40, 0x80, 0xC0);
    VYM_Operand operand{};
    operand.operand = &colour;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ARITHMETIC;
    op.code = 4;
    EXPECT_FALSE(page.paint(holder, operand, &op));
    EXPECT_EQ(page.host.errors.code, 13600650) << page.host.errors.text;
    EXPECT_EQ(page.host.errors.error_class, GER_CLASS_UNSUPPORTED);
    EXPECT_NE(std::strstr(page.host.errors.text, "KWLG: Unsupported arithmetic ROP in hardware."), nullptr);
    (void)page.table.drawing_discard.function(&page.table);
    page.host.stop();
}

// A grey image painted on a hardware list: its fill-table entry names the stored pixels, which read back through
// the page table as the host gave them, and the job loads the colour-management slot the entry names.
TEST(HardwarePage, AnImageEntryNamesItsPixelsAndItsColourSlot) {
    HardwarePage page(60, 40);
    constexpr uint32_t kWidth = 4, kHeight = 3;
    std::vector<uint8_t> rows(kWidth * kHeight);
    for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(20 + 17 * i);
    ASSERT_TRUE(page.paint_image(rows, kWidth, kHeight, GOP_QUAL_NEVER_COMPRESS)) << page.host.errors.text;
    // The image's level refers to the fill table with the kind of an untiled image.
    std::vector<uint32_t> entry;
    ASSERT_TRUE(page.finish_with_image(entry));
    const ReadList& r = page.lists[0];
    const test::HardwareMemory m = page.memory();
    EXPECT_EQ(entry[1] & 7, 0u) << "one channel";
    EXPECT_EQ(entry[1] >> 3 & 7, 0u) << "8 bits";
    EXPECT_EQ(entry[1] >> 8 & 0x3FFFF, kWidth) << "bytes per line";
    EXPECT_EQ(entry[1] >> 26 & 1, 1u) << "axis-aligned";
    EXPECT_EQ(entry[6], kWidth | kHeight << 16);
    const uint32_t cmid_slot = entry[5] >> 26 & 0xF;
    EXPECT_EQ(cmid_slot, 0u);
    for (uint32_t i = 0; i < rows.size(); ++i) EXPECT_EQ(byte_at(m, entry[0] + i), rows[i]) << "pixel " << i;
    // x = -(x0) in 18 bits across w4 and w5, y = -(y0) in w5.
    EXPECT_EQ((entry[4] >> 16 | (entry[5] & 3) << 16), (0x40000u - 6) & 0x3FFFF);
    EXPECT_EQ(entry[5] >> 8 & 0x3FFFF, (0x40000u - 4) & 0x3FFFF);

    // The slots' group is loaded as a colour-map entry of id 0, with the identifier of device grey in an additive
    // list in its first slot.
    uint32_t loads = 0;
    for (const auto& in : r.job.instructions) {
        if (in.opcode != 3 || (in.words[0] >> 4 & 0xF) != 4) continue;
        ++loads;
        EXPECT_EQ(in.words[0] >> 8, 0u);
        EXPECT_EQ(in.words[1], 0x1245u);
    }
    EXPECT_EQ(loads, 1u);
    page.close();
}

// A large compressible image on a hardware list is stored PackBits-compressed: a DECOMPRESS request unpacks each
// fragment into the buffer that its entry reads.
TEST(HardwarePage, ACompressedImageIsDecompressedIntoTheBufferItsEntryReads) {
    HardwarePage page(300, 300);
    const std::vector<uint8_t> rows(256 * 256, 0x77);
    ASSERT_TRUE(page.paint_image(rows, 256, 256, GOP_QUAL_AUTOMATIC, 1)) << page.host.errors.text;
    std::vector<uint32_t> entry;
    const test::ParsedInstruction* opening = nullptr;
    ASSERT_TRUE(page.finish_with_decompression(entry, opening));
    const test::HardwareMemory m = page.memory();
    ASSERT_EQ(opening->data.size(), 6u) << "a PackBits block";
    EXPECT_EQ(opening->data[0] & 0xFF, 2u);
    EXPECT_EQ(opening->data[3], entry[0]) << "the request unpacks into the buffer the entry reads";
    EXPECT_NE(entry[0], 0u);
    EXPECT_EQ(opening->data[4], rows.size()) << "the unpacked size, in whole eight bytes";
    EXPECT_EQ(opening->data[5] & 7, 1u) << "one component";
    const uint32_t length = opening->data[5] >> 8;
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, rows.size());
    // The source holds PackBits runs that unpack to the image's pixels.
    std::vector<uint8_t> unpacked;
    for (jva at = opening->data[2]; at < opening->data[2] + length && unpacked.size() < rows.size();) {
        const auto n = static_cast<int8_t>(byte_at(m, at++));
        if (n >= 0) {
            for (int k = 0; k <= n; ++k) unpacked.push_back(byte_at(m, at++));
        } else if (n != -128) {
            const uint8_t v = byte_at(m, at++);
            for (int k = 0; k < 1 - n; ++k) unpacked.push_back(v);
        }
    }
    EXPECT_EQ(unpacked, rows);
    page.close();
}

// A grey baseline stream of the encoder's standard tables, with the luminance table it used, in natural order.
std::vector<uint8_t> grey_jpeg(int width, int height, uint16_t quantisation[64]) {
    test_jpeg::Picture p;
    p.width = static_cast<uint32_t>(width);
    p.height = static_cast<uint32_t>(height);
    p.sample = [](size_t x, uint32_t y) { return static_cast<uint8_t>(x * 9 + y * 5); };
    test_jpeg::Stream s = test_jpeg::encode(p);
    std::copy(s.quantisation[0], s.quantisation[0] + 64, quantisation);
    return std::move(s.bytes);
}

// A grey image operand whose host hands over `stream` as it is, for the hardware's decoder.
struct JpegOperand {
    GOP_Operand description{};
    VYM_Operand operand{};

    JpegOperand(std::vector<uint8_t>& stream, uint32_t width, uint32_t height, double scale)
        : description(test::image_operand(width, height, {scale, 0, 0, scale, 6, 4}, 1, GOP_QUAL_NONE)) {
        description.image.encoding = GOP_IE_BREVIN_JPEG;
        operand.operand = &description;
        operand.encoded_length = stream.size();
        operand.image_context = &stream;
        operand.imp_ImagePrepareFn = [](GOP_ImageRecord**, uint32_t, uint32_t, bool, bool, uint32_t, float, float,
                                        float, float, bool, uint32_t) { return true; };
        operand.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                     size_t, size_t* delivered, uint8_t*, size_t, size_t, size_t*) {
            const auto& bytes = *static_cast<std::vector<uint8_t>*>(context);
            const size_t n = std::min<size_t>(size, bytes.size() - offset);
            std::copy_n(bytes.begin() + std::ptrdiff_t(offset), n, buffer);
            *delivered = n;
            return true;
        };
        operand.imp_ImageFinishFn = [](GOP_ImageRecord*, void*) { return true; };
    }
};

// One fragment of a passed-through stream as its DECOMPRESS request names it: the stream, decoded by the general
// decoder, and where the stream's block lies in the list.
struct DecodedFragment {
    test_jpeg::Decoded image;
    jva block = 0, end = 0;  // the unpacked tables' start, and the byte after the ECS offset behind the stream
};

std::vector<DecodedFragment> decoded_fragments(const ReadList& list, const test::HardwareMemory& m,
                                               const velk::images::jpeg::ParseRecord& record) {
    std::vector<DecodedFragment> out;
    for (const auto* request : list.job.of(5)) {
        if (request->data.size() != 3 || (request->data[0] & 0xFF) != 10) continue;
        const std::vector<uint32_t> params = m.words(request->data[2], 8);
        const uint32_t scan = params[0], length = params[5] >> 8;
        std::vector<uint8_t> stream;
        for (uint32_t a = scan - record.ecs_offset; a < scan + length; ++a) stream.push_back(byte_at(m, a));
        DecodedFragment f;
        EXPECT_TRUE(test_jpeg::decode(stream.data(), stream.size(), f.image));
        f.block = params[2];
        f.end = scan + length + 4;
        out.push_back(std::move(f));
    }
    return out;
}

// Paints `stream`, a grey image of `columns` x `lines`, at (6, 4) as the pattern of a ROP3 whose source is `source`:
// the source's fragments, over the same page area, set the stream's.
bool paint_jpeg_over(HardwarePage& page, std::vector<uint8_t>& stream, uint32_t columns, uint32_t lines,
                     GOP_Operand* source) {
    JpegOperand image(stream, columns, lines, 1);
    VYM_Operator rop3{};
    rop3.type = VYM_OPERATOR_ROP3;
    rop3.code = 0xF0;  // the pattern
    VYM_Operand first{};
    first.operand = source;
    std::vector<uint8_t> source_pixels;
    if (source) {
        source_pixels.assign(size_t{source->image.width} * source->image.height * source->image.channels, 0x40);
        first.imp_DirectImage = {source_pixels.data(), source->image.width * source->image.channels, 0};
    }
    const GSH_Shape area = test::device_rectangle(6, 4, columns, lines);
    const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
    if (!source) return page.paint(holder, image.operand);
    return page.paint(holder, first, &rop3, &image.operand);
}

// Holds fragments, in the order of their requests (rows top to bottom, each left to right), to the rectangles of
// the whole image they cover, and the image to being covered once.
void expect_fragments_tile(const std::vector<DecodedFragment>& fragments, const std::vector<uint8_t>& whole,
                           int columns, int lines, int fragment_width) {
    int x = 0, y = 0, covered = 0;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const test_jpeg::Decoded& f = fragments[i].image;
        const int width = static_cast<int>(f.width), height = static_cast<int>(f.height);
        SCOPED_TRACE(testing::Message() << "fragment " << i << " at " << x << ", " << y);
        ASSERT_LE(x + width, columns);
        ASSERT_LE(y + height, lines);
        EXPECT_EQ(width, std::min(fragment_width, columns - x));
        for (int row = 0; row < height; ++row) {
            const auto from = whole.begin() + std::ptrdiff_t(y + row) * columns + x;
            ASSERT_TRUE(std::equal(from, from + width, f.pixels.begin() + std::ptrdiff_t(row) * width))
                << "row " << row;
        }
        covered += width * height;
        x += width;
        if (x == columns) x = 0, y += height;
    }
    EXPECT_EQ(covered, columns * lines) << "the fragments cover the image";
}

// A grey stream of 1024 x 2100, and an RGB image of half its width stretched over the same area, whose strips of
// 512 x 682 the stream takes over, rounded down to its blocks, when it is painted over the image.
struct SideBySide {
    static constexpr int kColumns = 1024, kLines = 2100;  // more than two fragments of pixels
    std::vector<uint8_t> stream;
    std::vector<uint8_t> whole;
    velk::images::jpeg::ParseRecord record;
    GOP_Operand source{};

    SideBySide() {
        uint16_t quantisation[64];
        stream = grey_jpeg(kColumns, kLines, quantisation);
        test_jpeg::Decoded decoded;
        EXPECT_TRUE(test_jpeg::decode(stream.data(), stream.size(), decoded));
        whole = std::move(decoded.pixels);
        EXPECT_EQ(velk::images::jpeg::parse(stream.data(), static_cast<uint32_t>(stream.size()), record),
                  velk::images::jpeg::Verdict::accepted);
        source = test::image_operand(kColumns / 2, kLines, {2, 0, 0, 1, 6, 4}, 3);
    }
};

// A stream too large for one fragment is cut into fragments, each re-encoded to decode by itself: every DECOMPRESS
// request names a stream of its own that the general decoder turns into the fragment's rectangle of the whole image.
// Fragments come as strips the width of the image, or side by side when an image over the same area was cut so.
TEST(HardwarePage, AFragmentedJpegStreamDecodesFragmentByFragmentToTheWholeImage) {
    SideBySide scene;
    constexpr int kColumns = SideBySide::kColumns, kLines = SideBySide::kLines;
    struct Case {
        const char* name;
        GOP_Operand* source;
        int fragment_width;
        size_t fragments;
    } const cases[] = {{"strips", nullptr, kColumns, 2}, {"side by side", &scene.source, 512, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HardwarePage page(1040, 2110, true);
        ASSERT_TRUE(paint_jpeg_over(page, scene.stream, kColumns, kLines, c.source)) << page.host.errors.text;
        ASSERT_TRUE(page.finish_keeping()) << page.host.errors.text;
        ASSERT_NE(page.kept, nullptr);
        const test::HardwareMemory m = page.memory();
        const std::vector<DecodedFragment> fragments = decoded_fragments(page.lists[0], m, scene.record);
        EXPECT_EQ(fragments.size(), c.fragments);
        expect_fragments_tile(fragments, scene.whole, kColumns, kLines, c.fragment_width);
        // Each fragment's block was sized for the whole stream and shrunk to its own: the next one follows within
        // a page.
        for (size_t i = 0; i + 1 < fragments.size(); ++i) {
            EXPECT_GT(fragments[i + 1].block, fragments[i].end) << i;
            EXPECT_LT(fragments[i + 1].block, fragments[i].end + 4096) << i;
        }
        page.close();
    }
}

// A lack of list memory while the fragments are made renders what is drawn as a layer; the image goes on in the
// next list, whose fragments still decode to the whole image.
TEST(HardwarePage, FragmentsSideBySideSurviveALayeredRender) {
    SideBySide scene;
    constexpr int kColumns = SideBySide::kColumns, kLines = SideBySide::kLines;
    int interrupted = 0;
    for (size_t request = 0; request < 48; ++request) {
        SCOPED_TRACE(testing::Message() << "block request " << request << " fails");
        HardwarePage page(1040, 2110, true);
        std::vector<DecodedFragment> last;
        page.host.on_notify = [&](VELK_DisplayList* list) {
            page.lists.push_back(read_list(*list));
            last = decoded_fragments(page.lists.back(), test::HardwareMemory{*list}, scene.record);
            page.host.render_and_delete(list);
        };
        const GSH_Shape corner = test::device_rectangle(2, 2, 3, 3);
        ASSERT_TRUE(page.paint(GSH_ShapeHolder{&corner, {nullptr}, nullptr}, 200, 0, 0));
        page.host.provider.fail_request(request);
        ASSERT_TRUE(paint_jpeg_over(page, scene.stream, kColumns, kLines, &scene.source)) << page.host.errors.text;
        page.host.provider.stop_failing();
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        interrupted += page.lists.size() > 1;
        expect_fragments_tile(last, scene.whole, kColumns, kLines, 512);
        page.host.stop();
    }
    EXPECT_GT(interrupted, 0) << "some request fell inside the image";
}

// A host's JPEG stream passes through to the hardware's decoder: its request names the scan data on a 32-byte
// boundary, the stream's own tables unpacked in front of it, and the buffer that the image's entry reads.
TEST(HardwarePage, AHostJpegStreamIsDecodedByTheHardwareFromItsOwnTables) {
    HardwarePage page(60, 40);
    uint16_t quantisation[64];
    std::vector<uint8_t> stream = grey_jpeg(16, 16, quantisation);
    JpegOperand image(stream, 16, 16, 2);
    VYM_Operand& operand = image.operand;
    const GSH_Shape area = test::device_rectangle(6, 4, 32, 32);
    ASSERT_TRUE(page.paint(GSH_ShapeHolder{&area, {nullptr}, nullptr}, operand)) << page.host.errors.text;
    std::vector<uint32_t> entry;
    const test::ParsedInstruction* opening = nullptr;
    ASSERT_TRUE(page.finish_with_decompression(entry, opening));
    const test::HardwareMemory m = page.memory();
    ASSERT_EQ(opening->data.size(), 3u) << "a JPEG block";
    EXPECT_EQ(opening->data[0] & 0xFF, 10u);
    const std::vector<uint32_t> params = m.words(opening->data[2], 8);
    EXPECT_EQ(opening->data[2] % 32, 0u);
    EXPECT_EQ(params[1], entry[0]) << "decoded into the buffer the entry reads";
    EXPECT_NE(entry[0], 0u);
    EXPECT_EQ(params[0] % 32, 0u) << "the scan data start on 32 bytes";
    const uint32_t length = params[5] >> 8;
    EXPECT_EQ(params[5] & 7, 1u);
    EXPECT_EQ(byte_at(m, params[0] + length - 2), 0xFF);
    EXPECT_EQ(byte_at(m, params[0] + length - 1), 0xD9) << "the scan data run to the end of the image";
    // Entry i of an unpacked table is the stream's value at zig-zag position zz(i); the stream holds the table in
    // zig-zag order.
    constexpr uint8_t zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t v = byte_at(m, params[2] + 2 * i) | uint32_t{byte_at(m, params[2] + 2 * i + 1)} << 8;
        EXPECT_EQ(v, quantisation[zz[zz[i]]]) << "table entry " << i;
    }
    EXPECT_EQ(params[6], 0u) << "component 0: table 0, luminance roles";
    EXPECT_EQ(params[7], 0x5555u);
    EXPECT_EQ(params[4] & 7, 0u) << "not rotated";
    EXPECT_EQ(params[4] >> 3 & 0x1FFF, 16u);
    EXPECT_EQ(params[4] >> 19, 2u) << "MCU height in eights";
    page.close();
}

}  // namespace
