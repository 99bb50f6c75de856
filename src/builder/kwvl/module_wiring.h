// The library's own modules behind the entries of KWVL_ModuleHooks. The edge and level modules and the fill module
// each have their own view of list memory, so each is wired in a file of its own.
#pragma once

#include "builder/kwvl/modules.h"

void* kwvl_edges_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator);
void kwvl_edges_delete(void* edges);
void* kwvl_levels_new(KWVL_InstPriv* list);
void kwvl_levels_delete(void* levels);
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

struct KWLG_Instance;
// The level module inside the bundle that kwvl_levels_new made, or null.
KWLG_Instance* kwvl_level_instance(void* levels);
