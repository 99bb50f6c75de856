// The library's own modules behind the entries of KWVL_ModuleHooks. The edge and level modules and the fill module
// each have their own view of list memory, so each is wired in a file of its own.
#pragma once

#include "builder/kwvl/modules.h"

#include <revorav/font.h>

void* kwvl_edges_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator);
void kwvl_edges_delete(void* edges);
void* kwvl_levels_new(KWVL_InstPriv* list);
void kwvl_levels_delete(void* levels);
bool kwvl_levels_complete(void* levels);
bool kwvl_levels_add(void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                     KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box* box, const GGO_Xform* transform,
                     uint8_t paint_path, uint32_t placement, uint8_t attribute, uint8_t glyphs,
                     uint8_t single_rectangle_clip, void** chain);
bool kwvl_edges_add(void* edges, void* fills, const GSH_ShapeHolder* shape, uint32_t placement,
                    const GGO_Xform* text_transform, const GGO_Xform* transform, void* chain);
bool kwvl_levels_direct_encodable(void* levels, const GBC_Color* colour, uint32_t* kind);
bool kwvl_add_fallback_level(void* levels, void* edges, uint32_t width, uint32_t height);
void* kwvl_fills_new(KWVL_InstPriv* list);
void kwvl_fills_delete(void* fills);
bool kwvl_fills_add_flat(void* fills, const GBC_Color* colour, VELK_FillHandle* handle);
bool kwvl_fills_add_linear_ramp(void* fills, const GGO_Point* point0, const GBC_Color* colour0, const GGO_Point* point1,
                                const GBC_Color* colour1, const GGO_Point* point2, const GBC_Color* colour2,
                                const GGO_Box* box, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                                uint32_t extend, uint32_t rounding, bool to_image, VELK_FillSource* fill);

void* kwvl_images_new(KWVL_InstPriv* list);
void kwvl_images_delete(void* images);
KWIM_ImageStruct* kwvl_images_add(void* images, KWIM_ImageStruct* handle, const KWIM_ImageParams* parameters,
                                  GOP_ImageRecord* operand, bool fallback_possible);
bool kwvl_images_write(void* images, KWIM_ImageStruct* handle, VELK_FillSource* fill);
void kwvl_images_delete_handle(void* images, KWIM_ImageStruct* handle);
bool kwvl_images_link(void* images, KWIM_ImageStruct* handle, KWVM2_Instance* into);
bool kwvl_images_done(const KWIM_ImageStruct* handle);
bool kwvl_images_patch_decompression(void* images, VELK_FillHandle* handle);
const GSH_ShapeHolder* kwvl_font_bitmap_glyph(void* font_context, const GOP_ImageRecord* image,
                                              const GGO_Xform& image_matrix, const GGO_Xform& transform, bool inverted,
                                              uint16_t polarity);

struct KWFA_Instance;
// The fill module inside the bundle that kwvl_fills_new made.
KWFA_Instance* kwvl_fill_instance(void* fills);

struct KWLG_Instance;
// The level module inside the bundle that kwvl_levels_new made, or null.
KWLG_Instance* kwvl_level_instance(void* levels);
namespace velk {
struct ObjectExtent;
}
// The levels and edges of an open group, counted over every row of the list's load while the group is open so that
// the renderer's sizing holds them: `sign` 1 when the group's levels open, -1 when they close.
void kwvl_count_open_group(void* edges, bool software, int32_t sign);
// The extent of the object being drawn, which the edge module widens; null without an edge module.
velk::ObjectExtent* kwvl_object_extent(void* edges);

void* kwvl_glyph_cache_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                           GMM_Inst** allocator);
void kwvl_glyph_cache_delete(void* cache);
void kwvl_glyph_cache_document_done(void* cache, GER_Inst* errors, uint32_t document);
bool kwvl_glyph_cache_face_done(void* cache, GER_Inst* errors);
bool kwvl_glyph_cache_list_begin(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                 uint32_t list_id);
bool kwvl_glyph_cache_list_finish(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                  uint32_t list_id);
void* kwvl_image_cache_new(GAM_Inst* arena, KWVM2_Instance* memory, const GOS_Services* os, GIO_Log* log,
                           GER_Inst* errors);
void kwvl_image_cache_delete(void* cache);
bool kwvl_image_cache_list_begin(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                 uint32_t list_id);
bool kwvl_image_cache_list_done(void* cache, GER_Inst* errors, uint32_t document, uint32_t list_id);
bool kwvl_fills_add_multistop(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                              const GGO_Box* box, const GGO_Point* point0, const GGO_Point* point1, uint32_t rounding,
                              uint32_t extend, const GOP_Stop* const* stops, uint32_t count, bool to_image,
                              VELK_FillSource* fill);
bool kwvl_fills_add_radial(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                           uint32_t rounding, uint32_t extend, const GOP_Stop* const* stops, const GGO_Point* start,
                           const GGO_Point* end, double radius, uint32_t count, VELK_FillSource* fill,
                           bool* needs_image);

void* kwvl_font_layer_new(KWVM2_Instance* memory, VYM_SystemTable* table);
void kwvl_font_layer_delete(void* font_layer, KWVM2_Instance* memory);
void* kwvl_font_context_new(void* font_layer, KWVL_DocumentContext* document);
void kwvl_font_context_delete(void* font_context);
bool kwvl_font_list_start(KWVL_InstPriv* list, void* font_context);
void kwvl_font_list_finish(void* font_context, const GCM_TicketInterface* tickets);
// The font interface that a context's strings are walked through: its font layer's, null without one.
const GFI_FontInterface* kwvl_font_layer_interface(void* font_context);
// Whether `font` is the built-in font of the builder's font layer.
bool kwvl_font_is_built_in(const void* font_layer, const GFI_Font* font);
struct KWFL_ContextInstance;
// The font layer of a drawing context, null without one.
KWFL_ContextInstance* kwvl_font_layer_context(void* font_context);
bool kwvl_fills_free_converted(void* fills, VELK_FillSource* fill);
