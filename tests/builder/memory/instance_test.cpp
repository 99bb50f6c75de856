/*
 * Exercises the KWVM2 memory manager through its public calls, and checks the results against a
 * page provider that counts the pages it has handed out. A test makes an instance from a fixture,
 * requests memory by type, then follows a fixed order: fetch the display list pointer, complete
 * the instance, delete the instance, delete the list. The pointer has to be fetched first because
 * the list outlives its instance and carries the pages with it. Random work from a fixed seed, one
 * failed request at a time, covers the error paths. The recurring final condition is that the
 * provider has no pages out.
 */
#include "builder/memory/instance.h"

#include "builder/memory/list_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using test::block_list;
using test::ListFixture;
using test::RecordingProvider;

TEST(MemoryManager, SoftwareListMakesOnlyItsTypesAndHandsEveryPageToTheList) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    // Without hardware, types 0 to 5 have no allocator and types 6 and up have one. That is why
    // the slot request below returns null with KWVM2_UNSUPPORTED.
    for (uint32_t type = 0; type < KWVM2_MEMORY_TYPES; ++type)
        EXPECT_EQ(instance->allocators[type] != nullptr, type >= 6) << type;
    uint32_t index = 0;
    EXPECT_EQ(KWVM2_alloc_slots(instance, KWVM2_MT_LEVEL_STATE_TABLE, 1, &index), nullptr);
    EXPECT_EQ(instance->last_error, KWVM2_UNSUPPORTED);

    // Starts at 0, a valid jva, so that finding VELK_JVA_NONE afterwards proves the call wrote it.
    jva address = 0;
    auto* first = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 24, &address, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(address, VELK_JVA_NONE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
    std::memset(first, 0x11, 24);
    auto* big = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 10000, nullptr, nullptr));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x22, 10000);
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 5000, nullptr, nullptr));
    ASSERT_NE(image, nullptr);
    void* working = KWVM2_alloc_working(instance, 100, 1);
    ASSERT_NE(working, nullptr);
    KWVM2_free_working(instance, working, 1);

    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    // A software list has no job to generate, so completion gets neither steps nor a patch
    // callback. From here on the instance refuses further allocations.
    ASSERT_TRUE(KWVM2_complete(instance, nullptr, nullptr));
    EXPECT_EQ(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 8, nullptr, nullptr), nullptr);
    // Taken after completion and before the delete, so an unchanged count shows that deleting the
    // instance gave no page back.
    const size_t out = f.provider.pages_out();
    KWVM2_delete(instance);
    // The list owns every page now.
    EXPECT_EQ(f.provider.pages_out(), out);
    // Equal sizes of list and count show that no page is missing, and the set of the same size
    // shows that none is listed twice. A duplicate entry would return one page two times when the
    // list is deleted.
    const std::vector<uint64_t> pages = block_list(*list);
    EXPECT_EQ(pages.size(), out);
    EXPECT_EQ(std::set<uint64_t>(pages.begin(), pages.end()).size(), pages.size());
    EXPECT_EQ(first[0], 0x11);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

// Reads list bytes the way the raster hardware does: through the page table to physical memory.
struct HardwareView {
    // Held by reference, so a view may be used only until its list is deleted.
    const VELK_DisplayList& list;

    // The high bits of the address choose the table entry and the low bits the offset within the
    // page. With a page_shift of 12 and a mask of 0xFFF, address 0x2345 reads entry 2 at offset
    // 0x345.
    uint8_t byte(jva address) const {
        const VPT_tlb& tlb = list.page_table;
        const uint64_t entry = tlb.entries[address >> tlb.page_shift];
        EXPECT_NE(entry, 0u) << "unmapped jva " << address;
        // EXPECT_NE does not leave the function, so an unmapped page must return here before its
        // zero entry is translated to a host pointer.
        if (entry == 0) return 0;
        return RecordingProvider::host_of_physical(entry)[address & tlb.mask];
    }

    // Translates each byte separately, because pages that are neighbours in jva space need not be
    // neighbours in physical memory.
    bool holds(jva address, const uint8_t* expected, size_t size) const {
        for (size_t i = 0; i < size; ++i)
            if (byte(address + static_cast<jva>(i)) != expected[i]) return false;
        return true;
    }
};

