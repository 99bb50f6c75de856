// The allocator against a model: random requests over a growable arena that is fed scattered runs by its minimise
// hook, and every block request of a fixed sequence failed in turn.
#include <gtest/gtest.h>
#include <revorav/memory.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

constexpr size_t kBlock = 4096;

// The byte a piece must hold at an index. Since 31 is odd, the values repeat only after 256 bytes,
// so contents moved by a smaller distance no longer match. Only the low eight bits of the seed
// count.
unsigned char pattern(uint32_t seed, size_t index) {
    return static_cast<unsigned char>(seed + index * 31);
}

// What the allocator has handed out, each piece filled with its own pattern.
class LiveSet {
public:
    // Address and neighbours are checked before the fill, which would otherwise overwrite another
    // piece's pattern and hide whose memory was handed out twice. A failed assertion leaves only
    // this method, so callers look at HasFatalFailure afterwards.
    void add(void* memory, size_t size, uint32_t seed) {
        auto* bytes = static_cast<unsigned char*>(memory);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes) % GMM_ALIGNMENT, 0u);
        // lower_bound finds the first piece at or beyond this address, so a piece with the very
        // same start is compared as the one after. As the recorded pieces lie apart in address
        // order, the two neighbours are enough to find an overlap.
        const auto after = pieces_.lower_bound(bytes);
        if (after != pieces_.end()) {
            ASSERT_LE(bytes + size, after->first) << "overlaps the piece after";
        }
        if (after != pieces_.begin()) {
            const auto& [start, piece] = *std::prev(after);
            ASSERT_LE(start + piece.size, bytes) << "overlaps the piece before";
        }
        for (size_t i = 0; i < size; ++i) bytes[i] = pattern(seed, i);
        pieces_[bytes] = {size, seed};
    }

    struct Piece {
        size_t size;
        uint32_t seed;
    };

    void check(void* memory) const {
        const auto* bytes = static_cast<unsigned char*>(memory);
        check_contents(bytes, pieces_.at(const_cast<unsigned char*>(bytes)), SIZE_MAX);
    }

    // Compares only the bytes both sizes share: a piece of 100 bytes moved to 40 is checked for
    // 40, one moved to 300 for 100. The address comes separately from the piece because after a
    // realloc the contents may lie elsewhere.
    static void check_contents(const unsigned char* bytes, const Piece& piece, size_t size) {
        for (size_t i = 0; i < std::min(size, piece.size); ++i) {
            ASSERT_EQ(bytes[i], pattern(piece.seed, i)) << "piece of " << piece.size << " changed at " << i;
        }
    }

    // Forgets the piece; its memory may already be gone.
    Piece take(void* memory) {
        const auto found = pieces_.find(static_cast<unsigned char*>(memory));
        const Piece piece = found->second;
        pieces_.erase(found);
        return piece;
    }

    // Reads the contents, so it has to run before the piece is freed.
    void remove(void* memory) {
        check(memory);
        take(memory);
    }

    void check_all() const {
        for (const auto& [bytes, piece] : pieces_) check_contents(bytes, piece, SIZE_MAX);
    }

    bool empty() const { return pieces_.empty(); }
    size_t count() const { return pieces_.size(); }
    size_t size_of(void* memory) const { return pieces_.at(static_cast<unsigned char*>(memory)).size; }
    // Draws once and gives null when the set is empty or the draw lands on `except`, even if other
    // pieces are live. Without `except`, null means an empty set.
    void* pick(std::mt19937& random, const void* except = nullptr) const {
        if (pieces_.empty()) return nullptr;
        auto it = std::next(pieces_.begin(), random() % pieces_.size());
        return it->first == except ? nullptr : it->first;
    }

private:
    std::map<unsigned char*, Piece> pieces_;
};

// Of 50 draws, 39 ask for under 128 bytes, five for under 2000, three for less than a block and
// one for less than three blocks. The other two lie on either side of the largest request that
// fits one block. Zero is a possible size too.
size_t random_size(std::mt19937& random) {
    switch (random() % 50) {
        case 0: return kBlock - GMM_BLOCK_OVERHEAD;
        case 1: return kBlock - GMM_BLOCK_OVERHEAD + 1;
        case 2: return random() % (3 * kBlock);
        case 3:
        case 4:
        case 5: return random() % kBlock;
        case 6:
        case 7:
        case 8:
        case 9:
        case 10: return random() % 2000;
        default: return random() % 128;
    }
}

