/*
 * Turns a string of arbitrary bytes into drawing calls on a page and reports whether the run gave
 * back what it took. The first bytes, at most four, choose the face; run_hostile_drawing then
 * builds a Builder and a Sheet, and the page callback passes the drawing table to
 * HostileDrawing::draw. From there Drawing::call lets one byte pick each call, and that call reads
 * its own arguments from the same Bytes reader, so the order and number of reads are the input
 * format and a change to them gives stored inputs another meaning. Operators, operands, clips and
 * pixels that calls refer to are held by Drawing, which has to outlive the sheet's finish.
 */
#include "faults/hostile_drawing.h"

#include "host/guarded_buffer.h"
#include "support/hardware_list_reader.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace faults {
namespace {

// Limits the calls of the page itself; the few calls that a memory context makes of its own come
// on top.
constexpr size_t kMostCalls = 256;
constexpr size_t kMostPoints = 64;
// The clip vectors get this size at once and never grow, so the pointers that clips hold into them
// stay valid.
constexpr size_t kMostClips = 48;  // past the 32 at which the builder would collapse them
constexpr uint32_t kLargestFace = 0x100000;

// The bytes, read front to back; past their end every read gives 0.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Zeros past the end still decode to something definite: number() then gives NaN, matrix() the
    // identity and colour() black with opacity 0.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t word() { return uint16_t(byte() | byte() << 8); }
    // Gives 0 to n - 1, and for n of 0 gives 0 without reading. Only 16 bits are read, so a larger
    // n does not widen the range: below(0x20000) gives at most 65535.
    uint32_t below(uint32_t n) { return n ? word() % n : 0; }

