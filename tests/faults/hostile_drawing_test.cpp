// Hostile drawing calls in every test run: a seeded batch of random inputs through the fuzz target's decoder, and
// the inputs that the fuzzing found to fault, each kept as the bytes that showed it.
#include "faults/hostile_drawing.h"

#include <gtest/gtest.h>

#include "host/guarded_buffer.h"
#include "support/drawing.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

// The seed is constant and the standard fixes what std::mt19937 yields, so the run number in a
// failure message names the same input every time. To replay run n, replay the draws of the runs
// before it too, since all 300 share one generator. Lengths go from 4 to 603 bytes, and the first
// failing run ends the test.
TEST(HostileDrawing, RandomCallsEndInAPageOrAnErrorAndGiveEverythingBack) {
    std::mt19937 random(2026);
    for (int run = 0; run < 300; ++run) {
        std::vector<uint8_t> bytes(4 + random() % 600);
        for (uint8_t& b : bytes) b = uint8_t(random());
        ASSERT_TRUE(faults::run_hostile_drawing(bytes.data(), bytes.size())) << "run " << run << " kept memory";
    }
}

// What the fuzzing found, each as the bytes that showed it.
struct Finding {
    const char* what;
    std::vector<uint8_t> bytes;
};

// The decoder reads the face from the first bytes and the calls from the rest, so an entry shows
// its case only while the decoder reads bytes in the same order. A change to what the plain
// drawing reads turns these into other drawings that may pass without testing anything. They run
// with the default pass, hence without the extended calls.
const Finding kFindings[] = {
    {"a face of no width, rendered", {0x02, 0x08}},
    {"stroked text through a font without the fixed-format call",
     {0x0a, 0x26, 0xfa, 0xff, 0x93, 0x93, 0x6c, 0x6c, 0x6c, 0x6c, 0x6c,
      0x6c, 0x6c, 0x2f, 0x6c, 0x6c, 0x6c, 0x6c, 0x6c, 0x01, 0x26}},
    {"an image placed beyond 32 bits of lines",
     {0x00, 0x00, 0x02, 0x04, 0x40, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xfc, 0xff, 0xc3, 0xc4, 0x84, 0x5b, 0x0a, 0x0a, 0x27, 0x27, 0x16, 0x00}},
    {"an image whose rescaling would take its matrix past every finite number",
     {0x05, 0x00, 0x01, 0x01, 0xeb, 0x60, 0x00, 0xfd, 0xeb, 0x60, 0x10, 0xef, 0x00, 0xd8, 0x3b, 0x00, 0x00, 0xc4,
      0x84, 0x5b, 0xc7, 0xc4, 0x07, 0xd5, 0x3b, 0x3b, 0xbf, 0x7e, 0x00, 0xd8, 0x3b, 0x00, 0x00, 0xcc, 0xc4}},
    {"a repeated blend on a hardware list over more periods than an interval index counts",
     {0x43, 0x01, 0xfd, 0xb8, 0x65, 0xc4, 0xe2, 0x51, 0x00, 0x69, 0xda, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xe7, 0x0f, 0x09, 0x2c, 0xd3, 0x76, 0x01, 0x01, 0x00, 0x00, 0xad, 0x9c,
      0xfb, 0xd4, 0x04, 0xa5, 0x13, 0xdc, 0x67, 0x71, 0xed, 0xce, 0x6e, 0xed, 0x60, 0x0c, 0xce,
      0x6e, 0xc0, 0xd9, 0x04, 0x35, 0xed, 0x0c, 0xce, 0x6e, 0xc0, 0x0c, 0xce}},
    {"a clipped rectangle that runs a hardware list out of memory after its level joined the clip's level list",
     {0x57, 0x4c, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd2, 0x84, 0x84, 0x84, 0x84,
      0x34, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0xb2, 0x23, 0x23, 0x23, 0xd5, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23,
      0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23,
      0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0x23, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c,
      0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c,
      0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c,
      0x9c, 0x9c, 0x7b, 0xd8, 0x7c, 0xaa, 0x7b, 0xc6, 0x51, 0x35, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c,
      0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x9c, 0x7b, 0xd8, 0x7c, 0xaa, 0xc6, 0x51, 0x35}},
};

