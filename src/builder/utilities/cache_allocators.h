// The allocators of a process-wide cache: a throttle of 1 MB on the builder's arena, an allocator beneath the
// throttle for its own records, and the cache's allocator on the throttle, from which the cache takes everything it
// keeps. Both caches make and end them the same way.
#pragma once

#include <revorav/memory.h>

namespace velk {

struct CacheAllocators {
    GMM_Inst* throttle_allocator;
    GAM_Inst* throttle;
    GMM_Inst* allocator;
};

// Which allocator could not be made; `made` when all three were.
enum class CacheAllocatorStep { made, throttle_allocator, throttle, allocator };

// All three or none: on failure what was made is ended again.
[[nodiscard]] CacheAllocatorStep make_cache_allocators(GAM_Inst* arena, const char* throttle_allocator_name,
                                                       const char* allocator_name, CacheAllocators* allocators);
// Ends all three; nothing may still be allocated from them that is used later.
void delete_cache_allocators(const CacheAllocators& allocators);

}  // namespace velk