// Records the addresses that completion passes to the generate step. An address still at
// VELK_JVA_NONE means the step did not run, and generated counts its calls.
struct Job {
    jva instructions = VELK_JVA_NONE;
    jva level_states = VELK_JVA_NONE;
    jva level_fills = VELK_JVA_NONE;
    jva level_list = VELK_JVA_NONE;
    jva fills = VELK_JVA_NONE;
    int generated = 0;
};

// The steps keep a pointer to the job, so the job must stay alive until KWVM2_complete has
// returned. Steps not set here stay null through the empty braces.
KWVM2_CompletionSteps steps_for(Job& job) {
    KWVM2_CompletionSteps steps{};
    steps.command_list = &job;
    steps.generate = [](void* context, VELK_DisplayList*, jva instructions, jva states, jva level_fills, jva list,
                        jva fills) {
        Job& j = *static_cast<Job*>(context);
        // The braces build a whole new Job before it is assigned, so the old count is read first
        // and survives while the addresses are replaced.
        j = {instructions, states, level_fills, list, fills, j.generated + 1};
        return true;
    };
    return steps;
}

// Sets how many bytes one slot index stands for: with 16, index 5 begins 80 bytes into the table.
// A failed assertion leaves only this helper, and the calling test runs on.
void set_slot_size(KWVM2_Instance* instance, uint32_t type, uint64_t size) {
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_SET_SLOT_SIZE;
    op.amount = size;
    ASSERT_TRUE(KWVM2_extended_function(instance, type, &op));
}