// The world of the random test: a source of blocks, a growable arena that is handed pieces of them, and the allocator.
class Scattered {
public:
    explicit Scattered(uint32_t seed) : random_(seed) {
        gr_ = GAM_new_gr(&records_, kBlock, "model");
        // A constructor cannot use the fatal assertions, so a missing arena or allocator stays
        // null and is reported by run.
        if (!gr_) return;
        // Runs that lie apart, each handed over in pieces and out of order, some held back for the hook.
        for (int i = 0; i < 6; ++i) take_run(1 + random_() % 6, true);
        const GMM_Config config{gr_, "model", false};
        allocator_ = GMM_new_on_gam(&config);
    }

    void run(int operations) {
        ASSERT_NE(gr_, nullptr);
        ASSERT_NE(allocator_, nullptr);
        ASSERT_TRUE(GMM_register_minimise(allocator_, hook, this));
        for (int i = 0; i < operations; ++i) {
            step();
            if (::testing::Test::HasFatalFailure()) return;
        }
        live_.check_all();
        EXPECT_TRUE(gr_->DebugIntegrityCheck(gr_));
        // Without these counts a run could pass without ever having reached the hook, its frees or
        // its refusals.
        EXPECT_GT(hook_calls_, 0u);
        EXPECT_GT(frees_in_hook_, 0u);
        EXPECT_GT(refusals_, 0u);
    }

    ~Scattered() {
        // The allocator returns its blocks to the arena, so it goes first and the count must then
        // be zero. The arena does not give its territory back to the source; the runs recorded in
        // runs_ go back last, held-back pieces included.
        if (allocator_) GMM_delete(allocator_);
        if (gr_) {
            EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 0u) << "the allocator kept blocks";
            gr_->Delete(gr_);
        }
        for (const auto& [first, count] : runs_) source_.FreeBlock(&source_, first, count);
    }

