// The allocator the tests and the fuzz targets share. Each allocation is a heap block of its own, so the sanitizers
// see its exact bounds, and the allocator insists on getting everything back. The policy says which requests it
// refuses and how it reports a block never freed or one freed that it does not hold:
//   bool refuse(size_t size);     // true: this request runs out
//   void leaked(size_t blocks);   // at destruction, with blocks still held
//   bool foreign();               // a free of what it does not hold; true goes on to free it all the same
#pragma once

#include <revorav/memory.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace support {

template <class Policy>
class CountingAllocator : public GMM_Inst, public Policy {
public:
    CountingAllocator() : GMM_Inst{&kOperations} {}
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;
    ~CountingAllocator() {
        if (!live_.empty()) Policy::leaked(live_.size());
        release_all();
    }

    size_t live_allocations() const { return live_.size(); }

private:
    static CountingAllocator& self(GMM_Inst* allocator) { return *static_cast<CountingAllocator*>(allocator); }

    void* allocate(size_t size) {
        if (Policy::refuse(size)) return nullptr;
        void* memory = std::malloc(size ? size : 1);
        if (memory) live_[std::memset(memory, 0xCD, size)] = size;
        return memory;
    }

    void* reallocate(void* memory, size_t size) {
        void* moved = allocate(size);
        if (moved && memory) {
            std::memcpy(moved, memory, std::min(size, live_.at(memory)));
            release(memory);
        }
        return moved;
    }

    void release(void* memory) {
        if (!memory) return;
        if (live_.erase(memory) != 1 && !Policy::foreign()) return;
        std::free(memory);
    }

    void release_all() {
        while (!live_.empty()) release(live_.begin()->first);
    }

    static const GMM_Operations kOperations;

    std::map<void*, size_t> live_;
};

// Defined once the class is complete, as the lambdas reach its members.
template <class Policy>
inline const GMM_Operations CountingAllocator<Policy>::kOperations{
    .alloc = [](GMM_Inst* a, size_t size) { return self(a).allocate(size); },
    .realloc = [](GMM_Inst* a, void* memory, size_t size) { return self(a).reallocate(memory, size); },
    .free = [](GMM_Inst* a, void* memory) { self(a).release(memory); },
    .free_all = [](GMM_Inst* a) { self(a).release_all(); },
    .destroy = [](GMM_Inst* a) { self(a).release_all(); },
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return true; },
};

}  // namespace support
