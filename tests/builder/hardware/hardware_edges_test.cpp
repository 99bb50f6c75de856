// Hardware edges: the same shapes drawn into a software list and into a hardware list give the same edges, read
// back from the finished job through the page table.
#include "builder/hardware/job_bench.h"
#include "builder/kwet/edge_fixture.h"
#include "builder/kwet/edge_records.h"
#include "builder/kwet/edges.h"
#include "builder/kwlg/hardware_tables.h"
#include "builder/kwlg/levels.h"
#include "display_list/segment_codec.h"
#include "revorav/path_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace {

// An edge as both forms describe it: start x and line in 1/16 pixel, direction and its decoded steps.
using Edge = std::tuple<int32_t, int32_t, int, std::vector<std::pair<int32_t, int32_t>>>;

// `data` is the first byte, or the last of backward data; `length` 0 reads to the ending 0.
std::vector<std::pair<int32_t, int32_t>> steps(const uint8_t* data, bool backward, uint32_t length) {
    using namespace velk::segments;
    std::vector<std::pair<int32_t, int32_t>> out;
    Step step;
    // A generic lambda, because the forward and the backward reader are different types.
    const auto walk = [&](auto reader) {
        // Whatever is not a step ends the walk, so broken data shows up as a shorter list of steps
        // in the comparison.
        for (Read r; (r = reader.next(step)) == Read::step;) out.emplace_back(step.dx, step.dy);
    };
    if (backward) {
        walk(Reader<Direction::backward>(data, length));
    } else {
        walk(Reader<Direction::forward>(data, length));
    }
    return out;
}

// A hardware list's edge module on the bench's memory manager.
struct HardwareEdges {
    test::JobBench bench{200, 120};
    velk::ListOwner owner{};
    std::unique_ptr<KWET_Instance> edges = std::make_unique<KWET_Instance>();
    // A placed list with the made-up address 0x345, which job_edges expects in every record. Its
    // level byte is 0.
    velk::edges::hw::LevelListDescriptor descriptor{1, 0x345, 0, 0, {}};
    KWLG_LevelRef levels{};
    VELK_SystemConfig configuration{};

    // The order matters: the owner must be complete, with memory, form and edge functions, before
    // KWET_new takes it.
    HardwareEdges() {
        owner.list = bench.list;
        owner.errors = &bench.errors;
        owner.memory = {
            bench.memory,
            [](void* c, uint32_t type, uint32_t alignment, uint64_t size) -> void* {
                void* b = KWVM2_alloc_ex(static_cast<KWVM2_Instance*>(c), type, alignment, size, nullptr, nullptr);
                // Blocks are handed out zeroed, so bytes that nothing writes read as 0 in the job.
                if (b) std::memset(b, 0, size);
                return b;
            },
            [](void* c, uint64_t size, uint32_t kind) {
                return KWVM2_alloc_working(static_cast<KWVM2_Instance*>(c), size, kind);
            },
            [](void* c, void* p, uint32_t kind) { KWVM2_free_working(static_cast<KWVM2_Instance*>(c), p, kind); },
            [](void* c, uint32_t kind) { return KWVM2_get_working_gmm(static_cast<KWVM2_Instance*>(c), kind); }};
        owner.form = velk::ListForm::hardware;
        owner.hardware_edges = &velk::edges::kHardwareEdges;
        owner.hardware_memory = velk::edges::hardware_list_memory(bench.memory, &bench.command_list);
        owner.edges = edges.get();
        levels.hardware = &descriptor;
        configuration.glyph_edges = 1;
        EXPECT_TRUE(KWET_new(&owner, edges.get(), &configuration, nullptr));
    }
    // Runs before the members are destroyed, so the bench's memory manager is still there when the
    // edge module gives its memory back.
    ~HardwareEdges() { KWET_delete(edges.get()); }

    // Shape and holder live on the stack for the length of the call. Levels come from the fixture,
    // so every edge refers to the same descriptor.
    bool draw_path(const GPA_Path& path) {
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        GSH_ShapeHolder holder{};
        holder.shape = &shape;
        holder.path = &path;
        return KWET_add_edges_from_shape(edges.get(), nullptr, &holder, 0, nullptr, nullptr, &levels, 0);
    }

