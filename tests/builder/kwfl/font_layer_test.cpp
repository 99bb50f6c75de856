/*
 * Checks the layer that serves glyphs to the renderer, either from a host font interface or from a
 * built-in font whose one glyph is the current image. The first tests call the helpers directly:
 * the engine id, the caching rule, the expansion of FBE glyphs to bitmaps and the rescaled sizes.
 * The context tests then follow a string through its calls in order: set the image glyph, start
 * the string, get an index, get the glyph. Allocations go through a test memory whose live count
 * must return to zero.
 */
#include "builder/kwfl/font_layer.h"
#include "builder/utilities/test_fill_memory.h"

#include <gtest/gtest.h>

#include <revorav/utility.h>

#include <cstring>
#include <vector>

namespace {

TEST(FontLayer, EngineIdIsTheNamesCrc) {
    GFI_FontInterface font{};
    // A null name and an empty one both give 0.
    EXPECT_EQ(KWFL_get_font_engine_id(&font, false), 0u);
    font.engine_name = "";
    EXPECT_EQ(KWFL_get_font_engine_id(&font, false), 0u);
    font.engine_name = "Type engine";
    // The sum starts from 0xFFFFFFFF and covers the 11 characters without the terminating zero.
    EXPECT_EQ(KWFL_get_font_engine_id(&font, false), GUT_crc32_prog(0xFFFFFFFF, "Type engine", 11));
    EXPECT_NE(KWFL_get_font_engine_id(&font, false), 0u);
    EXPECT_EQ(KWFL_get_font_engine_id(&font, true), 0u) << "the built-in font";
}

TEST(FontLayer, BuiltInGlyphIsCacheableOnWholePixels) {
    struct Case {
        const char* name;
        GGO_Xform matrix;
        double x, y;
        bool cacheable;
        uint16_t placement;
    };
    // A glyph can be cached when one image pixel covers exactly one device pixel. For the 10 by 8
    // image that means lengths of 10 and 8, upright or on swapped axes; 15 for 10 pixels, or a
    // skew term, rules it out. The placement records the position within the pixel: moving x by
    // half a pixel takes 257 to 256, so the 1 belongs to x.
    const Case cases[] = {
        {"unit scale on pixel centres", {10, 0, 0, 8, 0, 0}, 4.0, 7.0, true, 257},
        {"half a pixel off in x", {10, 0, 0, 8, 0, 0}, 4.5, 7.0, true, 256},
        {"quarter turn", {0, 10, 8, 0, 0, 0}, 3.0, 3.0, true, 257},
        {"scaled by 1.5", {15, 0, 0, 8, 0, 0}, 0, 0, false, 0},
        {"skewed", {10, 1, 0, 8, 0, 0}, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 99 so that a refused glyph is seen to write 0.
        uint16_t placement = 99;
        EXPECT_EQ(kwfl_bitmap_glyph_is_cacheable(c.matrix, 10, 8, c.x, c.y, &placement), c.cacheable);
        EXPECT_EQ(placement, c.placement);
    }
}

TEST(FontLayer, FbeGlyphsBecomeBitmaps) {
    test::TestFillMemory memory;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // Two rows of 10 pixels: ink from 2 to 5, and none.
    const std::vector<uint8_t> fbe = {2, 0, 2, 0, 5, 0, 0, 0};
    GFI_GlyphData data{};
    data.kind = GFI_GLYPH_FBE;
    data.width = 10;
    data.height = 2;
    data.origin = {1.5, -7};
    data.bytes = fbe.data();
    data.fbe_length = static_cast<uint32_t>(fbe.size());
    KWFL_BitmapGlyph* bitmap = kwfl_fbe_to_bitmap(*memory.memory(), &errors, data);
    ASSERT_NE(bitmap, nullptr);
    // The glyph points into its own allocation, so a plain copy of the struct would still refer to
    // the first one.
    EXPECT_EQ(bitmap->glyph.data, &bitmap->data);
    EXPECT_EQ(bitmap->data.kind, uint32_t{GFI_GLYPH_BITMAP});
    // Ten pixels need two bytes, with no further padding.
    EXPECT_EQ(bitmap->data.row_bytes, 2);
    EXPECT_EQ(bitmap->data.polarity, 1);
    EXPECT_EQ(bitmap->data.origin.x, 1.5);
    // The end edge is exclusive and the leftmost pixel is the high bit, so pixels 2, 3 and 4 are
    // set.
    EXPECT_EQ(bitmap->rows[0], 0b00111000);
    EXPECT_EQ(bitmap->rows[1], 0);
    EXPECT_EQ(bitmap->rows[2], 0);
    kwfl_free_bitmap(*memory.memory(), bitmap);

    // The edges run from 5 back to 2. The expansion must stop with an error and give back the
    // bitmap it had begun, which the live count at the end confirms.
    const std::vector<uint8_t> backwards = {2, 0, 5, 0, 2, 0, 0, 0};
    data.bytes = backwards.data();
    EXPECT_EQ(kwfl_fbe_to_bitmap(*memory.memory(), &errors, data), nullptr);
    EXPECT_EQ(errors.code, 14801307u);
    EXPECT_EQ(std::string(errors.text), "KWFL: FBE data is invalid: builder/builder/kwfl/kwfl 2.7 L:1307");
    EXPECT_EQ(memory.working_live(), 0u);
}

TEST(FontLayer, RescaledSizesFitAGlyph) {
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    KWFL_ResampleSize size{};
    // The matrix scales per glyph pixel: 9 * 2 = 18 wide and 5 * 2 = 10 high, and 18 bits fill 3
    // bytes.
    ASSERT_TRUE(kwfl_resample_size({2, 0, 0, 2, 10, 20}, 9, 5, 0, &errors, &size));
    EXPECT_FALSE(size.empty);
    EXPECT_EQ(size.width, 18u);
    EXPECT_EQ(size.height, 10u);
    EXPECT_EQ(size.row_bytes, 3u);
    // The glyph spans 0.2 to 0.29 in x and so misses the pixel centre at 0.5. That counts as
    // success with an empty result, which callers must tell apart from a failure.
    ASSERT_TRUE(kwfl_resample_size({0.01, 0, 0, 0.01, 0.2, 0.2}, 9, 5, 0, &errors, &size));
    EXPECT_TRUE(size.empty) << "no pixel centre inside";
    // 9 * 100000 is 900000 pixels wide, beyond what the layer accepts.
    EXPECT_FALSE(kwfl_resample_size({100000, 0, 0, 1, 0, 0}, 9, 5, 0, &errors, &size));
    EXPECT_EQ(errors.error_class, GER_CLASS_UNSUPPORTED);
}

}  // namespace

namespace {

TEST(FontLayerContext, TheBuiltInFontIsOneGlyphThatShowsTheImage) {
    test::TestFillMemory memory;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // No host font interface is set, because the built-in glyph does not need one.
    KWFL_ContextInstance context{};
    context.memory = memory.memory();
    context.errors = &errors;
    const uint8_t rows[] = {0xF0, 0x0F};
    // The image matrix gives the size and the second matrix the position; composed holds their
    // product, with scale 8 and offset 10.
    KWFL_create_bitmap_glyph_from_image(&context, 42, rows, 8, 2, {8, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 10, 20}, false, 1);
    EXPECT_EQ(context.composed.e, 10);
    EXPECT_EQ(context.composed.a, 8);

    // The handle starts at 7, so the 0 below must come from the call.
    uint32_t handle = 7, flags = 0;
    GGO_Xform matrix{};
    const GGO_Xform at{1, 0, 0, 1, 10, 20};
    ASSERT_TRUE(KWFL_string_start(&context, nullptr, &at, 1, 1, nullptr, 0.5, true, &handle, &matrix, &flags));
    EXPECT_EQ(handle, 0u) << "built-in glyphs are not cached by font";
    EXPECT_EQ(matrix.a, 8);
    EXPECT_EQ(context.built_in_cacheable, 1);

    bool more = false;
    uint32_t id = 0, variant = 0;
    GGO_Point advance{1, 1};
    GGO_Box box{};
    // The end of the string is a success with more set to false; asking again after that is an
    // error. A caller therefore has to stop at the first false.
    ASSERT_TRUE(KWFL_glyph_index_get(&context, &more, &id, &variant, &advance, &box));
    EXPECT_TRUE(more);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(variant, 257u);
    EXPECT_EQ(box.x1, 8);
    GFI_Glyph glyph{};
    bool changed = false, rescale = false;
    ASSERT_TRUE(KWFL_glyph_get(&context, id, 0, &changed, &matrix, &flags, &glyph, &rescale));
    // The glyph refers to the caller's rows without copying them, so they must outlive its use.
    EXPECT_EQ(glyph.data->bytes, rows);
    EXPECT_TRUE(rescale) << "the built-in glyph is drawn into device pixels";
    ASSERT_TRUE(KWFL_glyph_index_get(&context, &more, &id, &variant, &advance, &box));
    EXPECT_FALSE(more);
    EXPECT_FALSE(KWFL_glyph_index_get(&context, &more, &id, &variant, &advance, &box)) << "past the end";
}

TEST(FontLayerContext, HostFbeGlyphsComeBackAsBitmaps) {
    test::TestFillMemory memory;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // Static, like the glyph data below, so that the lambda can reach it without a capture and
    // still serve as a plain function pointer.
    static const std::vector<uint8_t> fbe = {2, 0, 0, 0, 8, 0};
    static GFI_GlyphData data{};
    data.kind = GFI_GLYPH_FBE;
    data.width = 8;
    data.height = 1;
    data.bytes = fbe.data();
    data.fbe_length = static_cast<uint32_t>(fbe.size());
    GFI_FontInterface fonts{};
    fonts.glyph_get = [](void*, uint32_t, bool*, GGO_Xform*, uint32_t*, GFI_Glyph* glyph) {
        *glyph = {&data, nullptr};
        return true;
    };
    KWFL_ContextInstance context{};
    context.fonts = &fonts;
    context.memory = memory.memory();
    context.errors = &errors;
    GFI_Glyph glyph{};
    GGO_Xform matrix{1, 0, 0, 1, 0, 0};
    uint32_t flags = 0;
    bool changed = false, rescale = true;
    // The host hands out the same FBE glyph both times. The two calls differ in the argument after
    // the glyph id: with 3 the bitmap is used directly, with 4 it has to be rescaled.
    ASSERT_TRUE(KWFL_glyph_get(&context, 3, 3, &changed, &matrix, &flags, &glyph, &rescale));
    EXPECT_EQ(glyph.data->kind, uint32_t{GFI_GLYPH_BITMAP});
    EXPECT_EQ(glyph.data->bytes[0], 0xFF);
    EXPECT_FALSE(rescale) << "an untransformed bitmap is used as it is";
    ASSERT_TRUE(KWFL_glyph_get(&context, 3, 4, &changed, &matrix, &flags, &glyph, &rescale));
    EXPECT_TRUE(rescale);
    // Frees the bitmap of the last glyph. The earlier one was freed by the second get, so glyph
    // data is good only until the next call.
    KWFL_context_release(&context);
    EXPECT_EQ(memory.working_live(), 0u) << "each expansion went with the next glyph";
}

}  // namespace

namespace {

TEST(FontLayer, TheBuiltInFontIsATextShapeOfTheCurrentImage) {
    test::TestFillMemory memory;
    // Only the address of this record is compared, so an int will do.
    const int system_record = 0;
    KWFL_SystemInstance* system = KWFL_new_sys_inst(*memory.memory(), &system_record);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->system, &system_record);
    // Reads the descriptor by byte offset, as the glyph code does, so moving its fields would
    // break this.
    const auto* font_bytes = reinterpret_cast<const uint8_t*>(system->holder.font->descriptor);
    EXPECT_EQ(font_bytes[10], GFI_CACHEABLE) << "the byte the glyph code reads";
    EXPECT_EQ(system->holder.font->descriptor->size, 100.0f);
    EXPECT_STREQ(system->holder.font->engine_name, "KWL Font Layer");
    EXPECT_EQ(system->holder.shape->kind, GSH_TEXT);
    EXPECT_EQ(system->holder.shape->flags, GSH_CACHE_FOR_DOCUMENT);
    EXPECT_EQ(static_cast<const KWFL_BuiltInString*>(system->holder.string)->instance, system);

