// Arenas (GAM) lend runs of equal blocks; allocators (GMM) cut them into pieces of any size. Everything the
// libraries use comes from an arena that the host supplies, and running out is an ordinary result.
#pragma once

#include <revorav/api.h>

typedef struct GAM_Inst GAM_Inst;
typedef struct GMM_Inst GMM_Inst;

// Asked to make room for `*bytes` (never 0), which include the allocator's overhead. True means "try again".
// It runs with no lock held and may free into the allocator that called it.
typedef bool (*GMM_MinimiseFn)(void* context, GMM_Inst* allocator, uint32_t* bytes);

// An arena. An implementation needs real work only in Delete, GetBlockSize, AllocBlock and FreeBlock, and takes the
// rest from GAM_default_operations. Blocks are aligned to at least 16 bytes.
struct GAM_Inst {
    uint64_t header;
    void (*Delete)(GAM_Inst* arena);
    // Takes one run of `count` blocks and stores the address of each. Returns how many it took: all or none.
    uint32_t (*Alloc)(GAM_Inst* arena, void** blocks, uint32_t count, uint32_t channel);
    uint32_t (*AllocExtended)(GAM_Inst* arena, void** blocks, uint32_t count, uint32_t channel, uint32_t flags,
                              bool* consecutive);
    bool (*Free)(GAM_Inst* arena, void* const* blocks, uint32_t count);
    bool (*FreeChannel)(GAM_Inst* arena, uint32_t channel);
    bool (*FreeAll)(GAM_Inst* arena);
    size_t (*GetBlockSize)(GAM_Inst* arena);
    bool (*MarkTransient)(GAM_Inst* arena, void* const* blocks, uint32_t count);
    bool (*IncRef)(GAM_Inst* arena, void* const* blocks, uint32_t count);
    bool (*RegisterMinimise)(GAM_Inst* arena, GMM_MinimiseFn hook, void* context);
    bool (*DeregisterMinimise)(GAM_Inst* arena, GMM_MinimiseFn hook, void* context);
    size_t (*DebugPeakMemUsage)(GAM_Inst* arena);  // bytes
    bool (*DebugStatus)(GAM_Inst* arena);
    bool (*DebugIsPointerValid)(GAM_Inst* arena, const void* pointer);
    bool (*DebugIsPointerInChannel)(GAM_Inst* arena, const void* pointer, uint32_t channel);
    bool (*DebugIsBlockPointerValid)(GAM_Inst* arena, const void* block);
    bool (*DebugIsBlockPointerInChannel)(GAM_Inst* arena, const void* block, uint32_t channel);
    bool (*DebugIntegrityCheck)(GAM_Inst* arena);
    size_t (*DebugCurrentAllocCount)(GAM_Inst* arena);  // blocks that are out
    size_t (*DebugCurrentChannelAllocCount)(GAM_Inst* arena, uint32_t channel);
    size_t (*DebugGetBaseBlocks)(GAM_Inst* arena);
    // Takes `count` consecutive blocks.
    bool (*AllocBlock)(GAM_Inst* arena, void** first, uint32_t count, uint32_t channel, uint32_t flags);
    // Gives blocks back: a whole run or any piece of one.
    void (*FreeBlock)(GAM_Inst* arena, void* first, uint32_t count);
};

// The thin operations, with the four essential ones left null.
REVORAV_API GAM_Inst GAM_default_operations(void);

// An arena on the process heap for hosts without memory of their own. `block_size` is a power of two of at least
// 4,096; `limit` is the most bytes that may be out at once, 0 for no limit. Any thread may use it.
REVORAV_API GAM_Inst* GAM_new_heap(size_t block_size, size_t limit);

// A growable arena. It starts empty and grows by being given foreign blocks through FreeBlock; deleting it neither
// touches nor returns them. Its own records come from `allocator`.
REVORAV_API GAM_Inst* GAM_new_gr(GMM_Inst* allocator, size_t block_size, const char* name);
// Asked by a growable arena for `bytes` more when a request finds no run that fits; it lends them through FreeBlock
// and says whether it did. It is called without the arena's lock.
typedef bool (*GAM_GrowFn)(void* context, uint64_t bytes);
// From now on a request that does not fit asks `grow`, and takes the blocks it lent. Only for GAM_new_gr arenas.
REVORAV_API void GAM_gr_register_grow(GAM_Inst* arena, GAM_GrowFn grow, void* context);

