// The one writer of instruction memory, shared by the queue and the job. It owns the block rules: no multi-word
// instruction crosses a block of instruction memory, and alignment counts from the instruction base.
#pragma once

#include "builder/kwcl/command_list.h"

#include <cstdint>

namespace velk::cl {

// Slots left in the current block of instruction memory (taking a block when there is none); 0 on failure.
[[nodiscard]] uint32_t slots_left(KWCL_Instance* instance);
// The next word's position in words from address 0 of the list (base / 4 plus the slots written).
inline uint32_t position(const KWCL_Instance* instance) {
    return instance->instruction_base / 4 + instance->next_slot;
}
inline jva slot_address(const KWCL_Instance* instance, uint32_t slot) {
    return instance->instruction_base + 4 * slot;
}

// Fills `count` slots with NOOPs.
[[nodiscard]] bool pad_with_noop(KWCL_Instance* instance, uint32_t count);
// `count` words in the current block, padding it out first when they do not fit; null on failure. `slot` receives
// the first word's index.
[[nodiscard]] uint32_t* take_words(KWCL_Instance* instance, uint32_t count, uint32_t* slot = nullptr);
// Words of a table, which may run across blocks: each piece takes what its block has left.
[[nodiscard]] bool write_table(KWCL_Instance* instance, const uint32_t* words, uint32_t count, uint32_t* slot);
// (n + offset - (position mod n)) mod n words of `fill`.
[[nodiscard]] bool instr_align(KWCL_Instance* instance, uint32_t n, uint32_t offset, uint32_t fill);

[[nodiscard]] bool emit_set_reg(KWCL_Instance* instance, uint32_t register_number, uint32_t value, uint32_t mask,
                                uint32_t flag);
[[nodiscard]] bool emit_frame(KWCL_Instance* instance, bool first_argument, bool end_frame, bool in_joblet,
                              uint32_t* slot);
[[nodiscard]] bool emit_render_style(KWCL_Instance* instance);
[[nodiscard]] bool emit_lear(KWCL_Instance* instance, uint32_t lines, uint32_t bytes, bool continuation);
[[nodiscard]] bool emit_end_job(KWCL_Instance* instance);
// A [DE]COMPRESS with `length` bytes of data (or none); `data_slot` receives the slot of the data.
[[nodiscard]] bool emit_codec(KWCL_Instance* instance, uint32_t w0, const uint32_t* data, uint32_t length,
                              uint32_t* data_slot);
[[nodiscard]] bool emit_instruction(KWCL_Instance* instance, KWCL_QueuedInstruction& queued);

}  // namespace velk::cl
