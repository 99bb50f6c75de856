/*
 * Presents several arenas as one GAM_Inst whose block size is a multiple of each source's own. An
 * allocation tries the sources in turn and records the run it obtained in a skip list keyed by
 * host address; a free looks the run up there to learn which source it came from. Run records live
 * in the instance allocator, which must outlive the layer. Channel, reference and debugging calls
 * go straight to the parent arena and leave the run records alone.
 */
#include "builder/memory/layered_arena.h"

#include <vym_velk/display_list.h>
#include "builder/memory/instance.h"
#include "revorav/support/skip_list.h"

#include <revorav/error.h>

#include <new>

namespace {

// The values index the sources array, and their order is the order in which alloc_block tries the
// arenas.
enum Source : uint32_t { kReusable = 0, kRender = 1, kParent = 2, kSources = 3 };

// One successful AllocBlock on a source. The record is allocated apart from the blocks it
// describes, so releasing them does not destroy it.
struct Run {
    uintptr_t key;  // host address
    Run* next;
    uint8_t height;
    uint32_t source;
    uint32_t blocks;  // of the layer's size
    uint32_t out;     // still handed out
};

}  // namespace

// Deriving from GAM_Inst lets the layer be passed wherever an arena is wanted; self() casts back,
// so the layer's callbacks must only be given an arena that is a layer.
struct KWVM2_GamLayer : GAM_Inst {
    KWVM2_Instance* instance;
    GUT_SkipList runs;
    uint32_t serial;
    // The render entry stays null until alloc_block finds a usable arena on the display list.
    GAM_Inst* sources[kSources];
    uint64_t block_size;
};