// Keeps its own copy of the bytes it writes, then looks them up after completion through the page
// table instead of the host pointers. A wrong address, a wrong table entry or an overlap all show
// up as a mismatch.
TEST(MemoryManager, HardwareReadsBackEveryAddressThroughThePageTable) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    for (uint32_t type = 0; type < KWVM2_MEMORY_TYPES; ++type) EXPECT_NE(instance->allocators[type], nullptr);
    ASSERT_TRUE(KWVM2_setup_hw_freelist(instance));

    struct Piece {
        jva address;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> heap;
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        // One request in fifty may reach 9000 bytes and the rest stay at 300 or less, which mixes
        // large pieces into runs of small ones. Adding 1 rules out a size of zero.
        const size_t size = 1 + random() % (i % 50 == 49 ? 9000 : 300);
        jva address = VELK_JVA_NONE;
        auto* host = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, size, &address, nullptr));
        ASSERT_NE(host, nullptr);
        if (i == 0) {
            EXPECT_EQ(address, 0u) << "the job's first goto is jva 0";
        }
        Piece piece{address, std::vector<uint8_t>(size)};
        for (auto& b : piece.bytes) b = static_cast<uint8_t>(random());
        std::memcpy(host, piece.bytes.data(), size);
        heap.push_back(std::move(piece));
    }

    // A slot table of 16-byte slots, some of them aligned to 64 bytes.
    set_slot_size(instance, KWVM2_MT_LEVEL_STATE_TABLE, 16);
    std::map<uint32_t, std::vector<uint8_t>> states;
    for (int i = 0; i < 700; ++i) {
        uint32_t index = 0;
        // Unaligned requests of more than one slot may not fit the block's end.
        const uint32_t count = i % 5 == 0 ? 1 + i % 3 : 1;
        // Every fifth request is aligned and asks for 1 to 3 slots: i = 5 gives 1 + 5 % 3 = 3
        // slots, or 48 bytes, and i = 10 gives 2. The others ask for a single slot.
        auto* host = static_cast<uint8_t*>(
            i % 5 == 0 ? KWVM2_alloc_slots_aligned(instance, KWVM2_MT_LEVEL_STATE_TABLE, 64, count, &index)
                       : KWVM2_alloc_slots(instance, KWVM2_MT_LEVEL_STATE_TABLE, count, &index));
        ASSERT_NE(host, nullptr) << instance->last_error;
        // An alignment of 64 bytes over 16-byte slots means the index is a multiple of 64 / 16 =
        // 4.
        if (i % 5 == 0) {
            EXPECT_EQ(index % 4, 0u);
        }
        std::vector<uint8_t> bytes(16 * count);
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        std::memcpy(host, bytes.data(), bytes.size());
        // Catches only a repeated first index. Overlapping tails of longer requests show up later,
        // when the bytes are compared.
        EXPECT_FALSE(states.count(index));
        states[index] = bytes;
    }

    // Level-list entries on several channels, long enough to run across blocks.
    struct Entry {
        uint32_t reference;
        std::vector<uint8_t> bytes;
        uint32_t patched = 0xFFFFFFFF;
    };
    // Sized once and not grown afterwards, because the patch calls below are given the address of
    // each entry's patched field. Moving the entries would leave those pointers dangling.
    std::vector<Entry> entries(300);
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        e.bytes.resize(4 + random() % 100);
        for (auto& b : e.bytes) b = static_cast<uint8_t>(random());
        const uint8_t channel = static_cast<uint8_t>(std::array<int, 3>{0, 1, 5}[i % 3]);
        ASSERT_TRUE(KWVM2_level_list_add(instance, 0, e.bytes.size(), e.bytes.data(), channel, &e.reference));
        // The low byte of a reference carries the channel it was added on.
        EXPECT_EQ(e.reference & 0xFF, channel);
    }
    // Patching waits until all entries are added, so references from different channels and blocks
    // are outstanding together. The sentinel in patched shows later whether a value arrived.
    for (Entry& e : entries) ASSERT_TRUE(KWVM2_level_list_patch(instance, e.reference, &e.patched));

    // One slot is one 32-bit word, so instruction, the first slot's index, is also a word offset
    // into the instruction table.
    set_slot_size(instance, KWVM2_MT_INSTRUCTIONS, 4);
    uint32_t instruction = 0;
    auto* words = static_cast<uint32_t*>(KWVM2_alloc_slots(instance, KWVM2_MT_INSTRUCTIONS, 16, &instruction));
    ASSERT_NE(words, nullptr);
    for (uint32_t i = 0; i < 16; ++i) words[i] = 0xC0DE0000 + i;

    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    Job job;
    const KWVM2_CompletionSteps steps = steps_for(job);
    ASSERT_TRUE(KWVM2_complete(instance, &steps, [](uint32_t address, uint32_t* target) { *target = address; }));
    KWVM2_delete(instance);
    EXPECT_EQ(job.generated, 1);

    const HardwareView view{*list};
    for (const Piece& piece : heap) EXPECT_TRUE(view.holds(piece.address, piece.bytes.data(), piece.bytes.size()));
    // Slot indices count from the start of the table, whose address is known only once the
    // generate step has received it. Index 3 is therefore looked up at level_states + 48.
    for (const auto& [index, bytes] : states)
        EXPECT_TRUE(view.holds(job.level_states + index * 16, bytes.data(), bytes.size())) << index;
    for (const Entry& e : entries) {
        ASSERT_NE(e.patched, 0xFFFFFFFFu);
        EXPECT_TRUE(view.holds(job.level_list + e.patched, e.bytes.data(), e.bytes.size()));
    }
    // Compares one byte per word, the low one, which a little-endian host stores first. For i = 5
    // the word 0xC0DE0005 must show 5 at byte (instruction + 5) * 4.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(view.byte(job.instructions + (instruction + i) * 4), (0xC0DE0000 + i) & 0xFF);
    EXPECT_NE(list->free_list_blocks, 0u);
    EXPECT_GT(list->address_space_end, job.instructions);
    // The pages that hold the page table count as handed out but are not in the block list, so
    // they are subtracted: 100 pages out with 2 for the table leaves 98 listed.
    EXPECT_EQ(block_list(*list).size(), f.provider.pages_out() - list->page_table.block_count);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

// What the test expects of one live allocation: byte i holds pattern + i, modulo 256. The size
// follows a truncation, since later calls and checks need the current one.
struct Allocation {
    uint8_t* host;
    uint64_t size;
    uint32_t type;
    uint8_t pattern;
};

