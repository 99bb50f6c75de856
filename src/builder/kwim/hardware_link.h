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

// Attaches the shared decompression buffers of a divided image's hardware fill when it is first used.
[[nodiscard]] bool kwim_link_patch_hw_decomp(KWIM_Instance* instance, VELK_FillHandle* handle);
