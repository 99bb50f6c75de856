// The job of a hardware list: the tables at its head, the first frame and the registers that name the level and fill
// tables, the scanline loop that writes each LEAR node with its edge records and what is queued before it, and the
// end frame. A later layer's list gets a recovery joblet behind its job.
#include "builder/kwcl/command_list.h"
#include "builder/kwcl/instructions.h"
#include "builder/kwcl/writer.h"
#include "builder/kwet/hardware_edges.h"
#include "builder/kwet/list_owner.h"
#include "builder/kwlg/levels.h"
#include "builder/kwvl/kwvl.h"
#include "builder/memory/instance.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "display_list/levels.h"

#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace velk::cl {
namespace {

constexpr Error kNoSummary1{ErrorClass::no_memory, 10302706, "KWCL: Insufficient Memory (summary table 1)"};
constexpr Error kNoSummary2{ErrorClass::no_memory, 10302765, "KWCL: Insufficient Memory (summary table 2)"};
constexpr Error kNoMicrocode{ErrorClass::no_memory, 10302800, "KWCL: Insufficient Memory (GPC microcode)"};
// The three edge record errors share one text, so only the number tells which step of write_node
// ran out: padding before the first piece, writing a continuation LEAR, or writing the LEAR that
// carries the line count.
constexpr Error kNoEdgeRecordPad{ErrorClass::no_memory, 10302390, "KWCL: Insufficient Memory (edge record)"};
constexpr Error kNoEdgeRecordPiece{ErrorClass::no_memory, 10302449, "KWCL: Insufficient Memory (edge record)"};
constexpr Error kNoEdgeRecord{ErrorClass::no_memory, 10302524, "KWCL: Insufficient Memory (edge record)"};
constexpr Error kNoTcbList{ErrorClass::no_memory, 10301624, "KWCL: Insufficient Memory (TCB list)"};

constexpr uint32_t kMicrocodeTableWord = 32;     // the first word of program 4
constexpr uint32_t kMicrocodeTableOffset = 160;  // program 5, in bytes from the block's start
// The two table constants above follow from this size: program 4 starts at byte 4 * 32 = 128,
// which is word 32, and program 5 at byte 5 * 32 = 160. A change here has to be carried into both.
constexpr uint32_t kProgramBytes = 32;
constexpr uint32_t kMicrocodeAlignmentWords = 8;
constexpr uint32_t kRecoveryAlignmentWords = 2;

// KWCL_generate_DL fills this by position, and the four members have the same type, so reordering
// them would compile and silently send addresses to the wrong registers.
struct JobTables {
    jva level_states, level_fills, level_list, fills;
};

// The registers take the level count less one: 5 levels give 4, and 1 gives 0. A list without
// levels also gives 0, because the subtraction would wrap around.
uint32_t level_count_register(const VELK_DisplayList* list) {
    return list->statistics.levels > 0 ? list->statistics.levels - 1 : 0;
}

// Must be the first writer after next_slot is set to 0. write_registers doesn't receive the
// summary tables' addresses but computes them from the instruction base, so nothing may be written
// before table 1 or between the two tables. `microcode_address` stays VELK_JVA_NONE and `summary2`
// 0 when the list has no such part, and write_registers then leaves out the register.
bool write_head(KWCL_Instance* instance, VELK_DisplayList* list, uint32_t& microcode_address, uint32_t& summary2) {
    GER_Inst* errors = instance->owner.errors;
    if (!write_table(instance, nullptr, kSummaryTableBytes / 4, nullptr)) return fail(errors, kNoSummary1);
    summary2 = summary_table_2_bytes(list->statistics.levels);
    if (summary2 && !write_table(instance, nullptr, summary2 / 4, nullptr)) return fail(errors, kNoSummary2);
    microcode_address = VELK_JVA_NONE;
    const uint32_t programs = list->statistics.gpc_programs;
    if (programs > 0) {
        static_assert(sizeof(SOCO_GpcMicrocode) % kProgramBytes == 0);
        constexpr uint32_t kPrograms = sizeof(SOCO_GpcMicrocode) / kProgramBytes;
        // Caps the count at the programs the image holds, so that write_table never reads past
        // `words`.
        const uint32_t count = programs < kPrograms ? programs : kPrograms;
        uint32_t words[sizeof(SOCO_GpcMicrocode) / 4];
        // The image is copied because one of its words depends on where this list places it; the
        // shared image stays as it is.
        std::memcpy(words, &KWLG_gpc(), sizeof words);
        if (!instr_align(instance, kMicrocodeAlignmentWords, 0, 0)) return fail(errors, kNoMicrocode);
        // Taken only after the alignment, which may move next_slot; the address goes both into the
        // patched word and into the microcode register.
        microcode_address = slot_address(instance, instance->next_slot);
        // Program 4 is part of the output only from a count of 5 on, so with fewer programs its
        // first word needs no address.
        if (count >= 5) words[kMicrocodeTableWord] = (microcode_address + kMicrocodeTableOffset) | 1;
        if (!write_table(instance, words, count * kProgramBytes / 4, nullptr)) return fail(errors, kNoMicrocode);
    }
    if (list->layer_number != 0) {
        uint32_t slot = 0;
        if (!instr_align(instance, kRecoveryAlignmentWords, 0, 0)) return false;
        if (!write_table(instance, nullptr, kRecoveryTableBytes / 4, &slot)) return false;
        // Both the job's TCB and the recovery joblet's TCB are built from this address, so it has
        // to be stored before either is written.
        list->recovery_table = slot_address(instance, slot);
        list->recovery_table_size = kRecoveryTableSize;
    }
    return true;
}

// The && chain stops at the first register that can't be written. The optional registers follow
// under their own conditions, and the render style comes last.
bool write_registers(KWCL_Instance* instance, VELK_DisplayList* list, const JobTables& tables,
                     uint32_t microcode_address, uint32_t summary2) {
    const uint32_t levels = level_count_register(list);
    const uint32_t base = instance->instruction_base;
    bool done =
        emit_set_reg(instance, kRegLevelStates, tables.level_states, 0xFFFFFFFF, 0) &&
        emit_set_reg(instance, kRegLevelFills, tables.level_fills, 0xFFFFFFFF, 0) &&
        emit_set_reg(instance, kRegLevelList, tables.level_list, 0xFFFFFFFF, 0) &&
        emit_set_reg(instance, kRegFills, tables.fills, 0xFFFFFFFF, 0) &&
        emit_set_reg(instance, kRegLevelCount, levels, 0xFFFFFFFF, 1) &&
        emit_set_reg(instance, kRegLevelCountAgain, levels, 0xFFFFFFFF, 1) &&
        emit_set_reg(instance, kRegCommandListFactor, 64 * list->statistics.command_list_factor + 4, 0xFFFFFFFF, 1) &&
        emit_set_reg(instance, kRegSummary1, base, 0xFFFFFFFF, 0);
    if (done && summary2) done = emit_set_reg(instance, kRegSummary2, base + kSummaryTableBytes, 0xFFFFFFFF, 0);
    if (done && microcode_address != VELK_JVA_NONE)
        done = emit_set_reg(instance, kRegMicrocode, microcode_address, 0xFFFFFFFF, 0);
    if (done && list->recovery_register) done = emit_set_reg(instance, kRegRecovery, 0, kRecoveryRegisterMask, 1);
    return done && emit_render_style(instance);
}

// Decompressions with data are numbered in queue order; a closing one takes its partner's number plus one.
void number_decompressions(KWCL_Instance* instance) {
    // Two passes are needed because a closing entry may stand ahead of its partner in the queue,
    // when the partner has no number yet. With two data entries numbered 0 and 1, the entry that
    // closes the second gets 2.
    int32_t counter = 0;
    for (KWCL_QueuedInstruction* q = instance->queued_decompressions; q; q = q->next) {
        if (q->length != 0) q->id = counter++;
    }
    for (KWCL_QueuedInstruction* q = instance->queued_decompressions; q; q = q->next) {
        // For an entry of length 0, `data` points to the partner's queue entry and not to bytes.
        // An entry with neither length nor data keeps the id it had.
        if (q->length == 0 && q->data) q->id = static_cast<const KWCL_QueuedInstruction*>(q->data)->id + 1;
    }
}

// Cursors into both queues: everything up to a scanline is written, decompressions first.
struct QueueCursor {
    KWCL_QueuedInstruction* decompressions;
    KWCL_QueuedInstruction* loads;
};

// Relies on both queues being sorted by scanline, since each loop stops at the first entry that
// isn't due. An entry at or below the page's end is never due and holds back what is queued behind
// it. The cursor is passed by reference, so a later call goes on where this one stopped and no
// entry is written twice.
bool write_queued_up_to(KWCL_Instance* instance, QueueCursor& cursor, int64_t scanline, int64_t height) {
    bool done = true;
    auto due = [&](const KWCL_QueuedInstruction* q) { return q && q->scanline <= scanline && q->scanline < height; };
    for (; due(cursor.decompressions); cursor.decompressions = cursor.decompressions->next)
        done = emit_instruction(instance, *cursor.decompressions) && done;
    for (; due(cursor.loads); cursor.loads = cursor.loads->next)
        done = emit_instruction(instance, *cursor.loads) && done;
    return done;
}

// LEARs without edge records for `lines` lines.
bool write_empty_lears(KWCL_Instance* instance, int64_t lines) {
    for (; lines > 0; lines -= kLearMaxLines) {
        const auto n = static_cast<uint32_t>(lines < kLearMaxLines ? lines : kLearMaxLines);
        if (!emit_lear(instance, n, 0, false)) return false;
    }
    return true;
}

// The LEAR of one node for `lines` lines with its edge records behind it, split across blocks by continuation LEARs.
bool write_node(KWCL_Instance* instance, KWET_LearNode& node, int64_t lines) {
    GER_Inst* errors = instance->owner.errors;
    auto* piece = static_cast<KWET_HardwareEdge*>(node.edges.links[0]);
    uint32_t remaining = node.record_words;
    // Words from here to the first record word: the two of the LEAR and the padding up to a
    // multiple of four. At position 5 the LEAR takes 5 and 6, one word pads 7, and the records
    // start at 8, so k is 3.
    auto k = [&] { return 2 + (4 - (position(instance) + 2) % 4) % 4; };
    // The slots left in the current block; asking opens a fresh block when the last one filled, and none left
    // means that the list had no block to give.
    uint32_t left = 0;
    auto room_known = [&] { return (left = slots_left(instance)) != 0; };
    auto fits = [&](uint32_t words) { return k() + words <= left; };
    if (piece) {
        if (!room_known()) return fail(errors, kNoEdgeRecordPad);
        // When not even the first piece fits behind a header, the rest of the block is filled, so
        // that the loop below starts on a fresh block.
        if (!fits(piece->record_words) && !pad_with_noop(instance, left)) return fail(errors, kNoEdgeRecordPad);
    }
    auto copy_piece = [&] {
        uint32_t* w = take_words(instance, piece->record_words);
        if (!w) return false;
        std::memcpy(w, piece->record, 4 * size_t{piece->record_words});
        remaining -= piece->record_words;
        piece = piece->next;
        return true;
    };
    while (piece) {
        if (!room_known()) return fail(errors, kNoEdgeRecordPiece);
        if (fits(remaining)) break;
        // The whole pieces that fit behind the continuation's header in this block.
        const uint32_t room = left - k();
        uint32_t words = 0;
        // Pieces are never split between blocks, so this adds up whole ones only. The sum has to
        // be known before the header is written, since the header states the byte count.
        for (KWET_HardwareEdge* p = piece; p && words + p->record_words <= room; p = p->next) words += p->record_words;
        // Not one piece fits here, so going round again would make no progress.
        if (words == 0) return fail(errors, kNoEdgeRecordPiece);
        uint32_t* w = take_words(instance, kLearWords);
        if (!w) return fail(errors, kNoEdgeRecordPiece);
        w[0] = lear(0, true);
        w[1] = 4 * words;
        if (!instr_align(instance, kDataAlignmentWords, 0, 0)) return fail(errors, kNoEdgeRecordPiece);
        for (uint32_t copied = 0; copied < words;) {
            copied += piece->record_words;
            if (!copy_piece()) return fail(errors, kNoEdgeRecordPiece);
        }
        // What the pieces left of this block; asking the writer would open the next block when they filled it.
        if (!pad_with_noop(instance, room - words)) return fail(errors, kNoEdgeRecordPiece);
    }
    // The lines this LEAR covers; anything beyond the limit is written as empty LEARs behind the
    // records.
    const uint32_t first = static_cast<uint32_t>(lines < kLearMaxLines ? lines : kLearMaxLines);
    uint32_t* w = take_words(instance, kLearWords);
    if (!w) return fail(errors, kNoEdgeRecord);
    w[0] = lines < 0x1000000 ? lear(static_cast<uint32_t>(lines), false) : lear(kLearMaxLines, false);
    w[1] = 4 * remaining;
    // Without records nothing follows that needs alignment, so the next instruction can come
    // directly behind the LEAR.
    if (remaining != 0 && !instr_align(instance, kDataAlignmentWords, 0, 0)) return fail(errors, kNoEdgeRecord);
    while (piece) {
        if (!copy_piece()) return fail(errors, kNoEdgeRecord);
    }
    return write_empty_lears(instance, lines - first);
}

// The start lists hold the nodes in ascending order, so the head of the first list that isn't
// empty is the next node. A start past the last list gives null, which write_scanlines takes as
// the end.
KWET_LearNode* first_node_from(const VELK_DisplayList* list, uint32_t start) {
    for (uint32_t i = start; i < VELK_START_LISTS; ++i)
        if (auto* node = static_cast<KWET_LearNode*>(list->start_lists[i].links[0])) return node;
    return nullptr;
}

uint32_t list_of_node(const VELK_DisplayList* list, const KWET_LearNode* node) {
    return start_list_of(node->key, list->height);
}

// Each node covers the lines up to the next one. With a height of 100 and nodes at 10, 40 and 120,
// this writes 10 empty lines, a run of 30 and a run of 60, and the node at 120 is left out. A
// failed queue entry only clears `done`, while a failed LEAR or frame ends the function at once.
bool write_scanlines(KWCL_Instance* instance, VELK_DisplayList* list, int64_t first_line) {
    const int64_t height = list->height;
    QueueCursor cursor{instance->queued_decompressions, instance->queued_loads};
    bool done = true;
    if (first_line > 0) {
        done = write_queued_up_to(instance, cursor, 0, height);
        if (!write_empty_lears(instance, first_line < height ? first_line : height)) return false;
    }
    for (KWET_LearNode* node = first_node_from(list, 0); node;) {
        const int64_t line = node->key;
        if (line >= height) break;
        done = write_queued_up_to(instance, cursor, line, height) && done;
        // At the end of one start list the search goes on in the lists after it, which may be
        // empty.
        KWET_LearNode* next = node->next ? node->next : first_node_from(list, list_of_node(list, node) + 1);
        int64_t run = height - line;
        bool last = true;
        // A node exactly at the page's height still bounds the run; the loop's first check then
        // ends the walk on it.
        if (next && next->key <= height) {
            run = next->key - line;
            last = false;
        }
        // With a node at -3 and the next at 5, the run is 8: three lines with records, the frame,
        // then five empty lines. With nodes at -8 and -3 the whole run of 5 lies above the page,
        // so it takes the plain branch and the frame waits for a later node.
        if (line < 0 && -line <= run) {
            // The node starts above the page: its records cover the lines above it, and the page starts after them.
            if (!write_node(instance, *node, -line)) return false;
            if (!emit_frame(instance, true, false, false, nullptr)) return false;
            if (!write_empty_lears(instance, run + line)) return false;
        } else if (!write_node(instance, *node, run)) {
            return false;
        }
        if (last) break;
        node = next;
    }
    return done;
}

}  // namespace
}  // namespace velk::cl

