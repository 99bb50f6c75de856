// Allocators for the fuzz targets: whatever a run leaves out, or frees that it does not hold, aborts it. The capped
// one runs out on a request larger than a host would grant; the uncapped one grants whatever the process can, so
// that a reader which allocates what its input merely claims shows as a finding of libFuzzer's memory limit.
#pragma once

#include "support/counting_allocator.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

template <size_t kLargest>
struct AbortOnLeak {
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

using Allocator = support::CountingAllocator<AbortOnLeak<size_t{256} << 20>>;
using UncappedAllocator = support::CountingAllocator<AbortOnLeak<SIZE_MAX>>;

}  // namespace fuzz
