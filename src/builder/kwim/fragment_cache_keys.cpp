/*
 * Builds a fragment's first cache key by running a CRC-32 over the values that shape its stored
 * bytes and placing the host's image id above it. An input without an id or with an empty source
 * gets 0, which the lookup treats as no key.
 */
#include "builder/kwim/fragment_cache_keys.h"

#include <revorav/utility.h>

#include <cstring>

namespace {

// Feeds the value's bytes as they lie in memory, so a field's type and its place in the sequence
// are part of the key.
template <class T>
uint32_t chain(uint32_t crc, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof bytes);
    return GUT_crc32_prog(crc, bytes, sizeof bytes);
}

}  // namespace

uint64_t kwim_cache_calc_frag_unique_id(const KWIM_ImageParams& p, const KWIM_FragmentKeyInput& in, bool hardware) {
    if (in.host_id == 0 || in.source_width == 0 || in.source_height == 0) return 0;
    uint32_t crc = 0xFFFFFFFF;
    crc = chain(crc, in.host_id);
    crc = chain(crc, in.fragment_index);
    if (!p.device_space) crc = chain(crc, in.ticket_id);
    crc = chain(crc, double(p.ip_Width) / in.source_width);
    crc = chain(crc, double(p.ip_Height) / in.source_height);
    crc = chain(crc, in.width);
    crc = chain(crc, in.height);
    crc = chain(crc, in.colour_mode);
    crc = chain(crc, p.overlap);
    if (hardware) {
        crc = chain(crc, p.mirror_x);
        crc = chain(crc, p.mirror_y);
        crc = chain(crc, p.ip_TileWidth);
        crc = chain(crc, p.ip_TileHeight);
    }
    // Equal sizes do not make equal pixels: where the viewport starts and how the pixels are stored count too.
    crc = chain(crc, in.viewport_x0);
    crc = chain(crc, in.viewport_y0);
    crc = chain(crc, p.depth_index);
    crc = chain(crc, p.channels);
    crc = chain(crc, p.opacity_channel);
    // The top bit stays clear, while content keys have it set, so the two kinds cannot meet. An id
    // that loses its top bit here still counts in full within the CRC.
    return ((uint64_t{in.host_id} << 32) | crc) & ~(uint64_t{1} << 63);
}
