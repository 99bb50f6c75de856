// The image module's side of the fragment cache: which images may be cached, the key of a fragment, and turning a
// fragment into a cached record and back, so that a repeated image shares the list memory it already occupies.
#pragma once

#include "builder/kwic/fragment_cache.h"
#include "builder/kwim/image_params.h"
#include "builder/utilities/fill_memory.h"

#include <cstdint>

// What the key of a fragment is made from.
struct KWIM_FragmentKeyInput {
    uint32_t host_id;  // the operand's image id; 0 for none
    uint32_t fragment_index;
    uint32_t ticket_id;  // left out when the colour space is the image's own
    uint32_t source_width, source_height;
    uint32_t width, height;  // of the fragment
    uint32_t colour_mode;
    int32_t viewport_x0, viewport_y0;
};

// Key 1 of a fragment of an image with a host id: the id above a CRC of everything that changes the stored bytes.
// Two viewports of one image, or one image stored at another depth, get different keys.
uint64_t kwim_cache_calc_frag_unique_id(const KWIM_ImageParams& parameters, const KWIM_FragmentKeyInput& input,
                                        bool hardware);

// A fragment's stored bytes as the cache keeps them.
struct KWIM_CachedFragment {
    uint8_t* data;
    KWVM2_Handle* handle;  // of the data's block
    uint64_t size;
    uint32_t compression_mode;
    uint64_t compressed_length;
};
