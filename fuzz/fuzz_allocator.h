// An allocator for the fuzz targets: a request larger than a host would grant runs out, and whatever a run leaves
// out, or frees that it does not hold, aborts it.
#pragma once

#include "support/counting_allocator.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

struct AbortOnLeak {
    static constexpr size_t kLargest = size_t{256} << 20;

    static bool refuse(size_t size) { return size > kLargest; }
    static void leaked(size_t blocks) {
        std::fprintf(stderr, "%zu allocations were never freed\n", blocks);
        std::abort();
    }
    static bool foreign() {
        std::fprintf(stderr, "freed what this allocator does not hold\n");
        std::abort();
    }
};

using Allocator = support::CountingAllocator<AbortOnLeak>;

}  // namespace fuzz
