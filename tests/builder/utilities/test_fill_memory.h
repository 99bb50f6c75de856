// List memory for tests: display-list memory that goes with the fixture, fill-table slots in one array, and working
// memory that must come back through the allocator family it came from. Any request can be made to fail.
#pragma once

#include "builder/utilities/fill_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace test {

// Hands the builder a table of callbacks whose context is the fixture itself, so each callback can
// reach the maps and counters that a test reads afterwards. Requests for blocks, slots, links,
// addresses and truncation draw from one running count, and the request whose number matches the
// chosen one is refused. Plain, addressed and handled blocks share one map that owns them, handles
// are keys to blocks in it, and slots come from a fixed array filled upwards. Freeing something
// unknown fails the running test, but memory still held at the end is freed quietly, so a test
// must check the live counts itself.
class TestFillMemory {
public:
    // The array gets its full 262,144 bytes here and is not resized later, so slot pointers stay
    // good while further slots are taken.
    TestFillMemory() : slots_(kSlotBytes * kMaxSlots, 0) {}
    // The callback table holds this object's address as its context, so a copied table would still
    // lead to the first fixture.
    TestFillMemory(const TestFillMemory&) = delete;
    TestFillMemory& operator=(const TestFillMemory&) = delete;
    ~TestFillMemory() {
        // Handled blocks are in this map too, so freeing through the handles as well would free
        // them twice.
        for (auto& [pointer, block] : list_blocks_) std::free(pointer);
        for (auto& [pointer, family] : working_) std::free(pointer);
    }

    const velk::FillMemory* memory() const { return &interface_; }

    // Counting from now and from 0, over every kind of request.
    void fail_request(size_t n) { failing_ = requests_ + n; }
    void stop_failing() { failing_ = SIZE_MAX; }
    // Slot tables stand outside the numbered requests: this refuses them from now on, and
    // stop_failing does not undo it.
    void refuse_slot_table() { refuse_slot_table_ = true; }

    size_t working_live() const { return working_.size(); }
    // Counts by family: asking for kind 1 also counts the blocks taken as kind 2.
    size_t working_live(uint32_t kind) const {
        size_t count = 0;
        for (auto& [pointer, family] : working_) count += family == family_of(kind);
        return count;
    }
    size_t list_allocations(velk::MemoryType type) const {
        size_t count = 0;
        for (auto& [pointer, block] : list_blocks_) count += block.type == type;
        return count;
    }
    // How often a handled block was linked into the list; handles stand for their blocks.
    size_t links(const void* address) const {
        // The map runs from handle to block, so finding a block means a scan. A block not linked
        // yet gives 0, as does an address without a handle.
        for (auto& [handle, pointer] : handles_)
            if (pointer == address) return link_counts_.count(handle) ? link_counts_.at(handle) : 0;
        return 0;
    }
    size_t handles_live() const { return handles_.size(); }
    // Throws std::out_of_range unless the pointer is a live list block. After truncate_handled it
    // gives the shortened size.
    uint64_t list_bytes(const void* pointer) const { return list_blocks_.at(const_cast<void*>(pointer)).size; }
    bool is_working(const void* pointer) const { return working_.count(const_cast<void*>(pointer)) != 0; }
    uint32_t slot_size() const { return slot_size_; }
    uint64_t maximum_slots() const { return maximum_slots_; }
    const uint8_t* slot(uint32_t index) const { return &slots_[index * kSlotBytes]; }
    uint32_t slots_used() const { return next_slot_; }

private:
    static constexpr uint32_t kSlotBytes = 4;
    static constexpr uint32_t kMaxSlots = 1 << 16;

    struct Block {
        velk::MemoryType type;
        uint64_t size;
    };

    // Kinds 1 and 2 share one allocator.
    static uint32_t family_of(uint32_t kind) { return kind == velk::kWorkingFace ? 3 : 1; }

    // Counts the request whether or not it fails. With requests_ at 5, fail_request(2) sets 7:
    // requests 5 and 6 pass, 7 is refused and 8 passes again.
    bool refuse() { return requests_++ == failing_; }

    static void* fresh(uint64_t size, uint32_t alignment) {
        // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at alignment 8
        // become 32 at 16. An empty request still gets one unit, so its pointer can serve as a map
        // key.
        const size_t align = alignment < 16 ? 16 : alignment;
        const size_t rounded = (size + align - 1) / align * align;
        void* pointer = std::aligned_alloc(align, rounded ? rounded : align);
        // A non-zero fill lets code that counts on zeroed memory show itself.
        std::memset(pointer, 0xCD, rounded ? rounded : align);
        return pointer;
    }

    static TestFillMemory& self(void* context) { return *static_cast<TestFillMemory*>(context); }

