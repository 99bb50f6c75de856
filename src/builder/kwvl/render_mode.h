// How a display list renders for the output its colour ticket asks for: which of the twelve render modes, whether the
// ticket's render space can stay, and whether composited colour is laid over white before an output without opacity.
// Pure functions of the two pixel formats; list start asks once as if for software and once for the real form.
#pragma once

#include <vym_velk/pixel_format.h>

#include <cstdint>

namespace kwvl {

struct RenderModeChoice {
    bool possible = false;  // false: this output cannot be produced at all
    uint32_t mode = 0;      // 0 to 11; 5 and 7 are never chosen, 6 to 11 are subtractive
    bool keep = false;      // the render space stays as the ticket gave it
    bool fold = false;
    SO_PixelFormat render{};  // the render space to use: the ticket's, or its replacement
};

namespace detail {

constexpr bool plain(const SO_PixelFormat& f, uint32_t model, uint32_t channels) {
    return f.model == model && f.channels == channels && !f.premultiplied;
}
constexpr bool rgb(const SO_PixelFormat& f) {
    return plain(f, GBC_MODEL_ADDITIVE, 3);
}
constexpr bool rgba(const SO_PixelFormat& f) {
    return rgb(f) && f.opacity;
}
constexpr bool cmyk(const SO_PixelFormat& f) {
    return plain(f, GBC_MODEL_SUBTRACTIVE, 4);
}
constexpr bool cmyka(const SO_PixelFormat& f) {
    return cmyk(f) && f.opacity;
}
// Grey, or any space that carries opacity.
constexpr bool grey(const SO_PixelFormat& f) {
    return plain(f, GBC_MODEL_ADDITIVE, 1) || f.opacity;
}

// The space that replaces one that cannot stay: same depth, straight colour with opacity.
constexpr SO_PixelFormat replacement(const SO_PixelFormat& render, uint32_t model) {
    SO_PixelFormat out = render;
    out.premultiplied = false;
    out.opacity = true;
    out.model = model;
    out.channels = model == GBC_MODEL_ADDITIVE ? 3u : 4u;
    return out;
}

}  // namespace detail

// One row of the choice: `stays` decides; without opacity in the kept space the quiet mode, else the loud one.
constexpr RenderModeChoice determine_render_mode(bool software, const SO_PixelFormat& render,
                                                 const SO_PixelFormat& output) {
    using namespace detail;
    RenderModeChoice c;
    c.render = render;
    const bool opacity = output.opacity;
    const uint32_t n = output.channels;
    const bool before_opacity = render.opacity;
    auto settle = [&](bool stays, uint32_t model) {
        c.possible = true;
        c.keep = stays;
        if (!stays) c.render = replacement(render, model);
    };
    if (output.model == GBC_MODEL_ADDITIVE) {
        if (n == 1 && opacity) {
            settle(rgba(render) || (software && (cmyka(render) || grey(render))), GBC_MODEL_ADDITIVE);
            c.mode = 0;
        } else if (n == 1) {
            settle(rgb(render) || (software && (cmyk(render) || grey(render))), GBC_MODEL_ADDITIVE);
            c.mode = c.render.opacity ? 3u : 1u;
            c.fold = c.mode == 3;
        } else if (n == 3 && opacity) {
            settle(rgba(render) || (software && cmyka(render)), GBC_MODEL_ADDITIVE);
            c.mode = 4;
        } else if (n == 3) {
            settle(rgba(render) || (software && (rgb(render) || cmyk(render))), GBC_MODEL_ADDITIVE);
            c.mode = 2;
            c.fold = before_opacity;
        } else if (n == 0 && opacity) {
            settle(false, GBC_MODEL_ADDITIVE);
            c.mode = 4;
        }
    } else if (output.model == GBC_MODEL_SUBTRACTIVE) {
        if (n == 1 && !opacity) {
            settle(cmyk(render) || (software && rgb(render)), GBC_MODEL_SUBTRACTIVE);
            c.mode = c.render.opacity ? 11u : 9u;
            c.fold = c.mode == 11;
        } else if (n == 4 && opacity) {
            settle(cmyka(render) || (software && rgba(render)), GBC_MODEL_SUBTRACTIVE);
            c.mode = 8;
        } else if (n == 4) {
            settle(cmyk(render) || (software && rgb(render)), GBC_MODEL_SUBTRACTIVE);
            c.mode = c.render.opacity ? 10u : 6u;
            c.fold = c.mode == 10;
        } else if (n == 0 && opacity) {
            settle(false, GBC_MODEL_SUBTRACTIVE);
            c.mode = 8;
        }
    } else if (n == 0) {
        settle(rgba(render), GBC_MODEL_ADDITIVE);
        c.mode = 4;
    }
    return c;
}

// The model's name in messages.
constexpr const char* model_name(uint32_t model) {
    return model == GBC_MODEL_ADDITIVE ? "additive" : model == GBC_MODEL_SUBTRACTIVE ? "subtractive" : "other";
}

}  // namespace kwvl