// Random work on an open instance. Any request may fail; what succeeds must never overlap, must stay aligned and
// must keep its bytes.
class Workload {
public:
    Workload(KWVM2_Instance* instance, uint32_t seed) : instance_(instance), random_(seed) {}

    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            switch (random_() % 10) {
                case 0:
                case 1:
                case 2:
                // About one heap request in eight draws from sizes up to 9000 bytes, and the
                // others stay at 200 or less.
                case 3: allocate(KWVM2_MT_DL_HEAP, 1 + random_() % (random_() % 8 == 0 ? 9000 : 200)); break;
                case 4: allocate(KWVM2_MT_PERMANENT_DL_HEAP, 1 + random_() % 500); break;
                case 5: allocate(KWVM2_MT_IMAGES, 1 + random_() % 20000); break;
                case 6: free_image(); break;
                case 7: truncate_image(); break;
                case 8: protect(); break;
                case 9: KWVM2_mark_full_ready(instance_); break;
            }
        }
    }

    // Page-sized allocations, one block each.
    void fill_pages(int count) {
        // Two requests of 4000 bytes cannot share a page of 4096, so the page count grows with the
        // number of calls.
        for (int i = 0; i < count; ++i) allocate(KWVM2_MT_DL_HEAP, 4000);
    }

    void check() const {
        for (const auto& entry : live_) {
            const auto& a = entry.second;
            bool kept = true;
            for_marked(a.size, [&](uint64_t i) { kept = kept && a.host[i] == static_cast<uint8_t>(a.pattern + i); });
            ASSERT_TRUE(kept) << "type " << a.type << " size " << a.size << " lost its bytes";
        }
    }

    // Puts a callback on the list that adds one to *calls. The counter must outlive the list, or
    // the instance if the list is discarded. When the allocation fails nothing is linked and the
    // counter stays as it was.
    void add_extension(int* calls) {
        auto* record = static_cast<uint8_t*>(KWVM2_alloc_ex(
            instance_, KWVM2_MT_DL_HEAP, 0, sizeof(VELK_DisplayListExtension) + sizeof(int*), nullptr, nullptr));
        if (!record) return;
        auto* extension = reinterpret_cast<VELK_DisplayListExtension*>(record);
        auto* payload = reinterpret_cast<int**>(record + sizeof(VELK_DisplayListExtension));
        *payload = calls;
        extension->context = payload;
        // The callback reads its payload, which lives in list memory.
        extension->callback = [](void* context, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t,
                                 const SO_PixelFormat*, const SO_PixelFormat*) {
            ++**static_cast<int**>(context);
            return true;
        };
        VELK_DisplayList* list = KWVM2_get_display_list(instance_);
        // The old head is saved in next before it is replaced, otherwise extensions already on the
        // list would be lost.
        extension->next = list->extensions;
        list->extensions = extension;
    }

