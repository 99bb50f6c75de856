// An allocator for the fuzz targets: each block is a heap block of its own, so that the sanitizers see its bounds,
// a request larger than a host would grant runs out, and whatever a run leaves out aborts it.
#pragma once

#include <revorav/memory.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace fuzz {

class Allocator : public GMM_Inst {
public:
    Allocator() : GMM_Inst{&kOperations} {}
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;
    ~Allocator() {
        if (!live_.empty()) {
            std::fprintf(stderr, "%zu allocations were never freed\n", live_.size());
            std::abort();
        }
    }

private:
    static Allocator& self(GMM_Inst* allocator) { return *static_cast<Allocator*>(allocator); }

    static constexpr size_t kLargest = size_t{256} << 20;

    void* allocate(size_t size) {
        if (size > kLargest) return nullptr;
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
        if (live_.erase(memory) != 1) {
            std::fprintf(stderr, "freed what this allocator does not hold\n");
            std::abort();
        }
        std::free(memory);
    }

    void release_all() {
        while (!live_.empty()) release(live_.begin()->first);
    }

    static const GMM_Operations kOperations;

    std::unordered_map<void*, size_t> live_;
};

inline const GMM_Operations Allocator::kOperations{
    .alloc = [](GMM_Inst* a, size_t size) { return self(a).allocate(size); },
    .realloc = [](GMM_Inst* a, void* memory, size_t size) { return self(a).reallocate(memory, size); },
    .free = [](GMM_Inst* a, void* memory) { self(a).release(memory); },
    .free_all = [](GMM_Inst* a) { self(a).release_all(); },
    .destroy = [](GMM_Inst* a) { self(a).release_all(); },
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return true; },
};
}  // namespace fuzz