    // The edges of the job: every record under the LEAR of its line.
    std::vector<Edge> job_edges(const test::ParsedJob& job) {
        std::vector<Edge> out;
        const test::HardwareMemory m = bench.hardware();
        int32_t line = 0;
        std::vector<uint32_t> pending;
        for (const auto& in : job.instructions) {
            // 134 is 6 with the top bit of the byte set: it carries records too, but leaves the
            // lines to the 6 that follows.
            if (in.opcode != 6 && in.opcode != 134) continue;
            // Data is gathered across instructions before it is decoded, as a record may begin in
            // one and end in the next.
            pending.insert(pending.end(), in.data.begin(), in.data.end());
            if (in.opcode == 134) continue;
            for (size_t i = 0; i < pending.size();) {
                const uint32_t w0 = pending[i], w1 = pending[i + 1];
                // Two bits hold the size less three, so a record has three to six words, and this
                // is what leads to the next one.
                const uint32_t size = (w1 >> 24 & 3) + 3;
                EXPECT_EQ(w1 & 0xFFFFFF, 0x345u);
                const bool level_byte = w1 >> 26 & 1;
                // What follows the two fixed words: an optional level byte, the mode byte, then
                // inline data or an address.
                std::vector<uint8_t> bytes(4 * (size - 2));
                std::memcpy(bytes.data(), &pending[i + 2], bytes.size());
                const uint8_t mode = bytes[level_byte ? 1 : 0];
                // The shift is done on a signed number, so an x left of the page stays negative:
                // 0xFFFFF080 gives -16, one pixel to the left.
                const auto x = static_cast<int32_t>(w0 << 0) >> 8;
                const int32_t y = line * 16 + static_cast<int32_t>(w1 >> 27);
                int direction = 1;
                std::vector<std::pair<int32_t, int32_t>> decoded;
                // Modes 1 and 3 give an address, read forward and backward. Any other mode is
                // taken as inline, with the length above its two low bits.
                if (mode == 1 || mode == 3) {
                    // A window of list bytes around the address, through the page table.
                    const jva address = pending[i + 3];
                    direction = mode == 1 ? 1 : -1;
                    constexpr uint32_t kWindow = 512;
                    std::vector<uint8_t> window(2 * kWindow + 1, 0);
                    for (uint32_t k = 0; k < window.size(); ++k) {
                        const jva a = address - kWindow + k;
                        // Near address 0 the subtraction wraps round to a huge value, which the
                        // first test rejects. Skipped bytes stay 0, which ends a walk that runs
                        // into them.
                        if (a > address + kWindow || !m.mapped(a & ~3u)) continue;
                        // Memory is read by whole words, lowest byte first: the byte at an address
                        // ending in 2 is 16 bits up.
                        window[k] = static_cast<uint8_t>(m.word(a & ~3u) >> (8 * (a & 3)));
                    }
                    // The address lies in the middle of the window, so up to 512 bytes can be read
                    // either way. The length is not in the record; the walk ends at the 0 after
                    // the data.
                    decoded = steps(&window[kWindow], mode == 3, 0);
                } else {
                    const uint32_t length = mode >> 2;
                    // Skips the mode byte, and the level byte where there is one.
                    const size_t first = level_byte ? 2 : 1;
                    decoded = steps(&bytes[first], false, length);
                }
                out.emplace_back(x, y, direction, decoded);
                i += size;
            }
            pending.clear();
            // Added after the records are decoded, because they start on the first line the
            // instruction covers, not after its last.
            line += static_cast<int32_t>(in.lines);
        }
        return out;
    }
};

// Walks the software list by start list, scanline and edge, and gives the same tuples as
// job_edges. Edges of other types are passed over, as they have no steps to compare.
std::vector<Edge> software_edges(const test::EdgeFixture& f) {
    std::vector<Edge> out;
    for (const GUT_SkipList& start : f.list.start_lists) {
        for (auto* row = velk::first_scanline(start); row; row = row->next) {
            for (auto* e = velk::first_edge(*row); e; e = e->next) {
                if (e->type != velk::EdgeType::segments) continue;
                const bool reversed = e->segments.reversed;
                // The row's key is a whole line, so it is scaled to sixteenths before the
                // sub-pixel part is added; the edge's own key is its x and needs no scaling.
                out.emplace_back(e->key, row->key * 16 + e->subpixel_y, reversed ? -1 : 1,
                                 steps(e->segments.data, reversed, e->segments.length));
            }
        }
    }
    return out;
}

