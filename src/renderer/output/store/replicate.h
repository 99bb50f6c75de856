// Replication by doubling copy: one pixel (or one period of bytes) is written, then the filled prefix is copied
// behind itself while it is shorter than what remains, and the remainder last. A unit of one repeated byte, such as
// white or black at 8 bits, is a single fill instead.
#pragma once

#include <cstddef>
#include <cstring>

namespace velk::output {

// Repeats the first `unit` bytes at `start` until `total` bytes hold copies of them, by copying alone.
inline void replicate_by_doubling(void* start, size_t unit, size_t total) {
    auto* bytes = static_cast<unsigned char*>(start);
    if (unit == 0 || total <= unit) return;
    size_t filled = unit;
    while (filled < total - filled) {
        std::memcpy(bytes + filled, bytes, filled);
        filled *= 2;
    }
    std::memcpy(bytes + filled, bytes, total - filled);
}

// The same; the page background is mostly spans of one repeated byte, which one fill writes fastest.
inline void replicate(void* start, size_t unit, size_t total) {
    auto* bytes = static_cast<unsigned char*>(start);
    if (unit == 0 || total <= unit) return;
    size_t same = 1;
    while (same < unit && bytes[same] == bytes[0]) ++same;
    if (same == unit) {
        std::memset(bytes + unit, bytes[0], total - unit);
        return;
    }
    replicate_by_doubling(start, unit, total);
}

}  // namespace velk::output