    // A coordinate: mostly on or near a page of `scale`, sometimes anything at all.
    double number(double scale) {
        switch (byte() % 16) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return std::numeric_limits<double>::infinity();
            case 2: return -std::numeric_limits<double>::infinity();
            case 3: return 0;
            case 4: return 1e300;
            case 5: return -1e300;
            case 6: return double(int32_t(word() << 16 | word()));
            case 7: return 1e-300;
            // Takes eight bytes as the bit pattern of a double, so denormals, odd NaNs and every
            // exponent can come up.
            case 8: {
                double raw;
                uint8_t bytes[sizeof raw];
                for (uint8_t& b : bytes) b = byte();
                std::memcpy(&raw, bytes, sizeof raw);
                return raw;
            }
            // Spans about -2 to 6 times the scale. At a scale of 256, a word of 0 gives -512,
            // 16384 gives 0, 24576 gives 256 and 65535 just under 1536.
            default: return (int32_t(word()) - 16384) * scale / 8192.0;
        }
    }
    GGO_Point point(double scale) { return {number(scale), number(scale)}; }
    // A transform: mostly the identity or a scale, sometimes singular or not finite.
    GGO_Xform matrix(double scale) {
        switch (byte() % 4) {
            case 0: return {1, 0, 0, 1, 0, 0};
            case 1: return {number(1), 0, 0, number(1), number(scale), number(scale)};
            default: return {number(2), number(2), number(2), number(2), number(scale), number(scale)};
        }
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The bytes give red, green and blue, then whether it is opaque and if not how far.
GOP_Operand colour(Bytes& in) {
    const uint8_t red = in.byte(), green = in.byte(), blue = in.byte();
    // An odd byte means opaque and ends the read; an even one costs a further byte for the
    // opacity. A colour therefore takes four or five bytes.
    const uint8_t opacity = in.byte() % 2 ? 255 : in.byte();
    return flat_colour(red, green, blue, opacity);
}

// A path of lines or cubics, whose box is its own unless the bytes make it lie.
struct HostilePath {
    std::vector<GGO_Point> points;
    std::vector<GPA_Cubic> cubics;
    GPA_Subpath subpath{};
    // Points at the subpath member beside it, so a HostilePath must not be copied or moved once
    // built. Clip paths are held by pointer for this reason.
    GPA_Path path{};

    HostilePath(Bytes& in, double scale) {
        subpath.start = in.point(scale);
        subpath.closing = uint8_t(in.byte() % 3);
        // Gives 1 to 64, so a path is never empty and the count fits the 16 bits it is stored in.
        const uint32_t count = 1 + in.below(kMostPoints);
        if (in.byte() % 3 == 0) {
            subpath.kind = GPA_CUBICS;
            for (uint32_t i = 0; i < count; ++i) cubics.push_back({in.point(scale), in.point(scale), in.point(scale)});
            // Taken only after the last push_back, since growing the vector moves its storage.
            subpath.cubics = cubics.data();
        } else {
            subpath.kind = GPA_LINES;
            for (uint32_t i = 0; i < count; ++i) points.push_back(in.point(scale));
            subpath.points = points.data();
        }
        subpath.count = uint16_t(count);
        path.subpath_count = 1;
        path.subpaths = &subpath;
        // Needs the kind, count and points set above. The box that may replace it is four
        // unrelated numbers, so it can be inverted, far from the path or not finite.
        path.box = GPA_path_compute_box(&path);
        if (in.byte() % 16 == 0) path.box = {in.number(scale), in.number(scale), in.number(scale), in.number(scale)};
    }
};

// What the drawing keeps alive between calls: clips stay on the chain until popped, groups until finished.
struct Drawing {
    // The braces that create a Drawing fill the fields from here to palettes by position, so a
    // field added among them shifts the values at both places that create one.
    VYM_DrawingContextTable& table;
    QuietFont& font;
    double scale;
    bool extended;  // the calls and values added since the kept findings
    // Null turns memory_context into a call that does nothing and succeeds.
    Builder* builder = nullptr;
    int depth = 0;          // of memory contexts drawn within others
    bool palettes = false;  // images may be indexed
    // Owned here and freed by the destructor. Popping a clip lowers clip_count but leaves its path
    // in this list, so the list can be longer than the chain.
    std::vector<HostilePath*> clip_paths;
    std::vector<GSH_Shape> clip_shapes = std::vector<GSH_Shape>(kMostClips);
    std::vector<KWVL_ClipInEffect> clips = std::vector<KWVL_ClipInEffect>(kMostClips);
    size_t clip_count = 0;
    // Every image's rows, kept until the drawing ends.
    std::vector<std::unique_ptr<host::GuardedBuffer>> pictures;

    // Frees the clip paths but not the frames: whoever owns the Drawing deletes those first, as
    // memory_context and ~HostileDrawing do.
    ~Drawing() {
        for (HostilePath* path : clip_paths) delete path;
    }

    // A memory or delayed memory context drawn with a few calls of its own and finished; its list goes to the host
    // as every list does, while the page's drawing goes on.
    bool memory_context(Bytes& in) {
        // Contexts nest one deep. Giving up here or for want of a ticket reads no bytes and counts
        // as success, as nothing was asked of the library.
        if (!builder || depth > 0) return true;
        GCM_Ticket* ticket = builder->new_ticket();
        if (!ticket) return true;
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        VYM_DrawingContextTable context{};
        const GGO_Xform transform = in.matrix(scale);
        const uint8_t transparent = in.byte() % 2;
        const bool delayed = in.byte() % 4 == 0;
        const VELK_MemoryContextWords words{0, 0, 0, 0};
        // Usually up to 200 wide, and for one byte in eight up to 65536. Both sizes are read even
        // for a delayed context, which has no use for them, so both kinds take their bytes alike.
        const uint32_t width = 1 + in.below(in.byte() % 8 ? 200 : 0x20000), height = 1 + in.below(200);
        const bool started = delayed ? builder->system.delayed_memory_context_start.function(
                                           &errors, &builder->system, nullptr, &context, &transform, transparent, 0,
                                           &font.interface, ticket, GPA_PLACE_CENTRES, nullptr, nullptr, nullptr)
                                     : builder->system.memory_context_start.function(
                                           &errors, &builder->system, nullptr, &context, width, height, &transform,
                                           transparent, 0, &font.interface, ticket, GPA_PLACE_CENTRES, &words);
        // Released before the result is looked at, so a failed start leaves no ticket held here;
        // the run ends by checking that none is out.
        builder->release_ticket(ticket);
        if (!started) return false;
        // The inner drawing shares the font and the builder but starts with no clips and no
        // frames, so nothing on the outer chain reaches it. The raised depth stops it from opening
        // a further context.
        Drawing inner{context, font, scale, extended, builder, depth + 1, palettes};
        bool ok = true;
        // Up to seven calls. The call stands before ok in the condition, so a failure does not
        // keep the later calls from being made.
        for (uint32_t calls = in.byte() % 8; calls > 0 && !in.empty(); --calls) ok = inner.call(in) && ok;
        // A finish that fails is followed by a discard, so the context is closed either way. The
        // frames go only after that, since groups still open refer to them until then.
        if (!context.drawing_finish.function(&context)) (void)context.drawing_discard.function(&context);
        for (auto* frame : inner.frames) delete frame;
        return ok;
    }

    // Relinks the clips in use on every call, newest first. With three clips the result is
    // clips[2], then clips[1], then clips[0], which alone carries VYM_CLIP_LAST; with none it is
    // null.
    KWVL_ClipInEffect* chain() {
        KWVL_ClipInEffect* first = nullptr;
        for (size_t i = 0; i < clip_count; ++i) {
            clips[i].next = first;
            clips[i].flags = first ? 0 : VYM_CLIP_LAST;
            first = &clips[i];
        }
        return first;
    }

    // The operand is a copy of its own and the record a local, so both last only for this call.
    // Groups need theirs for longer and use a Frame instead.
    bool paint(const GSH_ShapeHolder* shape, GOP_Operand operand, const VYM_Operator* op = nullptr) {
        VYM_Operand record{};
        record.operand = &operand;
        return table.object_paint.function(&table, 0, 0, op, shape, GPA_PLACE_CENTRES, chain(), &record, nullptr,
                                           nullptr);
    }

    // Leaves the stroke fields zero; a caller that asks for a stroked kind sets them afterwards.
    GSH_Shape path_shape(Bytes& in, uint16_t kind) {
        GSH_Shape shape{};
        shape.kind = kind;
        shape.matrix = in.matrix(scale);
        shape.winding = in.byte() % 2;
        return shape;
    }

    // A device rectangle's kind and matrix; its size is the caller's to read.
    GSH_Shape rectangle_shape(Bytes& in) {
        GSH_Shape shape{};
        shape.kind = GSH_DEVICE_RECTANGLE;
        shape.matrix = in.matrix(scale);
        return shape;
    }

    bool rectangle(Bytes& in) {
        GSH_Shape shape = rectangle_shape(in);
        // The second factor repeats the word in the upper half, which takes widths past 16 bits:
        // 0x1234 becomes 0x12341234, and 0xFFFF becomes 0xFFFFFFFF.
        shape.rectangle = {in.word() * (in.byte() % 2 ? 1u : 0x10001u), in.word()};
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        return paint(&holder, colour(in));
    }

    bool fill(Bytes& in) {
        const HostilePath path(in, scale);
        const GSH_Shape shape = path_shape(in, GSH_PATH);
        const GSH_ShapeHolder holder{&shape, {&path.path}, nullptr};
        return paint(&holder, colour(in));
    }

    bool stroke(Bytes& in) {
        const HostilePath path(in, scale);
        GSH_Shape shape = path_shape(in, GSH_STROKED_PATH);
        float dashes[4];
        shape.stroke.flags = in.word();
        shape.stroke.width = float(in.number(scale / 16));
        shape.stroke.mitre_limit = float(in.number(16));
        // Gives 0 to 4, the size of the array. All four dashes are read whatever the count is, so
        // the count does not shift the bytes that follow.
        shape.stroke.dash_count = uint16_t(in.byte() % 5);
        for (float& dash : dashes) dash = float(in.number(scale / 16));
        // Points into a local array, which lasts until paint returns; no dashes means a null
        // pointer.
        shape.stroke.dashes = shape.stroke.dash_count ? dashes : nullptr;
        shape.stroke.dash_phase = float(in.number(scale / 16));
        const GSH_ShapeHolder holder{&shape, {&path.path}, nullptr};
        return paint(&holder, colour(in));
    }

    bool text(Bytes& in) {
        char string[24];
        // At most 23, which leaves room for the terminating zero.
        const uint32_t length = in.below(sizeof string);
        // Setting the lowest bit keeps a zero byte from ending the string early: 0 becomes 1 and
        // 0x40 becomes 0x41.
        for (uint32_t i = 0; i < length; ++i) string[i] = char(in.byte() | 1);
        string[length] = 0;
        GSH_Shape shape{};
        shape.kind = in.byte() % 4 ? GSH_TEXT : GSH_STROKED_TEXT;
        shape.matrix = in.matrix(scale);
        shape.string_matrix = in.matrix(1);
        shape.stroke.width = float(in.number(2));
        GSH_ShapeHolder holder{};
        holder.shape = &shape;
        holder.font = &font.font;
        holder.string = string;
        // Each size is a font of its own, as the glyph cache keeps glyphs by font.
        const uint8_t size = in.byte();
        // A size byte of 1 gives 0.25 and 255 gives 63.75, in steps of a quarter. Multiples of 8,
        // 0 among them, take any number instead, so the size can be negative, huge or not finite.
        font.descriptor.size = float(size % 8 ? size / 4.0 : in.number(scale));
        font.descriptor.id = 2 + size;
        GFI_GlyphData given{};
        // Without the extended calls no byte is read for the kind, which keeps older inputs in
        // step. A kind of 3 is left as a path glyph.
        const uint32_t kind = extended ? in.byte() % 4 : uint32_t{GFI_GLYPH_PATH};
        if (kind != GFI_GLYPH_PATH && kind < 3) {
            given = given_glyph(in, kind);
            font.given = &given;
            // The ids so far run from 2 to 257, a span of less than 1000, so ids moved up by a
            // multiple of 1000 cannot meet those of another kind.
            font.descriptor.id += 1000 * (1 + kind);  // glyphs of another kind are another font's
        }
        const bool ok = paint(&holder, colour(in));
        // The font is shared by all the calls, so the descriptor is put back after each text. The
        // given glyph is a local of this function, and its pointer must be cleared before it goes.
        font.descriptor = {1, 12, {0, 0}, GFI_CACHEABLE};
        font.given = nullptr;
        return ok;
    }

    // A bitmap or run-length glyph of the engine's: its size, row bytes and data as the bytes say, which may
    // disagree with each other.
    std::unique_ptr<host::GuardedBuffer> glyph_bytes;  // ends at a guard page
    GFI_GlyphData given_glyph(Bytes& in, uint32_t kind) {
        GFI_GlyphData data{};
        data.kind = kind;
        data.origin = {in.number(4), in.number(4)};
        data.width = uint16_t(in.byte() % 64);
        data.height = uint16_t(in.byte() % 64);
        data.polarity = in.byte() % 2;
        const uint32_t row = (data.width + 7u) / 8u;
        // Usually the bytes the width needs plus 0 to 2: a width of 9 needs 2, so the row has 2 to
        // 4. One time in eight it is 0 to 15 whatever the width, which may be too short for a row.
        data.row_bytes = uint16_t(in.byte() % 8 ? row + in.byte() % 3 : in.byte() % 16);
        // A bitmap's buffer follows its declared row bytes and height, not its width. Run-length
        // data gets 0 to 255 bytes, unrelated to its size.
        const size_t length = kind == GFI_GLYPH_BITMAP ? size_t{data.row_bytes} * data.height : in.below(256);
        // Held in a member because the returned data points into it and is painted after this
        // function returns. The next given glyph replaces it.
        glyph_bytes = std::make_unique<host::GuardedBuffer>(length);
        for (size_t i = 0; i < length; ++i) glyph_bytes->data()[i] = in.byte();
        data.bytes = length ? glyph_bytes->data() : nullptr;
        // The engine may say less than it holds, never more: the bytes are all the library can be given to read.
        data.fbe_length = uint32_t(
            kind == GFI_GLYPH_FBE && in.byte() % 8 == 0 ? length - std::min<size_t>(length, in.byte()) : length);
        return data;
    }

    // Many rectangles in one shape, or a shape of runs, one a row.
    std::vector<GGO_IntBox> boxes;
    std::vector<GSH_Run> runs;
    bool rectangles(Bytes& in) {
        GSH_Shape shape{};
        shape.kind = GSH_RECTANGLES;
        shape.matrix = in.matrix(scale);
        boxes.resize(in.below(40));
        for (GGO_IntBox& box : boxes) {
            // Usually -100 to 499, otherwise any 32 bits. The subtraction is unsigned and wraps
            // below zero; the outer cast turns it back, so 0 - 100 becomes -100. The four values
            // are independent, so a box may be inverted.
            const auto at = [&] {
                return int32_t(in.byte() % 8 ? in.below(600) - 100 : int32_t(in.word() << 16 | in.word()));
            };
            box = {at(), at(), at(), at()};
        }
        shape.rectangles = {uint32_t(boxes.size()), boxes.empty() ? nullptr : boxes.data()};
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        return paint(&holder, colour(in));
    }

    bool scanlines(Bytes& in) {
        GSH_Shape shape{};
        shape.kind = GSH_SCANLINES;
        shape.matrix = in.matrix(scale);
        runs.resize(in.below(64));
        // Each word is reinterpreted as signed, so 65535 is -1, and the two ends of a run may come
        // in either order.
        for (GSH_Run& run : runs) run = {int16_t(in.word()), int16_t(in.word())};
        const auto at = [&] { return int32_t(in.below(400)) - 50; };
        shape.scanlines.box = {at(), at(), at(), at()};
        // The first row and the row count are read apart from the box, so the runs may start
        // outside it or be more or fewer than its rows.
        shape.scanlines.first_row = at();
        shape.scanlines.row_count = uint32_t(runs.size());
        shape.scanlines.runs = runs.empty() ? nullptr : runs.data();
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        return paint(&holder, colour(in));
    }

    bool paint_and_stroke(Bytes& in) {
        const HostilePath path(in, scale);
        const GSH_Shape shape = path_shape(in, GSH_PATH);
        GPA_StrokeParams stroke{};
        float dashes[4];
        stroke.flags = in.word();
        stroke.width = float(in.number(scale / 16));
        stroke.mitre_limit = float(in.number(16));
        stroke.dash_count = uint16_t(in.byte() % 5);
        for (float& dash : dashes) dash = float(in.number(scale / 16));
        stroke.dashes = stroke.dash_count ? dashes : nullptr;
        const GGO_Xform stroke_matrix = in.matrix(scale);
        const GSH_ShapeHolder holder{&shape, {&path.path}, nullptr};
        // Both operators and both colours are read even when the call below gets null in place of
        // an operator, so their bytes are used up either way.
        const VYM_Operator fill_op = op(in), stroke_op = op(in);
        GOP_Operand fill = colour(in), line = colour(in);
        VYM_Operand fill_record{}, line_record{};
        fill_record.operand = &fill;
        line_record.operand = &line;
        const uint32_t mode = in.byte() % 16;
        GGO_Point advance{};
        return table.paint_and_stroke.function(&table, 0, 0, in.byte() % 2 ? &fill_op : nullptr,
                                               in.byte() % 2 ? &stroke_op : nullptr, &holder, &stroke, &stroke_matrix,
                                               GPA_PLACE_CENTRES, chain(), mode, &advance, &fill_record, nullptr,
                                               nullptr, &line_record, nullptr, nullptr);
    }

    bool image(Bytes& in) {
        // The flag is tested first, so without palettes no byte is spent on the choice and the
        // input keeps its meaning.
        if (palettes && in.byte() % 2) return indexed_image(in);
        const uint32_t width = 1 + in.below(48), height = 1 + in.below(48);
        const bool opacity = in.byte() % 2;
        const uint32_t channels = in.byte() % 2 ? 3 : 1;
        // The rows end at a guard page; in the extended drawing they leave room for the longest stride it may give.
        const size_t row = size_t(width) * (channels + opacity), pixels = row * height;
        // For 10 pixels of three channels and opacity a row is 40 bytes. The longest stride below
        // is then 81, and the buffer has 82 bytes for each row, so every row stays inside it.
        pictures.push_back(std::make_unique<host::GuardedBuffer>(extended ? (2 * row + 2) * height : pixels));
        host::GuardedBuffer* picture = pictures.back().get();
        // Each pixel byte uses a byte of input. The multiple of the position keeps the picture
        // varied once the input has run out.
        for (size_t i = 0; i < pixels; ++i) picture->data()[i] = uint8_t(i * 37 + in.byte());
        GOP_Operand operand = faults::picture(width, height, uint8_t(channels), {});
        operand.image.flags = uint16_t((opacity ? GOP_IMAGE_HAS_OPACITY : 0) | (in.byte() % 2 ? GOP_IMAGE_SMOOTH : 0));
        operand.image.matrix = in.matrix(scale);
        VYM_Operand record{};
        record.operand = &operand;
        record.imp_DirectImage.pixels = picture->data();
        record.imp_DirectImage.stride = width * (channels + opacity);
        // A stride that lies: rows that overlap, or none at all.
        if (extended && in.byte() % 16 == 0)
            record.imp_DirectImage.stride = in.below(2 * record.imp_DirectImage.stride + 2);
        record.image_id = in.byte() % 4 == 0 ? 0 : 1 + in.byte() % 4;
        // The same id can come up again in a run, so a picture that has one is filled with a value
        // that depends on the id alone: id 3 is all 150.
        if (record.image_id) std::fill(picture->data(), picture->data() + pixels, uint8_t(record.image_id * 50));
        return table.object_paint.function(&table, 0, 0, nullptr, nullptr, GPA_PLACE_CENTRES, chain(), &record, nullptr,
                                           nullptr);
    }

    // An indexed image whose indices, palette depth, channels and colour flag are whatever the bytes say, the
    // indices beyond 8 bits and the palette depths beyond 32 bits among them. Its palette holds every entry that
    // its index depth can name, as the host counts them from what it declares, and ends at a guard page; sometimes
    // there is none.
    bool indexed_image(Bytes& in) {
        constexpr uint8_t kChannels[] = {1, 3, 4, 2, 0, 5};
        const uint32_t width = 1 + in.below(48), height = 1 + in.below(48);
        // One byte holds four choices: bits 0 to 2 the index depth, 3 to 5 the palette depth, 6
        // opacity and 7 smoothing. 0x4A gives index depth 2, palette depth 1, opacity and no
        // smoothing.
        const uint8_t form = in.byte();
        const uint16_t index_depth = form % 8;  // GNC_DepthIndex, or beyond the table
        const uint8_t palette_depth = (form >> 3) % 8;
        const bool opacity = form & 0x40, smooth = form & 0x80;
        const uint8_t channels = kChannels[in.byte() % sizeof kChannels];
        // A depth beyond the table counts as 0 bits here and as 8 bits for the palette, only so
        // that the buffers get a size; the operand still declares the depth that was read.
        const uint32_t index_bits = index_depth < GNC_DEPTH_COUNT ? gnc_depth_value_from_index[index_depth] : 0;
        const uint32_t component_bits = palette_depth < GNC_DEPTH_COUNT ? gnc_depth_value_from_index[palette_depth] : 8;
        // Indices of more than 16 bits name more entries than any host holds: the builder must refuse them unread.
        const uint64_t entries = uint64_t{1} << std::min<uint32_t>(index_bits, 16);
        // Rounded up to whole bytes. Three channels with opacity at 8 bits and 8-bit indices make
        // 4 * 8 * 256 bits, or 1024 bytes. No channels and no opacity make 0, for which the buffer
        // still gets one byte.
        const size_t palette_bytes = size_t((uint64_t{channels} + opacity) * component_bits * entries + 7) / 8;
        pictures.push_back(std::make_unique<host::GuardedBuffer>(std::max<size_t>(palette_bytes, 1)));
        host::GuardedBuffer* palette = pictures.back().get();
        const uint8_t seed = in.byte();
        for (size_t i = 0; i < palette_bytes; ++i) palette->data()[i] = uint8_t(i * 89 + seed);
        // Rows are packed and rounded up to a byte: 10 indices of 4 bits take 5 bytes, and 10 of 1
        // bit take 2.
        const size_t row = (size_t(width) * std::max<uint32_t>(index_bits, 1) + 7) / 8;
        // The list may grow here, but it holds pointers to the buffers, so the palette pointer
        // taken above stays valid.
        pictures.push_back(std::make_unique<host::GuardedBuffer>(row * height));
        host::GuardedBuffer* indices = pictures.back().get();
        for (size_t i = 0; i < row * height; ++i) indices->data()[i] = uint8_t(i * 37 + in.byte());
        GOP_Operand operand = faults::picture(width, height, channels, {});
        operand.depth_index = index_depth;
        operand.image.index_depth = palette_depth;
        operand.image.flags =
            uint16_t(GOP_IMAGE_INDEXED | (opacity ? GOP_IMAGE_HAS_OPACITY : 0) | (smooth ? GOP_IMAGE_SMOOTH : 0));
        // Through the ticket the builder takes the render space's channels, which the palette need not have.
        if (in.byte() % 4 == 0) operand.go_ColorInfo = uint8_t(operand.go_ColorInfo & ~GOP_COLOR_FLAG_MASK);
        operand.image.matrix = in.matrix(scale);
        VYM_Operand record{};
        record.operand = &operand;
        record.imp_DirectImage.pixels = indices->data();
        record.imp_DirectImage.stride = uint32_t(row);
        record.IndexColorTable = in.byte() % 16 ? palette->data() : nullptr;
        return table.object_paint.function(&table, 0, 0, nullptr, nullptr, GPA_PLACE_CENTRES, chain(), &record, nullptr,
                                           nullptr);
    }

    bool gradient(Bytes& in) {
        const HostilePath area(in, scale);
        const GSH_Shape shape = path_shape(in, GSH_PATH);
        const GSH_ShapeHolder holder{&shape, {&area.path}, nullptr};
        GOP_Operand operand{};
        operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR;
        const GOP_BlendOptions options{false, uint8_t(in.byte() % 4), uint8_t(in.byte() % 2)};
        const uint32_t kind = in.byte() % 3;
        GOP_Stop stops[6];
        const GOP_Stop* stop_pointers[6];
        // Gives 2 to 6, the size of the arrays.
        const uint32_t stop_count = 2 + in.below(5);
        for (uint32_t i = 0; i < stop_count; ++i) {
            // Only the first and the last stop are fixed, at 0 and 1. Those between may be out of
            // order, outside that range or NaN.
            stops[i].position = i == 0 ? 0 : i + 1 == stop_count ? 1 : in.number(1);
            stops[i].colour = colour(in).colour;
            stop_pointers[i] = &stops[i];
        }
        VYM_Operand record{};
        record.operand = &operand;
        // The two-colour blend uses the first two stops' colours. All the stops are read before
        // the kind matters, so each kind takes its bytes in the same way.
        GBC_Color ends[2] = {stops[0].colour, stops[1].colour};
        if (kind == 2) {
            operand.go_OpType = GOP_OPERAND_RADIAL_BLEND;
            operand.stop_count = uint16_t(stop_count);
            operand.radial.matrix = in.matrix(scale);
            operand.radial.start_centre = in.point(scale);
            operand.radial.end_centre = in.point(scale);
            operand.radial.end_radius = in.number(scale);
            operand.radial.options = options;
            record.stops = stop_pointers;
        } else {
            operand.linear.matrix = in.matrix(scale);
            operand.linear.points[0] = in.point(scale);
            operand.linear.points[1] = in.point(scale);
            operand.linear.options = options;
            if (kind == 0) {
                operand.go_OpType = GOP_OPERAND_LINEAR_BLEND;
                record.colours[0] = &ends[0];
                record.colours[1] = &ends[1];
            } else {
                operand.go_OpType = GOP_OPERAND_MULTISTOP_BLEND;
                operand.stop_count = uint16_t(stop_count);
                record.stops = stop_pointers;
            }
        }
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, GPA_PLACE_CENTRES, chain(), &record, nullptr,
                                           nullptr);
    }

    VYM_Operator op(Bytes& in) {
        VYM_Operator o{};
        o.type = in.byte() % 8;
        o.code = in.word() % 300;
        o.option = in.byte();
        o.knockout = in.byte() % 2;
        o.mask_mode = in.byte() % 4;
        return o;
    }

    bool raster_operation(Bytes& in) {
        GSH_Shape shape = rectangle_shape(in);
        shape.rectangle = {in.word(), in.word()};
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        const VYM_Operator o = op(in);
        return paint(&holder, colour(in), &o);
    }

    // A group's operator and operand must live until its finish: they are kept in a frame of their own.
    struct Frame {
        VYM_Operator op{};
        GOP_Operand operand{};
        VYM_Operand record{};
        GGO_Box box{};
        GGO_Xform transform{};
    };
    // Holds pointers so that a frame stays at its address as the list grows. Finishing a group
    // removes nothing from it; the owner deletes the frames once the drawing is over.
    std::vector<Frame*> frames;

    bool group_start(Bytes& in) {
        auto* frame = new Frame;
        // Listed before the group is started, so the frame is freed even when the start fails.
        frames.push_back(frame);
        frame->op = op(in);
        frame->operand = colour(in);
        // Points within the same frame, so the operand lives as long as the record does.
        frame->record.operand = &frame->operand;
        frame->box = {in.number(scale), in.number(scale), in.number(scale), in.number(scale)};
        frame->transform = in.matrix(scale);
        const uint32_t group_class = in.byte() % 3;
        // A tiled group repeats its cell over the box; the cell's size may be anything.
        const uint32_t tiling = extended && in.byte() % 4 == 0 ? 1 + in.byte() % 3 : 0;
        // With a scale of 256 a cell side is mostly between -128 and 384, and can be zero or not
        // finite. Untiled groups read no bytes for it.
        const double tile_width = tiling ? in.number(scale / 4) : 0, tile_height = tiling ? in.number(scale / 4) : 0;
        return table.group_start.function(&table, &font.interface, 0, group_class, 0, nullptr, tile_width, tile_height,
                                          0, 0, &frame->transform, in.byte() % 4 ? &frame->op : nullptr,
                                          in.byte() % 4 ? &frame->record : nullptr, chain(), tiling, nullptr, nullptr,
                                          in.byte() % 4 ? &frame->box : nullptr);
    }

    bool mask_group_start(Bytes& in) {
        auto* frame = new Frame;
        frames.push_back(frame);
        // The area and its shape last only for this call, while the operator, operand, box and
        // transform stay in the frame.
        const HostilePath area(in, scale);
        const GSH_Shape shape = path_shape(in, GSH_PATH);
        const GSH_ShapeHolder holder{&shape, {&area.path}, nullptr};
        frame->op = op(in);
        frame->operand = colour(in);
        frame->record.operand = &frame->operand;
        frame->box = {in.number(scale), in.number(scale), in.number(scale), in.number(scale)};
        frame->transform = in.matrix(scale);
        return table.mask_group_start.function(&table, &font.interface, 0, 0, &frame->op, &holder, 0, 0,
                                               GPA_PLACE_CENTRES, chain(), &frame->record, 0, &frame->transform,
                                               in.byte() % 3, 0, &frame->box);
    }

    bool push_clip(Bytes& in) {
        // A full chain is no failure: the call does nothing and reads no more bytes.
        if (clip_count == kMostClips) return true;
        auto* path = new HostilePath(in, scale);
        clip_paths.push_back(path);
        // The slot may have belonged to a clip since popped, so shape and clip are both written
        // afresh.
        GSH_Shape& shape = clip_shapes[clip_count];
        shape = path_shape(in, in.byte() % 4 ? GSH_PATH : GSH_STROKED_PATH);
        shape.stroke.width = float(in.number(scale / 16));
        KWVL_ClipInEffect& clip = clips[clip_count];
        clip = {};
        clip.inside = in.byte() % 4 != 0;
        clip.shape.shape = &shape;
        clip.shape.path = &path->path;
        clip.id = in.byte() % 4 ? 0 : 1 + in.byte();
        // Nothing is sent to the library here; the clip takes effect when the next call builds the
        // chain.
        ++clip_count;
        return true;
    }

    bool call(Bytes& in) {
        // The first twelve calls keep the meaning of the bytes that the kept findings were found with.
        switch (in.byte() % (extended ? 16 : 12)) {
            case 0: return rectangle(in);
            case 1: return fill(in);
            case 2: return stroke(in);
            case 3: return text(in);
            case 4: return image(in);
            case 5: return gradient(in);
            case 6: return raster_operation(in);
            case 7: return group_start(in);
            // No count of open groups is kept, so a finish may come with none open, and groups may
            // be left open at the end.
            case 8: return table.group_finish.function(&table);
            case 9: return mask_group_start(in);
            case 10: return push_clip(in);
            case 11: return rectangles(in);
            case 12: return scanlines(in);
            case 13: return paint_and_stroke(in);
            case 14: return memory_context(in);
            // Pops the newest clip, or does nothing when there is none.
            default: clip_count -= clip_count > 0; return true;
        }
    }
};

}  // namespace