// Slot addresses count from `instruction_base`, so it is set before anything is written. `done`
// gathers failures after which writing goes on, while the steps that return at once leave the job
// unfinished; either way the result is false.
bool KWCL_generate_DL(KWCL_Instance* instance, VELK_DisplayList* list, jva instructions, jva level_states,
                      jva level_fills, jva level_list, jva fills) {
    using namespace velk::cl;
    GER_Inst* errors = instance->owner.errors;
    instance->instruction_base = instructions;
    instance->next_slot = 0;
    uint32_t microcode_address = VELK_JVA_NONE;
    uint32_t summary2 = 0;
    if (!write_head(instance, list, microcode_address, summary2)) return false;

    const KWET_LearNode* first = first_node_from(list, 0);
    const int64_t first_line = first ? first->key : int64_t{list->height};
    instance->frame_written = 0;
    uint32_t frame_slot = 0;
    // The first argument is false when the first node lies above the page; write_scanlines then
    // writes a second frame where the page begins.
    if (!emit_frame(instance, first_line >= 0, false, false, &frame_slot)) return false;
    // The tables at the head are data, so the goto leads past them to the first frame.
    instance->initial_goto[0] = kGoto;
    instance->initial_goto[1] = slot_address(instance, frame_slot);

    bool done = true;
    static constexpr uint32_t kCompressData[kCompressDataWords] = {1};
    done = emit_codec(instance, compress(sizeof kCompressData), kCompressData, sizeof kCompressData, nullptr);
    if (list->layer_number != 0) {
        // The TCB goes with the instance, whose memory lives until the job is written.
        const Tcb tcb = recovery_tcb(kRecoveryTableSize, static_cast<uint32_t>(list->recovery_table));
        uint32_t slot = 0;
        if (!emit_codec(instance, decompress(sizeof tcb, 0, true), tcb.words, sizeof tcb, &slot)) {
            (void)fail(errors, kNoTcbList);
            done = false;
        } else {
            list->job_tcb = slot_address(instance, slot);
        }
    }
    if (!write_registers(instance, list, {level_states, level_fills, level_list, fills}, microcode_address, summary2))
        return false;
    // Has to run before write_scanlines, which hands the queued entries to emit_instruction.
    number_decompressions(instance);
    done = write_scanlines(instance, list, first_line) && done;
    // The end frame and the end of the job are attempted even after an earlier failure, because
    // `done` is tested last.
    done = emit_frame(instance, true, true, false, nullptr) && emit_end_job(instance) && done;
    // The LEAR nodes live in working memory, which goes before the list is handed on; the job holds their records.
    for (GUT_SkipList& start_list : list->start_lists) start_list = {};
    return done;
}

