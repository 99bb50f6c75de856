// Operand colours into the list's render space (by the operand's colour flag: 0 through a host converter, 1 grey to
// RGB and depth only, 2 and 3 untouched), then the paint's colour transfer and the page's grey tracking. `unchanged`
// tells the caller that its own colours stand; otherwise it reads the destinations. Failures are recorded in the
// list's error record; class 1 lets the builder fall back.
#pragma once

#include "builder/kwvl/kwvl.h"

[[nodiscard]] bool kwvl_convert_color(KWVL_InstPriv* list, const GOP_Operand* operand, const GBC_Color* colour1,
                                      const GBC_Color* colour2, const GBC_Color* colour3, GBC_Color* destination1,
                                      GBC_Color* destination2, GBC_Color* destination3, uint32_t colour_flag,
                                      uint32_t intent, bool* unchanged);
// Blend stops: every colour must share the first one's depth and opacity, whatever the flag.
[[nodiscard]] bool kwvl_convert_color_many(KWVL_InstPriv* list, const GOP_Operand* operand,
                                           const GBC_Color* const* sources, uint32_t count,
                                           GBC_Color* const* destinations, uint32_t colour_flag, uint32_t intent,
                                           bool* unchanged);
// `source_space`: the colour is still in the operand's own format, which ends the page's claim to be grey.
[[nodiscard]] bool kwvl_process_color(KWVL_InstPriv* list, GBC_Color* colour, const GOP_Operand* operand,
                                      bool source_space, const GOP_Transfer* transfer);
[[nodiscard]] bool kwvl_process_color_many(KWVL_InstPriv* list, GBC_Color* const* colours, uint32_t count,
                                           const GOP_Operand* operand, bool source_space, const GOP_Transfer* transfer);
