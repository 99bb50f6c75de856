/*
 * Supplies glyphs either from a host's font callbacks or from a single built-in glyph made out of
 * a bitmap image. For the built-in one, KWFL_create_bitmap_glyph_from_image stores the pixels and
 * the composed matrix in the context and returns a text shape to paint. KWFL_string_start then
 * picks the source, and the flag it leaves in the context steers the glyph index and glyph calls
 * that follow, so it has to run before them. Glyphs in FBE form are expanded to bitmaps that the
 * context owns until the next glyph is fetched or the context is released.
 */
#include "builder/kwfl/font_layer.h"

#include "builder/kwet/edges.h"
#include "display_list/errors.h"

#include <revorav/utility.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoFbeCopy{ErrorClass::no_memory, 14801265, "KWFL: Out of memory for FBE to bitmap conversion",
                           GER_LEVEL_ERROR, velk::kSourceFontLayer};
constexpr Error kBadFbe{ErrorClass::invalid, 14801307, "KWFL: FBE data is invalid", GER_LEVEL_ERROR,
                        velk::kSourceFontLayer};
constexpr Error kNoFbeExpansion{ErrorClass::no_memory, 14801317, "KWFL: Out of memory for FBE glyph expansion",
                                GER_LEVEL_ERROR, velk::kSourceFontLayer};
constexpr Error kGlyphTooLarge{ErrorClass::unsupported, 14800550, "KWFL: Rescaled bitmap glyph is too large",
                               GER_LEVEL_ERROR, velk::kSourceFontLayer};

constexpr Error kShortBitmapRows{ErrorClass::invalid, 14801330,
                                 "KWFL: Bitmap glyph has no rows, or rows shorter than its width", GER_LEVEL_ERROR,
                                 velk::kSourceFontLayer};

constexpr int64_t kLargestGlyph = 65535;

// The glyph's rows are read and copied whole, (width + 7) / 8 bytes each: a host's row length must hold them.
bool bitmap_rows_are_whole(const GFI_GlyphData& data) {
    // Other glyph kinds pass because their bytes are not rows, and a glyph without area passes
    // because no row of it is read.
    if (data.kind != GFI_GLYPH_BITMAP || data.width == 0 || data.height == 0) return true;
    // A width of 9 needs 2 bytes per row. Longer rows are accepted, shorter ones and a null
    // pointer are not.
    return data.bytes && data.row_bytes >= (uint32_t{data.width} + 7) / 8;
}
constexpr char kBuiltInEngine[] = "KWL Font Layer";

}  // namespace

// The id is a checksum of the engine's name, so interfaces with the same name share an id. The
// built-in font, a missing interface and an empty name all give 0.
uint32_t KWFL_get_font_engine_id(const GFI_FontInterface* font_interface, bool built_in) {
    if (built_in || !font_interface || !font_interface->engine_name || !font_interface->engine_name[0]) return 0;
    return GUT_crc32_prog(0xFFFFFFFF, font_interface->engine_name, std::strlen(font_interface->engine_name));
}

bool kwfl_bitmap_glyph_is_cacheable(const GGO_Xform& m, uint32_t width, uint32_t height, double x, double y,
                                    uint16_t* placement) {
    *placement = 0;
    // Guards the divisions below. Each false return leaves `placement` at 0.
    if (width == 0 || height == 0) return false;
    double sx = 0, sy = 0;
    if (m.b == 0 && m.c == 0) {
        sx = m.a / width, sy = m.d / height;
    } else if (m.a == 0 && m.d == 0) {
        sx = m.c / height, sy = m.b / width;
    } else {
        return false;
    }
    // The glyph must land on whole pixels within one pixel over its whole size.
    const double gx = (sx - std::ceil(sx - 0.5)) * width, gy = (sy - std::ceil(sy - 0.5)) * height;
    // Written as a negated comparison so that a NaN is rejected as well.
    if (!(std::abs(gx) < 1) || !(std::abs(gy) < 1)) return false;
    // ceil(v - 0.5) is the nearest integer with halves going down, so 2.5 gives 2 and 2.6 gives 3.
    // With gx at 0, x = 10.25 leaves 0.25 and sets the low bit of `placement`, while x = 10.5
    // leaves 0.5 and does not. The y axis sets 256 in the same way.
    const double mx = x - std::ceil(x - 0.5) + gx, my = y - std::ceil(y - 0.5) + gy;
    *placement = static_cast<uint16_t>((std::abs(my) < 0.5 ? 256 : 0) + (std::abs(mx) < 0.5 ? 1 : 0));
    return true;
}

