// The hardware job, read back through the page table.
#include "builder/hardware/job_bench.h"
#include "builder/kwcl/instructions.h"
#include "builder/kwlg/levels.h"
#include "display_list/levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

using test::JobBench;
using test::ParsedJob;

// A record of `words` words whose first word carries its x, so that the order of records shows.
std::vector<uint32_t> record(int32_t x, uint32_t words) {
    // Needs at least one word, because the first is overwritten. The rest carry the record's
    // length, and x sits from bit 8 up: x = 16 gives 16 << 8.
    std::vector<uint32_t> r(words, 0xC0DE0000u + words);
    r[0] = static_cast<uint32_t>(x) << 8;
    return r;
}

// With no nodes, a single LEAR covers all 200 lines. sequence() lists the opcodes in decimal, so
// its 24 is the 0x18 asked of job.of() below.
TEST(HardwareJob, PageWithoutEdgesIsFrameRegistersOneLearAndEnd) {
    JobBench bench(300, 200);
    ASSERT_TRUE(bench.made);
    ASSERT_TRUE(bench.complete()) << bench.errors.text;
    const ParsedJob job = bench.job();
    // FRAME + 0x5008, COMPRESS, nine table registers, RENDER_STYLE, LEAR, end FRAME, END_JOB.
    EXPECT_EQ(job.sequence(), "24 2 13 2 2 2 2 2 2 2 2 10 6 24 15");
    EXPECT_EQ(test::page_lines(job), 200u);

    const auto frames = job.of(0x18);
    EXPECT_EQ(frames[0]->words[0], 0x13D40B18u) << "first frame: argument, first-of-job bits, mode 4, white";
    // The mask keeps bits 8 to 10: bits 8 and 10 must be set and bit 9, which marks the first
    // frame of the job, clear.
    EXPECT_EQ(frames[1]->words[0] & 0x700u, 0x500u) << "end frame: argument and end bit, not the first";
    EXPECT_EQ(job.set_reg(0x5008)->value, 0x5Au);
    EXPECT_EQ(job.set_reg(0x5008)->mask, 0xFFu);

    const auto* compress = job.of(13)[0];
    ASSERT_EQ(compress->data.size(), 12u);
    EXPECT_EQ(compress->data[0], 1u);
    EXPECT_EQ(std::accumulate(compress->data.begin() + 1, compress->data.end(), 0u), 0u);

    EXPECT_EQ(job.set_reg(0x28FD)->value, bench.tables.level_states);
    EXPECT_EQ(job.set_reg(0x2E7C)->value, bench.tables.level_fills);
    EXPECT_EQ(job.set_reg(0x28FC)->value, bench.tables.level_list);
    EXPECT_EQ(job.set_reg(0x37FC)->value, bench.tables.fills);
    EXPECT_EQ(job.set_reg(0x2DFD)->value, 132u);
    EXPECT_EQ(job.set_reg(0x28F9)->value, bench.base);
    // Both registers are left out, not written as zero: this list has no second summary table and
    // no microcode. Later tests raise the counts that bring them in.
    EXPECT_EQ(job.set_reg(0x28FA), nullptr);
    EXPECT_EQ(job.set_reg(0x5B7C), nullptr);
    for (const auto* reg : {job.set_reg(0x28FD), job.set_reg(0x28F9)}) EXPECT_EQ(reg->flag, 0u);
    EXPECT_EQ(job.set_reg(0x28F8)->flag, 1u);

    const auto* style = job.of(10)[0];
    EXPECT_EQ(style->words[2], 300u << 16);
    EXPECT_EQ(style->words[3], 200u << 8);
    // The summary table sits at the base, zero.
    for (uint32_t i = 0; i < 512; i += 64) EXPECT_EQ(bench.hardware().word(bench.base + 4 * i), 0u);
}

TEST(HardwareJob, OneChannelModesProgramTheGreyWeights) {
    // Modes 2 and 6 are the counter-examples, for which the grey registers must be absent.
    for (uint32_t mode : {0u, 1u, 3u, 9u, 11u, 2u, 6u}) {
        SCOPED_TRACE(mode);
        JobBench bench(64, 64, 0, mode);
        ASSERT_TRUE(bench.complete());
        const ParsedJob job = bench.job();
        const bool grey = mode == 0 || mode == 1 || mode == 3 || mode == 9 || mode == 11;
        ASSERT_EQ(job.set_reg(0x6008) != nullptr, grey);
        if (grey) {
            EXPECT_EQ(job.set_reg(0x6008)->value + job.set_reg(0x6009)->value + job.set_reg(0x600A)->value, 65535u);
            EXPECT_EQ(job.set_reg(0x600A)->mask, 0x1FFFFu);
        }
        // Four background bits start at bit 22. Of the modes tried, 6, 9 and 11 give 0xA, while 0,
        // 1, 2 and 3 give 0xF.
        const uint32_t background = job.of(0x18)[0]->words[0] >> 22 & 0xF;
        EXPECT_EQ(background, mode >= 6 ? 0xAu : 0xFu);
    }
}

