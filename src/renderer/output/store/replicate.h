// Replication by doubling copy: one pixel (or one period of bytes) is written, then the filled prefix is copied
// behind itself while it is shorter than what remains, and the remainder last.
#pragma once

#include <cstddef>
#include <cstring>

namespace velk::output {

// Repeats the first `unit` bytes at `start` until `total` bytes hold copies of them.
inline void replicate(void* start, size_t unit, size_t total) {
    auto* bytes = static_cast<unsigned char*>(start);
    if (unit == 0 || total <= unit) return;
    size_t filled = unit;
    while (filled < total - filled) {
        std::memcpy(bytes + filled, bytes, filled);
        filled *= 2;
    }
    std::memcpy(bytes + filled, bytes, total - filled);
}

}  // namespace velk::output