// Reads the face from the front and moves data and size past those bytes, so the caller's drawing
// starts after them. Four are skipped, or all when there are fewer, however many the chosen face
// used.
HostileFace hostile_face(const uint8_t*& data, size_t& size) {
    Bytes in(data, std::min<size_t>(size, 4));
    HostileFace face;
    const uint8_t shape = in.byte();
    face.group_structure = shape & 0x80;
    face.hardware_lists = shape & 0x40;
    // Gives 4 to 22 blocks in steps of 3, and 0 leaves the face's own default. For example 0x93
    // asks for group structure, no hardware lists, 7 blocks and a small face.
    if (const uint32_t tight = (shape >> 3) & 7) face.list_blocks = 1 + tight * 3;
    switch (shape % 8) {
        case 0: face.width = face.height = kLargestFace; break;
        case 1: face.width = kLargestFace + in.byte(), face.height = 1 + in.byte(); break;
        case 2: face.width = 0, face.height = in.byte(); break;
        default: face.width = 1 + in.byte() % 128, face.height = 1 + in.byte() % 128; break;
    }
    // A huge face is rendered at its far corner only.
    const uint32_t w = std::min(face.width, 64u), h = std::min(face.height, 64u);
    // The last 64 pixels each way: a side of 1048576 gives 1048512 to 1048576, one of 100 gives 36
    // to 100, and one of 50 is covered whole. A zero width gives an empty window.
    face.window = {int32_t(face.width - w), int32_t(face.height - h), int32_t(face.width), int32_t(face.height)};
    const size_t used = std::min<size_t>(size, 4);
    data += used;
    size -= used;
    return face;
}