TEST(HardwareJob, NodesBecomeLearsWithTheirRecordsInOrder) {
    JobBench bench(100, 60);
    // Added with the larger x first and with unequal lengths, so the order read back can only come
    // from sorting: the 5-word record of x = 16 comes first and that of x = 48 starts at word 5.
    bench.add_edge(10, 48, record(48, 4));
    bench.add_edge(10, 16, record(16, 5));
    bench.add_edge(40, 32, record(32, 4));
    ASSERT_TRUE(bench.complete());
    const ParsedJob job = bench.job();
    const auto lears = job.of(6);
    ASSERT_EQ(lears.size(), 3u);
    // A LEAR runs to the next node or to the end of the page: 10 empty lines, then 40 - 10 = 30,
    // then 60 - 40 = 20.
    EXPECT_EQ(lears[0]->lines, 10u);
    EXPECT_TRUE(lears[0]->data.empty());
    EXPECT_EQ(lears[1]->lines, 30u);
    ASSERT_EQ(lears[1]->data.size(), 9u);
    EXPECT_EQ(lears[1]->data[0], 16u << 8) << "records in x order";
    EXPECT_EQ(lears[1]->data[5], 48u << 8);
    // words[1] counts bytes: (5 + 4) * 4 = 36.
    EXPECT_EQ(lears[1]->words[1], 36u);
    EXPECT_EQ(lears[2]->lines, 20u);
    EXPECT_EQ(test::page_lines(job), 60u);
    for (const auto& start : bench.list->start_lists) EXPECT_EQ(start.links[0], nullptr) << "nodes are gone";
}

TEST(HardwareJob, NodeAboveThePageIsSplitByTheFrameThatStartsThePage) {
    JobBench bench(100, 50);
    // This node reaches down to row 20. Its 30 lines are split into 10 above the page, which carry
    // the edge data, and 20 on the page, which carry none.
    bench.add_edge(-10, 0, record(0, 4));
    bench.add_edge(20, 0, record(0, 4));
    ASSERT_TRUE(bench.complete());
    const ParsedJob job = bench.job();
    EXPECT_EQ(job.of(0x18)[0]->words[0] >> 8 & 1, 0u) << "the first frame precedes the page";
    const auto lears = job.of(6);
    ASSERT_EQ(lears.size(), 3u);
    EXPECT_EQ(lears[0]->lines, 10u);
    EXPECT_EQ(lears[0]->data.size(), 4u);
    EXPECT_EQ(lears[1]->lines, 20u);
    EXPECT_TRUE(lears[1]->data.empty());
    EXPECT_EQ(lears[2]->lines, 30u);
    ASSERT_EQ(job.of(0x18).size(), 3u);
    EXPECT_LT(lears[0]->address, job.of(0x18)[1]->address);
    EXPECT_LT(job.of(0x18)[1]->address, lears[1]->address);
    // The 10 lines above the page do not count: 20 + 30 = 50.
    EXPECT_EQ(test::page_lines(job), 50u);
}

TEST(HardwareJob, RecordsLargerThanABlockGoInContinuationPieces) {
    JobBench bench(100, 80);
    // 1,200 five-word records: 24,000 bytes over several 4,096-byte blocks.
    for (int32_t i = 0; i < 1200; ++i) bench.add_edge(5, i, record(i, 5));
    bench.add_edge(7, 0, record(0, 4));
    ASSERT_TRUE(bench.complete());
    const ParsedJob job = bench.job();
    const auto continuations = job.of(134);
    // 24,000 bytes need at least six blocks of 4,096, and the last piece travels in the LEAR
    // itself, which leaves five continuations or more.
    ASSERT_GE(continuations.size(), 5u);
    uint32_t bytes = 0;
    std::vector<uint32_t> all;
    for (const auto* c : continuations) {
        EXPECT_EQ(c->lines, 0u);
        bytes += c->words[1];
        all.insert(all.end(), c->data.begin(), c->data.end());
    }
    const auto lears = job.of(6);
    ASSERT_EQ(lears.size(), 3u);
    EXPECT_EQ(lears[1]->lines, 2u);
    bytes += lears[1]->words[1];
    // The LEAR's own data come last, behind those of its continuations.
    all.insert(all.end(), lears[1]->data.begin(), lears[1]->data.end());
    EXPECT_EQ(bytes, 1200u * 5 * 4);
    ASSERT_EQ(all.size(), 6000u);
    // Record i starts at word 5 * i and carries i << 8, so a lost, doubled or swapped piece shows
    // at once.
    for (uint32_t i = 0; i < 1200; ++i) ASSERT_EQ(all[5 * i], i << 8) << "record " << i;
    EXPECT_EQ(test::page_lines(job), 80u);
}

