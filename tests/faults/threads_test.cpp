// Documents of one builder drawn and rendered on several threads at once. They share the builder's image-fragment
// and glyph caches; each page must come out as it does when drawn alone.
#include "faults/quiet_host.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWidth = 160, kHeight = 120;
constexpr uint32_t kPages = 12;
constexpr int kThreads = 4;

TEST(Threads, DocumentsOfOneBuilderOnSeveralThreadsDrawWhatEachDrawsAlone) {
    faults::Builder builder(512, 512);
    ASSERT_TRUE(builder.started()) << builder.errors.text;
    const size_t builder_blocks = builder.arena.blocks_out();

    std::map<uint32_t, std::vector<uint8_t>> alone;
    {
        faults::Sheet sheet(builder, kWidth, kHeight);
        for (uint32_t page = 0; page < kPages; ++page) {
            ASSERT_TRUE(sheet.page(page)) << sheet.error() << ": " << sheet.errors.text;
            alone[page] = sheet.pixels();
        }
        ASSERT_TRUE(sheet.finish());
    }

    // Each thread starts at another page, so that the same glyphs and picture are asked for at the same time.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            faults::Sheet sheet(builder, kWidth, kHeight);
            for (uint32_t i = 0; i < kPages; ++i) {
                const uint32_t page = (i + t * 3) % kPages;
                if (!sheet.page(page)) {
                    failures[t] = std::string(sheet.error()) + ": " + sheet.errors.text;
                    return;
                }
                wrong[t] += sheet.pixels() != alone.at(page);
            }
            if (!sheet.finish()) failures[t] = "document_finish";
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_EQ(wrong[t], 0) << "pages of thread " << t << " differ from the same pages drawn alone";
    }
    EXPECT_EQ(builder.list_arena.blocks_out(), 0u);
    EXPECT_EQ(builder.arena.blocks_out(), builder_blocks);
    EXPECT_EQ(builder.tickets_out(), 0);
}

}  // namespace