private:
    void step() {
        // Cleared for each step, so that a refusal in an earlier one cannot excuse a failure in
        // this one.
        refused_ = false;
        const uint32_t seed = random_();
        const int action = random_() % 20;
        if (action < 9 || live_.empty()) {
            const size_t size = random_size(random_);
            void* memory = action == 0 ? GMM_calloc(allocator_, size) : GMM_alloc(allocator_, size);
            if (!memory) {
                // The allocator tries again when the hook answers true, so null is acceptable only
                // after the hook has said no in this step.
                ASSERT_TRUE(refused_) << "failed although the hook did not refuse";
                return;
            }
            if (action == 0) {
                for (size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char*>(memory)[i], 0);
            }
            check_territory(memory, size);
            live_.add(memory, size, seed);
        } else if (action < 13) {
            void* memory = live_.pick(random_);
            const size_t old_size = live_.size_of(memory);
            const size_t size = random_() % 2 ? random_size(random_) : old_size + random_() % 64;
            // GMM_realloc may call the hook, which frees live pieces; busy_ keeps it from picking
            // the one being resized.
            busy_ = memory;
            void* moved = GMM_realloc(allocator_, memory, size);
            busy_ = nullptr;
            if (!moved) {
                ASSERT_TRUE(refused_) << "failed although the hook did not refuse";
                return live_.check(memory);
            }
            // The old record goes first: a piece that stayed in place, or now covers its old
            // address, would otherwise seem to overlap itself.
            const LiveSet::Piece old = live_.take(memory);
            LiveSet::check_contents(static_cast<unsigned char*>(moved), old, size);
            check_territory(moved, size);
            live_.add(moved, size, seed);
        } else {
            void* memory = live_.pick(random_);
            live_.remove(memory);
            GMM_free(allocator_, memory);
        }
    }

    // Takes `count` blocks from the source and hands them over in pieces, in random order. Some pieces are held back
    // for later when `hold_back` is set.
    void take_run(uint32_t count, bool hold_back) {
        void* first = nullptr;
        ASSERT_TRUE(source_.AllocBlock(&source_, &first, count, 0, 0));
        runs_.emplace_back(first, count);
        std::vector<std::pair<char*, uint32_t>> pieces;
        for (uint32_t at = 0; at < count;) {
            const uint32_t length = std::min<uint32_t>(count - at, 1 + random_() % 3);
            pieces.emplace_back(static_cast<char*>(first) + at * kBlock, length);
            at += length;
        }
        std::shuffle(pieces.begin(), pieces.end(), random_);
        for (const auto& piece : pieces) {
            if (hold_back && random_() % 3 == 0) {
                held_back_.push_back(piece);
            } else {
                hand_over(piece.first, piece.second);
            }
        }
    }

    // The arena never lent these blocks, so it takes the call as a gift and grows by them. The map
    // keeps each piece's start and end as given, unmerged.
    void hand_over(char* first, uint32_t count) {
        gr_->FreeBlock(gr_, first, count);
        territory_[first] = first + count * kBlock;
    }

    void check_territory(void* memory, size_t size) {
        auto* bytes = static_cast<char*>(memory);
        // Neighbouring pieces join in the arena, so a piece may span several.
        auto at = territory_.upper_bound(bytes);
        ASSERT_NE(at, territory_.begin()) << "outside every run the arena was given";
        --at;
        char* end = at->second;
        // Take pieces of blocks 0 to 1 and 2 to 4, and 8,000 bytes from offset 4,136. They end at
        // 12,136, beyond the first piece's 8,192, so the piece starting there is looked up; its
        // end at 20,480 covers the rest.
        while (end < bytes + size) {
            const auto next = territory_.find(end);
            ASSERT_NE(next, territory_.end()) << "runs past what the arena was given";
            end = next->second;
        }
        ASSERT_GE(bytes, at->first);
    }

    static bool hook(void* context, GMM_Inst* allocator, uint32_t* bytes) {
        auto& world = *static_cast<Scattered*>(context);
        ++world.hook_calls_;
        EXPECT_EQ(allocator, world.allocator_);
        EXPECT_NE(*bytes, 0u);
        EXPECT_EQ(*bytes % kBlock, 0u) << "not a whole run";
        // Of eight choices, 0 refuses, 1 and 2 free a live piece, 3 hands over a held-back one and
        // the others take a fresh run. Where 1 to 3 find nothing to give they fall through to the
        // fresh run, so that true is not answered for nothing.
        const int choice = world.random_() % 8;
        if (choice == 0) {
            ++world.refusals_;
            world.refused_ = true;
            return false;
        }
        if (choice <= 2) {
            // Frees into the allocator that is asking, which must not hold its lock.
            if (void* memory = world.live_.pick(world.random_, world.busy_)) {
                world.live_.remove(memory);
                GMM_free(allocator, memory);
                ++world.frees_in_hook_;
                return true;
            }
        }
        if (choice == 3 && !world.held_back_.empty()) {
            // Perhaps too little.
            const auto piece = world.held_back_.back();
            world.held_back_.pop_back();
            world.hand_over(piece.first, piece.second);
            return true;
        }
        if (world.blocks_taken() > kBudgetBlocks) {
            world.refused_ = true;
            return false;
        }
        // Nothing is held back here, so the pieces can join up into a run as long as the one asked
        // for.
        world.take_run(*bytes / kBlock, false);
        return true;
    }

    size_t blocks_taken() const {
        size_t blocks = 0;
        for (const auto& run : runs_) blocks += run.second;
        return blocks;
    }

    static constexpr size_t kBudgetBlocks = 150;
    std::mt19937 random_;
    test::TestArena source_{kBlock};
    test::TestAllocator records_;
    GAM_Inst* gr_ = nullptr;
    GMM_Inst* allocator_ = nullptr;
    LiveSet live_;
    std::vector<std::pair<void*, uint32_t>> runs_;
    std::vector<std::pair<char*, uint32_t>> held_back_;
    std::map<char*, char*> territory_;
    const void* busy_ = nullptr;
    bool refused_ = false;
    size_t hook_calls_ = 0;
    size_t frees_in_hook_ = 0;
    size_t refusals_ = 0;
};

