// Reads a finished hardware list as the raster hardware would: its job from the initial goto, its level tables, and
// every edge record of the job with the levels it names, through its run or its level list.
#pragma once

#include "support/hardware_job_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace test {

// What a finished hardware list holds, read as the raster hardware reads it.
struct ReadList {
    ParsedJob job;
    uint32_t levels = 0;
    std::vector<uint32_t> states;                // LST
    std::vector<uint32_t> fills;                 // LFT, two words a slot
    std::vector<std::vector<uint32_t>> records;  // every edge record of the job
    // Per record: the levels it names, from its run or its level list.
    std::vector<std::vector<uint32_t>> named;
    std::set<uint32_t> lists_read;
};

inline uint8_t byte_at(const HardwareMemory& m, jva a) {
    return static_cast<uint8_t>(m.word(a & ~3u) >> (8 * (a & 3)));
}

// The level indices of a list up to its end byte.
inline std::vector<uint32_t> read_level_list(const HardwareMemory& m, jva at) {
    std::vector<uint32_t> out;
    for (int guard = 0; guard < 4096; ++guard) {
        const uint8_t first = byte_at(m, at);
        if ((first & 3) == 3) return out;
        if ((first & 1) == 0) {
            out.push_back((first | uint32_t{byte_at(m, at + 1)} << 8) >> 1);
            at += 2;
        } else {
            EXPECT_EQ(first & 3, 1u) << "entry at " << at;
            out.push_back((first | uint32_t{byte_at(m, at + 1)} << 8 | uint32_t{byte_at(m, at + 2)} << 16) >> 2);
            at += 3;
        }
    }
    ADD_FAILURE() << "a level list without its end byte";
    return out;
}

inline ReadList read_list(const VELK_DisplayList& list, uint64_t physical_offset = RecordingProvider::kPhysicalOffset) {
    ReadList r;
    const HardwareMemory m{list, physical_offset};
    EXPECT_EQ(m.word(0), 11u) << "the initial goto opens the heap";
    r.job = parse_job(m, m.word(4), list.page_table.page_size);
    EXPECT_LT(r.job.longest_noop_run, list.page_table.page_size / 4) << "a block of the job holds only NOOPs";
    r.levels = list.statistics.levels;
    const auto* lst = r.job.set_reg(0x28FD);
    const auto* lft = r.job.set_reg(0x2E7C);
    const auto* level_list = r.job.set_reg(0x28FC);
    EXPECT_TRUE(lst && lft && level_list);
    if (!lst || !lft || !level_list) return r;
    r.states = m.words(lst->value, r.levels);
    r.fills = m.words(lft->value, 2 * r.levels);
    std::vector<uint32_t> pending;
    for (const auto& in : r.job.instructions) {
        if (in.opcode != 6 && in.opcode != 134) continue;
        pending.insert(pending.end(), in.data.begin(), in.data.end());
        if (in.opcode == 134) continue;
        for (size_t i = 0; i + 1 < pending.size();) {
            const uint32_t w0 = pending[i], w1 = pending[i + 1];
            const uint32_t size = (w1 >> 24 & 3) + 3;
            std::vector<uint32_t> record(pending.begin() + static_cast<ptrdiff_t>(i),
                                         pending.begin() + static_cast<ptrdiff_t>(std::min(i + size, pending.size())));
            const bool has_level_byte = w1 >> 26 & 1;
            uint8_t bytes[4];
            std::memcpy(bytes, &record[2], 4);
            const uint32_t level_byte = has_level_byte ? bytes[0] : 0;
            std::vector<uint32_t> named;
            if (w0 >> 7 & 1) {
                for (uint32_t k = 0; k <= level_byte; ++k) named.push_back((w1 & 0xFFFFFF) + k);
            } else {
                const jva at = level_list->value + (w1 & 0xFFFFFF);
                EXPECT_EQ(at % 16, 0u) << "a list starts on 16 bytes";
                named = read_level_list(m, at);
                // A run that became a list keeps its first index there; the level byte still counts the rest.
                if (!named.empty())
                    for (uint32_t k = 1; k <= level_byte; ++k) named.insert(named.begin() + k, named[0] + k);
                r.lists_read.insert(at);
            }
            r.records.push_back(std::move(record));
            r.named.push_back(std::move(named));
            i += size;
        }
        pending.clear();
    }
    return r;
}

// The rules every finished list keeps: the page's lines are all rendered, and every record names levels that exist
// (a listed level list ends with its end byte, which reading it checks).
inline void expect_well_formed(const ReadList& r, uint32_t height, const std::string& name) {
    EXPECT_EQ(page_lines(r.job), height) << name;
    EXPECT_EQ(r.states.size(), r.levels) << name;
    for (size_t i = 0; i < r.named.size(); ++i) {
        EXPECT_FALSE(r.named[i].empty()) << name << ": record " << i << " names no level";
        for (uint32_t level : r.named[i]) {
            ASSERT_LT(level, r.levels) << name << ": record " << i;
            EXPECT_EQ(r.states[level] & 1, 1u) << name << ": level " << level << " of record " << i << " is unused";
        }
    }
}

// Every group a finished list opens it closes: the levels its records name push as many groups as they pop. The
// group action sits in bits 12 to 13 of a direct entry's first word, one bit higher in the fill-table form.
inline void expect_groups_closed(const ReadList& r, const std::string& name) {
    std::set<uint32_t> named;
    for (const auto& levels : r.named) named.insert(levels.begin(), levels.end());
    int pushes = 0, pops = 0;
    for (uint32_t level : named) {
        if (level >= r.levels) continue;
        const uint32_t w0 = r.fills[2 * level];
        const uint32_t action = (w0 & 3) == 0 ? (w0 >> 13 & 3) : (w0 >> 12 & 3);
        pushes += action == 1;
        pops += action == 2;
    }
    EXPECT_EQ(pushes, pops) << name << ": group pushes and pops that the records name";
}

}  // namespace test
