/*
 * Checks a fragment cache whose entries either belong to one display list or are global and seen
 * by every caller. KWIC_dl_begin opens a list's record, adds and searches go through that record,
 * and KWIC_dl_done drops the record with its entries. Entries are found by a 64-bit first key or a
 * 32-bit second key. The fixture's release callback collects the handles the cache gives back. Two
 * further tests cover a semaphore that cannot be waited on and the key computed from a fragment's
 * content.
 */
#include "builder/kwic/fragment_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class FragmentCache : public ::testing::Test {
protected:
    void SetUp() override {
        GER_init(&errors_, nullptr, nullptr);
        arena_ = GAM_new_heap(4096, 0);
        // The callback is a lambda without captures, so it reaches released_ through the context
        // pointer stored beside it.
        KWIC_Config config{
            16, [](void* context, void* handle) { static_cast<std::vector<void*>*>(context)->push_back(handle); },
            &released_};
        cache_ = KWIC_new(arena_, GOS_default_services(), nullptr, &errors_, &config);
        ASSERT_NE(cache_, nullptr);
    }
    void TearDown() override {
        KWIC_delete(cache_);
        arena_->Delete(arena_);
    }
    // The search succeeds whether or not the key is there; a null handle means a miss. The owned
    // flag tells a list's own entry from a global one.
    void* find1(KWIC_DlRecord* record, uint64_t key, bool* owned = nullptr) {
        void* handle = nullptr;
        bool is_owned = false;
        EXPECT_TRUE(KWIC_search_key1(cache_, record, &errors_, key, &handle, &is_owned));
        if (owned) *owned = is_owned;
        return handle;
    }
    void* find2(KWIC_DlRecord* record, uint32_t key) {
        void* handle = nullptr;
        bool owned = false;
        EXPECT_TRUE(KWIC_search_key2(cache_, record, &errors_, key, &handle, &owned));
        return handle;
    }

    GER_Inst errors_{};
    GAM_Inst* arena_ = nullptr;
    KWIC_Instance* cache_ = nullptr;
    std::vector<void*> released_;
    // Only the addresses matter: they serve as three distinct handles and are never read.
    int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(FragmentCache, EachListSeesItsOwnEntriesAndTheGlobalOnes) {
    KWIC_DlRecord *first = nullptr, *second = nullptr;
    ASSERT_TRUE(KWIC_dl_begin(cache_, &errors_, 1, 1, &first));
    ASSERT_TRUE(KWIC_dl_begin(cache_, &errors_, 2, 1, &second));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(KWIC_add(cache_, first, &a_, &errors_, 77, 0, true));
    // The same first key as the list's entry, but global; both adds succeed and the two entries
    // live side by side.
    ASSERT_TRUE(KWIC_add(cache_, nullptr, &c_, &errors_, 77, 0, false));
    // The second list began last, yet the first list's entry is still the first list's.
    bool owned = false;
    EXPECT_EQ(find1(first, 77, &owned), &a_);
    EXPECT_TRUE(owned);
    EXPECT_EQ(find1(second, 77, &owned), &c_) << "only the global entry is the second list's to use";
    EXPECT_FALSE(owned);
    EXPECT_EQ(find1(nullptr, 77), &c_);

    ASSERT_TRUE(KWIC_dl_done(cache_, &errors_, 1, 1));
    EXPECT_EQ(find1(second, 77), &c_) << "the first list's entry went with it";
    ASSERT_TRUE(KWIC_dl_done(cache_, &errors_, 2, 1));
    KWIC_reset(cache_);
    // The whole vector is compared, so this also shows that finishing the first list did not pass
    // its handle to the callback.
    EXPECT_EQ(released_, std::vector<void*>{&c_}) << "reset releases global entries only";
    EXPECT_EQ(find1(nullptr, 77), nullptr);
}

