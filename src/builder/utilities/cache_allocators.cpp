#include "builder/utilities/cache_allocators.h"

namespace velk {
namespace {

constexpr size_t kThrottleLimit = 0x100000;

}  // namespace

CacheAllocatorStep make_cache_allocators(GAM_Inst* arena, const char* throttle_allocator_name,
                                         const char* allocator_name, CacheAllocators* allocators) {
    *allocators = {};
    const GMM_Config throttle_config{arena, throttle_allocator_name, false};
    GMM_Inst* throttle_allocator = GMM_new_on_gam(&throttle_config);
    if (!throttle_allocator) return CacheAllocatorStep::throttle_allocator;
    GAM_Inst* throttle = GAM_new_throttle(arena, throttle_allocator, kThrottleLimit);
    if (!throttle) {
        GMM_delete(throttle_allocator);
        return CacheAllocatorStep::throttle;
    }
    // The cache allocates from it outside its lock, on every thread that uses the cache.
    const GMM_Config config{throttle, allocator_name, false};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    if (!allocator) {
        throttle->Delete(throttle);
        GMM_delete(throttle_allocator);
        return CacheAllocatorStep::allocator;
    }
    *allocators = {throttle_allocator, throttle, allocator};
    return CacheAllocatorStep::made;
}

void delete_cache_allocators(const CacheAllocators& allocators) {
    if (allocators.allocator) GMM_delete(allocators.allocator);
    if (allocators.throttle) allocators.throttle->Delete(allocators.throttle);
    if (allocators.throttle_allocator) GMM_delete(allocators.throttle_allocator);
}

}  // namespace velk
