// A block provider for tests. It hands out runs of pages whose physical addresses differ from their host addresses,
// records every call, poisons what comes back, can fail a chosen request or answer short or scattered, and insists
// on getting every page back exactly once.
#pragma once

#include <vym_velk/display_list.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace test {

// Sits behind a C-style table of callbacks: the constructor fills the table, and the callbacks
// lead to take and give, which keep pages_ in step with what is out. The provider has to outlive
// whatever returns pages through it, because its destructor checks for pages still out.
class RecordingProvider : public VELK_BlockMemoryOps {
public:
    // Physical addresses are host addresses moved by this much, so that mixing them up shows.
    static constexpr uint64_t kPhysicalOffset = uint64_t{1} << 44;
    // Differs from the 0xCD that new_run writes, so a dump tells fresh memory from returned
    // memory.
    static constexpr int kFreedByte = 0xDD;

    // With unclaimed, the pages do lie in one run but the consecutive flag says false; with
    // scattered, they really are apart.
    enum class Answer { whole, short_run, scattered, unclaimed };

    explicit RecordingProvider(uint64_t page = 4096) : VELK_BlockMemoryOps{}, block_size_(page) {
        // The lambdas capture nothing and find their object through this pointer. A copied
        // provider would still point at the one it was copied from, which is why copying is
        // deleted below.
        context = this;
        alloc = [](VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t, uint32_t,
                   uint32_t block_class,
                   bool* consecutive) { return self(ops).take(host, physical, count, block_class, consecutive); };
        free = [](VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                  uint32_t count) { return self(ops).give(block_class, host, physical, count); };
        mark_full = [](VELK_BlockMemoryOps* ops, uint32_t, const uint64_t*, const uint64_t*, uint32_t count) {
            self(ops).marked_full_ += count;
            return true;
        };
        mark_transient = [](VELK_BlockMemoryOps* ops, const uint64_t*, uint32_t count) {
            self(ops).marked_transient_ += count;
            return true;
        };
        VELK_BlockMemoryOps::block_size = [](VELK_BlockMemoryOps* ops) { return self(ops).block_size_; };
        // References are only counted. A single give still takes a page back, however many were
        // added.
        inc_ref = [](VELK_BlockMemoryOps* ops, uint32_t, const uint64_t*, const uint64_t*, uint32_t count) {
            self(ops).references_ += count;
            return true;
        };
        register_min = [](VELK_BlockMemoryOps*, GMM_MinimiseFn, void*) { return true; };
    }
    RecordingProvider(const RecordingProvider&) = delete;
    RecordingProvider& operator=(const RecordingProvider&) = delete;
    // Runs are freed here even when pages are still out, so a failed expectation does not also
    // leak.
    ~RecordingProvider() {
        EXPECT_EQ(pages_.size(), 0u) << "pages were never given back";
        for (auto& [run, size] : runs_) std::free(run);
    }

    // Counts from the next request, starting at zero. After three requests, fail_request(1) sets
    // failing_ to 4: the request numbered 3 succeeds and the one after it fails. It fails once,
    // since the counter then moves past.
    void fail_request(size_t n) { failing_ = requests_ + n; }
    void stop_failing() { failing_ = SIZE_MAX; }
    void answer(Answer answer) { answer_ = answer; }
    bool has_failed() const { return has_failed_; }
    size_t requests() const { return requests_; }
    size_t pages_out() const { return pages_.size(); }
    size_t marked_full() const { return marked_full_; }
    size_t marked_transient() const { return marked_transient_; }
    size_t references() const { return references_; }
    uint64_t page_size() const { return block_size_; }
    // Classes of the pages given back, in order.
    const std::vector<uint32_t>& give_back_classes() const { return give_back_classes_; }
    // Throws std::out_of_range for a page that is not out at the moment.
    uint32_t class_of(uint64_t host) const { return pages_.at(reinterpret_cast<char*>(host)); }

    static uint8_t* host_of_physical(uint64_t physical) {
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(physical - kPhysicalOffset));
    }

private:
    static RecordingProvider& self(VELK_BlockMemoryOps* ops) { return *static_cast<RecordingProvider*>(ops->context); }

    char* new_run(uint32_t count) {
        void* memory = nullptr;
        if (posix_memalign(&memory, 4096, count * block_size_) != 0) return nullptr;
        std::memset(memory, 0xCD, count * block_size_);
        runs_[static_cast<char*>(memory)] = count;
        return static_cast<char*>(memory);
    }

    // Returns the number of pages handed out. A chosen failure returns 0 before any output is
    // written, yet still counts as a request.
    uint32_t take(uint64_t* host, uint64_t* physical, uint32_t count, uint32_t block_class, bool* consecutive) {
        if (requests_++ == failing_) {
            has_failed_ = true;
            return 0;
        }
        // A short run drops one page, so 4 asked gives 3. A request for a single page is answered
        // in full, as one less would be nothing.
        uint32_t given = answer_ == Answer::short_run && count > 1 ? count - 1 : count;
        *consecutive = answer_ != Answer::scattered && answer_ != Answer::unclaimed;
        for (uint32_t i = 0; i < given; ++i) {
            // A scattered answer leaves a gap of one page between blocks.
            char* page = nullptr;
            if (answer_ == Answer::scattered) {
                // Only the first page of the pair is handed out. The second never enters pages_,
                // and is released with its run.
                page = new_run(2);
            } else if (i == 0) {
                page = new_run(given);
            } else {
                // Relies on host[0] from the first pass: with 4096-byte pages, the third page
                // starts 8192 bytes after it.
                page = reinterpret_cast<char*>(host[0]) + i * block_size_;
            }
            pages_[page] = block_class;
            host[i] = reinterpret_cast<uintptr_t>(page);
            physical[i] = host[i] + kPhysicalOffset;
        }
        return given;
    }

    // Takes pages back by host address, or by physical address when host is null. When both are
    // given, they must differ by exactly kPhysicalOffset.
    bool give(uint32_t block_class, const uint64_t* host, const uint64_t* physical, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t address = host ? host[i] : physical[i] - kPhysicalOffset;
            if (host && physical) {
                EXPECT_EQ(physical[i], host[i] + kPhysicalOffset);
            }
            auto page = pages_.find(reinterpret_cast<char*>(address));
            EXPECT_NE(page, pages_.end()) << "a page that is not out came back";
            // EXPECT_NE does not leave the function, so this skip keeps an unknown address from
            // being written to or erased.
            if (page == pages_.end()) continue;
            // The memory stays allocated until the destructor, so a late read finds the poison
            // instead of faulting. This must precede the erase, which invalidates the iterator.
            std::memset(page->first, kFreedByte, block_size_);
            pages_.erase(page);
            give_back_classes_.push_back(block_class);
        }
        return true;
    }

    uint64_t block_size_;
    std::map<char*, uint32_t> pages_;  // each page that is out, and its class
    // Kept apart from pages_ because free needs the start of an allocation, while most pages of a
    // long run lie inside one.
    std::map<char*, uint32_t> runs_;
    std::vector<uint32_t> give_back_classes_;
    size_t requests_ = 0;
    // SIZE_MAX means no failure is pending, as the request counter does not get that far in
    // practice.
    size_t failing_ = SIZE_MAX;
    bool has_failed_ = false;
    size_t marked_full_ = 0;
    size_t marked_transient_ = 0;
    size_t references_ = 0;
    Answer answer_ = Answer::whole;
};

}  // namespace test