namespace {

KWVM2_GamLayer& self(GAM_Inst* arena) {
    return *static_cast<KWVM2_GamLayer*>(arena);
}

// Source blocks per layer block. The division is exact because a source is accepted only if its
// block size divides the layer's: 128 KiB over 32 KiB gives 4.
uint64_t ratio(const KWVM2_GamLayer& layer, uint32_t source) {
    GAM_Inst* arena = layer.sources[source];
    return layer.block_size / arena->GetBlockSize(arena);
}

// Returns the whole run in the source's own units, whatever number of blocks is still out. The
// record itself stays listed and allocated, so the caller must remove and free it afterwards.
void give_back(KWVM2_GamLayer& layer, Run* run) {
    GAM_Inst* arena = layer.sources[run->source];
    arena->FreeBlock(arena, reinterpret_cast<void*>(run->key),
                     static_cast<uint32_t>(run->blocks * ratio(layer, run->source)));
}

// Counts are in layer blocks and are converted for each source: 3 blocks at a ratio of 4 ask the
// source for 12.
bool alloc_block(GAM_Inst* arena, void** first, uint32_t count, uint32_t channel, uint32_t flags) {
    KWVM2_GamLayer& layer = self(arena);
    VELK_DisplayList* list = layer.instance->display_list;
    // Looked up here rather than at creation, and repeated on each call until it succeeds. Once
    // stored, the arena is kept for the life of the layer.
    if (!layer.sources[kRender] && list && list->render_arena) {
        GAM_Inst* render = list->render_arena;
        const uint64_t size = render->GetBlockSize(render);
        // A render block larger than the layer's leaves a remainder and is refused too, so ratio()
        // can never be 0 for this source.
        if (size > 0 && layer.block_size % size == 0) layer.sources[kRender] = render;
    }
    for (uint32_t index = 0; index < kSources; ++index) {
        GAM_Inst* source = layer.sources[index];
        if (!source) continue;
        const uint64_t wanted = count * ratio(layer, index);
        // AllocBlock takes a 32-bit count; without this test the cast below would cut the number
        // and yield too short a run.
        if (wanted > UINT32_MAX) continue;
        void* host = nullptr;
        if (!source->AllocBlock(source, &host, static_cast<uint32_t>(wanted), channel, flags)) continue;
        auto allocate = [&](size_t bytes) { return GMM_alloc(layer.instance->instance_allocator, bytes); };
        Run* run =
            revorav::GUT_create_int_skip_list_node<Run>(allocate, reinterpret_cast<uintptr_t>(host), layer.serial);
        // Without a record free_block could not find the run, so the blocks go straight back. The
        // remaining sources are not tried, since they would need a record from the same allocator.
        if (!run) {
            source->FreeBlock(source, host, static_cast<uint32_t>(wanted));
            return false;
        }
        run->source = index;
        run->blocks = count;
        run->out = count;
        revorav::GUT_insert_int_skip_list_node(layer.runs, run);
        *first = host;
        return true;
    }
    return false;
}

void free_block(GAM_Inst* arena, void* first, uint32_t count) {
    KWVM2_GamLayer& layer = self(arena);
    // Any piece of a run may come back; the run goes back to its arena once all of it has.
    Run* run = revorav::skip_list_floor<Run>(layer.runs, reinterpret_cast<uintptr_t>(first));
    // The floor search returns the nearest run at or below the address, which may end before it. A
    // run of 3 blocks of 64 KiB at K covers K up to K + 0x30000; an address at or past that end is
    // ignored.
    if (!run || reinterpret_cast<uintptr_t>(first) >= run->key + run->blocks * layer.block_size) return;
    // Pieces are counted, not tracked: with 4 blocks out, freeing 1 leaves 3, and freeing those 3
    // falls through to release the run.
    if (count < run->out) {
        run->out -= count;
        return;
    }
    give_back(layer, run);
    revorav::skip_list_remove(layer.runs, run);
    GMM_free(layer.instance->instance_allocator, run);
}

GAM_Inst* parent(GAM_Inst* arena) {
    return self(arena).sources[kParent];
}

// Channels, reference counts, hooks and the debugging figures are the parent arena's business. Alloc, AllocExtended
// and Free stay the layer's own, built on AllocBlock and FreeBlock: passed through, they would hand out blocks of the
// parent's size, which may be smaller than the size the layer declares, and outside the runs it keeps.
void pass_to_parent(GAM_Inst& layer) {
    // These lambdas capture nothing and find the parent through the arena argument at call time,
    // so they can be installed before the sources are filled in.
    layer.FreeChannel = [](GAM_Inst* arena, uint32_t channel) {
        return parent(arena)->FreeChannel(parent(arena), channel);
    };
    layer.FreeAll = [](GAM_Inst* arena) { return parent(arena)->FreeAll(parent(arena)); };
    layer.MarkTransient = [](GAM_Inst* arena, void* const* blocks, uint32_t count) {
        return parent(arena)->MarkTransient(parent(arena), blocks, count);
    };
    layer.IncRef = [](GAM_Inst* arena, void* const* blocks, uint32_t count) {
        return parent(arena)->IncRef(parent(arena), blocks, count);
    };
    layer.RegisterMinimise = [](GAM_Inst* arena, GMM_MinimiseFn hook, void* context) {
        return parent(arena)->RegisterMinimise(parent(arena), hook, context);
    };
    layer.DeregisterMinimise = [](GAM_Inst* arena, GMM_MinimiseFn hook, void* context) {
        return parent(arena)->DeregisterMinimise(parent(arena), hook, context);
    };
    layer.DebugPeakMemUsage = [](GAM_Inst* arena) { return parent(arena)->DebugPeakMemUsage(parent(arena)); };
    layer.DebugStatus = [](GAM_Inst* arena) { return parent(arena)->DebugStatus(parent(arena)); };
    layer.DebugIsPointerValid = [](GAM_Inst* arena, const void* pointer) {
        return parent(arena)->DebugIsPointerValid(parent(arena), pointer);
    };
    layer.DebugIsPointerInChannel = [](GAM_Inst* arena, const void* pointer, uint32_t channel) {
        return parent(arena)->DebugIsPointerInChannel(parent(arena), pointer, channel);
    };
    layer.DebugIsBlockPointerValid = [](GAM_Inst* arena, const void* block) {
        return parent(arena)->DebugIsBlockPointerValid(parent(arena), block);
    };
    layer.DebugIsBlockPointerInChannel = [](GAM_Inst* arena, const void* block, uint32_t channel) {
        return parent(arena)->DebugIsBlockPointerInChannel(parent(arena), block, channel);
    };
    layer.DebugIntegrityCheck = [](GAM_Inst* arena) { return parent(arena)->DebugIntegrityCheck(parent(arena)); };
    layer.DebugCurrentAllocCount = [](GAM_Inst* arena) { return parent(arena)->DebugCurrentAllocCount(parent(arena)); };
    layer.DebugCurrentChannelAllocCount = [](GAM_Inst* arena, uint32_t channel) {
        return parent(arena)->DebugCurrentChannelAllocCount(parent(arena), channel);
    };
    layer.DebugGetBaseBlocks = [](GAM_Inst* arena) { return parent(arena)->DebugGetBaseBlocks(parent(arena)); };
}

}  // namespace

