// Finishing one composited pixel once its operator colour stands in the result: the normal rule, which weights it
// by the overlap and adds the kept outside regions, and the special rules 8 to 15 of a level's region mask, which
// set the result opacity alone. Pixels are `words` 32-bit words, colour first and the opacity in the last sample.
#pragma once

#include <cstdint>

// The normal rule: colour (R as ab + S as (1 - ab) + B ab (1 - as)) / a with the dropped terms left out, opacity a;
// a pixel with one opacity 0 is the other copied whole or cleared. `backdrop` is the previous result.
void process_opacity_normal_8_with_sropd(int32_t words, int32_t channels, uint8_t keep_source, uint8_t keep_backdrop,
                                         const void* source, const void* backdrop, void* result);
void process_opacity_normal_16_with_sropd(int32_t words, int32_t channels, uint8_t keep_source, uint8_t keep_backdrop,
                                          const void* source, const void* backdrop, void* result);

// The special rules: only the opacity changes, except that mode 8 with a white source takes the backdrop whole.
// White is full value in additive colour and 0 in subtractive. Modes below 8 change nothing.
void process_opacity_special_additive_8(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                        const void* backdrop, void* result);
void process_opacity_special_subtractive_8(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                           const void* backdrop, void* result);
void process_opacity_special_additive_16(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                         const void* backdrop, void* result);
void process_opacity_special_subtractive_16(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                            const void* backdrop, void* result);