TEST(AllocatorModel, RandomRequestsOverScatteredRuns) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Scattered world(seed);
        world.run(20000);
    }
}

// A fixed sequence of requests, over an arena that refuses its request `failing` (and, with `and_later`, every one
// after it). A request may fail only when the arena refused it, and what was handed out stays intact.
void run_sequence(GMM_Inst* allocator, const test::TestArena& arena, size_t failing, bool and_later, LiveSet& live) {
    // The same seed on each call gives the same requests until the first failure, so a given
    // `failing` is a fixed point in the sequence.
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        const size_t requests_before = arena.requests();
        // Requests count from zero. With `failing` 5, a step that moves the count from 5 to 6 made
        // the refused request. With and_later, a step from 8 to 9 was refused as well, while one
        // that stays at 8 asked for nothing and has no excuse to fail.
        const auto refused = [&] {
            const size_t requests_after = arena.requests();
            return and_later ? requests_after > std::max(failing, requests_before)
                             : requests_before <= failing && failing < requests_after;
        };
        const uint32_t seed = random();
        const int action = random() % 20;
        if (action == 0) {
            // This frees every piece at once, so the set only forgets its records: the memory may
            // no longer be read.
            GMM_free_all(allocator);
            while (void* memory = live.pick(random)) live.take(memory);
        } else if (action < 10 || live.empty()) {
            const size_t size = random_size(random) * (random() % 10 == 0 ? 3 : 1);
            void* memory = GMM_alloc(allocator, size);
            if (!memory) {
                ASSERT_TRUE(refused()) << "failed with no refusal";
                continue;
            }
            live.add(memory, size, seed);
        } else if (action < 14) {
            void* memory = live.pick(random);
            const size_t size = random_size(random) * 2;
            void* moved = GMM_realloc(allocator, memory, size);
            if (!moved) {
                ASSERT_TRUE(refused()) << "failed with no refusal";
                live.check(memory);
                continue;
            }
            const LiveSet::Piece old = live.take(memory);
            LiveSet::check_contents(static_cast<unsigned char*>(moved), old, size);
            live.add(moved, size, seed);
        } else {
            void* memory = live.pick(random);
            live.remove(memory);
            GMM_free(allocator, memory);
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    live.check_all();
}

// Each block request of the sequence fails in turn, alone or with all after it; each chain of arenas sees the same.
TEST(AllocatorModel, FailingAnyBlockRequestFailsOnlyThatRequest) {
    for (const bool on_throttle : {false, true}) {
        for (const bool and_later : {false, true}) {
            SCOPED_TRACE(testing::Message() << "throttle " << on_throttle << ", and later " << and_later);
            size_t n = 0;
            for (;; ++n) {
                test::TestArena arena(kBlock);
                test::TestAllocator records;
                GAM_Inst* throttle = on_throttle ? GAM_new_throttle(&arena, &records, SIZE_MAX) : nullptr;
                // Set before the allocator exists, so request 0 is the one for its first block;
                // that is why only n = 0 may leave no allocator.
                arena.fail_request(n, and_later);
                const GMM_Config config{throttle ? throttle : &arena, "sequence", false};
                GMM_Inst* allocator = GMM_new_on_gam(&config);
                if (!allocator) {
                    EXPECT_TRUE(arena.has_failed());
                    EXPECT_EQ(n, 0u);
                } else {
                    LiveSet live;
                    run_sequence(allocator, arena, n, and_later, live);
                    GMM_delete(allocator);
                }
                // The arena has checked that each block came back once; now all of them have.
                EXPECT_EQ(arena.blocks_out(), 0u);
                if (throttle) throttle->Delete(throttle);
                // Once the sequence ends without reaching request n, each earlier one has had its
                // turn.
                if (::testing::Test::HasFailure() || !arena.has_failed()) break;
            }
            EXPECT_GT(n, 20u);
        }
    }
}

}  // namespace
