// Digital-registration attributes: what kind of object a fill paints (a code), and for each colour plane whether the
// plane's flag for that code is set, as the renderer writes them into its digital-registration plane.
#pragma once

#include "builder/kwvl/kwvl.h"

// The code for one operand of a painted object, or 0.
uint32_t kwvl_decide_digireg_attribute(const GSH_ShapeHolder* shape, const VYM_Operand* operand,
                                       const KWVL_ImplDrawingContext* context);
// The flags of the four planes in the order K, Y, M, C. False for a code without a plane record.
bool kwvl_digireg_get_ctrlflags(const KWVL_DigiregTable* table, uint32_t code, const GBC_Color* colour,
                                uint8_t flags[4]);
// Stores the code and the plane masks in the handle; false, with the handle unchanged, for a code without a record.
bool KWVL_set_fillhandle_digireg_param(const KWVL_DigiregTable* table, VELK_FillHandle* handle, const GBC_Color* colour,
                                       uint32_t code);
