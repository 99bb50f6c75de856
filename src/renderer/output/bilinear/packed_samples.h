// One component of a packed image pixel, widened to 8 or 16 bits, for callers that walk a pixel component by
// component with a byte cursor and a running bit position. The image writers' shared component reader does the
// reading; these keep its cursor in the callers' form.
#pragma once

#include <cstdint>

// Widths 1, 2 and 4 are fields packed from each byte's top bit and advance the position (the cursor moves on once the
// position reaches a whole byte); 8 bits do the same a byte at a time; 16-bit words and 32-bit floats move the cursor
// and leave the position; any other width reads 0 and moves nothing. Only the position's low three bits are used.
uint8_t pix_extract_and_expand8(const uint8_t** cursor, uint64_t* position, uint32_t width);
uint16_t pix_extract_and_expand16(const uint8_t** cursor, uint64_t* position, uint32_t width);