// Returns null, with nothing left allocated, when the sizes do not fit or memory runs out. The
// parent is borrowed; the reusable arena is created here and owned by the layer.
KWVM2_GamLayer* kwvm2_gam_layer_new(KWVM2_Instance* instance, GAM_Inst* parent) {
    kwvm2_BlockSource* provider = instance->sources[KWVM2_SOURCE_PROVIDER];
    if (!provider || !parent) return nullptr;
    const uint64_t provider_size = provider->base_block_size;
    const uint64_t parent_size = parent->GetBlockSize(parent);
    const uint64_t size = std::max(provider_size, parent_size);
    // The larger size must be a multiple of both: 64 KiB and 128 KiB give 128 KiB, while 64 KiB
    // and 96 KiB are refused. The zero test comes first so that the last remainder never divides
    // by zero.
    if (parent_size == 0 || size % provider_size != 0 || size % parent_size != 0) return nullptr;

    auto* layer = static_cast<KWVM2_GamLayer*>(GMM_alloc(instance->instance_allocator, sizeof(KWVM2_GamLayer)));
    if (!layer) return nullptr;
    char name[48];
    GIO_snprintf(name, sizeof(name), "Kwvm2 Reusable GAM_GR(%u)", instance->os ? GOS_global_counter(instance->os) : 0u);
    GAM_Inst* reusable = GAM_new_gr(instance->instance_allocator, provider_size, name);
    if (!reusable) {
        GMM_free(instance->instance_allocator, layer);
        return nullptr;
    }
    // The allocation is raw memory; this makes the run list empty and the sources null before
    // anything reads them.
    new (layer) KWVM2_GamLayer{};
    // Defaults first, then the parent's calls, then the layer's own: each later step overwrites
    // entries of the earlier ones.
    static_cast<GAM_Inst&>(*layer) = GAM_default_operations();
    pass_to_parent(*layer);
    layer->Delete = [](GAM_Inst* arena) { kwvm2_gam_layer_delete(&self(arena)); };
    layer->GetBlockSize = [](GAM_Inst* arena) { return static_cast<size_t>(self(arena).block_size); };
    layer->AllocBlock = alloc_block;
    layer->FreeBlock = free_block;
    layer->instance = instance;
    layer->sources[kReusable] = reusable;
    layer->sources[kParent] = parent;
    layer->block_size = size;
    instance->reusable_arena = reusable;
    return layer;
}

// Outside this source the layer is only a declared name, so callers cannot make the conversion to
// its base themselves.
GAM_Inst* kwvm2_gam_layer_arena(KWVM2_GamLayer* layer) {
    return layer;
}

void kwvm2_gam_layer_delete(KWVM2_GamLayer* layer) {
    // Runs still handed out are returned as well, so no block from the layer may be used
    // afterwards. This must precede deleting the reusable arena, which some runs may belong to.
    while (Run* run = revorav::skip_list_first<Run>(layer->runs)) {
        give_back(*layer, run);
        revorav::skip_list_remove(layer->runs, run);
        GMM_free(layer->instance->instance_allocator, run);
    }
    GAM_Inst* reusable = layer->sources[kReusable];
    reusable->Delete(reusable);
    layer->instance->reusable_arena = nullptr;
    // Last, because the instance pointer is read from the layer itself.
    GMM_free(layer->instance->instance_allocator, layer);
}
