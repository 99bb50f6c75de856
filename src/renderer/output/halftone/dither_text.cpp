// The dither-matrix text: keyed lines that open blocks and set their form, then per plane its size and its
// threshold values, decimal or hexadecimal.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "renderer/output/halftone/dither_matrix.h"

namespace {

using namespace velk::output;

constexpr int kLineBytes = 4096;

// What a character of a value line is: a digit's value, a separator, or neither.
constexpr uint8_t kSeparator = 0xFE;
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_hexmap(bool decimal) {
    std::array<uint8_t, 256> map{};
    for (auto& entry : map) entry = kInvalid;
    for (unsigned char c : {' ', '\t', ',', '\r', '\n'}) map[c] = kSeparator;
    for (int d = 0; d < 10; ++d) map['0' + d] = static_cast<uint8_t>(d);
    if (!decimal) {
        for (int d = 0; d < 6; ++d) {
            map['a' + d] = static_cast<uint8_t>(10 + d);
            map['A' + d] = static_cast<uint8_t>(10 + d);
        }
    }
    return map;
}

constexpr std::array<uint8_t, 256> kDecimalMap = make_hexmap(true);
constexpr std::array<uint8_t, 256> kHexMap = make_hexmap(false);

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A key stands where the line's first occurrence of the key's first letter begins it.
const char* find_key(const char* line, const char* key) {
    const char* at = std::strchr(line, key[0]);
    return at && std::strncmp(at, key, std::strlen(key)) == 0 ? at + std::strlen(key) : nullptr;
}

// The number after a key: blanks, an optional "=" or ":" with blanks after it, then a decimal integer. A number
// beyond int counts as none.
bool key_number(const char* after, int32_t* number) {
    while (is_blank(*after)) ++after;
    if (*after == '=' || *after == ':') {
        ++after;
        while (is_blank(*after)) ++after;
    }
    bool negative = false;
    if (*after == '+' || *after == '-') negative = *after++ == '-';
    if (*after < '0' || *after > '9') return false;
    int64_t value = 0;
    for (; *after >= '0' && *after <= '9'; ++after) {
        value = value * 10 + (*after - '0');
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *number = static_cast<int32_t>(value);
    return true;
}

// A plane's thresholds as the text gives them, in room that grows with what has been read. The size a block states
// is only a claim until its values are there: a claim of 60,000 x 60,000 cells on a few lines of text must cost what
// those lines hold, not gigabytes.
class GrowingThresholds {
public:
    GrowingThresholds(GMM_Inst* allocator, size_t total) : allocator_(allocator), total_(total) {}
    GrowingThresholds(const GrowingThresholds&) = delete;
    GrowingThresholds& operator=(const GrowingThresholds&) = delete;
    ~GrowingThresholds() { GMM_free(allocator_, data_); }

    bool full() const { return size_ == total_; }

    // False when memory runs out or the unit would pass the stated size.
    [[nodiscard]] bool append(const uint8_t* unit, size_t bytes) {
        if (bytes > total_ - size_ || !make_room(size_ + bytes)) return false;
        std::memcpy(data_ + size_, unit, bytes);
        size_ += bytes;
        return true;
    }

    // The bytes, now the caller's to free.
    uint8_t* release() { return std::exchange(data_, nullptr); }

private:
    static constexpr size_t kFirstRoom = 4096;

    bool make_room(size_t needed) {
        if (needed <= capacity_) return true;
        const size_t room = std::min(total_, std::max({needed, kFirstRoom, 2 * capacity_}));
        auto* grown = static_cast<uint8_t*>(GMM_realloc(allocator_, data_, room));
        if (!grown) return false;
        data_ = grown;
        capacity_ = room;
        return true;
    }

    GMM_Inst* allocator_;
    size_t total_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class Reader {
public:
    Reader(GMM_Inst* allocator, FILE* stream, int32_t output_bits, int32_t plane_count, int32_t* id)
        : allocator_(allocator),
          stream_(stream),
          wanted_planes_(plane_count),
          id_(id),
          per_cell_(output_bits == 1 || output_bits == 2 || output_bits == 4 ? (1u << output_bits) - 1 : 0) {}

    SO_DitherMatrix* read();

private:
    enum class Outcome { matrix, skipped, failed };

    bool next_line() { return std::fgets(line_, kLineBytes, stream_) != nullptr; }
    bool apply_settings(bool* failed);
    Outcome read_block(SO_DitherMatrix** matrix);
    bool read_size(const char* key, int32_t* value);
    SO_DitherPlane* read_plane(uint32_t width, uint32_t height);
    bool read_values(GrowingThresholds& thresholds);

    GMM_Inst* allocator_;
    FILE* stream_;
    int32_t wanted_planes_;
    int32_t* id_;
    uint32_t per_cell_;
    char line_[kLineBytes];

    // The settings in force; they hold from block to block.
    int32_t plane_count_ = 0;
    int32_t value_bytes_ = 1;
    int32_t bit_depth_ = 8;
    bool decimal_ = false;
    bool block_open_ = false;
    int32_t number_ = 0;  // of the last "DITHERMATRIX" line
};

SO_DitherMatrix* Reader::read() {
    if (std::feof(stream_) || per_cell_ == 0) return nullptr;
    while (next_line()) {
        int32_t number = 0;
        if (const char* after = find_key(line_, "DITHERMATRIX")) {
            if (!key_number(after, &number)) return nullptr;
            number_ = number;
            if (id_) *id_ = number;
            block_open_ = true;
            continue;
        }
        if (!block_open_) continue;
        bool failed = false;
        if (apply_settings(&failed)) {
            if (failed) return nullptr;
            continue;
        }
        if (!find_key(line_, "PLANE")) continue;
        // A block for another plane count is skipped, whichever block set the count in force.
        if (plane_count_ != wanted_planes_) {
            block_open_ = false;
            continue;
        }
        SO_DitherMatrix* matrix = nullptr;
        switch (read_block(&matrix)) {
            case Outcome::matrix: return matrix;
            case Outcome::failed: return nullptr;
            case Outcome::skipped: block_open_ = false; break;
        }
    }
    return nullptr;
}

// True when the line held a setting; `failed` when it lacked a number that it needs.
bool Reader::apply_settings(bool* failed) {
    int32_t number = 0;
    if (const char* after = find_key(line_, "dwPlaneNum")) {
        if (!key_number(after, &number)) *failed = true;
        plane_count_ = number;
        if (number != wanted_planes_) block_open_ = false;
    } else if (const char* order = find_key(line_, "dwPlaneOrder")) {
        if (!key_number(order, &number)) *failed = true;
    } else if (const char* size = find_key(line_, "dwPixelSize")) {
        value_bytes_ = key_number(size, &number) ? number : 1;
    } else if (const char* depth = find_key(line_, "dwBitDepth")) {
        // Without a number the depth is that of the pixel size, and none for a size that no block can have.
        const int32_t whole_bytes = value_bytes_ == 1 || value_bytes_ == 2 ? 8 * value_bytes_ : 0;
        bit_depth_ = key_number(depth, &number) ? number : whole_bytes;
    } else if (const char* decimal = find_key(line_, "dwDecimal")) {
        decimal_ = key_number(decimal, &number) && number != 0;
    } else {
        return false;
    }
    return true;
}

bool Reader::read_size(const char* key, int32_t* value) {
    while (next_line()) {
        if (const char* after = find_key(line_, key)) return key_number(after, value) && *value > 0;
    }
    return false;
}

Reader::Outcome Reader::read_block(SO_DitherMatrix** out) {
    if ((value_bytes_ != 1 && value_bytes_ != 2) || bit_depth_ < 1 || bit_depth_ > 8 * value_bytes_ ||
        plane_count_ < 1 || plane_count_ > SO_DITHER_MAX_PLANES) {
        return Outcome::failed;
    }
    auto* matrix = static_cast<SO_DitherMatrix*>(GMM_calloc(allocator_, sizeof(SO_DitherMatrix)));
    if (!matrix) return Outcome::failed;
    matrix->id = static_cast<uint32_t>(number_);
    matrix->plane_count = static_cast<uint32_t>(plane_count_);
    matrix->value_bytes = static_cast<uint32_t>(value_bytes_);
    matrix->bit_depth = static_cast<uint32_t>(bit_depth_);
    matrix->owns_planes = true;
    for (uint32_t p = 0; p < matrix->plane_count; ++p) {
        int32_t width = 0, height = 0, per_cell = 0;
        if (!read_size("dwWidth", &width) || !read_size("dwHeight", &height) || !read_size("dwDitherNum", &per_cell)) {
            release_unfinished(allocator_, matrix, p);
            return Outcome::failed;
        }
        if (static_cast<uint32_t>(per_cell) != per_cell_) {
            release_unfinished(allocator_, matrix, p);
            return Outcome::skipped;
        }
        SO_DitherPlane* plane = read_plane(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
        if (!plane) {
            release_unfinished(allocator_, matrix, p);
            return Outcome::failed;
        }
        matrix->planes[p] = plane;
        matrix->period = p == 0 ? plane->width : period_with(matrix->period, plane->width);
    }
    if (matrix->plane_count == 1) {
        for (auto& slot : matrix->planes) slot = matrix->planes[0];
    }
    *out = matrix;
    return Outcome::matrix;
}

// A plane of the size the block states, made only once the text has given all its thresholds. Null when the text
// cannot fill it or memory runs out.
SO_DitherPlane* Reader::read_plane(uint32_t width, uint32_t height) {
    const auto value_bytes = static_cast<uint32_t>(value_bytes_);
    const uint32_t bytes = threshold_bytes(per_cell_, width, height, value_bytes);
    if (bytes == 0) return nullptr;
    GrowingThresholds thresholds(allocator_, bytes);
    if (!read_values(thresholds)) return nullptr;
    uint8_t* values = thresholds.release();
    SO_DitherPlane* plane = adopt_plane(allocator_, per_cell_, width, height, value_bytes, values);
    if (!plane) GMM_free(allocator_, values);
    return plane;
}

// The plane's thresholds, from the next line on. A value stands on one line; whatever follows the last one on its line
// is ignored, but that line must end.
bool Reader::read_values(GrowingThresholds& thresholds) {
    const auto& map = decimal_ ? kDecimalMap : kHexMap;
    const uint32_t base = decimal_ ? 10 : 16;
    const int digits_per_value = 2 * value_bytes_;
    const uint32_t shift = static_cast<uint32_t>(8 * value_bytes_ - bit_depth_);
    const uint32_t keep = value_bytes_ == 1 ? 0xFFu : 0xFFFFu;
    auto store = [&](uint32_t value) {
        const uint32_t aligned = (value << shift) & keep;
        uint8_t unit[2];
        if (value_bytes_ == 1) {
            unit[0] = static_cast<uint8_t>(aligned);
        } else {
            const auto word = static_cast<uint16_t>(aligned);
            std::memcpy(unit, &word, 2);
        }
        return thresholds.append(unit, static_cast<size_t>(value_bytes_));
    };
    while (!thresholds.full()) {
        if (!next_line()) return false;
        const size_t length = std::strlen(line_);
        const bool line_end = length > 0 && line_[length - 1] == '\n';
        uint32_t value = 0;
        int digits = 0;
        for (size_t i = 0; i < length && !thresholds.full(); ++i) {
            const uint8_t code = map[static_cast<unsigned char>(line_[i])];
            if (code == kInvalid) return false;
            if (code == kSeparator) {
                if (decimal_ && digits > 0) {
                    if (!store(value)) return false;
                    value = 0;
                    digits = 0;
                }
                continue;
            }
            value = value * base + code;  // oversized values keep their low bits
            if (++digits == digits_per_value && !decimal_) {
                if (!store(value)) return false;
                value = 0;
                digits = 0;
            }
        }
        // Digits that run into the end of the text read were cut by the end of the line or of the buffer.
        if (digits > 0) return false;
        if (!line_end && std::feof(stream_)) return false;
    }
    return true;
}

}  // namespace

SO_DitherMatrix* SO_read_dither_matrix(GMM_Inst* allocator, FILE* stream, int32_t output_bits, int32_t plane_count,
                                       int32_t* id) {
    if (!allocator || !stream) return nullptr;
    Reader reader(allocator, stream, output_bits, plane_count, id);
    return reader.read();
}
