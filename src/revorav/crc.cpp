#include <revorav/utility.h>

#include <array>

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0, entry b: the remainder of the reflected byte b, shifted through the polynomial bit by bit. Table k, entry
// b: that remainder carried through k more zero bytes, so that eight bytes can be taken in one step.
constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0u);
        tables[0][byte] = crc;
    }
    for (size_t k = 1; k < tables.size(); ++k) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = make_crc_tables();

uint32_t little_endian_word(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

const uint32_t* const gut_crc = kCrcTables[0].data();

// No inversion here: callers carry the raw register from one record to the next and invert, if at all, at the end.
uint32_t GUT_crc32_prog(uint32_t crc, const void* data, size_t length) {
    if (!data) return crc;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto& t = kCrcTables;
    for (; length >= 8; length -= 8, bytes += 8) {
        const uint32_t low = crc ^ little_endian_word(bytes);
        const uint32_t high = little_endian_word(bytes + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (size_t i = 0; i < length; ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