// Runs after KWCL_generate_DL on the same instance: it leaves the base and next_slot alone, so the
// joblet lands behind the job. The recovery table's address is set only for a list whose layer
// number isn't 0. Clearing frame_written gives the joblet a frame sequence of its own.
bool KWCL_generate_recovery_joblet(KWCL_Instance* instance, VELK_DisplayList* list, jva) {
    using namespace velk::cl;
    if (!instr_align(instance, kDataAlignmentWords, 0, 0)) return false;
    instance->frame_written = 0;
    uint32_t frame_slot = 0;
    if (!emit_frame(instance, false, false, true, &frame_slot)) return false;
    list->recovery_joblet = slot_address(instance, frame_slot);
    if (!emit_render_style(instance)) return false;
    const Tcb tcb = recovery_tcb(kRecoveryTableSize, static_cast<uint32_t>(list->recovery_table));
    uint32_t slot = 0;
    if (!emit_codec(instance, decompress(sizeof tcb, 0, true), tcb.words, sizeof tcb, &slot)) return false;
    list->recovery_joblet_tcb = slot_address(instance, slot);
    if (!emit_codec(instance, decompress(0, 1, false), nullptr, 0, nullptr)) return false;
    return emit_frame(instance, false, false, true, nullptr) && emit_end_job(instance);
}

void* KWCL_module_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration) {
    auto* instance =
        static_cast<KWCL_Instance*>(KWVM2_alloc_working(list->memory, sizeof(KWCL_Instance), velk::kWorkingBuffers));
    if (!instance) return nullptr;
    // The instance is not handed out unless KWCL_new succeeds; otherwise its memory goes back to
    // the same pool here, and the caller sees null just as when the allocation fails.
    if (!KWCL_new({list->memory, list->list, list->errors, list->hardware != 0}, instance, configuration)) {
        KWVM2_free_working(list->memory, instance, velk::kWorkingBuffers);
        return nullptr;
    }
    return instance;
}