// Header and rows share one allocation, with `data.bytes` and `glyph.data` pointing into it. One
// free releases everything, and the struct must not be copied elsewhere by value. On failure the
// error has been reported and the result is null.
KWFL_BitmapGlyph* kwfl_fbe_to_bitmap(const velk::FillMemory& memory, GER_Inst* errors, const GFI_GlyphData& fbe) {
    const uint32_t row_bytes = (uint32_t{fbe.width} + 7) / 8;
    // Computed in 64 bits so that large glyphs do not wrap. A glyph 10 wide and 3 high needs 2 * 3
    // bytes of rows, and one byte more is added at the end.
    const uint64_t bytes = offsetof(KWFL_BitmapGlyph, rows) + uint64_t{row_bytes} * fbe.height + 1;
    auto* copy = static_cast<KWFL_BitmapGlyph*>(velk::working_alloc(memory, bytes, velk::kWorkingTemporary));
    if (!copy) return velk::fail(errors, kNoFbeCopy);
    std::memset(copy, 0, bytes);
    copy->data.kind = GFI_GLYPH_BITMAP;
    copy->data.origin = fbe.origin;
    copy->data.width = fbe.width;
    copy->data.height = fbe.height;
    copy->data.row_bytes = static_cast<uint16_t>(row_bytes);
    copy->data.polarity = 1;
    copy->data.bytes = copy->rows;
    copy->glyph.data = &copy->data;
    bool invalid = false;
    if (!GFU_fbe_expand_to_bitmap(fbe.bytes, fbe.fbe_length, fbe.width, fbe.height, row_bytes, copy->rows, &invalid)) {
        velk::working_free(memory, copy, velk::kWorkingTemporary);
        // `invalid` separates bad data from an expansion that ran out of memory.
        return velk::fail(errors, invalid ? kBadFbe : kNoFbeExpansion);
    }
    return copy;
}

// The kind passed here has to match the one kwfl_fbe_to_bitmap allocates with.
void kwfl_free_bitmap(const velk::FillMemory& memory, KWFL_BitmapGlyph* glyph) {
    velk::working_free(memory, glyph, velk::kWorkingTemporary);
}

// Returns true with `empty` set when the transformed glyph covers no pixels, leaving the sizes at
// zero; callers must check that before using them. False means the glyph is too large, and that
// error has been reported.
bool kwfl_resample_size(const GGO_Xform& matrix, uint32_t width, uint32_t height, uint32_t placement, GER_Inst* errors,
                        KWFL_ResampleSize* size) {
    const GGO_Box glyph{0, 0, static_cast<double>(width), static_cast<double>(height)};
    const GGO_Box device = GGO_xform_apply_to_box(&matrix, &glyph);

    *size = {};
    size->box = KWET_get_int_box(placement, device.x0, device.y0, device.x1, device.y1);
    // Widened before subtracting, so that box corners far apart cannot overflow.
    const int64_t w = int64_t{size->box.x1} - size->box.x0, h = int64_t{size->box.y1} - size->box.y0;
    // An empty box comes back inverted; the largest one exceeds what a glyph's size fields hold.
    if (w <= 0 || h <= 0) {
        size->empty = true;
        return true;
    }
    if (w > kLargestGlyph || h > kLargestGlyph) return velk::fail(errors, kGlyphTooLarge);
    size->width = static_cast<uint32_t>(w);
    size->height = static_cast<uint32_t>(h);
    // Rows are whole bytes at one bit per pixel: a width of 17 takes 3.
    size->row_bytes = (size->width + 7) / 8;
    return true;
}