    const velk::FillMemory interface_{
        .context = this,
        .alloc = [](void* c, velk::MemoryType type, uint32_t alignment, uint64_t size) -> void* {
            if (self(c).refuse()) return nullptr;
            void* pointer = fresh(size, alignment);
            self(c).list_blocks_[pointer] = {type, size};
            return pointer;
        },
        .free =
            [](void* c, velk::MemoryType, void* address, uint64_t) {
                auto found = self(c).list_blocks_.find(address);
                // ASSERT_NE returns from the callback when it fails, so an unknown address reaches
                // neither the free nor the erase.
                ASSERT_NE(found, self(c).list_blocks_.end()) << "freed list memory that was never allocated";
                std::free(address);
                self(c).list_blocks_.erase(found);
            },
        .alloc_slots_aligned = [](void* c, velk::MemoryType, uint32_t alignment, uint64_t count,
                                  uint32_t* first) -> void* {
            TestFillMemory& m = self(c);
            if (m.refuse()) return nullptr;
            // The alignment in slots: 16 bytes make a step of 4, so with next_slot_ at 5 the run
            // starts at slot 8. Alignments below 4 bytes divide to 0 and are raised to 1.
            const uint32_t step = alignment / kSlotBytes ? alignment / kSlotBytes : 1;
            const uint32_t start = (m.next_slot_ + step - 1) / step * step;
            if (start + count > kMaxSlots) return nullptr;
            m.next_slot_ = start + static_cast<uint32_t>(count);
            *first = start;
            std::memset(&m.slots_[start * kSlotBytes], 0xCD, count * kSlotBytes);
            return &m.slots_[start * kSlotBytes];
        },
        .set_slot_table =
            [](void* c, velk::MemoryType, uint32_t slot_size, uint64_t maximum) {
                if (self(c).refuse_slot_table_) return false;
                self(c).slot_size_ = slot_size;
                self(c).maximum_slots_ = maximum;
                return true;
            },
        .alloc_working = [](void* c, uint64_t size, uint32_t kind) -> void* {
            if (self(c).refuse()) return nullptr;
            void* pointer = fresh(size, 16);
            self(c).working_[pointer] = family_of(kind);
            return pointer;
        },
        .free_working =
            [](void* c, void* pointer, uint32_t kind) {
                auto found = self(c).working_.find(pointer);
                ASSERT_NE(found, self(c).working_.end()) << "freed working memory that was never allocated";
                // A wrong family is reported, but the block is still freed and forgotten, so the
                // test can carry on.
                EXPECT_EQ(found->second, family_of(kind)) << "freed through another allocator";
                std::free(pointer);
                self(c).working_.erase(found);
            },
        .alloc_handled = [](void* c, velk::MemoryType type, uint32_t alignment, uint64_t size,
                            KWVM2_Handle** handle) -> void* {
            TestFillMemory& m = self(c);
            *handle = nullptr;
            if (m.refuse()) return nullptr;
            void* pointer = fresh(size, alignment);
            m.list_blocks_[pointer] = {type, size};
            *handle = reinterpret_cast<KWVM2_Handle*>(++m.next_handle_);
            m.handles_[*handle] = pointer;
            return pointer;
        },
        .free_handled =
            [](void* c, KWVM2_Handle* handle) {
                TestFillMemory& m = self(c);
                auto found = m.handles_.find(handle);
                ASSERT_NE(found, m.handles_.end()) << "freed a handle that was never made";
                // The block must leave the owning map too, or the destructor would free it again.
                // The handle's own entry goes last because found points into it.
                m.list_blocks_.erase(found->second);
                std::free(found->second);
                m.link_counts_.erase(handle);
                m.handles_.erase(found);
            },
        .link = [](void* c, KWVM2_Handle* handle, uint32_t* address) -> bool {
            TestFillMemory& m = self(c);
            if (m.refuse()) return false;
            EXPECT_EQ(m.handles_.count(handle), 1u) << "linked a handle that was never made";
            ++m.link_counts_[handle];
            // Every link takes a new address, also when the same handle is linked twice.
            if (address) *address = m.next_address_ += 0x1000;
            return true;
        },
        // Addresses count up in pages, so that each block has its own.
        .alloc_addressed = [](void* c, velk::MemoryType type, uint32_t alignment, uint64_t size,
                              uint32_t* address) -> void* {
            TestFillMemory& m = self(c);
            if (m.refuse()) return nullptr;
            void* pointer = fresh(size, alignment);
            m.list_blocks_[pointer] = {type, size};
            *address = m.next_address_ += 0x1000;
            return pointer;
        },
        .linked_block = [](void* c, velk::MemoryType, uint64_t, uint32_t* address) -> bool {
            // Gives out an address alone; no block is made, so there is nothing to give back.
            TestFillMemory& m = self(c);
            if (m.refuse()) return false;
            *address = m.next_address_ += 0x1000;
            return true;
        },
        .truncate_handled = [](void* c, KWVM2_Handle* handle, uint64_t new_size) -> bool {
            TestFillMemory& m = self(c);
            if (m.refuse()) return false;
            auto found = m.handles_.find(handle);
            EXPECT_NE(found, m.handles_.end()) << "shrank a handle that was never made";
            // The EXPECT above only records the failure, as ASSERT cannot return from a function
            // with a result. This line keeps the end iterator from being read.
            if (found == m.handles_.end()) return false;
            Block& block = m.list_blocks_.at(found->second);
            // Shrinking changes the recorded size only; the block stays where it is. The present
            // size is accepted, 0 is not.
            if (new_size == 0 || new_size > block.size) return false;
            block.size = new_size;
            return true;
        },
    };

    std::map<void*, Block> list_blocks_;
    std::map<void*, uint32_t> working_;
    std::map<KWVM2_Handle*, void*> handles_;
    std::map<KWVM2_Handle*, size_t> link_counts_;
    uintptr_t next_handle_ = 0x1000;
    uint32_t next_address_ = 0x100000;
    std::vector<uint8_t> slots_;
    uint32_t next_slot_ = 0;
    uint32_t slot_size_ = 0;
    uint64_t maximum_slots_ = 0;
    size_t requests_ = 0;
    size_t failing_ = SIZE_MAX;
    bool refuse_slot_table_ = false;
};

}  // namespace test
