// Reads a finished hardware job the way the raster hardware does: from the initial goto, word by word through the
// list's page table, until END_JOB. It knows the instruction layouts independently of the encoder and checks the
// rules every job must keep: no instruction crosses a block, data start on their boundaries, and LEAR continuation
// byte counts add up.
#pragma once

#include "builder/memory/recording_provider.h"

#include <vym_velk/display_list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct HardwareMemory {
    const VELK_DisplayList& list;
    // Physical addresses are host addresses plus this: the recording provider's, unless the host maps them as they are.
    uint64_t physical_offset = RecordingProvider::kPhysicalOffset;

    bool mapped(jva address) const {
        const VPT_tlb& tlb = list.page_table;
        return (address >> tlb.page_shift) < tlb.entry_count && tlb.entries[address >> tlb.page_shift] != 0;
    }
    uint32_t word(jva address) const {
        const VPT_tlb& tlb = list.page_table;
        EXPECT_TRUE(mapped(address)) << "unmapped jva " << address;
        if (!mapped(address)) return 0;
        const uint64_t physical = tlb.entries[address >> tlb.page_shift] & ~tlb.mask;
        const auto* host = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(physical - physical_offset));
        const uint8_t* p = host + (address & tlb.mask);
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    std::vector<uint32_t> words(jva address, uint32_t count) const {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(word(address + 4 * i));
        return out;
    }
};

struct ParsedInstruction {
    jva address;
    uint32_t opcode;              // low byte for LEAR and FRAME, else low four bits
    std::vector<uint32_t> words;  // the instruction's own words
    jva data_address = VELK_JVA_NONE;
    std::vector<uint32_t> data;                                   // data that follow the alignment
    uint32_t lines = 0;                                           // LEAR
    uint32_t register_number = 0, value = 0, mask = 0, flag = 0;  // SET_REG
};

struct ParsedJob {
    std::vector<ParsedInstruction> instructions;
    uint32_t noops = 0;
    uint32_t longest_noop_run = 0;  // NOOPs in a row; a whole block of them is memory the job did not need

    std::vector<const ParsedInstruction*> of(uint32_t opcode) const {
        std::vector<const ParsedInstruction*> out;
        for (const auto& i : instructions)
            if (i.opcode == opcode) out.push_back(&i);
        return out;
    }
    const ParsedInstruction* set_reg(uint32_t number) const {
        for (const auto& i : instructions)
            if (i.opcode == 2 && i.register_number == number) return &i;
        return nullptr;
    }
    // The opcodes in order, NOOPs left out: "18 2 13 ...".
    std::string sequence() const {
        std::string out;
        for (const auto& i : instructions) {
            if (!out.empty()) out += ' ';
            out += std::to_string(i.opcode);
        }
        return out;
    }
};

// Parses from `start` until END_JOB. `block` is the instruction blocks' size in bytes.
inline ParsedJob parse_job(const HardwareMemory& memory, jva start, uint32_t block) {
    ParsedJob job;
    jva at = start;
    auto same_block = [&](jva first, uint32_t words) {
        EXPECT_EQ(first / block, (first + 4 * words - 1) / block) << "instruction at " << first << " crosses a block";
    };
    auto skip_zeros_to = [&](jva& address, uint32_t alignment) {
        while (address % alignment != 0) {
            EXPECT_EQ(memory.word(address), 0u) << "alignment word at " << address;
            address += 4;
        }
    };
    uint32_t noop_run = 0;
    for (int guard = 0; guard < 1'000'000; ++guard) {
        const uint32_t w0 = memory.word(at);
        ParsedInstruction in{at, w0 & 0xF, {w0}};
        noop_run = in.opcode == 1 ? noop_run + 1 : 0;
        job.longest_noop_run = std::max(job.longest_noop_run, noop_run);
        const uint32_t low = w0 & 0xFF;
        if (low == 0x18) in.opcode = 0x18;
        if (low == 6 || low == 134) in.opcode = low;
        auto take = [&](uint32_t count) {
            same_block(at, count);
            in.words = memory.words(at, count);
            at += 4 * count;
        };
        switch (in.opcode) {
            case 1:
                ++job.noops;
                at += 4;
                continue;
            case 2:
                take(3);
                in.register_number = w0 >> 4 & 0xFFFF;
                in.flag = w0 >> 31;
                in.value = in.words[1];
                in.mask = in.words[2];
                break;
            case 3: take(3); break;
            case 4: take(1 + (w0 >> 4 & 0xFF) / 4); break;
            case 5:
            case 13: {
                take(1);
                const uint32_t length = w0 >> 4 & 0xFFF;
                if (length) {
                    skip_zeros_to(at, 16);
                    EXPECT_EQ(at % 32, 0u) << "codec data at " << at;
                    EXPECT_LE(at - in.address, 16u) << "more than three alignment words";
                    same_block(in.address, (at - in.address) / 4 + length / 4);
                    in.data_address = at;
                    in.data = memory.words(at, length / 4);
                    at += length;
                }
                break;
            }
            case 6:
            case 134: {
                take(2);
                in.lines = w0 >> 8;
                const uint32_t bytes = in.words[1];
                if (bytes) {
                    skip_zeros_to(at, 16);
                    same_block(in.address, (at - in.address) / 4 + bytes / 4);
                    in.data_address = at;
                    in.data = memory.words(at, bytes / 4);
                    at += bytes;
                }
                break;
            }
            case 10: take(4); break;
            case 11: take(2); break;
            case 15: take(1); break;
            case 0x18: take(2); break;
            default: ADD_FAILURE() << "unknown instruction " << w0 << " at " << at; return job;
        }
        job.instructions.push_back(std::move(in));
        if (job.instructions.back().opcode == 15) return job;
    }
    ADD_FAILURE() << "no END_JOB";
    return job;
}

// Lines rendered after the FRAME that starts the page (the last non-end FRAME before the first LEAR that covers a
// page line); the LEARs of a node above the page come before it.
inline uint64_t page_lines(const ParsedJob& job) {
    size_t page_frame = 0;
    for (size_t i = 0; i < job.instructions.size(); ++i) {
        const auto& in = job.instructions[i];
        if (in.opcode == 0x18 && !(in.words[0] >> 10 & 1) && (in.words[0] >> 8 & 1)) page_frame = i;
    }
    uint64_t lines = 0;
    for (size_t i = page_frame; i < job.instructions.size(); ++i)
        if (job.instructions[i].opcode == 6) lines += job.instructions[i].lines;
    return lines;
}

}  // namespace test
