// The fill module turns the fill of a painted object into the fill handle that its levels carry: flat colours,
// ramps (one affine function of x and y per channel), multi-stop linear and radial blends, and the fill records of
// image fragments. One instance serves one open display list; the fills it makes live in that list's memory and go
// with it, except what is made for conversion to an image or for a division of a blend, which lives in working memory
// and is released by the two release calls below. It calls the level module only to ask whether a colour can be held
// in the handle itself, and the drawing layer only to set digital-registration attributes.
#pragma once

#include "builder/utilities/fill_memory.h"
#include "display_list/fills.h"

#include <revorav/error.h>
#include <vym_velk/builder.h>

#include <cstdint>

// What the fill module reads of the list it works for. The drawing layer keeps one in its per-list state.
struct KWFA_Owner {
    uint8_t hardware;  // the list is for the raster hardware
    GER_Inst* errors;
    const VELK_DisplayList* list;  // its render format decides 8-bit rounding
    // The level module's test whether a hardware level can hold `colour` itself, and in which kind. Null: never.
    void* levels;
    bool (*direct_encodable)(void* levels, const GBC_Color* colour, velk::FillKind* kind);
    // Digital registration, null while it is off: sets a handle's attribute code from the table.
    const KWVL_DigiregTable* digireg_table;
    void (*set_digireg)(const KWVL_DigiregTable* table, VELK_FillHandle* handle, const GBC_Color* colour,
                        uint32_t code);
};

struct KWFA_Instance {
    const KWFA_Owner* owner;
    const velk::FillMemory* memory;
    uint32_t reserved[2];
    uint32_t flat_count;   // flat fills in list memory or fill-table slots; direct colours are not counted
    uint32_t image_count;  // hardware image-fill entries
    uint32_t ramp_count;
};

// The stops of a blend as the host gives them: positions from exactly 0 to exactly 1.
using KWFA_Stop = GOP_Stop;

[[nodiscard]] bool KWFA_new(const KWFA_Owner* owner, const velk::FillMemory* memory, KWFA_Instance* instance);
bool KWFA_delete(KWFA_Instance* instance);

// `to_image`: the fill will be rendered into an image, so it is made as a fill object in working memory even in a
// hardware list. Every maker returns false after recording the failure and leaves the handle as it was.
[[nodiscard]] bool KWFA_add_flat_fill(KWFA_Instance* instance, const GBC_Color* colour, VELK_FillHandle* handle,
                                      bool to_image);
// A software flat fill object, in working memory when `in_working_memory`.
[[nodiscard]] bool kwfa_add_flat_fill_sw(KWFA_Instance* instance, const GBC_Color* colour, VELK_FillHandle* handle,
                                         bool in_working_memory);
[[nodiscard]] bool KWFA_allocate_image_fill(KWFA_Instance* instance, uint32_t entry_bytes, VELK_FillHandle* handle);

bool KWFA_free_fill_division_handle_list(KWFA_Instance* instance, VELK_FillDivisionList* list);
bool KWFA_free_convert_to_image_fill(KWFA_Instance* instance, VELK_FillSource* fill);

// A blend between two colours at two points, or three colours at three (`point2` and `colour2` null for two).
// `blend_transform` maps blend space to device space (null: identity); with `points_in_blend_space` clear the points
// are device points. `box` is the object's device box. The object transform is carried to the blends unread.
[[nodiscard]] bool KWFA_add_linear_ramp_fill(KWFA_Instance* instance, const GGO_Point* point0, const GBC_Color* colour0,
                                             const GGO_Point* point1, const GBC_Color* colour1, const GGO_Point* point2,
                                             const GBC_Color* colour2, const GGO_Box* box,
                                             const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                                             uint32_t extend, uint32_t rounding, bool points_in_blend_space,
                                             VELK_FillSource* fill, bool to_image);

[[nodiscard]] bool KWFA_add_multistop_blend_fill(KWFA_Instance* instance, const GGO_Xform* object_transform,
                                                 const GGO_Xform* blend_transform, const GGO_Box* box,
                                                 const GGO_Point* point0, const GGO_Point* point1, uint32_t rounding,
                                                 uint32_t extend, const KWFA_Stop* const* stops, uint32_t stop_count,
                                                 bool points_in_blend_space, VELK_FillSource* fill, bool to_image);

// The centres are in blend space. `needs_image` is set in a hardware list: the caller renders the fill into an image.
[[nodiscard]] bool KWFA_add_radial_blend_fill(KWFA_Instance* instance, const GGO_Xform* object_transform,
                                              const GGO_Xform* blend_transform, uint32_t rounding, uint32_t extend,
                                              const KWFA_Stop* const* stops, double start_x, double start_y,
                                              double end_x, double end_y, double radius, uint32_t stop_count,
                                              VELK_FillSource* fill, bool* needs_image);

// Writes one stop record at `memory` for the interval from one stop to the next.
bool kwfa_create_new_gradient_stop(VELK_BlendStop* memory, double position, double next_position,
                                   const GBC_Color* colour, const GBC_Color* next_colour);

// Appends `stop` to the list that starts at `*first` and ends at `*last` (both null for an empty list).
bool kwfa_attach_gradient_stop(VELK_BlendStop** first, VELK_BlendStop** last, VELK_BlendStop* stop);

// Breaks a blend through `count` device points (ordered along it) into divisions over `box`, each a flat fill or a
// two-colour ramp with the quadrilateral it covers; one fill needs no division.
[[nodiscard]] bool kwfa_get_2pt_blends(KWFA_Instance* instance, const GGO_Xform* object_transform,
                                       const GGO_Xform* blend_transform, const GGO_Point* const* points,
                                       const GBC_Color* const* colours, uint32_t extend, uint32_t rounding,
                                       uint32_t count, const GGO_Box* box, VELK_FillSource* fill, bool to_image);

// Completes an image fill's derived fields: bits per component and pixel, row stride and palette entry sizes. With
// `sizes_only` clear it first derives the sampling steps and base pixel from the fill's fixed-point matrix and origin.
// False when the depth code names no depth.
[[nodiscard]] bool VELK_image_fill_init_matrices(VELK_ImageFill* fill, bool sizes_only);