TEST(HardwareJob, QueuedWorkComesBeforeTheLearOfItsLine) {
    JobBench bench(100, 40);
    const uint32_t fragment[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t palette_a[2] = {0xA0, 0xA1};
    const uint32_t palette_b[2] = {0xB0, 0xB1};
    bench.add_edge(0, 0, record(0, 4));
    ASSERT_TRUE(KWCL_add_load_data(&bench.command_list, 5, 3, 7, palette_a));
    ASSERT_TRUE(KWCL_add_load_data(&bench.command_list, 5, 3, 8, palette_b));
    ASSERT_TRUE(KWCL_add_decompress(&bench.command_list, 5, 30, 8, fragment));
    // A start at 50 on a 40-line page is accepted, yet leaves nothing in the job: the three LEARs
    // still add up to 5 + 25 + 10 = 40.
    ASSERT_TRUE(KWCL_add_decompress(&bench.command_list, 50, 60, 8, fragment)) << "below the page: no node";
    ASSERT_TRUE(bench.complete());
    const ParsedJob job = bench.job();
    // The node at 0, then at 5 the decompression and both loads in queue order, its LEAR, and at 30 the closing one.
    EXPECT_EQ(job.sequence(), "24 2 13 2 2 2 2 2 2 2 2 10 6 5 3 3 6 5 6 24 15");
    const auto lears = job.of(6);
    EXPECT_EQ(lears[0]->lines, 5u);
    EXPECT_EQ(lears[1]->lines, 25u);
    EXPECT_EQ(lears[2]->lines, 10u);
    const auto codecs = job.of(5);
    // The size is in bytes: 8 words * 4 = 32.
    EXPECT_EQ(codecs[0]->words[0], velk::cl::decompress(32, 0, true));
    EXPECT_EQ(codecs[0]->data, std::vector<uint32_t>(fragment, fragment + 8));
    EXPECT_EQ(codecs[1]->words[0], velk::cl::decompress(0, 1, false)) << "the closing one takes its partner's id + 1";
    const auto loads = job.of(3);
    EXPECT_EQ(loads[0]->words, (std::vector<uint32_t>{velk::cl::load_data(3, 7), 0xA0, 0xA1}));
    EXPECT_EQ(loads[1]->words[0] >> 8, 8u);
}

TEST(HardwareJob, SummaryTableTwoAndItsRegisterFollowTheLevelCount) {
    // 8192 levels are the most that one summary table serves; one more brings the second table and
    // its register.
    for (uint32_t levels : {8192u, 8193u}) {
        SCOPED_TRACE(levels);
        JobBench bench(64, 64);
        bench.list->statistics.levels = levels;
        ASSERT_TRUE(bench.complete());
        const ParsedJob job = bench.job();
        EXPECT_EQ(job.set_reg(0x28F8)->value, levels - 1);
        const auto* table2 = job.set_reg(0x28FA);
        ASSERT_EQ(table2 != nullptr, levels > 8192);
        if (table2) {
            EXPECT_EQ(table2->value, bench.base + 2048);
        }
        // The job's first frame follows the tables.
        const uint32_t head = levels > 8192 ? 2048 + 2304 : 2048;
        // The second table takes 2304 bytes behind the first one's 2048, so with 8193 levels the
        // job starts at base + 4352.
        EXPECT_EQ(bench.entry(), bench.base + head);
    }
}

TEST(HardwareJob, MicrocodeIsCopiedAlignedAndPointsAtItsTable) {
    // With 21 programs and 9000 levels, the microcode sits at base + 2048 + 2304 = base + 4352 and
    // the job behind its 21 * 32 = 672 bytes, at base + 5024.
    for (uint32_t programs : {4u, 21u}) {
        for (uint32_t levels : {10u, 9000u}) {
            SCOPED_TRACE(::testing::Message() << programs << " programs, " << levels << " levels");
            JobBench bench(64, 64);
            bench.list->statistics.gpc_programs = programs;
            bench.list->statistics.levels = levels;
            ASSERT_TRUE(bench.complete());
            const ParsedJob job = bench.job();
            const uint32_t s = levels > 8192 ? 2304 : 0;
            const auto* reg = job.set_reg(0x5B7C);
            ASSERT_NE(reg, nullptr);
            EXPECT_EQ(reg->value, bench.base + 2048 + s);
            const auto words = bench.hardware().words(reg->value, programs * 8);
            std::vector<uint32_t> expected(programs * 8);
            std::memcpy(expected.data(), &KWLG_gpc(), 4 * expected.size());
            // Word 32 opens the fifth program of 8 words. It is patched with the address of the
            // next program, 5 * 32 = 160 bytes in, with bit 0 set; with four programs that word
            // does not exist.
            if (programs >= 5) expected[32] = (bench.base + 2048 + s + 160) | 1;
            EXPECT_EQ(words, expected);
            EXPECT_EQ(bench.entry(), bench.base + 2048 + s + 32 * programs);
        }
    }
}

TEST(HardwareJob, LaterLayerCarriesItsRecoveryTableTcbAndJoblet) {
    JobBench bench(64, 32, 2);
    bench.list->recovery_register = 1;
    ASSERT_TRUE(bench.complete()) << bench.errors.text;
    const ParsedJob job = bench.job();
    EXPECT_EQ(bench.list->recovery_table, bench.base + 2048);
    EXPECT_EQ(bench.list->recovery_table_size, 256u);
    EXPECT_EQ(job.of(0x18)[0]->words[0] >> 26 & 1, 1u) << "the layer bit";
    const auto* recovery = job.set_reg(0x3000);
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->mask, 0x2000u);
    const auto* tcb = job.of(5)[0];
    EXPECT_EQ(tcb->data_address, bench.list->job_tcb);
    // The TCB holds the recovery table's size as its third word and its address as its fourth, so
    // both must agree with the list's fields.
    EXPECT_EQ(tcb->data, (std::vector<uint32_t>{0x8E, 0, 256, static_cast<uint32_t>(bench.list->recovery_table), 0, 0,
                                                0x88543210, 0x76}));

    const ParsedJob joblet =
        test::parse_job(bench.hardware(), static_cast<jva>(bench.list->recovery_joblet), bench.block());
    // The joblet is a job of its own, read from its own address, with its own frames and END_JOB.
    EXPECT_EQ(joblet.sequence(), "24 2 10 5 5 24 2 15");
    EXPECT_EQ(bench.list->recovery_joblet % 16, 0u);
    const auto frames = joblet.of(0x18);
    EXPECT_EQ(frames[0]->words[0] >> 26 & 1, 0u) << "no layer bit inside the joblet";
    EXPECT_EQ(frames[0]->words[0] >> 9 & 1, 1u);
    EXPECT_EQ(frames[1]->words[0] >> 9 & 1, 0u);
    EXPECT_EQ(joblet.of(5)[0]->data_address, bench.list->recovery_joblet_tcb);
    EXPECT_EQ(joblet.of(5)[1]->words[0], velk::cl::decompress(0, 1, false));
}

}  // namespace

