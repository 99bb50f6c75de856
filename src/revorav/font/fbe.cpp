// Expansion of FBE glyphs into 1-bit rows. FBE keeps, for each row, only the columns at which ink starts or stops;
// the data is checked whole before a single row is written, so invalid data leaves the destination as it was.
#include <revorav/font.h>

#include "revorav/support/numeric.h"

#include <cstring>

namespace {

// A position in the data, which never reads past its end.
class FbeReader {
public:
    FbeReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    [[nodiscard]] bool next(uint32_t* value) {
        if (length_ - position_ < 2) return false;
        *value = data_[position_] | uint32_t{data_[position_ + 1]} << 8;
        position_ += 2;
        return true;
    }

    bool at_end() const { return position_ == length_; }

private:
    const uint8_t* data_;
    size_t length_;
    size_t position_ = 0;
};

// Columns rise strictly: two toggles at one column would be a run of no pixels. A toggle at `width` ends a run at
// the row's last pixel; an odd count leaves the ink on to the end of the row.
bool is_valid(const uint8_t* data, size_t length, uint32_t width, uint32_t height) {
    FbeReader reader(data, length);
    for (uint32_t row = 0; row < height; ++row) {
        uint32_t count;
        if (!reader.next(&count)) return false;
        uint32_t previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t column;
            if (!reader.next(&column) || column > width || (i > 0 && column <= previous)) return false;
            previous = column;
        }
    }
    return reader.at_end();
}

// Sets the bits of columns [from, to) in a row that starts cleared, high bit first.
void set_ink(uint8_t* row, uint32_t from, uint32_t to) {
    if (from >= to) return;
    const uint32_t first = from / 8, last = (to - 1) / 8;
    const uint8_t head = 0xFFu >> (from % 8);
    const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - (to - 1) % 8));
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    std::memset(row + first + 1, 0xFF, last - first - 1);
    row[last] |= tail;
}

void expand(const uint8_t* data, size_t length, uint32_t width, uint32_t height, uint32_t row_bytes, uint8_t* rows) {
    FbeReader reader(data, length);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows + size_t{y} * row_bytes;
        std::memset(row, 0, row_bytes);
        uint32_t count = 0, start = 0;
        (void)reader.next(&count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t column = 0;
            (void)reader.next(&column);
            if (i % 2 == 0) {
                start = column;
            } else {
                set_ink(row, start, column);
            }
        }
        if (count % 2 == 1) set_ink(row, start, width);
    }
}

}  // namespace

bool GFU_fbe_expand_to_bitmap(const uint8_t* data, size_t length, uint32_t width, uint32_t height, uint32_t row_bytes,
                              uint8_t* rows, bool* invalid) {
    // The font layer reports a false result without `*invalid` as a lack of memory, which this never meets: every
    // refusal here is of the data or of its description.
    const bool usable = row_bytes >= revorav::divide_up(width, 8u) && (height == 0 || rows) && (length == 0 || data) &&
                        is_valid(data, length, width, height);
    if (invalid) *invalid = !usable;
    if (usable) expand(data, length, width, height, row_bytes, rows);
    return usable;
}
