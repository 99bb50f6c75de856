// The command-list instance, its queue of loads and decompressions, and the instruction writers.
#include "builder/kwcl/command_list.h"

#include "builder/kwcl/instructions.h"
#include "builder/kwcl/writer.h"
#include "builder/kwet/hardware_edges.h"
#include "builder/kwet/list_owner.h"
#include "builder/memory/instance.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/skip_list.h"

#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoSlotSize{ErrorClass::no_memory, 10300540, "KWCL: Cannot set instruction table slot size."};
constexpr Error kNoInitialGoto{ErrorClass::no_memory, 10300566, "KWCL: Insufficient Memory (initial goto instruction)"};
constexpr Error kNoJobReserve{ErrorClass::no_memory, 10300654,
                              "KWCL: Insufficient Memory (reserve job start and end instrns)"};
constexpr Error kNoPadding{ErrorClass::no_memory, 10300420, "KWCL: Insufficient Memory (padding with NOOP)"};
constexpr Error kNoDecompress{ErrorClass::no_memory, 10300770, "KWCL: Insufficient Memory (decompress)"};
constexpr Error kNoLearReserve{ErrorClass::no_memory, 10300847, "KWCL: Error reserving memory for LEAR instruction"};
constexpr Error kNoLearNode{ErrorClass::no_memory, 10300873, "KWCL: Error allocating memory for skip list nodes"};
constexpr Error kNoDecompressReserve{ErrorClass::no_memory, 10300991, "KWCL: Cannot reserve (decompress)"};
constexpr Error kNoLoadReserve{ErrorClass::no_memory, 10301151, "Cannot reserve (load data)"};
constexpr Error kNoLoad{ErrorClass::no_memory, 10301171, "Insufficient Memory (load data)"};
constexpr Error kNoQueuedLoad{ErrorClass::no_memory, 10301365,
                              "KWCL: Insufficient Memory (queued LOAD_DATA instruction)"};
constexpr Error kNoQueuedFill{ErrorClass::no_memory, 10301411,
                              "KWCL: Insufficient Memory (queued LOAD_FILL instruction)"};
constexpr Error kNoCodecBlockPad{ErrorClass::no_memory, 10301496,
                                 "KWCL: Insufficient Memory (pad [DE]COMPRESS to end block)"};
constexpr Error kNoCodecAlignPad{ErrorClass::no_memory, 10301537,
                                 "KWCL: Insufficient Memory (pad [DE]COMPRESS to 128-bit bdy)"};
constexpr Error kNoCodec{ErrorClass::no_memory, 10301562, "KWCL: Insufficient Memory ([DE]COMPRESS instruction)"};
constexpr Error kNoSetReg{ErrorClass::no_memory, 10301734, "KWCL: Insufficient Memory (SET_REG)"};
constexpr Error kNoFrame{ErrorClass::no_memory, 10301813, "KWCL: Insufficient Memory (FRAME)"};
constexpr Error kNoRenderStyle{ErrorClass::no_memory, 10302043, "KWCL: Insufficient Memory (RENDER_STYLE)"};
constexpr Error kNoEndJob{ErrorClass::no_memory, 10302139, "KWCL: Insufficient Memory (END_JOB)"};
constexpr Error kNoLear{ErrorClass::no_memory, 10302204, "KWCL: Insufficient Memory (LOAD_EDGES_AND_RENDER)"};

// Fixed instructions of a job, and of a job with a recovery joblet.
constexpr int32_t kJobReserve = 2992;
constexpr int32_t kJobReserveWithJoblet = 5148;
constexpr int32_t kLoadReserve = 12;
constexpr int32_t kLearReserve = 20;
constexpr uint32_t kCommandListFactor = 2;

bool reserve(KWCL_Instance* instance, int32_t bytes) {
    return KWVM2_reserve(instance->owner.memory, KWVM2_MT_INSTRUCTIONS, bytes);
}

// Inserts `record` after every queued record whose scanline is at most its own.
void insert_sorted(KWCL_QueuedInstruction*& head, KWCL_QueuedInstruction* record) {
    KWCL_QueuedInstruction** link = &head;
    while (*link && (*link)->scanline <= record->scanline) link = &(*link)->next;
    record->next = *link;
    *link = record;
}

KWCL_QueuedInstruction* new_queued(KWCL_Instance* instance, int32_t scanline, int32_t id, uint32_t kind,
                                   uint32_t length, const void* data) {
    auto* record = static_cast<KWCL_QueuedInstruction*>(
        KWVM2_alloc_working(instance->owner.memory, sizeof(KWCL_QueuedInstruction), velk::kWorkingBuffers));
    if (record) *record = {nullptr, scanline, id, kind, length, data};
    return record;
}

