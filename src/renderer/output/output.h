// Pixel output: the routines that put a span's pixels into the host's buffers or into a compositing node, chosen per
// render and per level from tables indexed by format code, and the attribute and registration planes beside them.
//
// Output owns the routine tables, the stack writers that turn a composited node into output, and the packers. It
// reads the instance, its ticket and the levels' fill records, converts fill colours in place to the depth it writes,
// and calls the compositor for composited spans and the host for fills that it paints.
#pragma once

#include <array>
#include <cstdint>

#include "renderer/render_records.h"
#include "renderer/routines.h"

// ---- Selection ----------------------------------------------------------------------------------------------------

// Per render: the two stack writers, the background writer and the output constants. False when the formats cannot
// be written: an output with opacity (or a folding list) over a render format without it, a stack writer that does
// not exist, or packed output whose dither matrices do not fit the render depth.
bool SOUT_init(SO_Inst* instance);
// Gives back what the writers keep between runs.
void SOUT_cleanup(SO_Inst* instance);
// Per level: its output and stack writers, by fill kind and format. False for a fill kind without writers or an image
// that cannot be decompressed.
bool SOUT_choose_output_functions(SO_Inst* instance, SO_ActiveLevel* level);

// The writers of a level's fill kind for two format codes, without starting the fill or touching the level; false
// when the fill kind has no table.
struct SOUT_Choice {
    SOUT_OutputFn output;
    SOUT_OutputFn stack;
};
bool SOUT_look_up_writers(const VELK_FillHandle* fill, uint16_t output_code, uint16_t stack_code, SOUT_Choice* choice);

bool SOUT_output_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_stack_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_output_nothing(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
// The compositor's writer of a ternary level's pattern, through a temporary level that carries the pattern's fill:
// chooses its stack writer as a level's own is chosen (decompressing an image), but starts no host-painted fill.
bool SOUT_stack_pattern(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);

// ---- Tables -------------------------------------------------------------------------------------------------------

extern const std::array<SOUT_StackOutputFn, 640> SOUT_output_from_stack;
extern const std::array<SOUT_OutputFn, 320> SOUT_output_from_render_buffer;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_white;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_flat;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_ramp;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_radial_blend;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_linear_blend;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> SOUT_output_from_delayed_context;

constexpr uint16_t SOUT_stack_index(const SO_PixelFormat& output, const SO_PixelFormat& render, bool fold) {
    return static_cast<uint16_t>(SO_depth_class(output.bits) * 128 + (render.model == GBC_MODEL_SUBTRACTIVE ? 64 : 0) +
                                 (fold ? 32 : 0) + (output.model == GBC_MODEL_SUBTRACTIVE ? 16 : 0) +
                                 2 * (output.channels < 7 ? output.channels : 7) + (output.opacity ? 1 : 0));
}

constexpr uint16_t SOUT_render_buffer_index(const SO_PixelFormat& output, const SO_PixelFormat& render) {
    return static_cast<uint16_t>(SO_depth_class(output.bits) * 64 + (render.model == GBC_MODEL_SUBTRACTIVE ? 32 : 0) +
                                 (output.model == GBC_MODEL_SUBTRACTIVE ? 16 : 0) +
                                 2 * (output.channels < 7 ? output.channels : 7) + (output.opacity ? 1 : 0));
}

// ---- Composited spans ---------------------------------------------------------------------------------------------

bool SOUT_output_composited_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                  const SO_OutBufs* out);
bool SOUT_attr_from_stack(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                          const SO_CompositeBufs* node);
// Hands `count` padded stack pixels to the ticket's conversion, one call for each run of equal tags.
void SOUT_post_render_convert(SO_Inst* instance, const void* source, void* destination, int32_t count,
                              const uint8_t* tags, bool tags_constant);

// ---- Attribute and registration planes ----------------------------------------------------------------------------

bool SOUT_attr_white(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_attr_background(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out);
bool SOUT_digireg_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                             const SO_OutBufs* out);
bool SOUT_digireg_attr_white(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                             const SO_OutBufs* out);

// ---- The image writers' tables ------------------------------------------------------------------------------------

// Per destination code a table of image writers by source slot (3 x colour space + depth step); null where a
// destination has none. The image writer families define them.
extern const std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> SOUT_output_from_bitmap;
extern const std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> SOUT_output_from_interpolated_bitmap;
// An opaque image drawn bilinearly into packed CMYK output, outside the tables: selection gives it only to images
// whose composited span would hold exactly the image's own samples, so that it can skip the node.
bool SOUT_packed_cmyk_from_interpolated_bitmap(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                               const SO_OutBufs* out);
