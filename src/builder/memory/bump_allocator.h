// The memory manager's own small records, and the bump allocator beneath them. Records up to 1,016 bytes come from
// free chains by size class, and a record once taken from the bump allocator is only ever recycled, never returned,
// until the instance goes. Protection sets records aside ahead, so that a later step which must not fail finds them.
#pragma once

#include <revorav/memory.h>

#include <cstdint>

// A GMM_Inst that hands out memory by moving a pointer through runs of arena blocks; it frees nothing singly.
struct kwvm2_UltralightConfig {
    GAM_Inst* arena;
    uint64_t minimum_run;  // bytes, rounded up to the arena's block size
    uint32_t channel;
    uint32_t alignment;  // a power of two
};

GMM_Inst* kwvm2_gmm_new_ultralight(const kwvm2_UltralightConfig& config);
void* kwvm2_ultralight_calloc(GMM_Inst* ultralight, size_t size);

struct kwvm2_HousekeepingChannel {
    uint64_t handed_out;
    uint64_t free;
    uint64_t protected_;
    void* head;  // each free record holds the next in its first word
};

struct kwvm2_Housekeeping {
    uint64_t largest;                     // bytes; larger records come from the instance allocator
    kwvm2_HousekeepingChannel** classes;  // one per 8 bytes of size
    uint32_t class_count;
    GMM_Inst* allocator;  // ultralight
    GMM_Inst* instance_allocator;
    bool splitting;  // the bump allocator ran dry: carve records from larger free ones first
};

[[nodiscard]] bool kwvm2_housekeeping_init(kwvm2_Housekeeping& housekeeping, GAM_Inst* arena,
                                           GMM_Inst* instance_allocator, uint64_t largest = 1024);
void* kwvm2_housekeeping_alloc(kwvm2_Housekeeping& housekeeping, uint64_t size);
void kwvm2_housekeeping_free(kwvm2_Housekeeping& housekeeping, void* record, uint64_t size);
[[nodiscard]] bool kwvm2_housekeeping_protect(kwvm2_Housekeeping& housekeeping, uint64_t size, uint64_t count);
void kwvm2_housekeeping_unprotect(kwvm2_Housekeeping& housekeeping, uint64_t size, uint64_t count);
// The size class of a size, which is rounded up to it; null beyond the last class.
kwvm2_HousekeepingChannel* kwvm2_housekeeping_channel(kwvm2_Housekeeping& housekeeping, uint64_t* size);
void kwvm2_housekeeping_close(kwvm2_Housekeeping& housekeeping);