TEST(HardwareEdges, RandomPolygonsGiveTheSoftwareEdgesInTheJob) {
    // The fixed seed gives the same polygons in each run on one library, so a failing round number
    // can be repeated.
    std::mt19937 random(7);
    // Sixteenths of a pixel, from pixel 1 to 110, so the corners stay inside the page of 200 by
    // 120.
    std::uniform_int_distribution<int> coordinate(16, 110 * 16);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<GGO_Point> corners;
        // Three to nine corners: round 0 has 3, round 6 has 9, and round 7 starts again at 3.
        const int n = 3 + round % 7;
        for (int i = 0; i < n; ++i) corners.push_back({coordinate(random) / 16.0, coordinate(random) / 16.0});
        test::TestPath path;
        path.polygon(corners);
        test::EdgeFixture software(200, 120);
        ASSERT_TRUE(software.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
        HardwareEdges hardware;
        ASSERT_TRUE(hardware.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS))) << hardware.bench.errors.text;
        // The job can be read only after completion, which is what puts the list together for the
        // hardware.
        ASSERT_TRUE(hardware.bench.complete()) << hardware.bench.errors.text;
        const test::ParsedJob job = hardware.bench.job();
        EXPECT_EQ(test::page_lines(job), 120u);
        std::vector<Edge> expected = software_edges(software);
        std::vector<Edge> actual = hardware.job_edges(job);
        // The two forms need not keep edges in the same order, so both are sorted; duplicates
        // still have to match in number.
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        ASSERT_EQ(actual, expected);
        // Two empty lists would be equal as well, so this makes sure that something was compared.
        ASSERT_FALSE(actual.empty());
        // Palettes are loaded before any edge.
        const auto loads = job.of(3);
        ASSERT_FALSE(loads.empty());
        // Compares the last load with the first edge instruction, which covers every pair between
        // them.
        EXPECT_LT(loads.back()->address, job.of(6)[0]->address);
    }
}

// The raster hardware has no knockout of its own. Inside a knockout group an object is composited as a plain copy
// over its own pixels, and a group finished inside one runs the microcode's knockout program.
TEST(HardwareLevels, KnockoutGroupsCompositeAsTheHardwareKnocksOut) {
    HardwareEdges h;
    KWLG_Instance levels{};
    ASSERT_TRUE(KWLG_new(&h.owner, 1, &levels)) << h.bench.errors.text;
    h.owner.levels = &levels;
    GBC_Color red{3, 8, false, 0, {0xFF, 0, 0}};
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::direct8;
    fill.colour = &red;
    fill.opaque = 1;
    fill.constant = 1;
    VYM_Operator invert{};
    invert.type = VYM_OPERATOR_ROP2;
    invert.code = 7;  // source XOR destination
    KWLG_LevelState* state = nullptr;
    // Drawn before knockout is switched on, as the reference: the operator keeps its code 6 and
    // region 7.
    ASSERT_TRUE(KWLG_add_levels(&levels, &fill, nullptr, nullptr, nullptr, &invert, {0, 0, 10, 10}, nullptr, 1, 0, 0, 0,
                                0, nullptr, &state));
    KWLG_set_knockout(&levels, 1);
    // The same fill and operator as the first object, so the different code and region in the
    // table come from the knockout setting alone.
    ASSERT_TRUE(KWLG_add_levels(&levels, &fill, nullptr, nullptr, nullptr, &invert, {50, 50, 60, 60}, nullptr, 1, 0, 0,
                                0, 0, nullptr, &state));
    KWLG_LevelState* group = nullptr;
    // The start of the group adds a level of its own and the finish below adds another. With the
    // two objects that makes the four rows that are checked.
    ASSERT_TRUE(KWLG_group_start_add_levels(&levels, 0, 1, {20, 20, 40, 40}, 0, &fill, nullptr, nullptr, &group));
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_COMPOSITE;
    ASSERT_TRUE(KWLG_group_finish_add_levels(&levels, &copy, 0, 0, 1, 1, nullptr, nullptr, nullptr, {20, 20, 40, 40}, 0,
                                             &fill, nullptr, nullptr))
        << h.bench.errors.text;
    // Levels are completed before the bench finishes the job, because the table read below is part
    // of that job.
    ASSERT_TRUE(KWLG_dl_complete(&levels));
    const uint32_t count = h.bench.list->statistics.levels;
    // An assertion, because the count sizes the read of the table and the loop over the expected
    // rows.
    ASSERT_EQ(count, 4u);
    ASSERT_TRUE(h.bench.complete()) << h.bench.errors.text;
    const test::ParsedJob job = h.bench.job();
    // The job sets register 0x2E7C to the address of the level table, which has two words for each
    // level.
    const std::vector<uint32_t> lft = h.bench.hardware().words(job.set_reg(0x2E7C)->value, 2 * count);
    struct Expected {
        uint32_t code, region, family;
    };
    const Expected expected[] = {{6, 7, 0}, {3, 3, 0}, {3, 3, 0}, {3, 7, 6}};  // XOR; copy; the push; the finish
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // The low two bits give the form of the entry, and the other fields depend on it: in this
        // direct form code, region and family start at bits 4, 8 and 24.
        EXPECT_EQ(lft[2 * i] & 3, velk::levels::hw::kDirect8);
        EXPECT_EQ(lft[2 * i] >> 4 & 0xF, expected[i].code);
        EXPECT_EQ(lft[2 * i] >> 8 & 0xF, expected[i].region);
        EXPECT_EQ(lft[2 * i] >> 24 & 0xF, expected[i].family);
    }
    // The instance is a local declared after the fixture and works on the fixture's memory, so it
    // is ended first.
    KWLG_delete(&levels);
}

