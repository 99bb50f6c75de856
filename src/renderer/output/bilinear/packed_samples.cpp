/*
 * Both functions run one template, which differs only in sample type: the shared reader gets the
 * caller's cursor, and the template itself advances the caller's bit position.
 */
#include "renderer/output/bilinear/packed_samples.h"

#include "renderer/output/image_fetch/image_fetch.h"

namespace {

template <class T>
T extract(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    // The reader gets a local copy, so the caller's position keeps counting across bytes: 14 gives
    // bit 6, and a width of 2 then leaves 16, bit 0.
    uint32_t bit = static_cast<uint32_t>(*position & 7);
    const uint32_t value = velk::output::read_component<T>(*cursor, bit, width);
    if (width == 1 || width == 2 || width == 4 || width == 8) *position += width;
    return static_cast<T>(value);
}

}  // namespace

uint8_t pix_extract_and_expand8(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    return extract<uint8_t>(cursor, position, width);
}

uint16_t pix_extract_and_expand16(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    return extract<uint16_t>(cursor, position, width);
}