namespace {

// Every provider request that can fail while the list completes either fails the completion or leaves a whole job.
TEST(HardwareJob, AFailureWhileWritingTheJobIsNeverASuccess) {
    int failed = 0;
    for (size_t failing = 0; failing < 40; ++failing) {
        SCOPED_TRACE(failing);
        test::JobBench bench(100, 300, 1);
        const uint32_t fragment[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Rows 0 to 149 get two edges and the next 100 one. The records make 200 * 4 + 200 * 5 =
        // 1800 words, or 7,200 bytes, so the job cannot fit one 4,096-byte block.
        for (int32_t i = 0; i < 400; ++i) bench.add_edge(i % 250, i, record(i, 4 + i % 2));
        ASSERT_TRUE(KWCL_add_decompress(&bench.command_list, 20, 200, 8, fragment));
        // Filled ahead of the failure, so that the failing request falls into the completion
        // itself and not into the bench's own assertions.
        bench.fill_tables();
        bench.fixture.provider.fail_request(failing);
        const bool completed = bench.complete();
        bench.fixture.provider.stop_failing();
        if (!completed) {
            ++failed;
            continue;
        }
        const test::ParsedJob job = bench.job();
        EXPECT_EQ(test::page_lines(job), 300u);
        EXPECT_EQ(job.of(5).size(), 3u) << "the TCB and both halves of the decompression";
    }
    EXPECT_GT(failed, 0) << "no request failed: the test proves nothing";
}

}  // namespace
