// Screening and packing of contone samples into output of 1, 2 or 4 bits a sample.
//
// Every packed writer produces its run at 8 or 16 bits first and hands it to a packer, which either keeps each
// sample's top bits (plain packing) or screens it with the ticket's dither matrices: the pixel's attribute byte picks
// the matrix, its digireg byte the planes whose rows the registration table shifts. Output is written most significant
// bit first; only the bits of the fields written change. A packer keeps no state and moves no plane cursor.
#pragma once

#include <vym_velk/halftone.h>

#include <cstdint>

#include <vym_velk/display_list.h>
#include "renderer/render_records.h"

// `contone` holds `count` pixels of `n` samples (bytes or 16-bit words by the packer); with `constant` its first pixel
// stands for all of them. With `one_tag` (`one_digireg`) one byte serves every pixel, else one byte a pixel is read.
using SOUT_PackFn = void (*)(SO_Inst* instance, const void* contone, int32_t count, const SO_OutBufs* out,
                             const uint8_t* tags, const uint8_t* digireg, int32_t x, int32_t n, bool constant,
                             bool one_tag, bool one_digireg, bool plain);

namespace velk::output {

// Packs `count` pixels into Bits bits a sample from samples of type T.
template <class T, unsigned Bits>
void pack_bits(SO_Inst* instance, const void* contone, int32_t count, const SO_OutBufs* out, const uint8_t* tags,
               const uint8_t* digireg, int32_t x, int32_t n, bool constant, bool one_tag, bool one_digireg, bool plain);

}  // namespace velk::output

inline constexpr SOUT_PackFn sout_pack_8_to_1bpp_and_insert = &velk::output::pack_bits<uint8_t, 1>;
inline constexpr SOUT_PackFn sout_pack_8_to_2bpp_and_insert = &velk::output::pack_bits<uint8_t, 2>;
inline constexpr SOUT_PackFn sout_pack_8_to_4bpp_and_insert = &velk::output::pack_bits<uint8_t, 4>;
inline constexpr SOUT_PackFn sout_pack_16_to_1bpp_and_insert = &velk::output::pack_bits<uint16_t, 1>;
inline constexpr SOUT_PackFn sout_pack_16_to_2bpp_and_insert = &velk::output::pack_bits<uint16_t, 2>;
inline constexpr SOUT_PackFn sout_pack_16_to_4bpp_and_insert = &velk::output::pack_bits<uint16_t, 4>;

// The packers by (16-bit contone) x 8 + output depth class; the others are null.
extern const SOUT_PackFn sout_pack_fns[16];

// The registration interval of column x, and the row shift of each plane whose bit is set in `mask` (8 plane 0, 4
// plane 1, 2 plane 2, 1 plane 3) stored into `shifts`; the others are left alone.
int32_t SOUT_digireg_get_cur_gap(int32_t x, const DigiShiftPoint* table, uint32_t mask, int32_t shifts[4]);

// A table whose width or count is out of range applies no registration.
bool SOUT_digireg_table_usable(const DigiShiftPoint* table);

namespace velk::output {

// Packs into the output depth of the instance's ticket (1, 2 or 4 bits) from samples of type T.
template <class T>
void pack(SO_Inst* instance, const T* contone, int32_t count, const SO_OutBufs& out, const uint8_t* tags,
          const uint8_t* digireg, int32_t x, int32_t n, bool constant, bool one_tag, bool one_digireg, bool plain) {
    const int depth_class = SO_depth_class(instance->ticket->output_format.bits);
    const SOUT_PackFn packer = sout_pack_fns[(sizeof(T) == 2 ? 8 : 0) + (depth_class < 8 ? depth_class : 0)];
    if (packer) packer(instance, contone, count, &out, tags, digireg, x, n, constant, one_tag, one_digireg, plain);
}

}  // namespace velk::output
