// Tiled groups: sizing a tile, its memory context and buffers, the rendered tile as an operand, and the merge that
// lets one tile stand for copies that overlap.
#include "builder/kwvl/tiles.h"

#include "builder/kwvl/colour_tickets.h"
#include "display_list/errors.h"
#include "revorav/support/quad_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNotInvertible{ErrorClass::unsupported, 6973, "KWVL: Drawing transform is not invertible.",
                               GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kCannotScaleRounded{ErrorClass::unsupported, 7208, "KWVL: Cannot scale group dimensions.",
                                    GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kCannotScale{ErrorClass::unsupported, 7104, "KWVL: Cannot scale group dimensions.", GER_LEVEL_ERROR,
                             velk::kSourceGroups};
constexpr Error kNoTileBuffer{ErrorClass::no_memory, 7395,
                              "KWVL: Cannot create memory context buffer for new tiled group.", GER_LEVEL_ERROR,
                              velk::kSourceGroups};
constexpr Error kCloneNoMemory{ErrorClass::no_memory, 7438, "KWVL: Insufficient memory to clone color ticket",
                               GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kCloneFailed{ErrorClass::system, 7448, "KWVL: Unable to clone color ticket", GER_LEVEL_ERROR,
                             velk::kSourceGroups};
constexpr Error kValidateNoMemory{ErrorClass::no_memory, 7551, "KWVL: Could not validate CT, insufficient memory",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kValidateFailed{ErrorClass::system, 7561, "KWVL: Failure to validate CT", GER_LEVEL_ERROR,
                                velk::kSourceGroups};
constexpr Error kMaskSpaceInvalid{ErrorClass::component, 7576, "KWVL: CSD for tiled mask group could not be validated.",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kChangeNoMemory{ErrorClass::no_memory, 7613, "KWVL: Cannot allocate memory while changing output space",
                                GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kChangeFailed{ErrorClass::system, 7623, "KWVL: Unable to change output space.", GER_LEVEL_ERROR,
                              velk::kSourceGroups};
constexpr Error kNoTileClip{ErrorClass::no_memory, 7781, "KWVL: Cannot create clip shape list for tile.",
                            GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr char kTilePaintFailed[] = "KWVL: Unable to add rendered tiled group to dl.";
constexpr uint32_t kTilePaintFailedCode = 1369;

constexpr double kSingular = 1e-26;
// A product that should be whole, as 61/7 x 7, may come out just below it.
constexpr double kTruncationSlack = 1e-9;
// The tile is mapped a thirty-second of a pixel short of its width, so that its last column never spills over.
constexpr double kTileInset = 0.03125;

bool at_origin(uint32_t tiling) {
    return (tiling & VYM_TILE_AT_ORIGIN) != 0;
}

bool rounded(uint32_t tiling) {
    return (tiling & VYM_TILE_ROUNDED) != 0;
}

uint32_t pixel_bytes(const SO_PixelFormat& format) {
    // Bits are rounded up to whole bytes: three channels with opacity at 8 bits make 32 bits and 4
    // bytes, a single channel of 1 bit still takes 1 byte.
    return ((format.channels + (format.opacity ? 1u : 0u)) * format.bits + 7) / 8;
}

// Whole pixels of a scaled size; 0 when the size is not at least one pixel. Sized in doubles before it is narrowed.
double pixels_of(double scale, double size, bool round_size) {
    // A scaled size of 2.6 gives 3 pixels when rounded and 2 when not, and 0.5 gives 1 or 0. The
    // tiny excess keeps a product that falls just short of a whole or half pixel from losing one.
    return std::floor(scale * size + (round_size ? 0.50000000000001 : 1e-14));
}

}  // namespace

bool kwvl_tiled_grp_bb_covers_page(const GGO_Box& box, const GGO_Xform& transform, uint32_t page_width,
                                   uint32_t page_height) {
    // The box becomes a quadrilateral under the transform, so a rotated or skewed group is tested
    // exactly and not by its bounds. That shape is convex, so holding the four page corners means
    // holding the whole page.
    revorav::QuadPath rectangle(box);
    GPA_path_transform_in_place(&rectangle.path(), &transform);
    const double w = page_width, h = page_height;
    for (const GGO_Point corner : {GGO_Point{0, 0}, GGO_Point{w, 0}, GGO_Point{0, h}, GGO_Point{w, h}})
        if (!GPA_does_path_paint_point(&rectangle.path(), corner)) return false;
    return true;
}

void kwvl_group_process_tiling_info(KWVL_Tile* tile, GIO_Log* log, uint32_t page_width, uint32_t page_height,
                                    uint32_t tiling, const GGO_Box* bounding, double tile_width, double tile_height,
                                    const GGO_Xform& transform) {
    tile->tiling = tiling;
    // Without tiling just the flag is written; box, width and height keep what they had, so they
    // are not to be read as set by this call.
    if (tiling == 0) return;
    // Without a bounding box the cell itself is the box, from the origin to the tile's width and
    // height.
    tile->box = bounding ? *bounding : GGO_Box{0, 0, tile_width, tile_height};
    tile->width = tile_width;
    tile->height = tile_height;
    if (!kwvl_tiled_grp_bb_covers_page(tile->box, transform, page_width, page_height)) return;
    // The box changes its space here: until now it was in the group's units, which the transform
    // takes to the page, and from here on it is the page in pixels. Clearing the tiling flags is
    // what tells later code that no tile is wanted.
    tile->box = {0, 0, double(page_width), double(page_height)};
    tile->tiling = 0;
    GIO_log(log, 3, 0, "KWVL: Tiled group optimised to non-tiled group");
}

// Finds the tile's whole pixel size, then its steps and matrices, by trying scales until one fits.
// A pass that finds less than one pixel doubles the scale, a pass that finds more bytes than the
// limit lowers it, and either starts again from the tile's own box. The geometry is written only
// by the pass that succeeds.
bool kwvl_tile_geometry(GER_Inst* errors, const KWVL_Tile& tile, const GGO_Xform& transform,
                        const SO_PixelFormat& format, uint64_t limit, KWVL_TileGeometry* geometry) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&transform, &parts)) return fail(errors, kNotInvertible);
    const bool round_size = rounded(tile.tiling);
    const Error& cannot_scale = round_size ? kCannotScaleRounded : kCannotScale;
    double sx = std::fabs(parts.scale_x), sy = std::fabs(parts.scale_y);
    const GGO_Box& b = tile.box;
    const double values[] = {b.x0, b.y0, b.x1, b.y1, tile.width, tile.height, sx, sy};
    // Infinite and NaN input is refused before the loop, whose comparisons and corrections count
    // on ordinary numbers.
    for (double v : values)
        if (!std::isfinite(v)) return fail(errors, cannot_scale);
    for (;;) {
        // These are copies because the enlargement below alters them; only sx and sy carry over
        // from one pass to the next.
        GGO_Box box = b;
        double tile_width = tile.width, tile_height = tile.height;
        // When tiles start at the origin the size runs from 0 to the far edge, so a box from 2 to
        // 5 is 5 wide and not 3.
        double box_width = at_origin(tile.tiling) ? box.x1 : box.x1 - box.x0;
        double box_height = at_origin(tile.tiling) ? box.y1 : box.y1 - box.y0;
        // A box without area cannot be scaled to any tile.
        if (!(box_width > 0) || !(box_height > 0)) return fail(errors, cannot_scale);
        // A tile smaller than one unit is enlarged to one, and the distance between copies with it.
        if (box_width < 1) {
            // Dividing both by the same number keeps their ratio: a box 0.25 wide with copies 0.5
            // apart becomes 1 wide with copies 2 apart. The distance must be divided before
            // box_width is overwritten.
            tile_width /= box_width;
            box_width = 1;
            box.x1 = box.x0 + 1;
        }
        if (box_height < 1) {
            tile_height /= box_height;
            box_height = 1;
            box.y1 = box.y0 + 1;
        }
        // This also ends the loop when the limit is 0: the factor below is then infinite, the
        // scales fall to 0, and the next pass fails here.
        if (!(sx > 0) || !(sy > 0)) return fail(errors, cannot_scale);
        bool doubled = false;
        // Each axis is doubled by itself until it holds a pixel. A box 1 unit wide at scale 0.3,
        // not rounded, goes through 0.6 to 1.2 and so gets one pixel.
        double w = pixels_of(sx, box_width, round_size), h = pixels_of(sy, box_height, round_size);
        while (w < 1 && std::isfinite(sx)) sx *= 2, w = pixels_of(sx, box_width, round_size), doubled = true;
        while (h < 1 && std::isfinite(sy)) sy *= 2, h = pixels_of(sy, box_height, round_size), doubled = true;
        // The doubling loops also stop when a scale overflows to infinity, which is a failure and
        // not a size.
        if (!std::isfinite(sx) || !std::isfinite(sy)) return fail(errors, cannot_scale);
        if (doubled) continue;
        // The product is formed in doubles, so a huge tile is compared with the limit at its real
        // size instead of wrapping round first.
        const double size = h * w * pixel_bytes(format);
        // With a limit of 1,000,000 bytes, a tile of 9,900,000 has both scales divided by the
        // square root of 10 and comes to about 990,000, the factor 0.99 leaving room for rounding.
        // A tile of 3,000,000 is halved each way to about 750,000.
        if (size > double(limit)) {
            // Rendered at a lower resolution: at once by the excess when it is more than four-fold, else by halves.
            const double factor = double(limit) < size / 4 ? std::sqrt(size / (double(limit) * 0.99)) : 2.0;
            sx /= factor;
            sy /= factor;
            continue;
        }
        KWVL_TileGeometry& g = *geometry;
        g.width = static_cast<uint32_t>(w);
        g.height = static_cast<uint32_t>(h);
        // Rows follow each other without padding, and the byte count is formed in 64 bits.
        g.stride = pixel_bytes(format) * g.width;
        g.buffer_bytes = uint64_t{g.stride} * g.height;
        double scale_x = sx, scale_y = sy;
        // A step is the distance between copies as a fraction of the tile's pixel size, so 1 means
        // copies that touch, less means overlap and more means a gap. At scale 2, a box 5 wide
        // with copies 5.2 apart has 10 pixels; rounded, the distance of 10.4 becomes 10 and the
        // step 1, otherwise the step is 1.04.
        if (round_size) {
            g.x_step = std::floor(tile_width * sx + 0.5 + 1e-14) / w;
            g.y_step = std::floor(tile_height * sy + 0.5 + 1e-14) / h;
        } else {
            g.x_step = tile_width / box_width;
            g.y_step = tile_height / box_height;
            // The scale is taken again from the whole pixels, so that the box fills them exactly:
            // a box 2.5 wide at scale 1 gets 2 pixels, and its scale becomes 0.8.
            scale_x = w / box_width;
            scale_y = h / box_height;
        }
        // Copies stay at least one pixel apart: on 10 pixels a step of 0.05 would be half a pixel
        // and is raised to 0.1.
        if (g.x_step * w < 1) g.x_step = 1 / w;
        if (g.y_step * h < 1) g.y_step = 1 / h;
        // The cell's corner is the tile's origin both ways. The content is drawn at the tile's own scale, which
        // whole pixels and the inset make differ from the scale the tile was sized from, so the corner is moved by
        // that scale: moved by the other, a cell far from the origin lands beside its tile, or off it altogether.
        const double corner_x = at_origin(tile.tiling) ? 0 : box.x0;
        const double corner_y = at_origin(tile.tiling) ? 0 : box.y0;
        // Ten pixels for a box 5 wide give a scale of 9.96875 / 5, or 1.99375, a little under the
        // plain 2.
        const double to_tile_x = (w - kTileInset) / box_width - 1e-14;
        const double to_tile_y = (h - kTileInset) / box_height - 1e-14;
        g.group_to_tile = {to_tile_x, 0, 0, to_tile_y, -to_tile_x * corner_x, -to_tile_y * corner_y};
        // For scales whose product is this close to 0 the reciprocals are not taken, and the
        // matrix holds the scale itself.
        if (std::fabs(scale_x * scale_y) < kSingular) {
            g.tile_to_group = {scale_x, 0, 0, scale_y, -scale_x * corner_x, -scale_y * corner_y};
        } else {
            // The way back divides by the scale and adds the corner: with 10 pixels for a box from
            // 3 to 8 the scale is 2, so pixel 0 lands on 3 and pixel 10 on 8. The inset of the
            // other matrix is not undone here.
            g.tile_to_group = {1 / scale_x, 0, 0, 1 / scale_y, corner_x, corner_y};
        }
        return true;
    }
}

namespace {

// The tile's ticket: a clone of the group's, with a mask output space when the tile is a mask.
GCM_Ticket* tile_ticket(KWVL_ImplDrawingContext* context, GCM_Ticket* ticket, const SO_PixelFormat& format, bool mask) {
    // The clone returned belongs to the caller, who has to release it. Every failure is recorded
    // in the context's errors and gives null, after the clone, if there was one, has been
    // released.
    KWVL_InstPriv* p = context->open_list;
    const VELK_ColourTicketInterface* t = p->tickets;
    GER_Inst* errors = context->errors;
    GER_Inst* colour_errors = context->instance->colour_errors;
    GCM_Ticket* clone = nullptr;
    if (!t->clone || !t->clone(ticket, colour_errors, GCM_CLONE_FOR_LIST, &clone) || !clone) {
        // The ticket's own error class tells a lack of memory from other causes, and so picks
        // which error the context records.
        const bool no_memory = kwvl::ticket_error_class(t, ticket) == GER_CLASS_NO_MEMORY;
        return fail(errors, no_memory ? kCloneNoMemory : kCloneFailed);
    }
    if (!mask) return clone;
    // From here on the clone exists, so each way out on failure has to go through this helper or
    // the clone would leak.
    auto failed = [&](const Error& error) {
        (void)kwvl::ticket_release(t, clone);
        return fail(errors, error);
    };
    const bool subtractive = format.model == GBC_MODEL_SUBTRACTIVE;
    // A mask has one channel: black for a subtractive group, grey for any other.
    const GCM_ColourFormat space{GCM_FAMILY_DEVICE, 1, 0, {0, 0}, subtractive ? uint32_t{GNC_K} : uint32_t{GNC_GREY}};
    GCM_SpaceRequest request{};
    request.format = &space;
    bool valid = false;
    // Two outcomes are kept apart: the call itself can fail, or it can succeed and report through
    // `valid` that the space cannot be used.
    if (!t->validate || !t->validate(t->context, &request, colour_errors, &valid)) {
        const bool no_memory = colour_errors && colour_errors->error_class == GER_CLASS_NO_MEMORY;
        return failed(no_memory ? kValidateNoMemory : kValidateFailed);
    }
    if (!valid) return failed(kMaskSpaceInvalid);
    if (!t->change_output_space || !t->change_output_space(clone, &space, 8, false, false)) {
        const bool no_memory = kwvl::ticket_error_class(t, clone) == GER_CLASS_NO_MEMORY;
        return failed(no_memory ? kChangeNoMemory : kChangeFailed);
    }
    return clone;
}

// The tile context paints only inside the tile's box when tiles start at the group's origin.
struct TileClip {
    revorav::QuadPath path;
    GSH_Shape shape{};
    KWVL_ClipInEffect clip{};

    // The clip points at the shape and path inside this same object, so the object must stay where
    // it was built: a copy would still point into the first one. It has to outlive the use of the
    // clip by the tile context.
    TileClip(const GGO_Box& box, uint32_t id) : path(box) {
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        clip.inside = 1;
        clip.shape.shape = &shape;
        clip.shape.path = &path.path();
        clip.id = id;
    }
};

KWVL_ImplDrawingContext* context_of(const VYM_DrawingContextTable* table) {
    return static_cast<KWVL_ImplDrawingContext*>(table->object_paint.context);
}

}  // namespace

// Sizes the tile, allocates its buffers, clones the ticket and starts a memory context on them, in
// that order. On success `table` leads to the tile context, which keeps the parent's table for
// kwvl_tile_render or the cleanup to put back. On failure the table is the parent's again and
// whatever was allocated for the tile is freed.
bool kwvl_group_start_context_for_tile(KWVL_Tile* tile, KWVL_ImplDrawingContext* context,
                                       VYM_DrawingContextTable* table, GCM_Ticket* ticket, const SO_PixelFormat& format,
                                       bool mask, bool attribute_plane) {
    VELK_Instance* instance = context->instance;
    KWVL_InstPriv* p = context->open_list;
    KWVL_TileGeometry g{};
    if (!kwvl_tile_geometry(context->errors, *tile, context->transform, format, p->tile_buffer_limit, &g)) return false;
    // The results are kept in the tile because kwvl_tile_operand describes the finished pixels
    // from them after the tile context has gone.
    tile->pixel_width = g.width;
    tile->pixel_height = g.height;
    tile->stride = g.stride;
    tile->buffer_bytes = g.buffer_bytes;
    tile->x_step = g.x_step;
    tile->y_step = g.y_step;
    tile->tile_to_group = g.tile_to_group;
    // The attribute plane has one byte for each pixel, with no regard to the pixel format.
    const uint64_t attribute_bytes = attribute_plane ? uint64_t{g.width} * g.height : 0;
    tile->pixels = static_cast<uint8_t*>(kwvl_system_alloc(instance, g.buffer_bytes, KWVL_MEMORY_CONTEXT));
    if (attribute_bytes)
        tile->attributes = static_cast<uint8_t*>(kwvl_system_alloc(instance, attribute_bytes, KWVL_MEMORY_CONTEXT));
    // An attribute buffer counts as missing only if one was asked for; if either allocation
    // failed, the other is given back too.
    if (!tile->pixels || (attribute_bytes && !tile->attributes)) {
        kwvl_tile_free(tile, instance);
        return fail(context->errors, kNoTileBuffer);
    }
    GCM_Ticket* clone = tile_ticket(context, ticket, format, mask);
    if (!clone) return kwvl_tile_free(tile, instance), false;
    // The table is copied whole before the start call, which is handed the table itself to fill
    // in; this copy is what failure restores.
    const VYM_DrawingContextTable parent = *table;
    // The context is given the sizes and addresses of the tile's own buffers, so the tile keeps
    // owning them and frees them later.
    const VELK_MemoryContextWords words{g.buffer_bytes, uintptr_t(tile->pixels), attribute_bytes,
                                        uintptr_t(tile->attributes)};
    const bool started =
        KWVL_memory_context_start(context->errors, instance->table, context->document, table, g.width, g.height,
                                  &g.group_to_tile, 1, 0, p->font, clone, p->placement, &words);
    (void)kwvl::ticket_release(p->tickets, clone);  // the tile context keeps its own reference
    if (!started) {
        *table = parent;
        kwvl_tile_free(tile, instance);
        return false;
    }
    KWVL_ImplDrawingContext* tile_context = context_of(table);
    // The saved table and the mark are what the cleanup relies on to recognise a started tile
    // context and to find the way back to its parent.
    tile_context->parent_table = parent;
    tile_context->tile_context = 1;
    // "x0 or x1" as the tile was first asked for: a clip that is always given, and harmless when the box starts at 0.
    const GGO_Box& box = tile->box;
    if (at_origin(tile->tiling) && (box.x0 != 0 || box.x1 != 0)) {
        tile->clip_block = kwvl_system_alloc(instance, sizeof(TileClip), KWVL_MEMORY_LIST);
        if (!tile->clip_block) {
            (void)fail(context->errors, kNoTileClip);
            // Freeing the buffers would not be enough here: the context has started, so it must be
            // discarded and the parent's table restored as well.
            kwvl_group_start_context_for_tile_cleanup(tile, context, table);
            return false;
        }
        auto* clip = new (tile->clip_block) TileClip(box, GOS_global_counter(instance->os));
        tile_context->group_clips = &clip->clip;
    }
    return true;
}

// The kinds given here must match those of the allocations. Clearing the pointers keeps a second
// call from freeing the same blocks again, and tells later code that there are no attributes.
void kwvl_tile_free(KWVL_Tile* tile, VELK_Instance* instance) {
    kwvl_system_free(instance, tile->pixels, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(instance, tile->attributes, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(instance, tile->clip_block, KWVL_MEMORY_LIST);
    tile->pixels = tile->attributes = nullptr;
    tile->clip_block = nullptr;
}

void kwvl_group_start_context_for_tile_cleanup(KWVL_Tile* tile, KWVL_ImplDrawingContext* context,
                                               VYM_DrawingContextTable* table) {
    KWVL_ImplDrawingContext* tile_context = context_of(table);
    // The table may already be the parent's, if the tile never started or has been rendered. Then
    // the context found is the group's own or bears no mark, nothing is discarded, and just the
    // buffers go.
    if (tile_context && tile_context != context && tile_context->tile_context) {
        // The parent's table is stored inside the context about to be discarded, so it is copied
        // out first.
        const VYM_DrawingContextTable parent = tile_context->parent_table;
        tile_context->tile_context = 0;
        tile_context->group_clips = nullptr;
        (void)KWVL_drawing_discard(table);
        *table = parent;
    }
    // The buffers go after the context that paints into them, and the clip block after the context
    // has let go of it.
    kwvl_tile_free(tile, context->instance);
}

bool kwvl_tile_render(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* tile_context) {
    // Copied before the finish for the same reason as in the cleanup. The parent's table is put
    // back whether or not the finish succeeded, and the pixels stay with the tile to be painted.
    const VYM_DrawingContextTable parent = tile_context->parent_table;
    tile_context->tile_context = 0;
    tile_context->group_clips = nullptr;  // the tile's clip lives with the group, and its list goes now
    const bool finished = KWVL_drawing_finish(table);
    *table = parent;
    return finished;
}

namespace {

// The one attribute of the whole tile, when every pixel has the same: found in the list's attribute map, it
// decides the paint's attribute class and fine detail, and the tile needs no plane of its own.
void take_tile_attribute(KWVL_ImplDrawingContext* context, KWVL_Tile* tile, uint8_t* colour_class, uint8_t* intent) {
    *colour_class = GOP_CLASS_UNKNOWN;
    *intent = 4;
    if (!tile->attributes) return;
    const uint64_t count = uint64_t{tile->pixel_width} * tile->pixel_height;
    // Reading the first byte needs a tile of at least one pixel, which kwvl_tile_geometry ensures.
    const uint8_t value = tile->attributes[0];
    for (uint64_t i = 1; i < count; ++i)
        if (tile->attributes[i] != value) return;
    // A tile that has the default attribute throughout keeps its plane and reports an unknown
    // class, as does one with mixed values.
    if (value == context->instance->configuration->default_attribute) return;
    const uint8_t* map = context->open_list->attribute_map;
    if (!map) return;
    // The map goes from class and intent to attribute, so it is searched backwards, and the lowest
    // index with the value wins. If no index has it, the plane stays.
    for (uint32_t k = 0; k < VELK_ATTRIBUTE_MAP_SIZE; ++k) {
        // The index itself holds the answer: its low bits are the class and its intent bits the
        // intent, with 4 standing in when no intent class is set.
        if (map[k] != value) continue;
        *colour_class = static_cast<uint8_t>(k & GOP_CLASS_MASK);
        *intent = static_cast<uint8_t>((k & VYM_INTENT_CLASS_MASK ? k & VYM_INTENT_CLASS_MASK : 4) |
                                       (k & VYM_INTENT_FINE_DETAIL));
        // The freed plane must also be nulled, since kwvl_tile_operand looks at the pointer to
        // decide whether the tile has one.
        kwvl_system_free(context->instance, tile->attributes, KWVL_MEMORY_CONTEXT);
        tile->attributes = nullptr;
        return;
    }
}

}  // namespace

void kwvl_tile_operand(KWVL_ImplDrawingContext* context, KWVL_Tile* tile, const SO_PixelFormat& format, bool mask,
                       const GGO_Xform& matrix, VU_ImageContext* source, KWVL_TileOperand* operand) {
    KWVL_TileOperand& t = *operand;
    // The record filled in below points at the description, colour format and scale inside this
    // same operand, so the operand must stay in place while the record is used.
    t = KWVL_TileOperand{};
    uint8_t colour_class = GOP_CLASS_UNKNOWN;
    t.intent = 4;
    if (!mask) take_tile_attribute(context, tile, &colour_class, &t.intent);
    // This has to follow take_tile_attribute, which may have just removed the plane.
    const bool plane = tile->attributes != nullptr;
    const bool subtractive = format.model == GBC_MODEL_SUBTRACTIVE;
    GOP_Operand& d = t.description;
    d.go_OpType = GOP_OPERAND_IMAGE_TILE;
    d.go_ColorInfo =
        mask ? uint8_t(GOP_CLASS_UNKNOWN | GOP_COLOR_IN_OWN_FORMAT) : uint8_t(colour_class | GOP_COLOR_IN_RENDER_SPACE);
    d.depth_index = format.bits <= 8 ? GNC_DEPTH_8 : GNC_DEPTH_16;
    d.colour_space_id = subtractive ? 2 : 1;
    d.image.channels = static_cast<uint8_t>(format.channels);
    // A tile claims an opacity channel only when its format has one, or it would be read at the wrong pixel size.
    d.image.flags = static_cast<uint16_t>(GOP_IMAGE_INTERLEAVED | (format.opacity ? GOP_IMAGE_HAS_OPACITY : 0) |
                                          (plane ? GOP_IMAGE_HAS_ATTRIBUTES : 0));
    d.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
    d.image.attenuation = 1;
    d.image.width = tile->pixel_width;
    d.image.height = tile->pixel_height;
    d.image.matrix = matrix;
    t.colour_format = {GCM_FAMILY_DEVICE,
                       static_cast<uint8_t>(format.channels),
                       0,
                       {0, 0},
                       subtractive ? uint32_t{GNC_CMYK} : uint32_t{GNC_RGB}};
    t.scale = {tile->x_step, tile->y_step, int16_t((tile->tiling & VYM_TILE_MIRROR_X) ? 1 : 0),
               int16_t((tile->tiling & VYM_TILE_MIRROR_Y) ? 1 : 0)};
    VYM_Operand& r = t.record;
    r.operand = &d;
    r.colour_format = &t.colour_format;
    // With an attribute plane the tile is read through the image source, which delivers the plane beside it.
    r.imp_DirectImage = {plane ? nullptr : tile->pixels, tile->stride, 0};
    r.tile_scale = &t.scale;
    KWVL_InstPriv* p = context->open_list;
    t.source = source;
    // The three image functions and their context are set together, and only when the setup
    // succeeds.
    if (vu_gop_context_setup(&t.source, nullptr, tile->pixels, tile->attributes, tile->pixel_width, tile->pixel_height,
                             tile->stride, nullptr, p->ticket, p->tickets, p->converters)) {
        r.imp_ImagePrepareFn = vu_gop_image_prepare;
        r.imp_ImageReadFn = vu_gop_image_read;
        r.imp_ImageFinishFn = vu_gop_image_finish;
        r.image_context = t.source;
    }
}

namespace {

// a * b / 255, rounded exactly.
uint32_t mul255(uint32_t a, uint32_t b) {
    // For inputs up to 255: 128 times 128 is 16384, with 128 added 16512; adding its own high
    // byte, 64, gives 16576, whose high byte is 64, and 16384 / 255 is 64.25.
    const uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// Pixels of 8 bits a component, or the high byte of wider ones, in the machine's byte order.
struct Samples {
    uint32_t bytes;  // per component
    uint32_t components;
    uint32_t high;  // offset of the byte that is merged

    uint8_t* at(uint8_t* pixel, uint32_t c) const { return pixel + c * bytes + high; }
};

// Lays the earlier copy's pixel `destination` over `source`; its attribute takes the source's where it changes.
void merge_pixel(const Samples& s, uint8_t* destination, const uint8_t* source, uint8_t* destination_attribute,
                 const uint8_t* source_attribute) {
    // Opacity is the last component. Where the earlier copy is opaque it hides the source, and
    // where it is clear the source is taken whole, low bytes included.
    const uint32_t opacity = s.components - 1;
    const uint32_t d = *s.at(destination, opacity);
    if (d == 255) return;
    if (d == 0) {
        std::memcpy(destination, source, size_t(s.bytes) * s.components);
        if (destination_attribute) *destination_attribute = *source_attribute;
        return;
    }
    const uint32_t c = *s.at(const_cast<uint8_t*>(source), opacity);
    if (c == 0) return;
    // The opacities join as two layers: 128 over 128 gives 128 + mul255(127, 128), which is 128 +
    // 64, or 192. It cannot be 0 here, since d is not.
    const uint32_t merged = d + mul255(255 - d, c);
    for (uint32_t k = 0; k < opacity; ++k) {
        // The source counts by its own opacity and by what the earlier copy lets through. With
        // both opacities 128, a source of 200 under a value of 100 gives 100 + 50, looked up in
        // row 192. The cap at 255 keeps a sum rounded upwards inside its row.
        const uint32_t under = mul255(mul255(*s.at(const_cast<uint8_t*>(source), k), 255 - d), c);
        const uint32_t over = mul255(*s.at(destination, k), d);
        *s.at(destination, k) = gbc_alpha_div_8[merged * 256 + std::min<uint32_t>(255, under + over)];
    }
    *s.at(destination, opacity) = static_cast<uint8_t>(merged);
    if (destination_attribute) *destination_attribute = *source_attribute;
}

// Copies `period` apart along one axis of `size` pixels: the first pixels of each line stand for the copies before.
template <class PixelAt>
void merge_axis(uint32_t size, double step, uint32_t lines, PixelAt pixel_at) {
    const auto period = static_cast<uint32_t>(step * size + kTruncationSlack);
    // Copies a whole tile or more apart do not overlap, and a period of 0 would divide by zero
    // below.
    if (period == 0 || period >= size) return;
    uint32_t n = std::min(period, size - period);
    // With 10 pixels and a period of 4, pixels 0 to 3 first take in 4 to 7, then pixels 0 and 1
    // take in 8 and 9, and n falls to 0. Nearer copies come first because merge_pixel puts later
    // ones underneath. Targets lie below the period and sources at or above it, so no source has
    // been altered on this axis.
    for (uint32_t j = 1; j < size / period + 1 && n > 0; ++j) {
        for (uint32_t line = 0; line < lines; ++line)
            for (uint32_t i = 0; i < n; ++i) pixel_at(line, i, i + period * j);
        const uint64_t next = uint64_t{j + 1} * period;
        n = next >= size ? 0 : std::min<uint32_t>(n, static_cast<uint32_t>(size - next));
    }
}

}  // namespace

void kwvl_tile_merge_overlap(uint8_t* pixels, uint8_t* attributes, uint32_t stride, uint32_t width, uint32_t height,
                             const SO_PixelFormat& format, double x_step, double y_step) {
    if (!format.opacity || !pixels) return;
    const uint32_t bytes = format.bits > 8 ? 2u : 1u;
    // Of a two-byte component the byte at offset 1 is merged, and the other stays as it was unless
    // the pixel is copied whole.
    const Samples s{bytes, format.channels + 1, bytes == 2 ? 1u : 0u};
    const uint32_t pixel = bytes * s.components;
    if (x_step < 1) {
        merge_axis(width, x_step, height, [&](uint32_t row, uint32_t to, uint32_t from) {
            // Pixel rows are `stride` bytes apart, attribute rows `width` bytes, one for each
            // pixel.
            uint8_t* line = pixels + uint64_t{row} * stride;
            uint8_t* line_attributes = attributes ? attributes + uint64_t{row} * width : nullptr;
            merge_pixel(s, line + uint64_t{to} * pixel, line + uint64_t{from} * pixel,
                        line_attributes ? line_attributes + to : nullptr,
                        line_attributes ? line_attributes + from : nullptr);
        });
    }
    // The vertical pass works on what the horizontal one left, so a place where copies overlap
    // both ways gathers them all.
    if (y_step < 1) {
        merge_axis(height, y_step, width, [&](uint32_t column, uint32_t to, uint32_t from) {
            merge_pixel(s, pixels + uint64_t{to} * stride + uint64_t{column} * pixel,
                        pixels + uint64_t{from} * stride + uint64_t{column} * pixel,
                        attributes ? attributes + uint64_t{to} * width + column : nullptr,
                        attributes ? attributes + uint64_t{from} * width + column : nullptr);
        });
    }
}

void kwvl_tile_paint_failed(GER_Inst* errors) {
    // Level and class are read before the record is cleared below, which would lose them.
    const int32_t level = errors->level;
    const int32_t error_class = errors->error_class;
    int32_t new_level = GER_LEVEL_FATAL;
    int32_t new_class = GER_CLASS_UNSUPPORTED;
    // With no error recorded, a fatal one of class 0 is reported, so that a failed paint does not
    // go by without a message.
    if (level == GER_LEVEL_NONE) {
        new_class = 0;
    } else if (error_class == GER_CLASS_NO_MEMORY) {
        // A lack of memory is reported as unsupported, and keeps its level if that is above the
        // plain error level.
        new_level = level > GER_LEVEL_ERROR ? level : GER_LEVEL_FATAL;
    } else if (level == GER_LEVEL_ERROR) {
        // A plain error keeps its class and is raised to fatal.
        new_class = error_class;
    } else {
        return;  // an error above level 1 of another class stands as it is
    }
    if (level != GER_LEVEL_NONE) kwvl_clear_error(errors);
    const Error error{static_cast<ErrorClass>(new_class), kTilePaintFailedCode, kTilePaintFailed, new_level,
                      velk::kSourceGroups};
    velk::report(errors, error);
}