// EXPECT rather than ASSERT lets the later findings run after one has failed, and the message
// names the finding by its `what`.
TEST(HostileDrawing, WhatFuzzingFoundEndsInAPageOrAnError) {
    for (const Finding& finding : kFindings)
        EXPECT_TRUE(faults::run_hostile_drawing(finding.bytes.data(), finding.bytes.size())) << finding.what;
}

}  // namespace

// ---- Hostile calls: records that lie about themselves, each on a face of its own ----

namespace {

// Builds records for one painting call inside a page callback. `stroke` goes through `path`, and
// `path` through `shape`, which makes the call. The records are locals of these helpers and point
// at each other, so their addresses hold only until the helper returns. Each result is that of
// object_paint itself.
struct Paint {
    VYM_DrawingContextTable& table;
    faults::QuietFont& font;

    // The colour is an ordinary flat one, so a refusal comes from the holder or the clips. A null
    // `clips` paints unclipped.
    bool shape(const GSH_ShapeHolder& holder, KWVL_ClipInEffect* clips = nullptr) {
        GOP_Operand colour = faults::flat_colour(10, 20, 30);
        VYM_Operand operand{};
        operand.operand = &colour;
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, GPA_PLACE_CENTRES, clips, &operand, nullptr,
                                           nullptr);
    }
    // `stroke` is written into the shape whatever the kind is, and stays zeroed for a plain fill.
    // The caller sets the path's box, which may disagree with its points.
    bool path(GPA_Path& path, uint16_t kind = GSH_PATH, GPA_StrokeParams stroke = {}) {
        GSH_Shape s = test::path_shape();
        s.kind = kind;
        s.stroke = stroke;
        const GSH_ShapeHolder holder{&s, {&path}, nullptr};
        return shape(holder);
    }
    // The geometry is finite and valid, two segments that meet at one corner with a box computed
    // from them, so only `params` can be the cause of a refusal. The corner gives the mitre limit
    // a join to act on.
    bool stroke(GPA_StrokeParams params) {
        static GGO_Point points[2] = {{30, 0}, {30, 30}};
        GPA_Subpath subpath{};
        subpath.start = {10, 10};
        subpath.kind = GPA_LINES;
        subpath.closing = GPA_OPEN;
        subpath.count = 2;
        subpath.points = points;
        GPA_Path p{};
        p.subpath_count = 1;
        p.subpaths = &subpath;
        p.box = GPA_path_compute_box(&p);
        return path(p, GSH_STROKED_PATH, params);
    }
};