private:
    // Both ends and a byte in every 64 carry the pattern: enough to see an overlap, cheap enough to run often.
    template <class Visit>
    static void for_marked(uint64_t size, Visit&& visit) {
        // For a size of 200 this visits 0 to 16, then 80, 144, and 184 to 199. Sizes up to 32 are
        // visited byte by byte, so size - 16 is computed only for larger sizes and cannot wrap
        // around.
        for (uint64_t i = 0; i < size; i = i < 16 || i + 16 >= size ? i + 1 : std::min(i + 64, size - 16)) visit(i);
    }

    void allocate(uint32_t type, uint64_t size) {
        const uint32_t alignment = std::array<uint32_t, 4>{0, 8, 16, 64}[random_() % 4];
        jva address = VELK_JVA_NONE;
        auto* host = static_cast<uint8_t*>(
            KWVM2_alloc_ex(instance_, type, alignment, size, random_() % 2 ? &address : nullptr, nullptr));
        // A failed request draws no pattern, so two runs with the same seed take the same steps
        // only up to their first difference in outcome.
        if (!host) return;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % std::max(alignment, 4u), 0u);
        // Live allocations are sorted by start and already disjoint, so only the two neighbours
        // can collide. A start that is already live is found here as well and fails the first
        // check. Both checks come before the pattern is written, so a collision does not overwrite
        // a neighbour's bytes.
        auto after = live_.lower_bound(host);
        if (after != live_.end()) {
            ASSERT_LE(host + size, after->first) << "overlaps the next allocation";
        }
        if (after != live_.begin()) {
            const Allocation& before = std::prev(after)->second;
            ASSERT_LE(before.host + before.size, host) << "overlaps the previous allocation";
        }
        const auto pattern = static_cast<uint8_t>(random_());
        for_marked(size, [&](uint64_t i) { host[i] = static_cast<uint8_t>(pattern + i); });
        live_[host] = {host, size, type, pattern};
    }

    // Returns a pointer into the map, valid until that entry is erased, or null when no image is
    // live.
    Allocation* pick_image() {
        std::vector<Allocation*> images;
        for (auto& [start, a] : live_)
            if (a.type == KWVM2_MT_IMAGES) images.push_back(&a);
        return images.empty() ? nullptr : images[random_() % images.size()];
    }

    void free_image() {
        if (Allocation* image = pick_image()) {
            KWVM2_free(instance_, KWVM2_MT_IMAGES, image->host, image->size);
            // The entry has to go, because the freed range may be handed out again and would then
            // count as an overlap.
            live_.erase(image->host);
        }
    }

    void truncate_image() {
        Allocation* image = pick_image();
        // A size of 1 would make the modulus below zero. Otherwise the new size lies between 1 and
        // one less than the old.
        if (!image || image->size < 2) return;
        const uint64_t size = 1 + random_() % (image->size - 1);
        if (!KWVM2_truncate(instance_, KWVM2_MT_IMAGES, image->host, image->size, size)) return;
        // The positions check() visits depend on the size. The early ones are a subset of those
        // already written, but the last 16 bytes of the shorter image may never have been marked,
        // so they are written now.
        image->size = size;
        // The new end carries the pattern too.
        for (uint64_t i = size > 16 ? size - 16 : 0; i < size; ++i)
            image->host[i] = static_cast<uint8_t>(image->pattern + i);
    }

    void protect() {
        KWVM2_ExtendedOp op;
        op.operation = KWVM2_EXT_PROTECT;
        op.amount = 8 + random_() % 300;
        // The call receives op by pointer, so the amount is kept apart to unprotect exactly what
        // was protected. In about half the cases the protection is left in place until completion.
        const uint64_t amount = op.amount;
        if (!KWVM2_extended_function(instance_, KWVM2_MT_DL_HEAP, &op)) return;
        if (random_() % 2) {
            KWVM2_ExtendedOp back;
            back.operation = KWVM2_EXT_UNPROTECT;
            back.amount = amount;
            EXPECT_TRUE(KWVM2_extended_function(instance_, KWVM2_MT_DL_HEAP, &back));
        }
    }

    KWVM2_Instance* instance_;
    std::mt19937 random_;
    std::map<uint8_t*, Allocation> live_;
};

struct RunResult {
    bool made = false;
    bool completed = false;
    int callbacks = 0;
};

// One list's life: make, work, then complete and hand over, or discard. Every page must come back once.
RunResult live_one_list(bool hardware, bool discard, size_t failing, uint32_t seed) {
    RunResult result;
    ListFixture f(hardware, uint64_t{64} << 20, 4096);
    // Set before the instance is made, so that the requests of its creation can fail too. SIZE_MAX
    // stands for a run without a failure.
    f.provider.fail_request(failing);
    KWVM2_Instance* instance = f.make();
    if (!instance) return result;
    result.made = true;
    // The result is ignored because this call may be the one that meets the failing request, and
    // the list must remain usable then.
    if (hardware) (void)KWVM2_setup_hw_freelist(instance);
    Workload work(instance, seed);
    work.run(400);
    // The list or the instance is deleted before this function returns, so the pointer to the
    // local result is not used after its lifetime.
    work.add_extension(&result.callbacks);
    work.check();
    // An ASSERT inside the workload returns only from its own helper, so the failure has to be
    // asked for here. The instance is still deleted on the way out.
    if (::testing::Test::HasFatalFailure()) {
        KWVM2_delete(instance);
        return result;
    }
    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    // Deleting an instance that was not completed discards its list as well, so the list pointer
    // must not be used or deleted afterwards. The extension is still expected to run.
    if (discard) {
        KWVM2_delete(instance);
        return result;
    }
    Job job;
    const KWVM2_CompletionSteps steps = steps_for(job);
    result.completed = KWVM2_complete(instance, &steps, nullptr);
    KWVM2_delete(instance);
    VELK_display_list_delete(list);
    return result;
}