TEST_F(FragmentCache, SecondKeysJoinTheirEntry) {
    KWIC_DlRecord* list = nullptr;
    ASSERT_TRUE(KWIC_dl_begin(cache_, &errors_, 1, 1, &list));
    ASSERT_TRUE(KWIC_add(cache_, list, &a_, &errors_, 5, 100, true));
    // The same first key and handle with a new second key extends the entry, which is then found
    // under 100 and 200.
    ASSERT_TRUE(KWIC_add(cache_, list, &a_, &errors_, 5, 200, true));
    ASSERT_TRUE(KWIC_add(cache_, list, &a_, &errors_, 5, 200, true)) << "adding what is there succeeds";
    EXPECT_EQ(find2(list, 100), &a_);
    EXPECT_EQ(find2(list, 200), &a_);
    EXPECT_EQ(find2(list, 300), nullptr);

    // A different handle under a first key already in use is refused, and the entry keeps its old
    // handle.
    EXPECT_FALSE(KWIC_add(cache_, list, &b_, &errors_, 5, 0, true));
    EXPECT_EQ(errors_.code, 56501025u);
    EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(find1(list, 5), &a_);

    // Many keys share the 16 buckets; all of them come back and leave when the list is done.
    for (uint64_t key = 1000; key < 1100; ++key) ASSERT_TRUE(KWIC_add(cache_, list, &b_, &errors_, key, 0, true));
    // With 100 keys in 16 buckets at least one bucket holds seven or more, so a search has to tell
    // apart keys that share a bucket.
    for (uint64_t key = 1000; key < 1100; ++key) EXPECT_EQ(find1(list, key), &b_);
    ASSERT_TRUE(KWIC_dl_done(cache_, &errors_, 1, 1));
    // The list's record is finished, so the search goes without one; second keys must have left
    // with their entry.
    EXPECT_EQ(find2(nullptr, 100), nullptr);
    EXPECT_FALSE(KWIC_add(cache_, nullptr, &a_, &errors_, 9, 0, true)) << "an owned add needs a list";
}

TEST_F(FragmentCache, DuplicateIdsAreRefusedAndTheFirstStaysCurrent) {
    KWIC_DlRecord *first = nullptr, *again = nullptr;
    ASSERT_TRUE(KWIC_dl_begin(cache_, &errors_, 3, 4, &first));
    EXPECT_FALSE(KWIC_dl_begin(cache_, &errors_, 3, 4, &again));
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(errors_.code, 56501771u);
    // The refused begin must leave the first record usable for adds and searches.
    ASSERT_TRUE(KWIC_add(cache_, first, &a_, &errors_, 1, 0, true));
    EXPECT_EQ(find1(first, 1), &a_);
    ASSERT_TRUE(KWIC_dl_done(cache_, &errors_, 3, 4));
    ASSERT_TRUE(KWIC_dl_done(cache_, &errors_, 9, 9)) << "ids without a record change nothing";
}

TEST(FragmentCacheLock, AFailedWaitIsASystemError) {
    // Only the second service, the wait, fails. Creating the semaphore works, so KWIC_new succeeds
    // and the first search is the call that meets the error.
    static const GOS_Services refusing{
        [](const char*, GOS_Semaphore*) { return int{GOS_OK}; },
        [](GOS_Semaphore*, uint32_t) { return int{GOS_FAILED}; },
        [](GOS_Semaphore*) { return int{GOS_OK}; },
        [](GOS_Semaphore*) { return int{GOS_OK}; },
        [] { return 7u; },
    };
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    GAM_Inst* arena = GAM_new_heap(4096, 0);
    KWIC_Instance* cache = KWIC_new(arena, &refusing, nullptr, &errors, nullptr);
    ASSERT_NE(cache, nullptr);
    // Starts non-null so that the check below proves a failed search clears it.
    void* handle = &errors;
    bool owned = true;
    EXPECT_FALSE(KWIC_search_key1(cache, nullptr, &errors, 1, &handle, &owned));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(errors.error_class, GER_CLASS_SYSTEM);
    EXPECT_EQ(errors.code, 56501466u);
    // A search from the end limited to position 0 is a prefix test; the text may go on after this
    // sentence.
    EXPECT_EQ(std::string(errors.text).rfind("KWIC: Cannot lock Semaphore.", 0), 0u);
    KWIC_delete(cache);
    arena->Delete(arena);
}

// A bit at a time, straight from the polynomial.
uint64_t reference_crc64(const std::vector<uint8_t>& bytes) {
    uint64_t crc = ~uint64_t{0};
    for (uint8_t byte : bytes) {
        // The reflected form: each byte enters at the low end, the register shifts right, and the
        // polynomial is written with its bits reversed.
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xC96C5795D7870F42ull : 0);
    }
    // Returned without the final complement, which the standard check value needs and the content
    // key does not use.
    return crc;
}

TEST(FragmentContentKey, IsACrc64OfTheDataAndItsSize) {
    const std::vector<uint8_t> data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::vector<uint8_t> with_size = data;
    // The size 9 follows the data as eight bytes, lowest first: 9, then seven zeros.
    for (int i = 0; i < 8; ++i) with_size.push_back(i == 0 ? 9 : 0);
    // The top bit is set in the key, so the 0 returned for data that gets no key cannot be
    // mistaken for one.
    EXPECT_EQ(kwim_cache_content_key(data.data(), data.size(), 0), reference_crc64(with_size) | (1ull << 63));
    EXPECT_EQ(~reference_crc64(data), 0x995DC9BBDF1939FAull) << "the reference is the standard CRC-64";
    EXPECT_EQ(kwim_cache_content_key(data.data(), data.size(), 10), 0u) << "below the minimum size";
    EXPECT_EQ(kwim_cache_content_key(data.data(), 0, 0), 0u);
}

}  // namespace
