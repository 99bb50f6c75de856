/*
 * Checks the global counter and the semaphore calls in two settings. With the default services the
 * counter must give distinct values and the semaphore must shut other threads out. With a null or
 * zeroed services table, each semaphore call must report failure while the counter goes on.
 */
#include <gtest/gtest.h>
#include <revorav/system.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(GlobalCounter, IsNeverZeroAndStaysClearOfClipIds) {
    const GOS_Services* os = GOS_default_services();
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint32_t value = GOS_global_counter(os);
        EXPECT_NE(value, 0u);
        EXPECT_GE(value, 1u << 31);
        EXPECT_TRUE(seen.insert(value).second) << "repeated " << value;
    }
}

TEST(Semaphore, ExcludesOtherThreads) {
    const GOS_Services* os = GOS_default_services();
    GOS_Semaphore semaphore;
    ASSERT_EQ(GOS_sem_create(os, "test", &semaphore), GOS_OK);
    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_EQ(GOS_sem_wait(os, &semaphore, 0), GOS_OK);
                // A separate read and write of a plain int: if two threads got in together, both
                // could read 7 and store 8, and the total would end below 40000.
                shared = shared + 1;
                ASSERT_EQ(GOS_sem_signal(os, &semaphore), GOS_OK);
            }
        });
    }
    // Joining comes first, so that no thread still uses `shared` or the semaphore when they are
    // read and destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared, 40000);
    EXPECT_EQ(GOS_sem_destroy(os, &semaphore), GOS_OK);
}

}  // namespace

namespace {

TEST(NoServices, SemaphoreCallsFailAndTheCounterStillCounts) {
    GOS_Semaphore semaphore{};
    const GOS_Services empty{};
    for (const GOS_Services* os : {static_cast<const GOS_Services*>(nullptr), &empty}) {
        EXPECT_EQ(GOS_sem_create(os, "none", &semaphore), GOS_FAILED);
        EXPECT_EQ(GOS_sem_wait(os, &semaphore, 0), GOS_FAILED);
        EXPECT_EQ(GOS_sem_signal(os, &semaphore), GOS_FAILED);
        EXPECT_EQ(GOS_sem_destroy(os, &semaphore), GOS_FAILED);
        // The declarators are evaluated from left to right, so these are two successive calls.
        const uint32_t first = GOS_global_counter(os), second = GOS_global_counter(os);
        EXPECT_NE(first, 0u);
        EXPECT_NE(first, second);
    }
    EXPECT_EQ(GOS_sem_create(GOS_default_services(), "none", nullptr), GOS_FAILED);
}

}  // namespace
