// Edge segment data: the steps of a vector edge as pairs (dy, dx) in 1/16 pixel, each number a little-endian code
// of 1, 2 or 3 bytes, and a 0 byte that ends them. The builder writes it, the renderer and path conversion read it,
// and the raster hardware reads it too, so every bit here is binding.
//
// A forward edge (the path ran down) is read from its first byte up: each step is dy then dx, a code's tag sits in
// the low bits of its first byte, and the 0 byte follows the last step. A backward edge (the path ran up) is written
// in path order with each step taken from the later point to the earlier one, so that dy is again not negative, and
// is read from its last byte down: each step is dx then dy in memory, a code's tag sits in the high bits of its last
// byte, and the 0 byte comes first. Either way a reader meets dy before dx, and the 0 byte after the last step.
//
// dy may be negative, from -15 to -1: a path can turn back within one sampling row. It then takes the one-byte form,
// which holds a signed value; the longer forms hold dy unsigned. The forms times 16 hold v / 16 and serve only
// multiples of 16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace velk::segments {

enum class Direction { forward, backward };

enum class Form : uint8_t { short_form, medium, medium_x16, long_form, long_x16 };

struct FormLayout {
    uint8_t bytes;
    uint8_t tag_bits;
    uint8_t forward_tag;   // in the low bits of the first byte
    uint8_t backward_tag;  // in the high bits of the last byte
    uint8_t value_bits;
    bool times16;
    int32_t dx_min, dx_max;  // dx is two's complement in the value bits
    int32_t dy_max;          // dy is unsigned, except in the short form
};

