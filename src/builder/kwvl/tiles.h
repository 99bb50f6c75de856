// Tiled groups: a group whose content is drawn once into a tile, which is then painted repeatedly over the group's
// area. The tile is drawn in a memory drawing context of its own that takes over the host's drawing table until the
// group's finish; the receptor renders that context's list into the tile buffer, and the tile comes back as a tiled
// image operand. This file owns the tile's sizing, buffers and context; the groups call it at start and finish.
#pragma once

#include "builder/kwvl/kwvl.h"
#include "builder/utilities/image_source.h"

#include <cstdint>

// The tile fields of a group.
struct KWVL_Tile {
    uint32_t tiling;        // VYM_TilingFlags; 0: the group is not tiled
    GGO_Box box;            // group space: what one tile holds
    double width, height;   // group units between copies, as the caller gave them
    double x_step, y_step;  // tile widths and heights between copies
    uint8_t* pixels;        // the rendered tile, in the group's render format
    uint8_t* attributes;    // a byte a pixel, or null
    uint32_t stride;        // bytes
    uint32_t pixel_width, pixel_height;
    uint64_t buffer_bytes;
    GGO_Xform tile_to_group;
    void* clip_block;  // the tile context's clip to the tile's box, or null
};

// What one tile needs to be rendered at: its pixel size, steps and the two transforms between group and tile.
struct KWVL_TileGeometry {
    uint32_t width, height;  // pixels
    uint32_t stride;         // bytes
    uint64_t buffer_bytes;
    double x_step, y_step;
    GGO_Xform group_to_tile;
    GGO_Xform tile_to_group;
};

// Takes the caller's tiling: a tile box that covers the page makes an ordinary group, noted in the log. `transform`
// maps group space to the page.
void kwvl_group_process_tiling_info(KWVL_Tile* tile, GIO_Log* log, uint32_t page_width, uint32_t page_height,
                                    uint32_t tiling, const GGO_Box* bounding, double tile_width, double tile_height,
                                    const GGO_Xform& transform);
// True when the tile box, mapped by `transform`, paints all four corners of the page.
bool kwvl_tiled_grp_bb_covers_page(const GGO_Box& box, const GGO_Xform& transform, uint32_t page_width,
                                   uint32_t page_height);
// Sizes the tile for a group drawn under `transform` in `format`, within `limit` bytes of tile buffer.
[[nodiscard]] bool kwvl_tile_geometry(GER_Inst* errors, const KWVL_Tile& tile, const GGO_Xform& transform,
                                      const SO_PixelFormat& format, uint64_t limit, KWVL_TileGeometry* geometry);

// Opens the tile's memory context in the memory of `table`, which then drives it; the parent's pairs are kept in
// the tile context. `mask`: the tile becomes a mask, drawn in a mask output space; `attribute_plane`: the tile
// has one.
[[nodiscard]] bool kwvl_group_start_context_for_tile(KWVL_Tile* tile, KWVL_ImplDrawingContext* context,
                                                     VYM_DrawingContextTable* table, GCM_Ticket* ticket,
                                                     const SO_PixelFormat& format, bool mask, bool attribute_plane);
// Undoes a tile context start, the context included when `table` names it.
void kwvl_group_start_context_for_tile_cleanup(KWVL_Tile* tile, KWVL_ImplDrawingContext* context,
                                               VYM_DrawingContextTable* table);
void kwvl_tile_free(KWVL_Tile* tile, VELK_Instance* instance);

// Finishes the tile context that `table` names, so that the receptor renders the tile, and gives the table back to
// the parent context, which it names on return whether or not the finish succeeded.
[[nodiscard]] bool kwvl_tile_render(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* tile_context);

// The rendered tile as a tiled image operand. The records point into each other and into the tile.
struct KWVL_TileOperand {
    GOP_Operand description;
    VYM_Operand record;
    GCM_ColourFormat colour_format;
    GOP_TileScale scale;
    VU_ImageContext* source;  // the in-memory image source over the tile
    uint8_t intent;           // of the paint: the attribute class and fine detail of a tile of one attribute
};
// `mask`: the tile is a mask (no attribute plane, its colour given by format). `matrix` maps tile pixels to the
// paint's user space.
void kwvl_tile_operand(KWVL_ImplDrawingContext* context, KWVL_Tile* tile, const SO_PixelFormat& format, bool mask,
                       const GGO_Xform& matrix, VU_ImageContext* source, KWVL_TileOperand* operand);

// Merges a tile whose copies overlap (a step below one tile) with itself, so that one tile shows the overlap: the
// earlier copy stays on top. Pixels of `format`, which has opacity; `attributes` may be null.
void kwvl_tile_merge_overlap(uint8_t* pixels, uint8_t* attributes, uint32_t stride, uint32_t width, uint32_t height,
                             const SO_PixelFormat& format, double x_step, double y_step);

// Records the failure of a rendered tile's paint, which no fallback follows.
void kwvl_tile_paint_failed(GER_Inst* errors);
