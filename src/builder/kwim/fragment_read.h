// Reading the pixels of one fragment from the host: straight from a directly addressable image when nothing needs
// changing, else through the host's prepare and read callbacks, with the rows that neighbouring fragments share kept
// aside between them, and with a viewport cut out line by line.
#pragma once

#include "builder/kwim/image_plan.h"
#include "builder/utilities/fill_memory.h"

#include <revorav/error.h>
#include <revorav/operand.h>

#include <cstdint>

// The reading of one image, carried from fragment to fragment.
struct KWIM_ImageRead {
    GOP_ImageRecord* record;
    bool prepared;
    bool finished;
    bool rescaled;
    bool colour_transfer;
    bool depth_forced;
    bool pass_through;                     // the fragment's data are the host's encoded bytes, `line_bytes` of them
    bool decoded;                          // the host has been asked to decode its encoded data
    uint32_t source_width, source_height;  // as the operand gave them
    const GGO_IntBox* viewport;            // null for none
    uint64_t consumed;                     // the read position in the host's data
    uint8_t* shared_rows;                  // the rows a fragment shares with the next
    uint64_t shared_capacity;
    bool shared_valid;  // the shared rows are those of the fragment before; not after one taken from the cache
};

// Reads `place.height` rows of `line_bytes` into `target` (the fragment's data, past its palette), and with
// `attributes` as many rows of the attribute plane, a byte a pixel. False after recording the failure; on a failure
// other than running out of memory the host's source is finished.
[[nodiscard]] bool kwim_frgment_read_image_data(const KWIM_ImageParams& parameters, KWIM_ImageRead* read,
                                                const KWIM_FragmentPlace& place, uint32_t row, uint8_t* target,
                                                uint64_t line_bytes, const velk::FillMemory& memory, GER_Inst* errors,
                                                uint8_t* attributes = nullptr);

// Asks the host to decode an encoded image that is not stored as it came, before its first fragment is sized: the
// host may hand over another record, whose flag word may turn a bilevel image into an indexed one
// (`*became_indexed`). False after recording the failure.
[[nodiscard]] bool kwim_frgment_prepare_decode(const KWIM_ImageParams& parameters, KWIM_ImageRead* read,
                                               bool* became_indexed, GER_Inst* errors);

// Applies the operand's colour transfer to a fragment's pixels (or an indexed image's palette of `entries`), row by
// row, as rows lie a whole MCU line apart. Only components of 8, 16 or 32 bits are transformed.
[[nodiscard]] bool kwim_frgment_transfer_color_adjust(const KWIM_ImageParams& parameters, uint8_t* data,
                                                      uint64_t line_bytes, const KWIM_FragmentPlace& place,
                                                      bool additive, uint32_t palette_entries, GER_Inst* errors);

// Moves the read position past a fragment whose pixels came from elsewhere. The rows it shares with the next
// fragment are not skipped: that fragment, finding no shared rows kept, reads them from the host itself.
void kwim_frgment_skip_rows(const KWIM_ImageParams& parameters, KWIM_ImageRead* read, const KWIM_FragmentPlace& place,
                            uint32_t row, uint64_t line_bytes);

// Copies `bit_count` bits from `bit_offset` in `source` to `destination`, reading no further than `source_bytes`.
void kwim_util_bits_copy(uint8_t* destination, const uint8_t* source, uint64_t source_bytes, uint64_t bit_offset,
                         uint64_t bit_count);

// Repeats each row's last pixel into the MCU padding, and the last row into the padding rows.
void kwim_frgment_mcu_extrude(uint8_t* data, uint64_t line_bytes, uint32_t bits_per_pixel,
                              const KWIM_FragmentPlace& place);