// Builds the one font, string and shape that contexts borrow for image glyphs. Running out of
// memory gives null without reporting an error.
KWFL_SystemInstance* KWFL_new_sys_inst(const velk::FillMemory& memory, const void* system) {
    auto* instance = static_cast<KWFL_SystemInstance*>(
        velk::working_alloc(memory, sizeof(KWFL_SystemInstance), velk::kWorkingSystem));
    if (!instance) return nullptr;
    *instance = KWFL_SystemInstance{};
    instance->system = system;
    instance->font_data = {0, 100.0f, {0, 0}, GFI_CACHEABLE};
    instance->font = {&instance->font_data, kBuiltInEngine, nullptr};
    // The string, the font and the holder point at members of this same instance, so it must stay
    // at its address until KWFL_delete.
    instance->string.data = instance->string.reserved;
    instance->string.instance = instance;
    instance->shape.kind = GSH_TEXT;
    instance->shape.flags = GSH_CACHE_FOR_DOCUMENT;
    instance->shape.matrix = {1, 0, 0, 1, 0, 0};
    instance->shape.string_matrix = {1, 0, 0, 1, 0, 0};
    instance->holder.shape = &instance->shape;
    instance->holder.font = &instance->font;
    instance->holder.string = &instance->string;
    return instance;
}

void KWFL_delete(KWFL_SystemInstance* instance, const velk::FillMemory& memory) {
    velk::working_free(memory, instance, velk::kWorkingSystem);
}

// Sets up the built-in glyph and the links to its owners. `memory`, `errors` and `fonts`, which
// later calls read, are not set here. The glyph points into the context, so the context must not
// move.
void KWFL_new_context_inst(KWFL_ContextInstance* context, KWFL_SystemInstance* system, KWVL_DocumentContext* document) {
    context->counter = 0;
    context->built_in_glyph = {&context->built_in_data, nullptr};
    context->system = system;
    context->document = document;
}

// Keeps the pointer to `pixels` without copying them, so they must outlive the painting of the
// glyph. Width and height are stored in 16 bits and must fit.
const GSH_ShapeHolder* KWFL_create_bitmap_glyph_from_image(KWFL_ContextInstance* context, uint32_t image_id,
                                                           const uint8_t* pixels, uint32_t width, uint32_t height,
                                                           const GGO_Xform& image_matrix, const GGO_Xform& transform,
                                                           bool inverted, uint16_t polarity,
                                                           const GOP_ImageRecord* image) {
    // The resampled glyph belongs to the previous image, so it is dropped before the new image's
    // fields replace the old ones.
    kwfl_free_resampled(context);
    context->image_id = image_id;
    context->inverted = inverted;
    context->built_in_data = {};
    context->built_in_data.kind = GFI_GLYPH_BITMAP;
    context->built_in_data.width = static_cast<uint16_t>(width);
    context->built_in_data.height = static_cast<uint16_t>(height);
    context->built_in_data.row_bytes = static_cast<uint16_t>((width + 7) / 8);
    context->built_in_data.polarity = polarity;
    context->built_in_data.bytes = pixels;
    context->built_in_glyph = {&context->built_in_data, nullptr};
    context->glyph_box = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    // The image's pixels to user space, then user space to the device.
    const GGO_Xform& m = image_matrix;
    const GGO_Xform& t = transform;
    // `m` acts first and `t` second. With m.e = 10, m.f = 0, t.a = 2 and t.e = 5, the composed x
    // offset is 10 * 2 + 0 + 5 = 25.
    context->composed = {m.a * t.a + m.b * t.c, m.a * t.b + m.b * t.d,       m.c * t.a + m.d * t.c,
                         m.c * t.b + m.d * t.d, m.e * t.a + m.f * t.c + t.e, m.e * t.b + m.f * t.d + t.f};
    KWFL_SystemInstance* system = context->system;
    // Without a system instance there is no shape to return, although the glyph fields above have
    // been filled in.
    if (!system) return nullptr;
    // The builder's text shape is shared by contexts that may run on other threads: each context paints its own
    // copy, which names the one built-in font.
    context->shape = system->shape;
    // The shape carries the image matrix alone; the composed matrix stays in the context, where
    // KWFL_string_start hands it out.
    context->shape.matrix = image_matrix;
    // The copied holder still points at the system's font and string, so the system instance must
    // outlive the context's use of it.
    context->holder = system->holder;
    context->holder.shape = &context->shape;
    context->image = image;
    return &context->holder;
}