// Keeps Drawing, which is local to this file, behind a pointer.
struct HostileDrawing::State {
    Drawing* drawing = nullptr;
};

HostileDrawing::HostileDrawing(const uint8_t* data, size_t size, bool extended, Builder* builder, bool palettes)
    : data_(data), size_(size), extended_(extended), builder_(builder), palettes_(palettes), state_(new State) {}

// The drawing is null if draw was never reached, as when the page fails before its callback.
HostileDrawing::~HostileDrawing() {
    if (state_->drawing) {
        for (auto* frame : state_->drawing->frames) delete frame;
        delete state_->drawing;
    }
    delete state_;
}

bool HostileDrawing::draw(VYM_DrawingContextTable& table, QuietFont& font) {
    Bytes in(data_, size_);
    // Kept in the state and not in a local, because groups may still be open when draw returns and
    // their frames and clips must last until the page is closed. The destructor frees the one
    // drawing stored here, so an object serves for one draw.
    state_->drawing = new Drawing{table, font, 256, extended_, builder_, 0, extended_ && palettes_};
    bool ok = true;
    // The call is made before ok is looked at, so drawing goes on after a failure and the result
    // tells whether any call failed.
    for (size_t calls = 0; !in.empty() && calls < kMostCalls; ++calls) ok = state_->drawing->call(in) && ok;
    return ok;
}