// Passes requests on to `parent` while at most `limit` bytes are out (but always allows one block).
REVORAV_API GAM_Inst* GAM_new_throttle(GAM_Inst* parent, GMM_Inst* allocator, size_t limit);

// A request of the block size less this fits one block; a larger one takes a run.
enum { GMM_BLOCK_OVERHEAD = 24, GMM_ALIGNMENT = 8 };

// What a kind of allocator implements. Callers use the GMM_ functions.
typedef struct GMM_Operations {
    void* (*alloc)(GMM_Inst* allocator, size_t size);
    void* (*realloc)(GMM_Inst* allocator, void* memory, size_t size);
    void (*free)(GMM_Inst* allocator, void* memory);
    void (*free_all)(GMM_Inst* allocator);
    void (*destroy)(GMM_Inst* allocator);
    bool (*register_minimise)(GMM_Inst* allocator, GMM_MinimiseFn hook, void* context);
    // Figures in bytes, which a kind may leave out. `current` gives what is handed out and what the allocator holds
    // beside it; the resettable peak starts again from the present when reset.
    void (*current)(GMM_Inst* allocator, uint64_t* handed_out, uint64_t* held_spare);
    uint64_t (*peak)(GMM_Inst* allocator);
    uint64_t (*resettable_peak)(GMM_Inst* allocator);
    void (*reset_peak)(GMM_Inst* allocator);
} GMM_Operations;

struct GMM_Inst {
    const GMM_Operations* operations;
};

typedef struct GMM_Config {
    GAM_Inst* arena;
    const char* name;
    bool one_thread;  // a promise that saves the lock
} GMM_Config;

// The allocator's record lives in its own first run, of GMM_record_blocks blocks of the arena's block size. Null
// when the arena has no such run, or for a block size that is not a multiple of GMM_ALIGNMENT.
//
// Every call below accepts a null allocator as one that has nothing: it allocates nothing, frees nothing and keeps
// no figures.
REVORAV_API GMM_Inst* GMM_new_on_gam(const GMM_Config* config);
// The blocks of `block_size` bytes that GMM_new_on_gam takes for the allocator's own run; 0 for a block size it
// refuses.
REVORAV_API uint32_t GMM_record_blocks(size_t block_size);
// A block of `size` bytes, aligned for any type, owned by the caller until GMM_free; NULL when the allocator (after
// its minimise hook, if any) has no room. GMM_calloc clears it.
REVORAV_API void* GMM_alloc(GMM_Inst* allocator, size_t size);
REVORAV_API void* GMM_calloc(GMM_Inst* allocator, size_t size);
// On failure `memory` stays as it was.
REVORAV_API void* GMM_realloc(GMM_Inst* allocator, void* memory, size_t size);
// Accepts null.
REVORAV_API void GMM_free(GMM_Inst* allocator, void* memory);
// Empties the allocator and keeps it.
REVORAV_API void GMM_free_all(GMM_Inst* allocator);
// Ends the allocator with everything on it.
REVORAV_API void GMM_delete(GMM_Inst* allocator);
// Sets the hook that an allocation which does not fit calls before it fails (see GMM_MinimiseFn); `context` is its
// first argument. False when the allocator's kind takes no hook.
REVORAV_API bool GMM_register_minimise(GMM_Inst* allocator, GMM_MinimiseFn hook, void* context);
// The allocator's figures; false (and zeros) when its kind keeps none.
REVORAV_API bool GMM_current(GMM_Inst* allocator, uint64_t* handed_out, uint64_t* held_spare);
// The most bytes ever handed out at once, and the most since the last GMM_reset_peak; `bytes` may be NULL.
REVORAV_API bool GMM_peak(GMM_Inst* allocator, uint64_t* bytes);
REVORAV_API bool GMM_resettable_peak(GMM_Inst* allocator, uint64_t* bytes);
REVORAV_API void GMM_reset_peak(GMM_Inst* allocator);
