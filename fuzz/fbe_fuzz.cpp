// Glyph expansion from FBE: the first three bytes give the glyph's size and its row padding, the rest is the data.
#include <revorav/font.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t width = data[0] * 4u + (data[2] & 3);
    const uint32_t height = data[1];
    const uint32_t row_bytes = (width + 7) / 8 + (data[2] >> 2 & 3);
    std::vector<uint8_t> rows(size_t{row_bytes} * height + 1);
    bool invalid = false;
    const bool expanded = GFU_fbe_expand_to_bitmap(data + 3, size - 3, width, height, row_bytes, rows.data(), &invalid);
    if (expanded == invalid) __builtin_trap();
    return 0;
}