namespace {

// Every hardware list, layer or final, is a job the reader accepts: its lines add up to the face's height and its
// records name levels in use. A later layer's recovery joblet must read as a job too. What the reader finds wrong is
// collected, not failed, so that a fuzz run outside any test sees it as well.
bool read_hardware_list(const VELK_DisplayList& list, void* context) {
    const HostileFace& face = *static_cast<const HostileFace*>(context);
    const test::ReadList read = test::read_list(list, 0);
    test::expect_well_formed(read, face.height, "hostile drawing");
    if (list.layer_number != 0) {
        const test::HardwareMemory memory{list, 0};
        (void)test::parse_job(memory, static_cast<jva>(list.recovery_joblet), list.page_table.page_size);
    }
    // Findings travel through the test expectations, not through this result.
    return true;
}

}  // namespace

bool run_hostile_drawing(const uint8_t* data, size_t size, const HostilePass& pass) {
    // Moves data and size past the face's bytes, so the drawing below gets only the rest.
    HostileFace face = hostile_face(data, size);
    if (pass.pass) face.hardware_lists = false;
    Builder builder(face.list_blocks, 128, face.group_structure, face.hardware_lists);
    // A builder that cannot start leaves nothing to check, so the run passes.
    if (!builder.started()) return true;
    if (pass.start) pass.start(builder, face, pass.context);
    // Counted after pass.start, so blocks that it takes belong to the baseline and not to what the
    // run kept.
    const size_t builder_blocks = builder.arena.blocks_out();
    testing::TestPartResultArray faults;
    {
        // Declared before the sheet, so it is still collecting while the drawing and the sheet are
        // destroyed.
        const testing::ScopedFakeTestPartResultReporter collect(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &faults);
        Sheet sheet(builder, face.width, face.height, face.window);
        sheet.check_hardware_lists(read_hardware_list, &face);
        if (pass.pass) sheet.pass_software_lists(pass.pass, pass.context);
        if (pass.extended) sheet.render_memory_contexts(true);
        // Declared after the sheet and so destroyed before it, which is why the sheet is finished
        // explicitly below, while frames, clips and pixels still exist. The results of page and
        // finish are dropped: refusing such input is a fair outcome.
        HostileDrawing drawing(data, size, pass.extended, &builder, pass.palettes);
        (void)sheet.page(
            1,
            [](VYM_DrawingContextTable& table, QuietFont& font, void* context) {
                return static_cast<HostileDrawing*>(context)->draw(table, font);
            },
            &drawing);
        (void)sheet.finish();
    }
    // Comes after the sheet is gone and before the blocks are compared, so that cached glyphs are
    // not taken for blocks the run kept.
    builder.trim_cached_glyphs();
    for (int i = 0; i < faults.size(); ++i)
        std::fprintf(stderr, "%s:%d: %s\n", faults.GetTestPartResult(i).file_name(),
                     faults.GetTestPartResult(i).line_number(), faults.GetTestPartResult(i).message());
    // FUZZ_SAY=1 says what a run kept, for the report of a fuzzing case.
    if (std::getenv("FUZZ_SAY"))
        std::fprintf(stderr, "list blocks %zu, blocks %zu of %zu, tickets %d\n", builder.list_arena.blocks_out(),
                     builder.arena.blocks_out(), builder_blocks, builder.tickets_out());
    // The list arena must be empty, the builder's arena back at its baseline and every ticket
    // returned; any collected failure fails the run too.
    return faults.size() == 0 && builder.list_arena.blocks_out() == 0 && builder.arena.blocks_out() == builder_blocks &&
           builder.tickets_out() == 0;
}

}  // namespace faults