// A hardware image whose attribute plane has an entry of its own is painted over a level that leaves the colour and
// reads that entry; the image's level then takes its attributes from beneath it.
TEST(HardwareLevels, AnImagesAttributeEntryHasALevelOfItsOwn) {
    struct Case {
        uint32_t type, code;
        uint32_t object_code, object_family;
    };
    // A plain copy and a blend: only the image's own level should differ between them, in code and
    // family. The attribute level is expected to be the same for both.
    const Case cases[] = {{VYM_OPERATOR_ROP2, VYM_ROP2_COPY, 3, 0}, {VYM_OPERATOR_BLEND, VYM_BLEND_SCREEN, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        HardwareEdges h;
        KWLG_Instance levels{};
        ASSERT_TRUE(KWLG_new(&h.owner, 1, &levels)) << h.bench.errors.text;
        h.owner.levels = &levels;
        VELK_FillHandle image{};
        image.kind = static_cast<velk::FillKind>(25);
        image.opaque = 1;
        // The flag is what announces an attribute entry; aux_slot below names it.
        image.format = 1 | velk::kFormatAuxFill;
        // Two slots that differ, 40 for the colour and 80 for the attributes, so the table shows
        // which entry each level reads.
        image.first_slot = 40;
        image.aux_slot = 80;
        VYM_Operator op{};
        op.type = c.type;
        op.code = static_cast<uint16_t>(c.code);
        KWLG_LevelState* state = nullptr;
        ASSERT_TRUE(KWLG_add_levels(&levels, &image, nullptr, nullptr, nullptr, &op, {0, 0, 10, 10}, nullptr, 1, 0, 9,
                                    0, 0, nullptr, &state));
        ASSERT_TRUE(KWLG_dl_complete(&levels));
        // One object was added, but it must give two levels.
        ASSERT_EQ(h.bench.list->statistics.levels, 2u);
        ASSERT_TRUE(h.bench.complete()) << h.bench.errors.text;
        const test::ParsedJob job = h.bench.job();
        const std::vector<uint32_t> lft = h.bench.hardware().words(job.set_reg(0x2E7C)->value, 4);
        struct Expected {
            uint32_t fill_index, code, region, action, family;
        };
        // The attribute level comes first, so it lies beneath the image's. It reads slot 80 with
        // code and region 5; the image's level reads slot 40 with the code of its operator.
        const Expected expected[] = {{80, 5, 5, 0, 0}, {40, c.object_code, 7, 8, c.object_family}};
        for (uint32_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const uint32_t w0 = lft[2 * i], w1 = lft[2 * i + 1];
            EXPECT_EQ(w0 & 3, velk::levels::hw::kFillReference);
            // The index is split over both words: its low two bits are at the top of the first and
            // the other 18 at the bottom of the second. For 80 these are 0 and 20, and 20 << 2
            // gives 80 again.
            EXPECT_EQ((w0 >> 30) | (w1 & 0x3FFFF) << 2, expected[i].fill_index);
            // In this form the fields lie one bit higher than in the direct form of the test
            // above: code at 5, region at 9, family at 25.
            EXPECT_EQ(w0 >> 5 & 0xF, expected[i].code);
            EXPECT_EQ(w0 >> 9 & 0xF, expected[i].region);
            EXPECT_EQ(w0 >> 13 & 0xF, expected[i].action);
            EXPECT_EQ(w0 >> 17 & 0xFF, 0u) << "attributes come from the attribute entry";
            EXPECT_EQ(w0 >> 25 & 0xF, expected[i].family);
        }
        KWLG_delete(&levels);
    }
}

}  // namespace