inline constexpr FormLayout kForms[] = {
    {1, 1, 0b1, 0b1, 7, false, -63, 62, 62},
    {2, 2, 0b10, 0b01, 14, false, -8'191, 8'190, 16'382},
    {2, 4, 0b0100, 0b0010, 12, true, -32'767, 32'751, 65'519},
    {3, 4, 0b1000, 0b0001, 20, false, -524'287, 524'286, 1'048'574},
    {3, 4, 0b1100, 0b0011, 20, true, -8'388'607, 8'388'606, 16'777'199},
};

constexpr const FormLayout& layout(Form form) {
    return kForms[static_cast<int>(form)];
}

inline constexpr uint8_t kEnd = 0x00;  // never the tag byte of a code, in either direction
inline constexpr int32_t kShortDyMin = -63;

// The form for one number, or none when no form holds it. The short form wins; then, for a multiple of 16, the forms
// times 16; then the plain ones.
constexpr std::optional<Form> choose_form(int32_t value, bool is_dx) {
    const auto fits = [&](Form form) {
        const FormLayout& f = layout(form);
        return is_dx ? value >= f.dx_min && value <= f.dx_max : value >= 0 && value <= f.dy_max;
    };
    const FormLayout& shortest = layout(Form::short_form);
    if (value >= (is_dx ? shortest.dx_min : kShortDyMin) && value <= (is_dx ? shortest.dx_max : shortest.dy_max)) {
        return Form::short_form;
    }
    const bool multiple = value % 16 == 0;
    const Form medium = multiple ? Form::medium_x16 : Form::medium;
    const Form longer = multiple ? Form::long_x16 : Form::long_form;
    if (fits(medium)) return medium;
    if (fits(longer)) return longer;
    return std::nullopt;
}

// The code of `value` in `form` as an integer, before it is stored little-endian.
template <Direction D>
constexpr uint32_t code_of(int32_t value, Form form) {
    const FormLayout& f = layout(form);
    const uint32_t field = static_cast<uint32_t>(f.times16 ? value / 16 : value) & ((1u << f.value_bits) - 1);
    if constexpr (D == Direction::forward) return field << f.tag_bits | f.forward_tag;
    return uint32_t{f.backward_tag} << (8 * f.bytes - f.tag_bits) | field;
}

template <Direction D>
constexpr size_t write_number(int32_t value, Form form, uint8_t* out) {
    const uint32_t code = code_of<D>(value, form);
    const size_t bytes = layout(form).bytes;
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(code >> (8 * i));
    return bytes;
}

inline constexpr size_t kMaxStepBytes = 6;

// Writes the step at `out` in the direction's memory order; returns its bytes, or 0 when either number fits no form
// (nothing is written: the caller splits the step).
template <Direction D>
constexpr size_t encode_step(int32_t dx, int32_t dy, uint8_t* out) {
    const std::optional<Form> dx_form = choose_form(dx, true);
    const std::optional<Form> dy_form = choose_form(dy, false);
    if (!dx_form || !dy_form) return 0;
    if constexpr (D == Direction::forward) {
        const size_t bytes = write_number<D>(dy, *dy_form, out);
        return bytes + write_number<D>(dx, *dx_form, out + bytes);
    } else {
        const size_t bytes = write_number<D>(dx, *dx_form, out);
        return bytes + write_number<D>(dy, *dy_form, out + bytes);
    }
}

inline constexpr uint8_t kNoForm = 0xFF;

// The form whose tag a byte carries, in the byte that a reader meets first: the low bits going forwards, the high
// bits going backwards. kNoForm for the end byte and for damaged data.
template <Direction D>
inline constexpr auto kFormOfTagByte = [] {
    std::array<uint8_t, 256> table{};
    for (size_t byte = 0; byte < 256; ++byte) {
        table[byte] = kNoForm;
        for (uint8_t i = 0; i < std::size(kForms); ++i) {
            const FormLayout& f = kForms[i];
            const uint32_t tag = D == Direction::forward ? byte & ((1u << f.tag_bits) - 1) : byte >> (8 - f.tag_bits);
            if (tag == (D == Direction::forward ? f.forward_tag : f.backward_tag)) {
                table[byte] = i;
                break;
            }
        }
    }
    return table;
}();

struct Step {
    int32_t dx, dy;
};

enum class Read { step, end, invalid };

// Reads the steps of one edge. `data` is where reading starts: the first byte of forward data, the last byte of
// backward data. `length` bounds the bytes that may be read (the edge's length); 0 trusts the data to end at its 0
// byte. Damaged data (a stray tag, a 0 byte in place of dx, a code running past the length) reads as invalid, and
// the reader stays where it was.
template <Direction D>
class Reader {
public:
    constexpr Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    constexpr Read next(Step& step) {
        const size_t start = consumed_;
        int32_t dy = 0;
        int32_t dx = 0;
        const Read first = number(dy, false);
        if (first == Read::step && number(dx, true) == Read::step) {
            step = {dx, dy};
            return Read::step;
        }
        consumed_ = start;
        return first == Read::end ? Read::end : Read::invalid;
    }

    // Bytes of the data read so far.
    constexpr size_t consumed() const { return consumed_; }

private:
    // The byte `back` places beyond the next one in the reading direction.
    constexpr const uint8_t* byte(size_t back) const {
        return D == Direction::forward ? data_ + consumed_ + back : data_ - consumed_ - back;
    }

    constexpr bool available(size_t bytes) const { return length_ == 0 || consumed_ + bytes <= length_; }

    constexpr Read number(int32_t& value, bool is_dx) {
        if (!available(1)) return Read::invalid;
        const uint8_t tag_byte = *byte(0);
        if (tag_byte == kEnd) return is_dx ? Read::invalid : Read::end;
        const uint8_t form = kFormOfTagByte<D>[tag_byte];
        if (form == kNoForm) return Read::invalid;
        const FormLayout& f = kForms[form];
        if (!available(f.bytes)) return Read::invalid;
        // Codes are little-endian whichever way they are read.
        uint32_t code = 0;
        for (size_t i = 0; i < f.bytes; ++i) {
            const uint8_t b = *byte(i);
            code |= uint32_t{b} << (8 * (D == Direction::forward ? i : f.bytes - 1 - i));
        }
        const uint32_t field = (D == Direction::forward ? code >> f.tag_bits : code) & ((1u << f.value_bits) - 1);
        int32_t v = static_cast<int32_t>(field);
        const bool is_signed = is_dx || static_cast<Form>(form) == Form::short_form;
        if (is_signed && (field >> (f.value_bits - 1))) v -= int32_t{1} << f.value_bits;
        value = f.times16 ? v * 16 : v;
        consumed_ += f.bytes;
        return Read::step;
    }

    const uint8_t* data_;
    size_t length_;
    size_t consumed_ = 0;
};

}  // namespace velk::segments