// Chooses the glyph source for the string. The built-in path uses the composed matrix stored with
// the image, so the image glyph has to be created first, and it takes just the offset from
// `transform`. A host without this callback makes the call fail.
bool KWFL_string_start(KWFL_ContextInstance* context, const GFI_Font* font, const GGO_Xform* transform,
                       uint32_t x_oversampling, uint32_t y_oversampling, const void* string, double flatness,
                       bool built_in, uint32_t* font_handle, GGO_Xform* glyph_matrix, uint32_t* matrix_flags) {
    if (!built_in) {
        context->built_in_active = 0;
        if (!context->fonts || !context->fonts->string_start) return false;
        return context->fonts->string_start(context->fonts->context, font, transform, x_oversampling, y_oversampling,
                                            string, flatness, font_handle, glyph_matrix, matrix_flags);
    }
    context->built_in_active = 1;
    // Restarts the sequence, so that the same glyph can be handed out again for a new string.
    context->counter = 0;
    *font_handle = 0;  // the glyph code caches no built-in glyph by font
    const bool cacheable =
        kwfl_bitmap_glyph_is_cacheable(context->composed, context->built_in_data.width, context->built_in_data.height,
                                       transform ? transform->e : 0, transform ? transform->f : 0, &context->placement);
    // The call above runs in either case because it also sets `placement`, which is handed out as
    // the glyph's variant. Without an image id the cacheable flag keeps its earlier value.
    if (context->image_id) context->built_in_cacheable = cacheable;
    *glyph_matrix = context->composed;
    *matrix_flags = GGO_xform_get_flags(&context->composed);
    return true;
}

// For the built-in glyph `counter` is the state: 0 has the glyph to give, 1 has the end to report,
// and 2 fails.
bool KWFL_glyph_index_get(KWFL_ContextInstance* context, bool* more, uint32_t* glyph_id, uint32_t* variant,
                          GGO_Point* advance, GGO_Box* box) {
    if (!context->built_in_active) {
        if (!context->fonts || !context->fonts->glyph_index_get) return false;
        return context->fonts->glyph_index_get(context->fonts->context, more, glyph_id, variant, advance, box);
    }
    // One glyph, then the end of the string; asking again is an error.
    if (context->counter == 0) {
        context->counter = 1;
        *more = true;
        *glyph_id = context->image_id;
        *variant = context->placement;
        *advance = {0, 0};
        if (box) *box = context->glyph_box;
        return true;
    }
    if (context->counter == 1) {
        context->counter = 2;
        *more = false;
        // At the end just `more` is written; the other outputs keep what they held.
        return true;
    }
    return false;
}

// Fetches a glyph and makes sure the caller sees FBE data as a bitmap. A glyph returned earlier
// from an expansion becomes invalid with this call, since its rows are freed first.
bool KWFL_glyph_get(KWFL_ContextInstance* context, uint32_t glyph_id, uint32_t format, bool* matrix_changed,
                    GGO_Xform* glyph_matrix, uint32_t* matrix_flags, GFI_Glyph* glyph, bool* needs_rescale) {
    *needs_rescale = false;
    kwfl_free_bitmap(*context->memory, context->fbe_copy);
    context->fbe_copy = nullptr;
    if (context->built_in_active) {
        *glyph = context->built_in_glyph;
    } else if (!context->fonts || !context->fonts->glyph_get ||
               !context->fonts->glyph_get(context->fonts->context, glyph_id, matrix_changed, glyph_matrix, matrix_flags,
                                          glyph)) {
        return false;
    }
    // A glyph without data, such as a blank, is a success with nothing to rescale.
    if (!glyph->data) return true;
    if (!bitmap_rows_are_whole(*glyph->data)) return velk::fail(context->errors, kShortBitmapRows);
    // Converted before the rescale test, so that an expanded glyph is treated like any other
    // bitmap there.
    if (glyph->data->kind == GFI_GLYPH_FBE) {
        context->fbe_copy = kwfl_fbe_to_bitmap(*context->memory, context->errors, *glyph->data);
        if (!context->fbe_copy) return false;
        *glyph = context->fbe_copy->glyph;
    }
    // Bitmaps under a transform, and the built-in glyph always, are drawn into device pixels first. A host that
    // changed the matrix has said which transform its glyph needs.
    const uint32_t flags = matrix_changed && *matrix_changed && matrix_flags ? *matrix_flags : format;
    *needs_rescale = glyph->data->kind == GFI_GLYPH_BITMAP && (flags >= 4 || context->built_in_active);
    return true;
}

void KWFL_context_release(KWFL_ContextInstance* context) {
    kwfl_free_bitmap(*context->memory, context->fbe_copy);
    // Cleared so that a second release or a later KWFL_glyph_get does not free the same copy
    // again.
    context->fbe_copy = nullptr;
}