TEST(MemoryManager, RandomWorkNeverOverlapsAndEveryPageComesBackOnce) {
    for (bool hardware : {false, true}) {
        for (bool discard : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "hardware " << hardware << " discard " << discard);
            const RunResult result = live_one_list(hardware, discard, SIZE_MAX, 11);
            EXPECT_TRUE(result.made);
            EXPECT_EQ(result.completed, !discard);
            EXPECT_EQ(result.callbacks, 1) << "the extension runs once, before its memory goes";
        }
    }
}

TEST(MemoryManager, AnyFailedProviderRequestLeavesTheListCompletable) {
    for (bool hardware : {false, true}) {
        // How many requests one whole run makes.
        ListFixture probe(hardware, uint64_t{64} << 20, 4096);
        size_t requests = 0;
        {
            KWVM2_Instance* instance = probe.make();
            ASSERT_NE(instance, nullptr);
            // The seed and amounts must match those of the loop below, otherwise the counted
            // requests would not be the ones that are made to fail.
            Workload work(instance, 5);
            work.run(300);
            work.fill_pages(1100);
            VELK_DisplayList* list = KWVM2_get_display_list(instance);
            Job job;
            const KWVM2_CompletionSteps steps = steps_for(job);
            EXPECT_TRUE(KWVM2_complete(instance, &steps, nullptr));
            KWVM2_delete(instance);
            requests = probe.provider.requests();
            // Without arena requests the second half of the loop below would test nothing.
            EXPECT_GT(probe.arena.requests(), 0u);
            // Enough pages that the list's block list runs over several chunks.
            EXPECT_GT(list->block_list_count, 2 * (list->block_list_chunk_size / 8 - 1));
            VELK_display_list_delete(list);
        }
        const size_t arena_requests = probe.arena.requests();
        // Failure indices start at 0. With 1000 provider and 20 arena requests, 0 to 999 fail a
        // provider request, 1000 lies past the last one counted, and 1001 to 1020 fail arena
        // requests 0 to 19.
        for (size_t failing = 0; failing <= requests + arena_requests; ++failing) {
            SCOPED_TRACE(::testing::Message() << "hardware " << hardware << " failing " << failing);
            ListFixture f(hardware, uint64_t{64} << 20, 4096);
            // The provider's requests first, then the list arena's.
            if (failing <= requests) {
                f.provider.fail_request(failing);
            } else {
                f.arena.fail_request(failing - requests - 1);
            }
            KWVM2_Instance* instance = f.make();
            // Creation itself may fail, and then there is nothing to complete or delete. Once an
            // instance exists, one failed request must not stop completion.
            if (!instance) continue;
            Workload work(instance, 5);
            work.run(300);
            work.fill_pages(1100);
            work.check();
            VELK_DisplayList* list = KWVM2_get_display_list(instance);
            Job job;
            const KWVM2_CompletionSteps steps = steps_for(job);
            EXPECT_TRUE(KWVM2_complete(instance, &steps, nullptr));
            KWVM2_delete(instance);
            VELK_display_list_delete(list);
            // Stops at the first fatal failure, after both deletes, instead of repeating it for
            // the remaining indices.
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

namespace {

TEST(MemoryManager, AdoptedMemorySurvivesItsFirstListAndIsFreedOnce) {
    ListFixture f(false);
    KWVM2_Instance* parent = f.make();
    ASSERT_NE(parent, nullptr);
    const KWVM2_ChildRecord record{parent, nullptr};
    KWVM2_Instance* child = KWVM2_child_new(&record);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(parent->child, child);

    KWVM2_Handle* handle = nullptr;
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(parent, KWVM2_MT_IMAGES, 0, 10000, nullptr, &handle));
    ASSERT_NE(image, nullptr);
    ASSERT_NE(handle, nullptr);
    std::memset(image, 0x5A, 10000);
    jva address = 0;
    ASSERT_TRUE(KWVM2_link(parent, handle, &address));
    // Linking the handle to the child after the parent moves its ownership: the owner becomes the
    // child and the handle is marked as adopted.
    ASSERT_TRUE(KWVM2_link(child, handle, &address));
    EXPECT_EQ(handle->owner, child);
    EXPECT_TRUE(handle->adopted);

    // The host's order: the first list is finished, rendered and deleted before the next one.
    VELK_DisplayList* first = KWVM2_get_display_list(parent);
    ASSERT_TRUE(KWVM2_complete(parent, nullptr, nullptr));
    KWVM2_delete(parent);
    const std::vector<uint64_t> first_pages = block_list(*first);
    // Entries of this software list can be compared with host addresses. The image must be missing
    // from the first list and appear once in the second; listed in both, its memory would be freed
    // twice.
    EXPECT_EQ(std::count(first_pages.begin(), first_pages.end(), reinterpret_cast<uintptr_t>(image)), 0);
    VELK_display_list_delete(first);
    EXPECT_EQ(image[9999], 0x5A) << "the adopted image outlived its first list";

    VELK_DisplayList* second = KWVM2_get_display_list(child);
    ASSERT_TRUE(KWVM2_complete(child, nullptr, nullptr));
    KWVM2_delete(child);
    const std::vector<uint64_t> second_pages = block_list(*second);
    EXPECT_EQ(std::count(second_pages.begin(), second_pages.end(), reinterpret_cast<uintptr_t>(image)), 1);
    VELK_display_list_delete(second);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

TEST(MemoryManager, FreeingAnAdoptedHandleKeepsItsMemory) {
    ListFixture f(false);
    KWVM2_Instance* parent = f.make();
    ASSERT_NE(parent, nullptr);
    const KWVM2_ChildRecord record{parent, nullptr};
    KWVM2_Instance* child = KWVM2_child_new(&record);
    ASSERT_NE(child, nullptr);
    KWVM2_Handle* handle = nullptr;
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(parent, KWVM2_MT_IMAGES, 0, 3000, nullptr, &handle));
    ASSERT_NE(image, nullptr);
    jva address = 0;
    ASSERT_TRUE(KWVM2_link(parent, handle, &address));
    ASSERT_TRUE(KWVM2_link(child, handle, &address));
    image[0] = 0x77;
    // The child owns the handle by now, yet freeing it must leave the bytes readable, which the
    // marker written just before shows.
    KWVM2_free_handled(child, handle);
    EXPECT_EQ(image[0], 0x77);
    // Deleting a parent before its child keeps the shared face allocator for the child.
    KWVM2_delete(parent);
    // Kind 3 is served by the face allocator, so this request fails if deleting the parent took
    // that allocator along.
    void* face = KWVM2_alloc_working(child, 64, 3);
    EXPECT_NE(face, nullptr);
    KWVM2_free_working(child, face, 3);
    VELK_DisplayList* list = KWVM2_get_display_list(child);
    ASSERT_TRUE(KWVM2_complete(child, nullptr, nullptr));
    KWVM2_delete(child);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

TEST(MemoryManager, InstancesWithoutAListServeWorkingMemoryOnly) {
    EXPECT_EQ(KWVM2_new(nullptr), nullptr);
    KWVM2_Config none{};
    EXPECT_EQ(KWVM2_new(&none), nullptr) << "neither arena";

    test::TestArena arena;
    KWVM2_Config document{};
    document.main_arena = &arena;
    document.kind = 4;
    document.name = "kwvm_doc with a name longer than thirty characters";
    KWVM2_Instance* instance = KWVM2_new(&document);
    ASSERT_NE(instance, nullptr);
    // The name is cut to 30 characters plus the terminator, so "longer than" ends at "th".
    EXPECT_STREQ(instance->name, "kwvm_doc with a name longer th");
    // With no display list there is no allocator for any type, and requests by type fail as
    // unsupported while working memory is still served.
    for (kwvm2_Allocator* allocator : instance->allocators) EXPECT_EQ(allocator, nullptr);
    EXPECT_EQ(KWVM2_alloc_ex(instance, KWVM2_MT_DL_HEAP, 0, 8, nullptr, nullptr), nullptr);
    EXPECT_EQ(instance->last_error, KWVM2_UNSUPPORTED);
    for (uint32_t kind : {1u, 3u, 10u}) {
        void* memory = KWVM2_alloc_working(instance, 200, kind);
        ASSERT_NE(memory, nullptr) << kind;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 8, 0u);
        KWVM2_free_working(instance, memory, kind);
    }
    EXPECT_EQ(KWVM2_get_working_gmm(instance, 10), instance->ultralight);
    EXPECT_EQ(KWVM2_get_working_gmm(instance, 3), instance->face->allocator);
    KWVM2_delete(instance);

    // A list instance cannot do without its provider.
    document.second_arena = &arena;
    document.make_display_list = true;
    const uint64_t size = 1 << 20;
    // The configuration stores a pointer to the size, so the variable must live through the
    // KWVM2_new call.
    document.memory_size = &size;
    EXPECT_EQ(KWVM2_new(&document), nullptr);
    // Covers both the deleted instance and the refused one: a creation that fails has to give back
    // whatever it took from the arena.
    EXPECT_EQ(arena.blocks_out(), 0u);
}

}  // namespace

namespace {

TEST(MemoryManager, CompletionReportsAJobCutShortAndTheListStillGoesBackWhole) {
    struct Case {
        const char* why;
        uint64_t memory;
        bool generates;
        bool completes;
    };
    // Each case names the memory size, what the generate step returns and what completion should
    // report. The last one generates successfully and must still report failure, with only 49152
    // bytes of address space.
    for (const Case& c : {Case{"all well", uint64_t{64} << 20, true, true},
                          Case{"the job cannot be generated", uint64_t{64} << 20, false, false},
                          // Twelve pages of address space: the tables cannot all be bound.
                          Case{"the tables do not fit the page table", 12 * 4096, true, false}}) {
        SCOPED_TRACE(c.why);
        ListFixture f(true, c.memory);
        KWVM2_Instance* instance = f.make();
        ASSERT_NE(instance, nullptr);
        set_slot_size(instance, KWVM2_MT_LEVEL_STATE_TABLE, 16);
        // Twelve requests of 200 slots at 16 bytes ask for 38400 bytes in all. The results are
        // ignored because some may be refused in the smallest case.
        for (int i = 0; i < 12; ++i) {
            uint32_t index = 0;
            (void)KWVM2_alloc_slots_aligned(instance, KWVM2_MT_LEVEL_STATE_TABLE, 16, 200, &index);
        }
        VELK_DisplayList* list = KWVM2_get_display_list(instance);
        // Must be set before completion, because a layer number above zero is what calls for the
        // recovery step.
        list->layer_number = 1;
        struct Generator {
            bool generates;
            int recoveries;
        } generator{c.generates, 0};
        KWVM2_CompletionSteps steps{};
        steps.command_list = &generator;
        steps.generate = [](void* context, VELK_DisplayList*, jva, jva, jva, jva, jva) {
            return static_cast<Generator*>(context)->generates;
        };
        steps.generate_recovery = [](void* context, VELK_DisplayList*, jva) {
            ++static_cast<Generator*>(context)->recoveries;
            return true;
        };
        EXPECT_EQ(KWVM2_complete(instance, &steps, nullptr), c.completes);
        // Expected in all three cases, so the recovery step runs even when the job is not
        // generated or the tables cannot be bound.
        EXPECT_EQ(generator.recoveries, 1) << "a later layer carries the recovery joblet";
        KWVM2_delete(instance);
        VELK_display_list_delete(list);
        // Holds after a failed completion too: the list still owns its pages and deleting it
        // returns them all.
        EXPECT_EQ(f.provider.pages_out(), 0u);
    }
}

}  // namespace
