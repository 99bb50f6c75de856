// The tag (attribute) and digital-registration planes of composited nodes: which byte a result pixel carries, the
// level's own, the one below, or a combination. The handlers never touch colour; the pixel tests compare source or
// pattern pixels with white or black, so that a tag follows the destination only where the raster operation's
// result really depends on it.
#pragma once

#include <array>

#include "renderer/render_records.h"
#include "renderer/routines.h"

// By the ticket's attribute mode 0 to 4; slots 5 to 7 are empty.
extern const std::array<SOCO_AttrCompositeFn, 8> SOCO_composite_attr;
extern const std::array<SOCO_AttrRop3CompositeFn, 8> SOCO_composite_attr_rop3;

void SOCO_cmpst_attr_src(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                         const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs*);
void SOCO_cmpst_attr_dest(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                          const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs*);
void SOCO_cmpst_digireg_attr(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                             const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*,
                             SO_CompositeBufs*);
void SOCO_cmpst_digireg_attr_src(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                                 const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*,
                                 SO_CompositeBufs*);
void SOCO_cmpst_digireg_attr_dest(SO_RenderSlot*, uint32_t, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                                  const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*,
                                  SO_CompositeBufs*);
void SOCO_cmpst_digireg_attr_rop3(SO_RenderSlot*, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                                  const SO_CompositeBufs*, const SO_CompositeBufs*, const SO_CompositeBufs*,
                                  const SO_CompositeBufs*, const SO_CompositeBufs*, SO_CompositeBufs*);
// Mode 4's handlers of the ternary codes 0xAC and 0xCA.
void SOCO_cmpst_attr_rop3_AC_halvex_transp_dest(SO_RenderSlot*, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                                                const SO_CompositeBufs*, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, SO_CompositeBufs*);
void SOCO_cmpst_attr_rop3_CA_halvex_transp_dest(SO_RenderSlot*, uint32_t, const SO_ActiveLevel*, int32_t, int32_t,
                                                const SO_CompositeBufs*, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, const SO_CompositeBufs*,
                                                const SO_CompositeBufs*, SO_CompositeBufs*);
