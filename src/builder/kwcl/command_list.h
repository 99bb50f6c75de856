// The command-list module: the instruction stream that the raster hardware runs for a hardware list. Other modules
// queue the loads and decompressions they want at particular scanlines; at completion the module writes the whole
// job into the list's instruction memory, with the tables at its head, the scanline loop of LEAR instructions that
// carry the edge records, and for a later layer the recovery joblet.
//
// It owns its queue (working memory), the initial goto (list heap) and the LEAR nodes it adds for decompressions.
// It calls only the memory manager. A software list's instance is made and does nothing.
#pragma once

#include <revorav/error.h>
#include <vym_velk/builder.h>
#include <vym_velk/display_list.h>

#include <cstdint>

struct KWVM2_Instance;
struct KWVL_InstPriv;

// What the module needs of its list.
struct KWCL_Owner {
    KWVM2_Instance* memory;
    VELK_DisplayList* list;
    GER_Inst* errors;
    bool hardware;
};

enum KWCL_QueuedKind : uint32_t {
    KWCL_LOAD_PALETTE = 3,     // an edge-type palette entry
    KWCL_LOAD_COLOUR_MAP = 4,  // a colour-management lookup entry
    KWCL_LOAD_FILL = 256,
    KWCL_DECOMPRESS = 257,
    KWCL_COMPRESS = 258,
};

// A request for one instruction at a scanline. Loads and decompressions keep their order of queueing among equal
// scanlines.
struct KWCL_QueuedInstruction {
    KWCL_QueuedInstruction* next;
    int32_t scanline;
    int32_t id;
    uint32_t kind;    // 0 to 4 a LOAD_DATA of that type, else a KWCL_QueuedKind
    uint32_t length;  // bytes of data; once a [DE]COMPRESS is written, the slot index of its data
    // The data, which must live until the job is written; for the closing DECOMPRESS of a pair, its partner's record.
    const void* data;
};

struct KWCL_Instance {
    KWCL_Owner owner;
    KWCL_QueuedInstruction* queued_loads;
    KWCL_QueuedInstruction* queued_decompressions;
    uint32_t* initial_goto;  // two words in the list heap: the GOTO through which the hardware enters the job
    jva initial_goto_address;
    uint32_t instruction_base;  // jva of the first instruction slot
    uint32_t next_slot;         // of the instruction memory, from the base
    uint8_t frame_written;
    uint8_t register_5008;  // the configuration's default attribute
    uint32_t node_serial;
};

// Sets the instance up; for a hardware list sizes the instruction slots, takes the initial goto and reserves the
// job's fixed instructions. False on failure, with the cause recorded.
[[nodiscard]] bool KWCL_new(const KWCL_Owner& owner, KWCL_Instance* instance, const VELK_SystemConfig* configuration);
void KWCL_delete(KWCL_Instance* instance);

// Queues a LOAD_DATA of `type` with two data words for `scanline`.
[[nodiscard]] bool KWCL_add_load_data(KWCL_Instance* instance, int32_t scanline, uint32_t type, int32_t id,
                                      const uint32_t* data);
// Queues the DECOMPRESS of one image fragment at `first` with `words` words of data, and its closing DECOMPRESS at
// `last`.
[[nodiscard]] bool KWCL_add_decompress(KWCL_Instance* instance, int32_t first, int32_t last, uint32_t words,
                                       const uint32_t* data);

// Writes the job from `instructions`, the address of the first instruction slot. False when anything of it could
// not be written: the list is then not fit to run.
[[nodiscard]] bool KWCL_generate_DL(KWCL_Instance* instance, VELK_DisplayList* list, jva instructions, jva level_states,
                                    jva level_fills, jva level_list, jva fills);
// Appends the joblet that restores the page of an earlier layer.
[[nodiscard]] bool KWCL_generate_recovery_joblet(KWCL_Instance* instance, VELK_DisplayList* list, jva instructions);

// The drawing interface's module entries.
void* KWCL_module_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration);
void KWCL_module_delete(void* command_list);
bool KWCL_module_generate(void* command_list, VELK_DisplayList* list, jva instructions, jva level_states,
                          jva level_fills, jva level_list, jva fills);
bool KWCL_module_generate_recovery(void* command_list, VELK_DisplayList* list, jva instructions);
