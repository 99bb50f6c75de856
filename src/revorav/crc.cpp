#include <revorav/utility.h>

#include <array>

namespace {

// Entry b is the remainder of the reflected byte b, shifted through the polynomial bit by bit.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0u);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

const uint32_t* const gut_crc = kCrcTable.data();

// No inversion here: callers carry the raw register from one record to the next and invert, if at all, at the end.
uint32_t GUT_crc32_prog(uint32_t crc, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
