// A record that the render slot keeps for the runs after the one that filled it: the kept rows of images, one field
// of the slot each. Its module makes it, zeroed from the instance's allocator, at the first run that can keep
// something in it, and empties it whenever image data may have changed under it; output frees it when a render is
// set up again or the instance goes. Without memory for it, which is no error, it is refused until it is freed and
// every run does without it.
#pragma once

#include <revorav/memory.h>

#include <cstdint>

template <class Record>
struct SO_KeptRecord {
    Record* record;  // null until made
    bool refused;    // no memory for it, or nothing it could keep: every run does without it

    // The record, made at the first call: `shape.bytes()` bytes (0 where nothing can be kept), laid out by
    // `shape.lay_out(record)`. Null while it is refused.
    template <class Shape>
    [[nodiscard]] Record* take(GMM_Inst* allocator, const Shape& shape) {
        if (record != nullptr || refused) return record;
        return make(allocator, shape);
    }

    void free(GMM_Inst* allocator) {
        if (record != nullptr) GMM_free(allocator, record);
        record = nullptr;
        refused = false;
    }

private:
    template <class Shape>
    [[gnu::noinline]] Record* make(GMM_Inst* allocator, const Shape& shape) {
        const uint64_t bytes = shape.bytes();
        void* memory = bytes > 0 ? GMM_calloc(allocator, bytes) : nullptr;
        if (memory == nullptr) {
            refused = true;
            return nullptr;
        }
        record = static_cast<Record*>(memory);
        shape.lay_out(*record);
        return record;
    }
};
