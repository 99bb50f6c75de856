// The image the image-module tests start from, each changing what it is about: 8-bit RGB without opacity or
// attenuation, placed by `matrix`.
#pragma once

#include "builder/kwim/image_params.h"

#include <cstdint>

namespace test {

inline KWIM_ImageParams rgb_image(uint32_t width, uint32_t height, const GGO_Xform& matrix = {1, 0, 0, 1, 0, 0}) {
    KWIM_ImageParams p{};
    p.ip_Width = width;
    p.ip_Height = height;
    p.channels = 3;
    p.depth_index = GNC_DEPTH_8;
    p.ifmt_Attenuation = 1;
    p.matrix = matrix;
    return p;
}

}  // namespace test
