// A hardware list on the memory manager with a command list, for tests of the job: LEAR nodes with edge records are
// added as the edge module adds them, the list is completed, and the job is read back through the page table.
#pragma once

#include "builder/kwcl/command_list.h"
#include "builder/kwet/edge_records.h"
#include "builder/kwet/hardware_edges.h"
#include "builder/kwet/list_owner.h"
#include "builder/memory/instance.h"
#include "builder/memory/list_fixture.h"
#include "display_list/display_list.h"
#include "revorav/support/skip_list.h"
#include "support/hardware_job_reader.h"

#include <revorav/error.h>

#include <deque>
#include <vector>

namespace test {

// Owns the memory manager and, once completion has been tried, the list too. Edges and queued work
// are added first, complete() then writes the job, and only after it do entry() and job() have
// something to read.
struct JobBench {
    explicit JobBench(uint32_t width, uint32_t height, uint32_t layer = 0, uint32_t render_mode = 4)
        : fixture(true, uint64_t{64} << 20, 16384, 4096) {
        memory = fixture.make();
        list = KWVM2_get_display_list(memory);
        list->width = width;
        list->height = height;
        list->render_mode = render_mode;
        list->layer_number = layer;
        GER_init(&errors, nullptr, "test: ");
        configuration.default_attribute = 0x5A;
        made = KWCL_new({memory, list, &errors, true}, &command_list, &configuration);
    }
    // A copy would delete the same memory manager and list a second time.
    JobBench(const JobBench&) = delete;
    JobBench& operator=(const JobBench&) = delete;
    ~JobBench() {
        // The fixture is the first member and so is destroyed last, which keeps it alive while the
        // manager made from it is deleted here.
        KWVM2_delete(memory);
        // A list that was never completed goes with its memory manager.
        if (completed) VELK_display_list_delete(list);
    }

    // Finds or makes the one node of a row, in the start list that the row and the page height
    // select, so edges of equal row share a node and thus a LEAR.
    KWET_LearNode* lear_node(int32_t row) {
        GUT_SkipList& start = list->start_lists[velk::start_list_of(row, list->height)];
        if (auto* node = revorav::GUT_find_int_skip_list_node<KWET_LearNode>(start, row)) return node;
        auto* node = revorav::GUT_create_int_skip_list_node<KWET_LearNode>(
            [&](size_t bytes) { return KWVM2_alloc_working(memory, bytes, velk::kWorkingNodes); }, row, serial);
        revorav::GUT_insert_int_skip_list_node(start, node);
        return node;
    }

    // An edge starting at (x, row) with a record of its own words.
    void add_edge(int32_t row, int32_t x, std::vector<uint32_t> record) {
        // The edge keeps a bare pointer to the words, so the bench has to store them; a deque does
        // not move its elements when it grows at the end.
        records.push_back(std::move(record));
        KWET_LearNode* node = lear_node(row);
        auto* edge = revorav::GUT_create_int_skip_list_node<KWET_HardwareEdge>(
            [&](size_t bytes) { return KWVM2_alloc_working(memory, bytes, velk::kWorkingNodes); }, x, serial);
        edge->record = records.back().data();
        // The count has 16 bits, so a record may hold at most 65535 words.
        edge->record_words = static_cast<uint16_t>(records.back().size());
        revorav::GUT_insert_int_skip_list_node(node->edges, edge);
        // The node carries the sum of its edges' words, so an edge inserted without this line
        // would leave the total short.
        node->record_words += edge->record_words;
    }

    // One slot in every hardware table, so that completion binds them all.
    void fill_tables() {
        // A test may call this ahead of complete(), which calls it again; the flag makes the
        // second call do nothing.
        if (tables_filled) return;
        tables_filled = true;
        for (uint32_t type : {KWVM2_MT_LEVEL_STATE_TABLE, KWVM2_MT_LEVEL_FILL_TABLE, KWVM2_MT_FILL_TABLE}) {
            // A table the test has already used keeps its slot size and contents.
            if (KWVM2_get_used(memory, type) > 0) continue;
            KWVM2_ExtendedOp op;
            op.operation = KWVM2_EXT_SET_SLOT_SIZE;
            op.amount = 16;
            ASSERT_TRUE(KWVM2_extended_function(memory, type, &op));
            uint32_t slot = 0;
            ASSERT_NE(KWVM2_alloc_slots(memory, type, 1, &slot), nullptr);
        }
        const uint32_t entry[2] = {3, 0};
        uint32_t reference = 0;
        ASSERT_TRUE(KWVM2_level_list_add(memory, 4, sizeof entry, entry, 0, &reference));
    }

    void set_slot_size(uint32_t type, uint64_t size) {
        KWVM2_ExtendedOp op;
        op.operation = KWVM2_EXT_SET_SLOT_SIZE;
        op.amount = size;
        ASSERT_TRUE(KWVM2_extended_function(memory, type, &op));
    }

    // Completes the list; the job is then read back from the initial goto.
    bool complete() {
        fill_tables();
        KWVM2_CompletionSteps steps{};
        // The context is the bench itself, not the command list: the callbacks capture nothing and
        // reach both the command list and the recorded addresses through it.
        steps.command_list = this;
        steps.generate = [](void* context, VELK_DisplayList* l, jva instructions, jva states, jva level_fills,
                            jva level_list, jva fills) {
            auto* self = static_cast<JobBench*>(context);
            self->base = instructions;
            self->tables = {states, level_fills, level_list, fills};
            return KWCL_generate_DL(&self->command_list, l, instructions, states, level_fills, level_list, fills);
        };
        steps.generate_recovery = [](void* context, VELK_DisplayList* l, jva instructions) {
            return KWCL_generate_recovery_joblet(&static_cast<JobBench*>(context)->command_list, l, instructions);
        };
        // Set before the result is known, so the destructor deletes the list after a failed
        // completion too.
        completed = true;
        return KWVM2_complete(memory, &steps, KWET_PatchEdge);
    }

    HardwareMemory hardware() const { return {*list}; }
    uint32_t block() const { return list->page_table.page_size; }
    jva entry() const {
        const HardwareMemory m = hardware();
        // An expectation and not an assertion, because a fatal assertion cannot return from a
        // function with a value.
        EXPECT_EQ(m.word(command_list.initial_goto_address), 11u) << "the initial goto";
        return m.word(command_list.initial_goto_address + 4);
    }
    ParsedJob job() const { return parse_job(hardware(), entry(), block()); }

    ListFixture fixture;
    KWVM2_Instance* memory = nullptr;
    VELK_DisplayList* list = nullptr;
    GER_Inst errors{};
    VELK_SystemConfig configuration{};
    KWCL_Instance command_list{};
    bool made = false;
    bool completed = false;
    bool tables_filled = false;
    uint32_t serial = 0;
    std::deque<std::vector<uint32_t>> records;
    jva base = VELK_JVA_NONE;
    struct {
        jva level_states, level_fills, level_list, fills;
    } tables{};
};

}  // namespace test
