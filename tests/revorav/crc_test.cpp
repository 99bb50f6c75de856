/*
 * Compares GUT_crc32_prog and its table with a plain bit-by-bit register that shares no code with
 * them. The function takes the running register and returns it without inverting, so callers
 * supply the start value and can feed one call's result to the next.
 */
#include <gtest/gtest.h>
#include <revorav/utility.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The register shifted bit by bit, without a table.
uint32_t bitwise_crc(uint32_t crc, const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

TEST(Crc, MatchesTheCheckValueWithoutInverting) {
    const char* check = "123456789";
    const uint32_t crc = GUT_crc32_prog(0xFFFFFFFFu, check, std::strlen(check));
    EXPECT_EQ(crc, 0x340BC6D9u);
    // 0xCBF43926 is the published CRC-32 check value for these nine digits; it appears once the
    // caller inverts the register.
    EXPECT_EQ(~crc, 0xCBF43926u);
    EXPECT_EQ(GUT_crc32_prog(0x12345678u, check, 0), 0x12345678u);
}

TEST(Crc, ContinuesAcrossPiecesAsTheBitwiseRegisterDoes) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(1000);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    for (size_t split : {0u, 1u, 333u, 999u}) {
        const uint32_t first = GUT_crc32_prog(0, bytes.data(), split);
        EXPECT_EQ(GUT_crc32_prog(first, bytes.data() + split, bytes.size() - split), bitwise_crc(0, bytes));
    }
    // Every length round the eight-byte steps, from every offset of a word.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 40; ++length) {
            const std::vector<uint8_t> piece(bytes.begin() + offset, bytes.begin() + offset + length);
            EXPECT_EQ(GUT_crc32_prog(0xFFFFFFFFu, bytes.data() + offset, length), bitwise_crc(0xFFFFFFFFu, piece))
                << offset << ", " << length;
        }
    }
    for (uint32_t byte = 0; byte < 256; ++byte) {
        // Entry n is the register after byte n has been shifted through from zero.
        EXPECT_EQ(gut_crc[byte], bitwise_crc(0, {static_cast<uint8_t>(byte)})) << byte;
    }
}

}  // namespace
