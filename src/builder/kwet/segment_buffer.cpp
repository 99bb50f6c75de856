// Segment memory: the growing buffer that the path tracker writes each edge's steps into.

#include "builder/kwet/edges.h"
#include "display_list/errors.h"
#include "display_list/segment_codec.h"

#include <cstring>

namespace velk::edges {
namespace {

constexpr Error kNoSegmentMemory{ErrorClass::no_memory, 116 * kFileNumberScale + __LINE__,
                                 "KWET: Out of memory for segment data."};

// Room for one step: the longest takes 6 bytes, and a reader may look two past it.
constexpr uint32_t kStepRoom = 8;

// Moves the data of the edge being built into a buffer with room for `needed` more bytes. The old buffer stays:
// committed edges point into it.
bool grow(KWET_Instance* instance, uint32_t needed) {
    SegmentBuffer& buffer = instance->segments;
    const uint32_t used = buffer.write ? static_cast<uint32_t>(buffer.write - buffer.edge_start) : 0;
    if (buffer.capacity / 2 <= used + needed) buffer.capacity += (used + needed + 16) & ~15u;
    auto* fresh = static_cast<uint8_t*>(instance->owner->memory.list(kPermanentListHeap, buffer.capacity, 1));
    if (!fresh) return fail(instance->owner->errors, kNoSegmentMemory);
    if (used) std::memcpy(fresh, buffer.edge_start, used);
    buffer.base = fresh;
    buffer.edge_start = fresh;
    buffer.write = fresh + used;
    buffer.left = buffer.capacity - used;
    return true;
}

bool encode_raw(KWET_Instance* instance, bool backward, int32_t dx, int32_t dy);

// The code of one number in the short or the plain two-byte form, which nearly every step of a flattened path takes,
// chosen as segments::choose_form would choose; 0 bytes for a number that needs another form.
struct PlainCode {
    uint32_t code;
    uint32_t bytes;
};

template <segments::Direction D>
PlainCode plain_number(int32_t value, bool is_dx) {
    using segments::Form;
    constexpr segments::FormLayout kShort = segments::layout(Form::short_form);
    constexpr segments::FormLayout kMedium = segments::layout(Form::medium);
    if (value >= (is_dx ? kShort.dx_min : segments::kShortDyMin) && value <= (is_dx ? kShort.dx_max : kShort.dy_max)) {
        return {segments::code_of<D>(value, Form::short_form) & 0xFF, 1};
    }
    // Multiples of 16 take the forms times 16.
    if (value % 16 == 0 || value < (is_dx ? kMedium.dx_min : 0) || value > (is_dx ? kMedium.dx_max : kMedium.dy_max))
        return {0, 0};
    return {segments::code_of<D>(value, Form::medium) & 0xFFFF, 2};
}

// Nothing is written unless both numbers take a plain form.
template <segments::Direction D>
size_t encode_plain_step_in(int32_t dx, int32_t dy, uint8_t* out) {
    const bool forward = D == segments::Direction::forward;
    const PlainCode first = plain_number<D>(forward ? dy : dx, !forward);
    if (first.bytes == 0) return 0;
    const PlainCode second = plain_number<D>(forward ? dx : dy, forward);
    if (second.bytes == 0) return 0;
    const uint32_t both = first.code | second.code << (8 * first.bytes);
    const uint32_t bytes = first.bytes + second.bytes;
    out[0] = static_cast<uint8_t>(both);
    out[1] = static_cast<uint8_t>(both >> 8);
    if (bytes > 2) out[2] = static_cast<uint8_t>(both >> 16);
    if (bytes > 3) out[3] = static_cast<uint8_t>(both >> 24);
    return bytes;
}

// Halves a step until both halves fit; equal halves are written once and copied.
bool encode_large(KWET_Instance* instance, bool backward, int32_t dx, int32_t dy) {
    if (!ensure_segment_room(instance, kStepRoom)) return false;
    const int32_t hx = dx >> 1;
    const int32_t hy = dy >> 1;
    const auto offset = static_cast<uint32_t>(instance->segments.write - instance->segments.edge_start);
    if (!encode_raw(instance, backward, hx, hy)) return false;
    if (dx % 2 == 0 && dy % 2 == 0) {
        // Growth keeps the data's place relative to the edge start, not its address.
        const auto bytes = static_cast<uint32_t>(instance->segments.write - instance->segments.edge_start) - offset;
        if (!ensure_segment_room(instance, bytes)) return false;
        std::memcpy(instance->segments.write, instance->segments.edge_start + offset, bytes);
        instance->segments.write += bytes;
        instance->segments.left -= bytes;
        return true;
    }
    return encode_raw(instance, backward, dx - hx, dy - hy);
}

bool encode_raw(KWET_Instance* instance, bool backward, int32_t dx, int32_t dy) {
    if (!ensure_segment_room(instance, kStepRoom)) return false;
    SegmentBuffer& buffer = instance->segments;
    using segments::Direction;
    size_t bytes = encode_plain_step(backward, dx, dy, buffer.write);
    if (bytes == 0) {
        bytes = backward ? segments::encode_step<Direction::backward>(dx, dy, buffer.write)
                         : segments::encode_step<Direction::forward>(dx, dy, buffer.write);
    }
    if (bytes == 0) return encode_large(instance, backward, dx, dy);
    buffer.write += bytes;
    buffer.left -= static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

size_t encode_plain_step(bool backward, int32_t dx, int32_t dy, uint8_t* out) {
    return backward ? encode_plain_step_in<segments::Direction::backward>(dx, dy, out)
                    : encode_plain_step_in<segments::Direction::forward>(dx, dy, out);
}

bool ensure_segment_room(KWET_Instance* instance, uint32_t needed) {
    if (instance->segments.write && instance->segments.left >= needed) return true;
    return grow(instance, needed);
}

bool encode_step(KWET_Instance* instance, bool backward, Point previous, Point point) {
    // Backward data is written in path order with each step taken from the later point to the earlier one. Points lie
    // within the coordinate window, so differences fit 32 bits.
    const int32_t dx = backward ? previous.x - point.x : point.x - previous.x;
    const int32_t dy = backward ? previous.y - point.y : point.y - previous.y;
    return encode_raw(instance, backward, dx, dy);
}

bool finish_segment(KWET_Instance* instance) {
    if (!ensure_segment_room(instance, 1)) return false;
    *instance->segments.write++ = segments::kEnd;
    --instance->segments.left;
    return true;
}

bool append_segment_bytes(KWET_Instance* instance, const uint8_t* bytes, uint32_t length) {
    if (length == 0) return true;
    // The bytes may lie in the buffer being left behind, which stays allocated.
    if (!ensure_segment_room(instance, length + 1)) return false;
    std::memmove(instance->segments.write, bytes, length);
    instance->segments.write += length;
    instance->segments.left -= length;
    return true;
}

}  // namespace velk::edges