    KWFL_ContextInstance context{};
    KWFL_new_context_inst(&context, system, nullptr);
    const uint8_t rows[2] = {0xF0, 0x0F};
    const GOP_ImageRecord image{};
    const GGO_Xform matrix{8, 0, 0, 2, 3, 4};
    // The holder's shape takes the image matrix for this context, while the font stays the one
    // owned by the system instance.
    const GSH_ShapeHolder* holder =
        KWFL_create_bitmap_glyph_from_image(&context, 7, rows, 8, 2, matrix, {1, 0, 0, 1, 0, 0}, false, 1, &image);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->font, &system->font) << "the one built-in font";
    EXPECT_EQ(holder->shape->matrix.a, 8);
    EXPECT_EQ(holder->shape->matrix.f, 4);
    EXPECT_EQ(system->shape.matrix.a, 1) << "the builder's shape, shared by every context, stays as it was";
    EXPECT_EQ(context.image, &image);
    EXPECT_EQ(context.built_in_glyph.data, &context.built_in_data);
    // The live count reaches zero without releasing the context, so the built-in glyph took no
    // working memory of its own.
    KWFL_delete(system, *memory.memory());
    EXPECT_EQ(memory.working_live(), 0u);

    KWFL_ContextInstance alone{};
    // Without a system instance there is no font or shape to hand out, so the result is null. The
    // string test above uses such a context too, and there the glyph is set all the same.
    EXPECT_EQ(KWFL_create_bitmap_glyph_from_image(&alone, 7, rows, 8, 2, matrix, matrix, false, 1), nullptr);
}

}  // namespace