// The LEAR node of `row`, so that the job stops at the row to write what is queued there.
bool ensure_lear_node(KWCL_Instance* instance, int32_t row) {
    VELK_DisplayList* list = instance->owner.list;
    GUT_SkipList& start_list = list->start_lists[velk::start_list_of(row, list->height)];
    if (revorav::GUT_find_int_skip_list_node<KWET_LearNode>(start_list, row)) return true;
    if (!reserve(instance, kLearReserve)) return fail(instance->owner.errors, kNoLearReserve);
    auto allocate = [&](size_t bytes) {
        return KWVM2_alloc_working(instance->owner.memory, bytes, velk::kWorkingNodes);
    };
    auto* node = revorav::GUT_create_int_skip_list_node<KWET_LearNode>(allocate, row, instance->node_serial);
    if (!node) return fail(instance->owner.errors, kNoLearNode);
    revorav::GUT_insert_int_skip_list_node(start_list, node);
    return true;
}

bool add_single_decompress(KWCL_Instance* instance, int32_t scanline, uint32_t length, const void* data) {
    KWCL_QueuedInstruction* record = new_queued(instance, scanline, 0, KWCL_DECOMPRESS, length, data);
    if (!record) return fail(instance->owner.errors, kNoDecompress);
    insert_sorted(instance->queued_decompressions, record);
    if (scanline < static_cast<int64_t>(instance->owner.list->height)) return ensure_lear_node(instance, scanline);
    return true;
}

}  // namespace

bool KWCL_new(const KWCL_Owner& owner, KWCL_Instance* instance, const VELK_SystemConfig* configuration) {
    *instance = {};
    instance->owner = owner;
    instance->initial_goto_address = VELK_JVA_NONE;
    if (!owner.hardware) return true;
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_SET_SLOT_SIZE;
    op.amount = 4;
    if (!KWVM2_extended_function(owner.memory, KWVM2_MT_INSTRUCTIONS, &op)) return fail(owner.errors, kNoSlotSize);
    // The first allocation of the list heap, at address 0: nothing else records where the job is entered.
    instance->initial_goto = static_cast<uint32_t*>(
        KWVM2_alloc_ex(owner.memory, KWVM2_MT_DL_HEAP, 4, 8, &instance->initial_goto_address, nullptr));
    if (!instance->initial_goto) return fail(owner.errors, kNoInitialGoto);
    if (!reserve(instance, owner.list->layer_number != 0 ? kJobReserveWithJoblet : kJobReserve))
        return fail(owner.errors, kNoJobReserve);
    owner.list->statistics.command_list_factor = kCommandListFactor;
    instance->register_5008 = configuration ? configuration->default_attribute : 0;
    return true;
}

void KWCL_delete(KWCL_Instance*) {}

bool KWCL_add_load_data(KWCL_Instance* instance, int32_t scanline, uint32_t type, int32_t id, const uint32_t* data) {
    if (!reserve(instance, kLoadReserve)) return fail(instance->owner.errors, kNoLoadReserve);
    KWCL_QueuedInstruction* record = new_queued(instance, scanline, id, type, 8, data);
    if (!record) return fail(instance->owner.errors, kNoLoad);
    insert_sorted(instance->queued_loads, record);
    return true;
}

bool KWCL_add_decompress(KWCL_Instance* instance, int32_t first, int32_t last, uint32_t words, const uint32_t* data) {
    if (!reserve(instance, static_cast<int32_t>(36 + 4 * words)))
        return fail(instance->owner.errors, kNoDecompressReserve);
    if (!add_single_decompress(instance, first, 4 * words, data)) return false;
    KWCL_QueuedInstruction* opening = instance->queued_decompressions;
    while (opening->data != data || opening->kind != KWCL_DECOMPRESS || opening->scanline != first)
        opening = opening->next;
    return add_single_decompress(instance, last, 0, opening);
}

// ---------------------------------------------------------------------------------------------------------------
// Writers

