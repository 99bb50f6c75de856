#include "builder/memory/bump_allocator.h"

#include "revorav/support/list.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The start of every run of blocks the bump allocator obtains.
struct Run {
    revorav::ListLink<Run> link;
    uint64_t blocks;
};
static_assert(sizeof(Run) == 24);

struct Ultralight : GMM_Inst {
    GAM_Inst* arena;
    uint32_t channel;
    uint64_t minimum_run;
    uint32_t alignment;
    uint64_t block_size;
    uint64_t handed_out;
    uint64_t obtained;
    uint8_t* position;
    uint64_t left;
    revorav::List<Run> runs;
};

Ultralight& self(GMM_Inst* allocator) {
    return *static_cast<Ultralight*>(allocator);
}

void* ultralight_alloc(GMM_Inst* allocator, size_t size) {
    Ultralight& u = self(allocator);
    if (size > UINT32_MAX) return nullptr;
    const uint64_t bytes = revorav::round_up<uint64_t>(size, u.alignment);
    if (bytes > u.left || !u.position) {
        const uint64_t need = revorav::round_up<uint64_t>(bytes + u.alignment - 1 + sizeof(Run), u.minimum_run);
        const uint64_t blocks = need / u.block_size;
        void* first = nullptr;
        if (blocks > UINT32_MAX || !u.arena->AllocBlock(u.arena, &first, static_cast<uint32_t>(blocks), u.channel, 0))
            return nullptr;
        Run* run = new (first) Run{{}, blocks};
        u.runs.push_back(run);
        uint8_t* start = static_cast<uint8_t*>(first);
        u.position = revorav::align_up(start + sizeof(Run), u.alignment);
        u.left = static_cast<uint64_t>(start + need - u.position);
        u.obtained += need;
    }
    uint8_t* result = u.position;
    u.position += bytes;
    u.left -= bytes;
    u.handed_out += bytes;
    return result;
}

void ultralight_destroy(GMM_Inst* allocator) {
    // The record lives in the oldest run, which goes last.
    Ultralight& u = self(allocator);
    GAM_Inst* arena = u.arena;
    for (Run* run = u.runs.back(); run;) {
        Run* older = run->link.previous;
        if (run->blocks > 0) arena->FreeBlock(arena, run, static_cast<uint32_t>(run->blocks));
        run = older;
    }
}

// Nothing is ever freed, so what is handed out is also its peak, and a reset has nothing to start again from.
constexpr GMM_Operations kUltralightOperations{
    .alloc = ultralight_alloc,
    .realloc = [](GMM_Inst*, void*, size_t) -> void* { return nullptr; },
    .free = [](GMM_Inst*, void*) {},
    .free_all = [](GMM_Inst*) {},
    .destroy = ultralight_destroy,
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return false; },
    .current =
        [](GMM_Inst* allocator, uint64_t* handed_out, uint64_t* held_spare) {
            const Ultralight& u = self(allocator);
            *handed_out = u.handed_out;
            *held_spare = u.obtained - u.handed_out;
        },
    .peak = [](GMM_Inst* allocator) { return self(allocator).handed_out; },
    .resettable_peak = [](GMM_Inst* allocator) { return self(allocator).handed_out; },
    .reset_peak = [](GMM_Inst*) {},
};

}  // namespace

GMM_Inst* kwvm2_gmm_new_ultralight(const kwvm2_UltralightConfig& config) {
    if (!config.arena || config.alignment == 0 || (config.alignment & (config.alignment - 1))) return nullptr;
    Ultralight draft{};
    draft.operations = &kUltralightOperations;
    draft.arena = config.arena;
    draft.channel = config.channel;
    draft.alignment = config.alignment;
    draft.block_size = config.arena->GetBlockSize(config.arena);
    if (draft.block_size == 0) return nullptr;
    draft.minimum_run = revorav::round_up<uint64_t>(std::max<uint64_t>(config.minimum_run, 1), draft.block_size);
    // The record is the first thing the allocator hands out; the draft's list holds no pointer to itself.
    void* memory = ultralight_alloc(&draft, sizeof(Ultralight));
    if (!memory) return nullptr;
    return new (memory) Ultralight(draft);
}

