// Steps that the ramp and blend makers share.
#pragma once

#include "builder/kwfa/fill_module.h"

namespace velk::fills {

inline constexpr uint32_t kBlendDigiregCode = 0x102;  // VELK_DIGIREG_BLEND
inline constexpr double kSingularDeterminant = 1e-26;

// The list composites at 8 bits, which rounds blends differently.
inline bool renders_eight_bit(const KWFA_Instance& instance) {
    return instance.owner->list && instance.owner->list->render_format.bits == 8;
}

// Blends are attributed as blends: the drawing layer sets the code from its table when registration is on.
inline void set_blend_digireg(const KWFA_Instance& instance, VELK_FillHandle* handle) {
    const KWFA_Owner& owner = *instance.owner;
    if (!owner.digireg_table || !owner.set_digireg) return;
    handle->digireg_code = 0;
    handle->planes_set = 0;
    handle->planes_clear = 15;
    owner.set_digireg(owner.digireg_table, handle, nullptr, kBlendDigiregCode);
}

// A blend that comes out as one colour: converted first when the fill carries an interpolation converter, which it
// then no longer needs.
[[nodiscard]] bool add_flat_result(KWFA_Instance* instance, const GBC_Color& colour, VELK_FillSource* fill,
                                   bool to_image);

// The blend transform or the identity.
inline GGO_Xform blend_or_identity(const GGO_Xform* blend_transform) {
    return blend_transform ? *blend_transform : GGO_Xform{1, 0, 0, 1, 0, 0};
}

}  // namespace velk::fills
