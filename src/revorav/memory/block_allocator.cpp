// The allocator on an arena. Each run of blocks that it takes starts with a 16-byte link in its list of runs and is
// then cut into chunks, each behind an 8-byte header word that holds its size and flags, so a request of the block
// size less 24 fits one block. A free chunk also holds two links in a bin and repeats its size in its last word, so
// that freeing merges with both neighbours in constant time; a run that is one free chunk again goes straight back
// to the arena. The bins split each power of two into four, and a bitmap finds the smallest one that can serve.
//
// The record lives in its own first block and keeps that run in use until the allocator is deleted. Arena calls and
// the minimise hook run without the lock, so that either may come back into this allocator.
#include <revorav/memory.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>

#include "revorav/support/list.h"
#include "revorav/support/numeric.h"

namespace {

using revorav::List;
using revorav::ListLink;

struct Run {
    ListLink<Run> link;
};

constexpr uint64_t kRunHeader = sizeof(Run);
constexpr uint64_t kChunkHeader = sizeof(uint64_t);
static_assert(kRunHeader + kChunkHeader == GMM_BLOCK_OVERHEAD);

// A free chunk holds its header, the two links of its bin and a footer.
constexpr uint64_t kLeastChunk = 32;

// Header flags. The size is a multiple of 8, which leaves the low three bits; the first-in-run flag takes the top.
constexpr uint64_t kInUse = 1;
constexpr uint64_t kPreviousInUse = 2;  // clear only when the chunk before is free and has a footer
constexpr uint64_t kLastInRun = 4;
constexpr uint64_t kFirstInRun = uint64_t{1} << 63;
constexpr uint64_t kFlagBits = kInUse | kPreviousInUse | kLastInRun | kFirstInRun;
constexpr uint64_t kLargestChunk = uint64_t{1} << 47;

// Each power of two from 32 up is split into four bins of equal width. The last bin also takes everything larger and
// is the only one that must be searched.
constexpr int kLeastLevel = std::countr_zero(kLeastChunk);
constexpr int kSubBinBits = 2;
constexpr int kBins = 128;
constexpr int kBitmapWords = kBins / 64;

int bin_of(uint64_t size) {
    const int level = std::bit_width(size) - 1;
    const int sub_bin = static_cast<int>(size >> (level - kSubBinBits)) & ((1 << kSubBinBits) - 1);
    return std::min((level - kLeastLevel) << kSubBinBits | sub_bin, kBins - 1);
}

uint64_t word_at(const char* at) {
    return revorav::load<uint64_t>(at);
}
void set_word(char* at, uint64_t value) {
    revorav::store(at, value);
}
char* link_at(const char* at) {
    return revorav::load<char*>(at);
}
void set_link(char* at, char* value) {
    revorav::store(at, value);
}
uint64_t size_of(uint64_t header) {
    return header & ~kFlagBits;
}

// A chunk's links to its neighbours in its bin.
char* next_in_bin(const char* chunk) {
    return link_at(chunk + 8);
}
char* previous_in_bin(const char* chunk) {
    return link_at(chunk + 16);
}

struct BlockAllocator : GMM_Inst {
    GAM_Inst* arena;
    uint64_t block_size;
    bool one_thread;
    GMM_MinimiseFn hook = nullptr;
    void* hook_context = nullptr;
    std::mutex mutex;
    List<Run> runs;  // the record's own run first
    uint64_t filled_bins[kBitmapWords] = {};
    char* bins[kBins] = {};
    char name[32] = {};
};

static_assert(alignof(BlockAllocator) <= GMM_ALIGNMENT);

BlockAllocator& self(GMM_Inst* allocator) {
    return *static_cast<BlockAllocator*>(allocator);
}

// The lock, unless the owner promised a single thread. It can be let go around calls out of the allocator.
class Guard {
public:
    explicit Guard(BlockAllocator& allocator) : allocator_(allocator) { lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void lock() {
        if (!allocator_.one_thread) allocator_.mutex.lock();
        held_ = true;
    }
    void unlock() {
        if (held_ && !allocator_.one_thread) allocator_.mutex.unlock();
        held_ = false;
    }

private:
    BlockAllocator& allocator_;
    bool held_ = false;
};

void file(BlockAllocator& allocator, char* chunk, uint64_t size) {
    const int bin = bin_of(size);
    char* head = allocator.bins[bin];
    set_link(chunk + 8, head);
    set_link(chunk + 16, nullptr);
    if (head) set_link(head + 16, chunk);
    allocator.bins[bin] = chunk;
    allocator.filled_bins[bin / 64] |= uint64_t{1} << bin % 64;
}

void unfile(BlockAllocator& allocator, char* chunk, uint64_t size) {
    const int bin = bin_of(size);
    char* next = next_in_bin(chunk);
    char* previous = previous_in_bin(chunk);
    if (next) set_link(next + 16, previous);
    if (previous) {
        set_link(previous + 8, next);
    } else {
        allocator.bins[bin] = next;
        if (!next) allocator.filled_bins[bin / 64] &= ~(uint64_t{1} << bin % 64);
    }
}

// Writes the header and footer of a free chunk and files it. `flags` are its place in the run.
void make_free(BlockAllocator& allocator, char* chunk, uint64_t size, uint64_t flags) {
    set_word(chunk, size | flags);
    set_word(chunk + size - 8, size);
    file(allocator, chunk, size);
}

int first_filled_bin(const BlockAllocator& allocator, int from) {
    for (int word = from / 64; word < kBitmapWords; ++word) {
        uint64_t bits = allocator.filled_bins[word];
        if (word == from / 64) bits &= ~uint64_t{0} << from % 64;
        if (bits) return word * 64 + std::countr_zero(bits);
    }
    return -1;
}

char* first_fit_in_bin(const BlockAllocator& allocator, int bin, uint64_t need) {
    for (char* chunk = allocator.bins[bin]; chunk; chunk = next_in_bin(chunk)) {
        if (size_of(word_at(chunk)) >= need) return chunk;
    }
    return nullptr;
}

// Any chunk in a bin above that of `need` rounded up to the next bin's start is large enough, which keeps the search
// to a bitmap scan. Only the last bin, and as a last resort the bin of `need` itself, are searched one by one.
char* find_free(const BlockAllocator& allocator, uint64_t need) {
    const int level = std::bit_width(need) - 1;
    const int need_bin = bin_of(need);
    const int rounded_bin = bin_of(need + (uint64_t{1} << (level - kSubBinBits)) - 1);
    const int bin = first_filled_bin(allocator, rounded_bin);
    if (bin >= 0 && bin < kBins - 1) return allocator.bins[bin];
    if (bin == kBins - 1) {
        if (char* chunk = first_fit_in_bin(allocator, bin, need)) return chunk;
    }
    return need_bin < rounded_bin ? first_fit_in_bin(allocator, need_bin, need) : nullptr;
}

// Puts a free, unfiled chunk into use, giving a tail that could hold a chunk of its own back to the bins.
void* carve(BlockAllocator& allocator, char* chunk, uint64_t need) {
    const uint64_t header = word_at(chunk);
    const uint64_t size = size_of(header);
    if (size - need >= kLeastChunk) {
        make_free(allocator, chunk + need, size - need, kPreviousInUse | (header & kLastInRun));
        set_word(chunk, need | kInUse | (header & (kPreviousInUse | kFirstInRun)));
    } else {
        set_word(chunk, header | kInUse);
        if (!(header & kLastInRun)) set_word(chunk + size, word_at(chunk + size) | kPreviousInUse);
    }
    return chunk + kChunkHeader;
}

struct EmptyRun {
    char* first = nullptr;
    uint32_t blocks = 0;
};

// Frees a chunk that is in use and merges it with free neighbours. A run left as one free chunk is taken off the
// list and returned, for the caller to give back to the arena without the lock.
EmptyRun release(BlockAllocator& allocator, char* chunk) {
    const uint64_t header = word_at(chunk);
    assert(header & kInUse);
    uint64_t size = size_of(header);
    uint64_t edges = header & (kFirstInRun | kLastInRun);
    if (!(header & kLastInRun)) {
        char* next = chunk + size;
        const uint64_t next_header = word_at(next);
        if (!(next_header & kInUse)) {
            unfile(allocator, next, size_of(next_header));
            size += size_of(next_header);
            edges = (edges & ~kLastInRun) | (next_header & kLastInRun);
        }
    }
    if (!(header & kPreviousInUse)) {
        const uint64_t previous_size = word_at(chunk - 8);
        char* previous = chunk - previous_size;
        unfile(allocator, previous, previous_size);
        edges = (edges & ~kFirstInRun) | (word_at(previous) & kFirstInRun);
        chunk = previous;
        size += previous_size;
    }
    if ((edges & kFirstInRun) && (edges & kLastInRun)) {
        Run* run = reinterpret_cast<Run*>(chunk - kRunHeader);
        allocator.runs.remove(run);
        return {reinterpret_cast<char*>(run), static_cast<uint32_t>((size + kRunHeader) / allocator.block_size)};
    }
    make_free(allocator, chunk, size, kPreviousInUse | edges);
    if (!(edges & kLastInRun)) set_word(chunk + size, word_at(chunk + size) & ~kPreviousInUse);
    return {};
}

// Grows a chunk in use into a free successor, or shrinks it and frees the tail. False when it cannot grow.
bool resize_in_place(BlockAllocator& allocator, char* chunk, uint64_t need) {
    uint64_t header = word_at(chunk);
    uint64_t size = size_of(header);
    if (need > size) {
        if (header & kLastInRun) return false;
        char* next = chunk + size;
        const uint64_t next_header = word_at(next);
        if ((next_header & kInUse) || size + size_of(next_header) < need) return false;
        unfile(allocator, next, size_of(next_header));
        size += size_of(next_header);
        header = size | (header & (kInUse | kPreviousInUse | kFirstInRun)) | (next_header & kLastInRun);
        set_word(chunk, header);
        if (!(header & kLastInRun)) set_word(chunk + size, word_at(chunk + size) | kPreviousInUse);
    }
    if (size - need >= kLeastChunk) {
        char* tail = chunk + need;
        set_word(chunk, need | (header & (kInUse | kPreviousInUse | kFirstInRun)));
        set_word(tail, (size - need) | kInUse | kPreviousInUse | (header & kLastInRun));
        [[maybe_unused]] const EmptyRun none = release(allocator, tail);
        assert(!none.first);
    }
    return true;
}

// The chunk for `size` bytes, or 0 when no run could hold it.
uint64_t chunk_size_for(size_t size) {
    if (size > kLargestChunk - kChunkHeader) return 0;
    return std::max(kLeastChunk, revorav::round_up<uint64_t>(size + kChunkHeader, GMM_ALIGNMENT));
}

char* first_chunk(Run* run) {
    return reinterpret_cast<char*>(run) + kRunHeader;
}

// A run's length is not stored: its chunks lead from its start to its end.
uint32_t blocks_of(const BlockAllocator& allocator, Run* run) {
    char* chunk = first_chunk(run);
    uint64_t header;
    while (!((header = word_at(chunk)) & kLastInRun)) chunk += size_of(header);
    const auto bytes = static_cast<uint64_t>(chunk + size_of(header) - reinterpret_cast<char*>(run));
    return static_cast<uint32_t>(bytes / allocator.block_size);
}

// Returns the chunk that spans the new run, not yet filed.
char* open_run(BlockAllocator& allocator, void* memory, uint32_t blocks) {
    allocator.runs.push_back(new (memory) Run());
    char* chunk = first_chunk(allocator.runs.back());
    set_word(chunk, (blocks * allocator.block_size - kRunHeader) | kPreviousInUse | kFirstInRun | kLastInRun);
    return chunk;
}

void* allocate(GMM_Inst* instance, size_t size) {
    BlockAllocator& allocator = self(instance);
    const uint64_t need = chunk_size_for(size);
    if (need == 0) return nullptr;
    const uint64_t run_bytes = revorav::round_up(need + kRunHeader, allocator.block_size);
    const uint64_t blocks = run_bytes / allocator.block_size;
    if (blocks > UINT32_MAX) return nullptr;
    Guard guard(allocator);
    for (;;) {
        if (char* chunk = find_free(allocator, need)) {
            unfile(allocator, chunk, size_of(word_at(chunk)));
            return carve(allocator, chunk, need);
        }
        const GMM_MinimiseFn hook = allocator.hook;
        void* context = allocator.hook_context;
        guard.unlock();
        void* memory = nullptr;
        if (allocator.arena->AllocBlock(allocator.arena, &memory, static_cast<uint32_t>(blocks), 0, 0)) {
            guard.lock();
            return carve(allocator, open_run(allocator, memory, static_cast<uint32_t>(blocks)), need);
        }
        // The hook is told the whole run, overhead included, so that it can lend exactly that.
        uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(run_bytes, UINT32_MAX));
        if (!hook || !hook(context, instance, &bytes)) return nullptr;
        guard.lock();
    }
}

void give_back(BlockAllocator& allocator, EmptyRun run) {
    if (run.first) allocator.arena->FreeBlock(allocator.arena, run.first, run.blocks);
}

void free_memory(GMM_Inst* instance, void* memory) {
    BlockAllocator& allocator = self(instance);
    char* chunk = static_cast<char*>(memory) - kChunkHeader;
    EmptyRun empty;
    {
        const Guard guard(allocator);
        if (!(word_at(chunk) & kInUse)) return;  // freed twice
        empty = release(allocator, chunk);
    }
    give_back(allocator, empty);
}

void* reallocate(GMM_Inst* instance, void* memory, size_t size) {
    if (!memory) return allocate(instance, size);
    BlockAllocator& allocator = self(instance);
    const uint64_t need = chunk_size_for(size);
    if (need == 0) return nullptr;
    char* chunk = static_cast<char*>(memory) - kChunkHeader;
    uint64_t kept;
    {
        const Guard guard(allocator);
        if (resize_in_place(allocator, chunk, need)) return memory;
        kept = size_of(word_at(chunk)) - kChunkHeader;
    }
    void* moved = allocate(instance, size);
    if (!moved) return nullptr;
    std::memcpy(moved, memory, std::min<uint64_t>(kept, size));
    free_memory(instance, memory);
    return moved;
}

// Gives back every run but the record's, and makes the rest of that run one free chunk.
void free_all(GMM_Inst* instance) {
    BlockAllocator& allocator = self(instance);
    Guard guard(allocator);
    Run* own = allocator.runs.front();
    List<Run> others;
    while (allocator.runs.back() != own) {
        Run* run = allocator.runs.back();
        allocator.runs.remove(run);
        others.push_front(run);
    }
    std::fill(std::begin(allocator.bins), std::end(allocator.bins), nullptr);
    std::fill(std::begin(allocator.filled_bins), std::end(allocator.filled_bins), 0);
    char* record = first_chunk(own);
    const uint64_t run_bytes = blocks_of(allocator, own) * allocator.block_size;
    set_word(record, (run_bytes - kRunHeader) | kInUse | kPreviousInUse | kFirstInRun | kLastInRun);
    resize_in_place(allocator, record, chunk_size_for(sizeof(BlockAllocator)));
    guard.unlock();
    for (Run& run : others) give_back(allocator, {reinterpret_cast<char*>(&run), blocks_of(allocator, &run)});
}

void destroy(GMM_Inst* instance) {
    BlockAllocator& allocator = self(instance);
    Run* own = allocator.runs.front();
    for (Run& run : allocator.runs) {
        if (&run != own) give_back(allocator, {reinterpret_cast<char*>(&run), blocks_of(allocator, &run)});
    }
    GAM_Inst* arena = allocator.arena;
    const uint32_t blocks = blocks_of(allocator, own);
    allocator.~BlockAllocator();
    arena->FreeBlock(arena, own, blocks);
}

bool register_minimise(GMM_Inst* instance, GMM_MinimiseFn hook, void* context) {
    BlockAllocator& allocator = self(instance);
    const Guard guard(allocator);
    allocator.hook = hook;
    allocator.hook_context = context;
    return true;
}

constexpr GMM_Operations kOperations{allocate, reallocate, free_memory, free_all, destroy, register_minimise};

}  // namespace