void* kwvm2_ultralight_calloc(GMM_Inst* ultralight, size_t size) {
    void* memory = GMM_alloc(ultralight, size);
    return memory ? std::memset(memory, 0, size) : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Housekeeping

namespace {

constexpr uint64_t kClassBytes = 8;
constexpr uint32_t kFirstClasses = 5;  // sizes 0, 8, 16, 24 and 32 always have a channel

struct FreeRecord {
    FreeRecord* next;
};

void push(kwvm2_HousekeepingChannel& channel, void* record) {
    channel.head = new (record) FreeRecord{static_cast<FreeRecord*>(channel.head)};
    ++channel.free;
}

void* pop(kwvm2_HousekeepingChannel& channel) {
    auto* record = static_cast<FreeRecord*>(channel.head);
    channel.head = record->next;
    --channel.free;
    return record;
}

uint32_t class_of(uint64_t bytes) {
    return static_cast<uint32_t>(bytes / kClassBytes);
}

// Carves a record of `size` bytes from a free record of one of the next eight larger classes.
void* split(kwvm2_Housekeeping& hk, kwvm2_HousekeepingChannel& wanted, uint64_t size) {
    const uint32_t first = class_of(size) + 1;
    const uint32_t last = std::min(class_of(size) + 9, hk.class_count);
    for (uint32_t index = first; index < last; ++index) {
        kwvm2_HousekeepingChannel* donor = hk.classes[index];
        if (!donor || donor->free == 0) continue;
        auto* record = static_cast<uint8_t*>(pop(*donor));
        uint8_t* rest = record + size;
        uint64_t left = index * kClassBytes - size;
        if (kwvm2_HousekeepingChannel* fits = hk.classes[class_of(left)]) {
            push(*fits, rest);
            left = 0;
        } else if (left > 31) {
            // The remainder's class gets a channel record from the first 32 bytes.
            auto* made = new (rest) kwvm2_HousekeepingChannel{};
            hk.classes[class_of(left)] = made;
            rest += sizeof(kwvm2_HousekeepingChannel);
            left -= sizeof(kwvm2_HousekeepingChannel);
            if (kwvm2_HousekeepingChannel* tail = hk.classes[class_of(left)]) {
                if (left > 0) push(*tail, rest);
                left = 0;
            }
        }
        for (; left >= size && size > 0; left -= size, rest += size) push(wanted, rest);
        ++wanted.handed_out;
        return record;
    }
    return nullptr;
}

}  // namespace

static_assert(sizeof(kwvm2_HousekeepingChannel) == 32);

bool kwvm2_housekeeping_init(kwvm2_Housekeeping& hk, GAM_Inst* arena, GMM_Inst* instance_allocator, uint64_t largest) {
    hk = {};
    hk.instance_allocator = instance_allocator;
    hk.allocator = kwvm2_gmm_new_ultralight({arena, 1, 0, 8});
    if (!hk.allocator) return false;
    hk.largest = revorav::round_up<uint64_t>(largest, kClassBytes);
    hk.class_count = class_of(hk.largest);
    hk.classes = static_cast<kwvm2_HousekeepingChannel**>(kwvm2_ultralight_calloc(hk.allocator, hk.largest));
    bool made = hk.classes != nullptr;
    for (uint32_t index = 0; made && index < kFirstClasses; ++index) {
        hk.classes[index] = static_cast<kwvm2_HousekeepingChannel*>(
            kwvm2_ultralight_calloc(hk.allocator, sizeof(kwvm2_HousekeepingChannel)));
        made = hk.classes[index] != nullptr;
    }
    if (!made) {
        GMM_delete(hk.allocator);
        hk = {};
    }
    return made;
}

kwvm2_HousekeepingChannel* kwvm2_housekeeping_channel(kwvm2_Housekeeping& hk, uint64_t* size) {
    *size = revorav::round_up<uint64_t>(*size, kClassBytes);
    const uint64_t index = *size / kClassBytes;
    if (index >= hk.class_count) return nullptr;
    if (!hk.classes[index]) {
        hk.classes[index] = static_cast<kwvm2_HousekeepingChannel*>(
            kwvm2_ultralight_calloc(hk.allocator, sizeof(kwvm2_HousekeepingChannel)));
    }
    return hk.classes[index];
}

void* kwvm2_housekeeping_alloc(kwvm2_Housekeeping& hk, uint64_t size) {
    kwvm2_HousekeepingChannel* channel = kwvm2_housekeeping_channel(hk, &size);
    if (!channel) return GMM_alloc(hk.instance_allocator, size);
    if (channel->free > 0) {
        ++channel->handed_out;
        return pop(*channel);
    }
    if (hk.splitting) {
        if (void* record = split(hk, *channel, size)) return record;
    }
    if (void* record = GMM_alloc(hk.allocator, size)) {
        hk.splitting = false;
        ++channel->handed_out;
        return record;
    }
    void* record = split(hk, *channel, size);
    if (record) hk.splitting = true;
    return record;
}

void kwvm2_housekeeping_free(kwvm2_Housekeeping& hk, void* record, uint64_t size) {
    if (!record) return;
    kwvm2_HousekeepingChannel* channel = kwvm2_housekeeping_channel(hk, &size);
    if (!channel) {
        GMM_free(hk.instance_allocator, record);
        return;
    }
    push(*channel, record);
    --channel->handed_out;
}

bool kwvm2_housekeeping_protect(kwvm2_Housekeeping& hk, uint64_t size, uint64_t count) {
    kwvm2_HousekeepingChannel* channel = kwvm2_housekeeping_channel(hk, &size);
    if (!channel) return false;
    if (channel->free >= count) {
        channel->free -= count;
        channel->protected_ += count;
        return true;
    }
    const uint64_t missing = count - channel->free;
    auto* records = static_cast<uint8_t*>(GMM_alloc(hk.allocator, missing * size));
    if (!records) return false;
    for (uint64_t i = 0; i < missing; ++i) push(*channel, records + i * size);
    channel->protected_ += count;
    channel->free = 0;
    return true;
}

void kwvm2_housekeeping_unprotect(kwvm2_Housekeeping& hk, uint64_t size, uint64_t count) {
    kwvm2_HousekeepingChannel* channel = kwvm2_housekeeping_channel(hk, &size);
    if (!channel) return;
    count = std::min(count, channel->protected_);
    channel->protected_ -= count;
    channel->free += count;
}

void kwvm2_housekeeping_close(kwvm2_Housekeeping& hk) {
    if (hk.allocator) GMM_delete(hk.allocator);
    hk = {};
}