namespace velk::cl {

uint32_t slots_left(KWCL_Instance* instance) {
    return static_cast<uint32_t>(KWVM2_get_available(instance->owner.memory, KWVM2_MT_INSTRUCTIONS));
}

namespace {

uint32_t* alloc_in_block(KWCL_Instance* instance, uint32_t count, uint32_t* slot) {
    uint32_t index = 0;
    auto* words =
        static_cast<uint32_t*>(KWVM2_alloc_slots(instance->owner.memory, KWVM2_MT_INSTRUCTIONS, count, &index));
    if (!words) return nullptr;
    instance->next_slot = index + count;
    if (slot) *slot = index;
    return words;
}

bool fill_words(KWCL_Instance* instance, uint32_t count, uint32_t value) {
    while (count > 0) {
        const uint32_t left = slots_left(instance);
        if (left == 0) return false;
        const uint32_t n = count < left ? count : left;
        uint32_t* words = alloc_in_block(instance, n, nullptr);
        if (!words) return false;
        for (uint32_t i = 0; i < n; ++i) words[i] = value;
        count -= n;
    }
    return true;
}

}  // namespace

bool pad_with_noop(KWCL_Instance* instance, uint32_t count) {
    if (!fill_words(instance, count, kNoop)) return fail(instance->owner.errors, kNoPadding);
    return true;
}

uint32_t* take_words(KWCL_Instance* instance, uint32_t count, uint32_t* slot) {
    const uint32_t left = slots_left(instance);
    if (left == 0) return nullptr;
    if (left < count && !pad_with_noop(instance, left)) return nullptr;
    return alloc_in_block(instance, count, slot);
}

bool write_table(KWCL_Instance* instance, const uint32_t* source, uint32_t count, uint32_t* slot) {
    bool first = true;
    while (count > 0) {
        const uint32_t left = slots_left(instance);
        if (left == 0) return false;
        const uint32_t n = count < left ? count : left;
        uint32_t index = 0;
        uint32_t* words = alloc_in_block(instance, n, &index);
        if (!words) return false;
        if (first && slot) *slot = index;
        first = false;
        if (source) {
            std::memcpy(words, source, 4 * size_t{n});
            source += n;
        } else {
            std::memset(words, 0, 4 * size_t{n});
        }
        count -= n;
    }
    return true;
}

bool instr_align(KWCL_Instance* instance, uint32_t n, uint32_t offset, uint32_t fill) {
    const uint32_t count = (n + offset - position(instance) % n) % n;
    return fill_words(instance, count, fill);
}

bool emit_set_reg(KWCL_Instance* instance, uint32_t register_number, uint32_t value, uint32_t mask, uint32_t flag) {
    uint32_t* w = take_words(instance, kSetRegWords);
    if (!w) return fail(instance->owner.errors, kNoSetReg);
    w[0] = set_reg(register_number, flag);
    w[1] = value;
    w[2] = mask;
    return true;
}

bool emit_frame(KWCL_Instance* instance, bool first_argument, bool end_frame, bool in_joblet, uint32_t* slot) {
    const VELK_DisplayList* list = instance->owner.list;
    uint32_t* w = take_words(instance, kFrameWords, slot);
    if (!w) return fail(instance->owner.errors, kNoFrame);
    const FrameFields fields{first_argument,
                             instance->frame_written == 0,
                             end_frame,
                             list->attribute_setting,
                             list->render_mode,
                             frame_background(render_mode_subtractive(list->render_mode), list->transparent_backdrop),
                             list->layer_number != 0 && !end_frame && !in_joblet};
    w[0] = frame(fields);
    w[1] = 0;
    instance->frame_written = 1;
    if (end_frame) return true;
    if (!emit_set_reg(instance, kRegFrameConfiguration, instance->register_5008, 0xFF, 1)) return false;
    if (!render_mode_one_channel(list->render_mode)) return true;
    return emit_set_reg(instance, kRegGreyRed, kGreyWeights[0], kGreyWeightMask, 1) &&
           emit_set_reg(instance, kRegGreyGreen, kGreyWeights[1], kGreyWeightMask, 1) &&
           emit_set_reg(instance, kRegGreyBlue, kGreyWeights[2], kGreyWeightMask, 1);
}

bool emit_render_style(KWCL_Instance* instance) {
    const VELK_DisplayList* list = instance->owner.list;
    uint32_t* w = take_words(instance, kRenderStyleWords);
    if (!w) return fail(instance->owner.errors, kNoRenderStyle);
    w[0] = kRenderStyle;
    w[1] = 0;
    w[2] = render_style_w2(list->width);
    w[3] = render_style_w3(list->width, list->height);
    return true;
}

bool emit_lear(KWCL_Instance* instance, uint32_t lines, uint32_t bytes, bool continuation) {
    uint32_t* w = take_words(instance, kLearWords);
    if (!w) return fail(instance->owner.errors, kNoLear);
    w[0] = lear(lines, continuation);
    w[1] = bytes;
    if (bytes != 0 && !instr_align(instance, kDataAlignmentWords, 0, 0)) return fail(instance->owner.errors, kNoLear);
    return true;
}

bool emit_end_job(KWCL_Instance* instance) {
    uint32_t* w = take_words(instance, 1);
    if (!w) return fail(instance->owner.errors, kNoEndJob);
    w[0] = kEndJob;
    return true;
}

bool emit_codec(KWCL_Instance* instance, uint32_t w0, const uint32_t* data, uint32_t length, uint32_t* data_slot) {
    const uint32_t data_words = length / 4;
    GER_Inst* errors = instance->owner.errors;
    uint32_t left = slots_left(instance);
    if (left == 0) return fail(errors, kNoCodecBlockPad);
    if (left < data_words + 8) {
        if (!pad_with_noop(instance, left)) return fail(errors, kNoCodecBlockPad);
        // The next block, which the list may not have to give.
        if ((left = slots_left(instance)) == 0) return fail(errors, kNoCodecBlockPad);
    }
    if (data_words == 0) {
        uint32_t* w = take_words(instance, 1);
        if (!w) return fail(errors, kNoCodec);
        w[0] = w0;
        return true;
    }
    // The data must start on a 32-byte boundary: NOOPs first, so that the zero words after the instruction word
    // reach it. Should the whole no longer fit the block, it starts in the next one.
    auto noops = [&] {
        const uint32_t r = (position(instance) + 1) % 8;
        return r <= 4 ? 5 - r : 0u;
    };
    auto span = [&] {
        const uint32_t n = noops();
        return n + 1 +
               (kDataAlignmentWords - (position(instance) + n + 1) % kDataAlignmentWords) % kDataAlignmentWords +
               data_words;
    };
    if (left < span()) {
        if (!pad_with_noop(instance, left)) return fail(errors, kNoCodecBlockPad);
    }
    if (!pad_with_noop(instance, noops())) return fail(errors, kNoCodecAlignPad);
    uint32_t* w = take_words(instance, 1);
    if (!w) return fail(errors, kNoCodec);
    w[0] = w0;
    if (!instr_align(instance, kDataAlignmentWords, 0, 0)) return fail(errors, kNoCodec);
    uint32_t slot = 0;
    uint32_t* d = take_words(instance, data_words, &slot);
    if (!d) return fail(errors, kNoCodec);
    std::memcpy(d, data, length);
    if (data_slot) *data_slot = slot;
    return true;
}

bool emit_instruction(KWCL_Instance* instance, KWCL_QueuedInstruction& queued) {
    GER_Inst* errors = instance->owner.errors;
    if (queued.kind <= KWCL_LOAD_COLOUR_MAP) {
        uint32_t* w = take_words(instance, kLoadDataWords);
        if (!w) return fail(errors, kNoQueuedLoad);
        const auto* data = static_cast<const uint32_t*>(queued.data);
        w[0] = load_data(queued.kind, static_cast<uint32_t>(queued.id));
        w[1] = data[0];
        w[2] = data[1];
        return true;
    }
    if (queued.kind == KWCL_LOAD_FILL) {
        const uint32_t words = queued.length / 4;
        uint32_t* w = take_words(instance, 1 + words);
        if (!w) return fail(errors, kNoQueuedFill);
        w[0] = load_fill(queued.length, static_cast<uint32_t>(queued.id));
        std::memcpy(w + 1, queued.data, 4 * size_t{words});
        return true;
    }
    if (queued.kind == KWCL_DECOMPRESS && queued.id < 0) return true;
    const bool with_data = queued.length != 0;
    const uint32_t w0 = queued.kind == KWCL_COMPRESS
                            ? compress(queued.length)
                            : decompress(queued.length, static_cast<uint32_t>(queued.id), with_data);
    uint32_t slot = 0;
    if (!emit_codec(instance, w0, with_data ? static_cast<const uint32_t*>(queued.data) : nullptr, queued.length,
                    &slot))
        return false;
    if (with_data) queued.length = slot;
    return true;
}

}  // namespace velk::cl

// ---------------------------------------------------------------------------------------------------------------
// Module entries

void KWCL_module_delete(void* command_list) {
    if (!command_list) return;
    auto* instance = static_cast<KWCL_Instance*>(command_list);
    KWCL_delete(instance);
    KWVM2_free_working(instance->owner.memory, instance, velk::kWorkingBuffers);
}

bool KWCL_module_generate(void* command_list, VELK_DisplayList* list, jva instructions, jva level_states,
                          jva level_fills, jva level_list, jva fills) {
    return KWCL_generate_DL(static_cast<KWCL_Instance*>(command_list), list, instructions, level_states, level_fills,
                            level_list, fills);
}

bool KWCL_module_generate_recovery(void* command_list, VELK_DisplayList* list, jva instructions) {
    return KWCL_generate_recovery_joblet(static_cast<KWCL_Instance*>(command_list), list, instructions);
}