uint32_t GMM_record_blocks(size_t block_size) {
    if (block_size == 0 || block_size % GMM_ALIGNMENT != 0 || block_size > kLargestChunk / 2) return 0;
    // A block smaller than the record is no reason to refuse: the record's run takes as many as it needs.
    const uint64_t record_run = kRunHeader + chunk_size_for(sizeof(BlockAllocator));
    return static_cast<uint32_t>(revorav::divide_up<uint64_t>(record_run, block_size));
}

GMM_Inst* GMM_new_on_gam(const GMM_Config* config) {
    if (!config || !config->arena) return nullptr;
    GAM_Inst* arena = config->arena;
    const uint64_t block_size = arena->GetBlockSize(arena);
    const uint32_t blocks = GMM_record_blocks(block_size);
    if (blocks == 0) return nullptr;
    void* memory = nullptr;
    if (!arena->AllocBlock(arena, &memory, blocks, 0, 0)) return nullptr;
    char* record_memory = static_cast<char*>(memory) + GMM_BLOCK_OVERHEAD;
    auto* allocator = new (record_memory) BlockAllocator{{&kOperations}, arena, block_size, config->one_thread};
    if (config->name) std::strncpy(allocator->name, config->name, sizeof allocator->name - 1);
    const uint64_t record_chunk = chunk_size_for(sizeof(BlockAllocator));
    char* record = open_run(*allocator, memory, blocks);
    set_word(record, word_at(record) | kInUse);
    resize_in_place(*allocator, record, record_chunk);
    return allocator;
}