// The dash count and the dash pointer are set independently, so a record can claim two dashes and
// give none. `dashes` is borrowed and must outlive the painting call. A width of 1e30 is worth its
// own case: it is finite as a float, so a test for infinity lets it through, yet its square is
// past the largest float.
GPA_StrokeParams stroke_of(float width, float mitre = 10, uint16_t dash_count = 0, const float* dashes = nullptr) {
    GPA_StrokeParams s{};
    s.width = width;
    s.mitre_limit = mitre;
    s.dash_count = dash_count;
    s.dashes = dashes;
    return s;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The tiny dashes are finite and above zero, so testing each length for those two things would
// accept them. Their period is 2e-30, and a line of 30 units would hold 1.5e31 periods, more than
// any loop over dashes could walk.
const float kNaNDashes[2] = {kNaN, 2}, kInfDashes[2] = {kInf, 2}, kTinyDashes[2] = {1e-30f, 1e-30f};

// A line from a vertex at x, which is not finite; `boxed` gives it the box it computes, else a finite box of its own.
bool paint_from_vertex_at(Paint& paint, double x, bool boxed) {
    GGO_Point points[2] = {{x, 0}, {0, 30}};
    GPA_Subpath subpath{};
    subpath.start = {10, 10};
    subpath.kind = GPA_LINES;
    subpath.count = 2;
    subpath.points = points;
    GPA_Path path{};
    path.subpath_count = 1;
    path.subpaths = &subpath;
    // With the finite box, nothing but the points themselves gives the vertex away, so a check of
    // the box alone would miss it. With the computed box, the infinity also passes through the box
    // computation first.
    path.box = boxed ? GPA_path_compute_box(&path) : GGO_Box{0, 0, 40, 40};
    return paint.path(path);
}

// One lying record and the refusal expected of it. `call` is a plain function pointer, so the
// lambdas in the table can capture nothing and build all they need from the Paint they are given.
struct HostileCall {
    const char* what;
    // Looked for with strstr in the error text, so case counts and a part of a word is enough:
    // "dash" is also found in a message that says "dashes", but not the other way round.
    const char* cause;  // what the message names
    bool (*call)(Paint& paint);
};

// A string of one bitmap glyph, 16 x 4 pixels, whose rows the record describes.
bool bitmap_text(Paint& p, uint16_t row_bytes, const uint8_t* rows) {
    GFI_GlyphData glyph{};
    glyph.kind = GFI_GLYPH_BITMAP;
    glyph.width = 16;
    glyph.height = 4;
    // At one bit a pixel, 16 pixels need 2 bytes a row. A value of 1 therefore describes rows half
    // as long as the width asks for.
    glyph.row_bytes = row_bytes;
    glyph.polarity = 1;
    glyph.bytes = rows;
    p.font.bitmap = &glyph;
    p.font.descriptor.size = 1;
    const GSH_Shape text = test::text_shape({1, 0, 0, 1, 8, 8});
    GSH_ShapeHolder holder{};
    holder.shape = &text;
    holder.font = &p.font.font;
    holder.string = "A";
    const bool ok = p.shape(holder);
    // The font outlives this call but `glyph` does not, so the pointer has to go before the
    // return, on success and refusal alike. The size goes back to 12 for whatever is drawn next
    // with the same font.
    p.font.bitmap = nullptr;
    p.font.descriptor.size = 12;
    return ok;
}

// A blend over the face through three stops at `positions`: multi-stop linear, or radial to `radius`.
bool blend(Paint& p, const double (&positions)[3], bool radial, double radius = 20) {
    GOP_Stop stops[3];
    const GOP_Stop* pointers[3];
    // The record takes an array of pointers beside the operand's own count, so both must speak of
    // three stops. The first channel steps through 0, 100 and 200 to keep the three colours
    // distinct.
    for (int i = 0; i < 3; ++i) {
        stops[i] = {positions[i], faults::flat_colour(uint16_t(100 * i), 50, 200).colour};
        pointers[i] = &stops[i];
    }
    GOP_Operand operand{};
    operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR;
    operand.stop_count = 3;
    if (radial) {
        operand.go_OpType = GOP_OPERAND_RADIAL_BLEND;
        operand.radial.matrix = {1, 0, 0, 1, 0, 0};
        // Both centres coincide and the start radius stays zero, which leaves `radius` and the
        // stop positions as the only values a case can spoil.
        operand.radial.start_centre = operand.radial.end_centre = {32, 32};
        operand.radial.end_radius = radius;
    } else {
        operand.go_OpType = GOP_OPERAND_MULTISTOP_BLEND;
        operand.linear.matrix = {1, 0, 0, 1, 0, 0};
        operand.linear.points[0] = {0, 0};
        operand.linear.points[1] = {64, 0};
    }
    VYM_Operand record{};
    record.operand = &operand;
    record.stops = pointers;
    const GSH_Shape area = test::device_rectangle(0, 0, 64, 64);
    const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
    return p.table.object_paint.function(&p.table, 0, 0, nullptr, &holder, GPA_PLACE_CENTRES, nullptr, &record, nullptr,
                                         nullptr);
}

// A 4 x 4 image of 8-bit indices whose palette holds the 256 entries of `channels` at `palette_depth` that it
// declares, and ends at a guard page; its colour goes through the ticket unless it is in the render space.
bool indexed_image(Paint& p, uint8_t palette_depth, uint8_t channels, bool in_render_space = true) {
    // The multiplication comes before the division because 4 / 8 is zero in integers. Three
    // channels take 256 * 3 * 4 / 8 = 384 bytes at 4 bits, 768 at 8 bits and 3072 at 32 bits; one
    // grey channel at 8 bits takes 256.
    const size_t palette_bytes = size_t{256} * channels * gnc_depth_value_from_index[palette_depth] / 8;
    // The guard page turns a read past the declared palette into a fault at once, where an
    // ordinary allocation might return neighbouring bytes and let the test pass. Reading the 384
    // bytes of a 4-bit RGB palette as 8-bit components, for example, would run 384 bytes over.
    host::GuardedBuffer palette(palette_bytes, 0x80);
    host::GuardedBuffer indices(16);
    // The sixteen indices are 0, 16, 32 and so on up to 240, so they reach across the palette. As
    // 8-bit RGB, entry 240 starts at byte 720, well beyond the end of a 4-bit palette or of a grey
    // one.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 16);
    GOP_Operand operand = faults::picture(4, 4, channels, {8, 0, 0, 8, 10, 10});
    operand.image.flags = GOP_IMAGE_INDEXED;
    operand.image.index_depth = palette_depth;
    // Clears the flag bits, the render-space one among them, and keeps the colour class. The cast
    // is needed because ~ works on an int.
    if (!in_render_space) operand.go_ColorInfo = uint8_t(operand.go_ColorInfo & ~GOP_COLOR_FLAG_MASK);
    VYM_Operand record{};
    record.operand = &operand;
    record.imp_DirectImage.pixels = indices.data();
    record.imp_DirectImage.stride = 4;
    record.IndexColorTable = palette.data();
    return p.table.object_paint.function(&p.table, 0, 0, nullptr, nullptr, GPA_PLACE_CENTRES, nullptr, &record, nullptr,
                                         nullptr);
}

const double kNaNd = std::numeric_limits<double>::quiet_NaN();

// Four full rows of 2 bytes. The case that declares 1 byte a row lies only in its record: reading
// at the full width would stay inside this array, so the refusal has to come from checking the
// record.
const uint8_t kGlyphRows[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Each entry spoils one thing and keeps the rest valid, so that the cause named in the error can
// be pinned to it. A new entry should do the same, or the first check to fail may name something
// else.
const HostileCall kHostileCalls[] = {
    {"a bitmap glyph whose rows are shorter than its width", "rows",
     [](Paint& p) { return bitmap_text(p, 1, kGlyphRows); }},
    {"a bitmap glyph without rows", "rows", [](Paint& p) { return bitmap_text(p, 2, nullptr); }},
    {"a stop at NaN", "multistop",
     [](Paint& p) {
         // Every ordered comparison with NaN is false, so an order check written as "less than the
         // one before" would accept this stop.
         return blend(p, {0, kNaNd, 1}, false);
     }},
    {"stops out of order", "multistop",
     [](Paint& p) {
         // The order breaks at the last stop, where 1 follows 1.5.
         return blend(p, {0, 1.5, 1}, false);
     }},
    {"radial stops out of order", "radial",
     [](Paint& p) {
         return blend(p, {0, -0.5, 1}, true);
     }},
    {"a radial radius of NaN", "radial",
     [](Paint& p) {
         return blend(p, {0, 0.5, 1}, true, kNaNd);
     }},
    {"a radial radius of -10", "radial",
     [](Paint& p) {
         return blend(p, {0, 0.5, 1}, true, -10);
     }},
    {"a path of one subpath and no subpaths", "subpaths",
     [](Paint& p) {
         GPA_Path path{};
         // The count promises a subpath while the pointer stays null from the zeroed record. The
         // box is written by hand, as there are no points to compute it from.
         path.subpath_count = 1;
         path.box = {0, 0, 10, 10};
         return p.path(path);
     }},
    {"a subpath of five points and no points", "segments",
     [](Paint& p) {
         GPA_Subpath subpath{};
         subpath.kind = GPA_LINES;
         subpath.count = 5;
         GPA_Path path{};
         path.subpath_count = 1;
         path.subpaths = &subpath;
         path.box = {0, 0, 10, 10};
         return p.path(path);
     }},
    {"a clip without a shape", "Clip",
     [](Paint& p) {
         KWVL_ClipInEffect clip{};
         clip.inside = 1;
         // The flag ends the clip array at this entry, so one record is a whole list. The painted
         // rectangle is valid, which leaves the clip's absent shape as the only cause.
         clip.flags = VYM_CLIP_LAST;
         const GSH_Shape box = test::device_rectangle(0, 0, 10, 10);
         const GSH_ShapeHolder holder{&box, {nullptr}, nullptr};
         return p.shape(holder, &clip);
     }},
    {"three rectangles and no boxes", "Rectangle",
     [](Paint& p) {
         GSH_Shape s{};
         s.kind = GSH_RECTANGLES;
         s.matrix = {1, 0, 0, 1, 0, 0};
         s.rectangles = {3, nullptr};
         const GSH_ShapeHolder holder{&s, {nullptr}, nullptr};
         return p.shape(holder);
     }},
    {"a stroke of width -5", "width", [](Paint& p) { return p.stroke(stroke_of(-5)); }},
    {"a stroke of width infinity", "width", [](Paint& p) { return p.stroke(stroke_of(kInf)); }},
    {"a stroke of width NaN", "width", [](Paint& p) { return p.stroke(stroke_of(kNaN)); }},
    {"a stroke of width 1e30", "width", [](Paint& p) { return p.stroke(stroke_of(1e30f)); }},
    {"a stroke with a NaN mitre limit", "mitre", [](Paint& p) { return p.stroke(stroke_of(2, kNaN)); }},
    {"two dashes and no dashes", "dash", [](Paint& p) { return p.stroke(stroke_of(2, 10, 2, nullptr)); }},
    {"a NaN dash", "dash", [](Paint& p) { return p.stroke(stroke_of(2, 10, 2, kNaNDashes)); }},
    {"an infinite dash", "dash", [](Paint& p) { return p.stroke(stroke_of(2, 10, 2, kInfDashes)); }},
    {"dashes of 1e-30", "dashes", [](Paint& p) { return p.stroke(stroke_of(2, 10, 2, kTinyDashes)); }},
    {"a vertex at minus infinity", "point", [](Paint& p) { return paint_from_vertex_at(p, -kInfinity, false); }},
    {"a vertex at minus infinity, boxed", "point", [](Paint& p) { return paint_from_vertex_at(p, -kInfinity, true); }},
    {"a vertex at plus infinity, boxed", "point", [](Paint& p) { return paint_from_vertex_at(p, kInfinity, true); }},
    // The builder reads palettes at 8 or 16 bits a component, and with the render space's channels once converted.
    {"a palette of 4-bit components", "palette", [](Paint& p) { return indexed_image(p, GNC_DEPTH_4, 3); }},
    {"a grey palette of an image converted to RGB", "palette",
     [](Paint& p) { return indexed_image(p, GNC_DEPTH_8, 1, false); }},
};

TEST(HostileCalls, AreRefusedAsInvalidWithTheirCauseAndGiveEverythingBack) {
    for (const HostileCall& hostile : kHostileCalls) {
        // A builder for each case keeps an error, a cached glyph or a leaked block of one case
        // from showing up in the counts of the next.
        faults::Builder builder(64, 128);
        ASSERT_TRUE(builder.started());
        // The page callback is a lambda without captures, so its results travel through the
        // context pointer. `result` starts true, so a callback that was never called fails the
        // test instead of passing for a refusal.
        struct Run {
            const HostileCall& hostile;
            bool result = true;
            GER_Inst error{};
        } run{hostile};
        {
            // The scope ends the sheet before the counts below are read. The page's own result is
            // dropped because the refusal makes it of no interest, but finishing the sheet must
            // still succeed after a refused call.
            faults::Sheet sheet(builder, 64, 64);
            (void)sheet.page(
                1,
                [](VYM_DrawingContextTable& table, faults::QuietFont& font, void* context) {
                    auto& r = *static_cast<Run*>(context);
                    Paint paint{table, font};
                    r.result = r.hostile.call(paint);
                    // The error is copied while the drawing context is still open; the checks run
                    // after the sheet has gone.
                    r.error = *table.get_error.function(&table);
                    return r.result;
                },
                &run);
            EXPECT_TRUE(sheet.finish()) << hostile.what;
        }
        EXPECT_FALSE(run.result) << hostile.what;
        EXPECT_EQ(run.error.error_class, GER_CLASS_INVALID) << hostile.what << ": " << run.error.text;
        EXPECT_NE(std::strstr(run.error.text, hostile.cause), nullptr) << hostile.what << ": " << run.error.text;
        EXPECT_EQ(builder.list_arena.blocks_out(), 0u) << hostile.what;
        EXPECT_EQ(builder.tickets_out(), 0) << hostile.what;
    }
}

// Palettes that hold at least what the builder reads of them paint: 8-bit RGB, and 32-bit components read at 16.
TEST(HostileCalls, IndexedImagesWhosePalettesHoldWhatIsReadPaint) {
    // At 8 bits the palette has 768 bytes and all are of use. At 32 bits it has 3072, and reading
    // 16-bit components takes 1536 of them, so neither case reaches the guard page. The inner
    // casts give both list elements the same type.
    for (const uint8_t depth : {uint8_t{GNC_DEPTH_8}, uint8_t{GNC_DEPTH_32}}) {
        faults::Builder builder(64, 128);
        ASSERT_TRUE(builder.started());
        faults::Sheet sheet(builder, 64, 64);
        uint8_t palette_depth = depth;
        EXPECT_TRUE(sheet.page(
            1,
            [](VYM_DrawingContextTable& table, faults::QuietFont& font, void* context) {
                Paint paint{table, font};
                const bool ok = indexed_image(paint, *static_cast<uint8_t*>(context), 3);
                EXPECT_TRUE(ok) << table.get_error.function(&table)->text;
                return ok;
            },
            &palette_depth))
            << sheet.error();
        EXPECT_TRUE(sheet.finish());
    }
}

}  // namespace

// ---- Hostile calls on the builder, its documents and faces ----

namespace {

TEST(HostileBuilderCalls, ShutdownClearsTheTableAndRefusesOneNoBuilderFilled) {
    faults::Builder builder(64, 128);
    ASSERT_TRUE(builder.started());
    // Taken before the shutdown, so this copy still holds the old context and function pointers
    // after the original has been cleared.
    const VYM_SystemTable stale = builder.system;
    ASSERT_TRUE(VELK_builder_shutdown(&builder.system, nullptr, nullptr));
    EXPECT_EQ(builder.system.document_start.context, nullptr);
    // A second shutdown finds the cleared table and returns false instead of giving the same
    // blocks back twice.
    EXPECT_FALSE(VELK_builder_shutdown(&builder.system, nullptr, nullptr));
    // A builder started on the same arena may stand where the old one stood; a stale copy of the old table must
    // not reach it.
    VYM_SystemTable other{};
    ASSERT_TRUE(VELK_builder_initialise(&other, nullptr, &builder.arena, &builder.services, &builder.errors, nullptr,
                                        nullptr, nullptr, nullptr));
    // A fresh copy leaves `stale` as it was, whatever the refused shutdown does to its argument.
    // Document start is then tried through the same copy, since it too would otherwise reach the
    // new builder through the old context.
    VYM_SystemTable copy = stale;
    EXPECT_FALSE(VELK_builder_shutdown(&copy, nullptr, nullptr));
    KWVL_DocumentContext* document = nullptr;
    EXPECT_FALSE(copy.document_start.function(&builder.errors, &copy, &document, 1, nullptr, nullptr));
    EXPECT_EQ(builder.errors.error_class, GER_CLASS_INVALID) << builder.errors.text;
    EXPECT_TRUE(VELK_builder_shutdown(&other, nullptr, nullptr));
    // Both builders are shut down by now, so the count must be zero, not merely back at an earlier
    // value as in the tests whose builder is still running.
    EXPECT_EQ(builder.arena.blocks_out(), 0u);
}

TEST(HostileBuilderCalls, InitialiseRefusesWhatItCannotRunOn) {
    faults::Builder builder(64, 128);
    // Keeps the real codecs and leaves out the operating system's services, so that only these can
    // be found missing.
    const VELK_HostServices no_os{nullptr, builder.services.codecs, nullptr, nullptr};
    struct Case {
        const char* what;
        GAM_Inst* arena;
        const VELK_HostServices* services;
    } const cases[] = {
        {"no services", &builder.arena, nullptr},
        {"services without the operating system's", &builder.arena, &no_os},
        {"no arena", nullptr, &builder.services},
    };
    // Counted once the fixture's own builder is running, whose blocks are not the refused calls'
    // to return.
    const size_t out = builder.arena.blocks_out();
    for (const Case& c : cases) {
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        VYM_SystemTable table{};
        EXPECT_FALSE(
            VELK_builder_initialise(&table, nullptr, c.arena, c.services, &errors, nullptr, nullptr, nullptr, nullptr))
            << c.what;
        EXPECT_EQ(errors.error_class, GER_CLASS_MISSING_ARGUMENT) << c.what << ": " << errors.text;
        EXPECT_EQ(builder.arena.blocks_out(), out) << c.what;
    }
}

// A document and a face on it, as a host holds them.
struct OpenFace {
    faults::Builder& builder;
    // The document is started with the address of this record, and finishing reports through it
    // without being handed it again. An OpenFace must therefore stay where it was built, neither
    // copied nor moved, while its document is open.
    GER_Inst errors{};
    KWVL_DocumentContext* document = nullptr;
    VYM_DrawingContextTable drawing{};

    // The start's result is dropped and there is no destructor, so a test must finish the document
    // itself, after discarding any face it opened.
    explicit OpenFace(faults::Builder& b) : builder(b) {
        GER_init(&errors, nullptr, nullptr);
        (void)b.system.document_start.function(&errors, &b.system, &document, 1, nullptr, nullptr);
    }
    bool start(uint32_t width, uint32_t height) {
        GCM_Ticket* ticket = builder.new_ticket();
        const VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, width, height};
        const bool ok = builder.system.face_start.function(&errors, &builder.system, document, &drawing, nullptr, 1,
                                                           &face, ticket, GPA_PLACE_CENTRES);
        // Released whether or not the face started, so a count of tickets taken at the end of a
        // test shows only what the builder still holds.
        builder.release_ticket(ticket);
        return ok;
    }
    bool finish_document() { return builder.system.document_finish.function(&builder.system, document, nullptr); }
};

TEST(HostileBuilderCalls, DocumentFinishWaitsForItsOpenFaces) {
    faults::Builder builder(64, 128);
    const size_t out = builder.arena.blocks_out();
    OpenFace open(builder);
    ASSERT_TRUE(open.start(64, 64));
    // The refusal must leave both the document and its face usable: the face is discarded next,
    // and the same document then finishes.
    EXPECT_FALSE(open.finish_document());
    EXPECT_EQ(open.errors.error_class, GER_CLASS_INVALID) << open.errors.text;
    EXPECT_TRUE(open.drawing.drawing_discard.function(&open.drawing));
    // Clears the error of the refused finish, so the second finish does not start with a failure
    // already on record.
    GER_init(&open.errors, nullptr, nullptr);
    EXPECT_TRUE(open.finish_document());
    EXPECT_EQ(builder.list_arena.blocks_out(), 0u);
    EXPECT_EQ(builder.arena.blocks_out(), out);
    EXPECT_EQ(builder.tickets_out(), 0);
}

TEST(HostileBuilderCalls, FacesWithoutPixelsAreRefused) {
    faults::Builder builder(64, 128);
    const size_t out = builder.arena.blocks_out();
    // Each dimension is zero alone as well as with the other, so a check of only one of them is
    // caught. The document must still finish after its face was refused.
    for (const auto& [width, height] : {std::pair{0u, 0u}, std::pair{0u, 40u}, std::pair{40u, 0u}}) {
        OpenFace open(builder);
        EXPECT_FALSE(open.start(width, height)) << width << " x " << height;
        EXPECT_EQ(open.errors.error_class, GER_CLASS_INVALID) << open.errors.text;
        EXPECT_TRUE(open.finish_document());
    }
    EXPECT_EQ(builder.list_arena.blocks_out(), 0u);
    EXPECT_EQ(builder.arena.blocks_out(), out);
    EXPECT_EQ(builder.tickets_out(), 0);
}

}  // namespace

