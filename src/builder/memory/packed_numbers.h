// The packed floating-point numbers that the raster hardware reads from a display list. Each keeps a two's-complement
// exponent E in its low bits, then a sign bit, then an n-bit mantissa M; a positive value is 1.M x 2^(E-1).
// 025se6 (32 bits, n = 25) and 011se4 (16 bits, n = 11) have a zero code and saturate; 18se5 (24 bits, n = 18) has
// neither and decodes to 32.32 fixed point. The encoders serve the fill module's hardware blend coefficients.
#pragma once

#include <vym_velk/display_list.h>

#include <cstdint>

// Truncate, never round. A negative 025se6 keeps only 20 bits of fraction.
uint32_t VELK_convert_to_025se6(double x);
uint32_t VELK_convert_to_011se4(double x);
