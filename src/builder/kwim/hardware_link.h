// Images in hardware lists: the colour-management identifier of an image's format, the fill-table entry of each
// fragment, the DECOMPRESS requests of compressed fragments and the attaching of shared decompression buffers.
#pragma once

#include "builder/kwim/image_module.h"

#include <cstdint>

// The CMID byte of the image's format (slot in bits 0-3, the table's high nibble in bits 4-7), taking a slot and
// queueing its group's LOAD on first use; with `test_only` 0 when the format has a CMID. -1 when it has none or no
// slot is left, with the cause recorded unless only testing.
int32_t kwim_util_brevin_cmid(KWIM_Instance* instance, const KWIM_ImageParams& parameters, bool test_only);

// The hardware's codes for the image's channels and for its depth; -1 when it has none.
int32_t kwim_util_brevin_format(const KWIM_ImageParams& parameters);
int32_t kwim_util_brevin_precision(uint32_t depth_index);

// Makes the fill of one ready fragment: its entry (and for a gap tile with attributes its aux entry) and the
// DECOMPRESS requests of its compressed data. False after recording the failure.
[[nodiscard]] bool kwim_link_write_hw_fill(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment,
                                           VELK_FillHandle* handle);

// Whether the image's stream goes to a hardware list as it came, and where its fragment's data start to hold it.
bool kwim_hw_jpeg_pass_through(const KWIM_Instance* instance, const KWIM_ImageStruct& image);
inline constexpr uint32_t kJpegStreamStart = 512;
// The stored size of a passed-through stream: the unpacked tables, the alignment room and the trailing offset.
uint64_t kwim_hw_jpeg_stored_size(uint64_t encoded_length);

// Checks the stream read into the fragment's data at kJpegStreamStart, unpacks its tables in front of it and moves
// it to where its entropy-coded segment starts on 32 bytes. False after recording why the hardware cannot take it.
[[nodiscard]] bool kwim_frgment_brevin_jpeg_process(KWIM_Instance* instance, KWIM_ImageStruct& image,
                                                    KWIM_FragDesc& fragment);

// Attaches the shared decompression buffers of a divided image's hardware fill when it is first used.
[[nodiscard]] bool kwim_link_patch_hw_decomp(KWIM_Instance* instance, VELK_FillHandle* handle);