// ---- Hostile calls on display lists ----

namespace {

TEST(HostileListCalls, ListsWithoutAProviderOrTableAreRefused) {
    faults::Builder builder(64, 128);
    const GMM_Config config{&builder.arena, "hostile lists", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    ASSERT_NE(allocator, nullptr);
    // A provider that exists but whose operations are all null: testing the provider pointer alone
    // would accept it.
    VELK_BlockMemoryOps no_operations{};
    EXPECT_EQ(VELK_dl_new(nullptr, nullptr, allocator, 0, 0, 0), nullptr);
    EXPECT_EQ(VELK_dl_new(&no_operations, nullptr, allocator, 0, 0, 0), nullptr);
    EXPECT_EQ(VELK_dl_new(&builder.blocks, nullptr, nullptr, 0, 0, 0), nullptr);
    VELK_DisplayList* list = VELK_dl_new(&builder.blocks, nullptr, allocator, 0, 0, 0);
    ASSERT_NE(list, nullptr);
    // Kept aside and put back below, because the list was made with this provider and is deleted
    // later in the test. Between the two, the list stands for one that lost its provider, and
    // adding a block must return null.
    VELK_BlockMemoryOps* provider = list->block_provider;
    list->block_provider = nullptr;
    EXPECT_EQ(VELK_display_list_block_alloc_add(list, 100), nullptr);
    list->block_provider = provider;
    EXPECT_FALSE(VPT_tlb_add_block(nullptr, 0, 0, 4096, 0));
    EXPECT_FALSE(VPT_tlb_add_block(&list->page_table, 0, 0, 4096, 0));
    VELK_display_list_delete(nullptr);
    VELK_display_list_delete(list);
    EXPECT_EQ(builder.list_arena.blocks_out(), 0u);
}

}  // namespace

// ---- What the builder keeps past a document ----

namespace {

// A bitmap glyph of 16 x 4 pixels drawn 200 times as large: the font layer rescales it into rows that outgrow a block
// of the glyph cache's memory.
bool large_bitmap_text(VYM_DrawingContextTable& table, faults::QuietFont& font, void*) {
    static const uint8_t rows[8] = {0xF0, 0x0F, 0xFF, 0x00, 0x0F, 0xF0, 0xFF, 0xFF};
    GFI_GlyphData glyph{};
    glyph.kind = GFI_GLYPH_BITMAP;
    glyph.width = 16;
    glyph.height = 4;
    glyph.row_bytes = 2;
    glyph.polarity = 1;
    glyph.bytes = rows;
    font.bitmap = &glyph;
    // Sixteen by four pixels become 3200 x 800, which is 320,000 bytes at one bit a pixel. The
    // caller's face of 8192 x 4096 is chosen large enough to hold that.
    font.descriptor.size = 200;
    const GSH_Shape text = test::text_shape({1, 0, 0, 1, 100, 100});
    GSH_ShapeHolder holder{};
    holder.shape = &text;
    holder.font = &font.font;
    holder.string = "AB";
    GOP_Operand colour = faults::flat_colour(10, 20, 30);
    VYM_Operand operand{};
    operand.operand = &colour;
    const bool ok = table.object_paint.function(&table, 0, 0, nullptr, &holder, GPA_PLACE_CENTRES, nullptr, &operand,
                                                nullptr, nullptr);
    // The local glyph is about to go out of scope, so the font must stop pointing at it, and the
    // whole descriptor returns to its ordinary values.
    font.bitmap = nullptr;
    font.descriptor = {1, 12, {0, 0}, GFI_CACHEABLE};
    return ok;
}

// Glyphs cached for the builder's life stay past the document in runs of blocks of their own, and come back when
// the cache is trimmed: the check at the end of every hostile run trims first.
TEST(BuilderMemory, GlyphsCachedForTheBuilderKeepTheirBlocksUntilTheCacheIsTrimmed) {
    for (const bool hardware : {false, true}) {
        faults::Builder builder(64, 128, false, hardware);
        ASSERT_TRUE(builder.started());
        const size_t before = builder.arena.blocks_out();
        {
            // The face is large for the glyphs' sake, while the window keeps the part to render at
            // 64 x 64.
            faults::Sheet sheet(builder, 8192, 4096, {0, 0, 64, 64});
            EXPECT_TRUE(sheet.page(1, large_bitmap_text, nullptr)) << sheet.error();
            EXPECT_TRUE(sheet.finish());
        }
        // Read after the sheet has gone, so what is left belongs to the builder. At least two more
        // blocks are asked for, as one could be an ordinary block of the cache and would not prove
        // that the large rows were kept.
        EXPECT_GT(builder.arena.blocks_out(), before + 1) << "hardware " << hardware;
        builder.trim_cached_glyphs();
        EXPECT_EQ(builder.arena.blocks_out(), before) << "hardware " << hardware;
    }
}

}  // namespace
