// What every call to a block provider needs: address arrays for one batch, and a check of what it answered.
#pragma once

#include <revorav/memory.h>

#include <cstdint>

// Host and physical address arrays for one provider call: on the stack up to kOnStack, else from an allocator.
class kwvm2_AddressArrays {
public:
    static constexpr uint32_t kOnStack = 64;

    kwvm2_AddressArrays(GMM_Inst* allocator, uint32_t count) : allocator_(allocator) {
        if (count > kOnStack) {
            heap_ = static_cast<uint64_t*>(GMM_alloc(allocator, uint64_t{count} * 2 * sizeof(uint64_t)));
            host_ = heap_;
            physical_ = heap_ ? heap_ + count : nullptr;
        }
    }
    kwvm2_AddressArrays(const kwvm2_AddressArrays&) = delete;
    kwvm2_AddressArrays& operator=(const kwvm2_AddressArrays&) = delete;
    ~kwvm2_AddressArrays() {
        if (heap_) GMM_free(allocator_, heap_);
    }

    // Null when the arrays could not be had.
    uint64_t* host() { return host_; }
    uint64_t* physical() { return physical_; }

private:
    GMM_Inst* allocator_;
    uint64_t stack_host_[kOnStack] = {};
    uint64_t stack_physical_[kOnStack] = {};
    uint64_t* heap_ = nullptr;
    uint64_t* host_ = stack_host_;
    uint64_t* physical_ = stack_physical_;
};

// The provider's answer is outside input: a run it calls consecutive must be one.
inline bool kwvm2_run_is_consecutive(const uint64_t* addresses, uint32_t count, uint64_t size) {
    for (uint32_t i = 1; i < count; ++i)
        if (addresses[i] != addresses[0] + i * size) return false;
    return true;
}
