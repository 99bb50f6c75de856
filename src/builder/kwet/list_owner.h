// What the edge and level modules need of the display list being built, handed to both by the drawing layer's
// per-list state: the list, its error record, its memory, its form and the memory check that every commit asks.
//
// Memory goes through ListMemory, a small table of functions, so that the modules run on the display-list memory
// manager in the library and on a plain allocator in tests. Its memory types and working-memory kinds are the
// manager's numbers.
#pragma once

#include <revorav/error.h>
#include <revorav/geometry.h>
#include <revorav/memory.h>
#include <vym_velk/display_list.h>

#include <cstdint>

struct KWET_Instance;
struct KWCL_Instance;
struct VELK_Clip;
struct VELK_FillHandle;
struct KWLG_Instance;

namespace velk::edges {
struct EdgeSink;
}

namespace velk {

// Memory types of list memory.
inline constexpr uint32_t kPermanentListHeap = 7;  // segment data: never given back while the list lives
inline constexpr uint32_t kListHeap = 8;           // edges, scanline lists, palettes, levels, fill copies

// Kinds of working memory.
inline constexpr uint32_t kWorkingBuffers = 2;  // buffers that live as long as the list is built
inline constexpr uint32_t kWorkingNodes = 10;   // nodes of the builder's own skip lists

struct ListMemory {
    void* context;
    // Zeroed memory that the list owns and that goes with it; null when there is none.
    void* (*alloc)(void* context, uint32_t memory_type, uint32_t alignment, uint64_t size);
    void* (*alloc_working)(void* context, uint64_t size, uint32_t kind);
    void (*free_working)(void* context, void* memory, uint32_t kind);
    GMM_Inst* (*working_allocator)(void* context, uint32_t kind);

    void* list(uint32_t type, uint64_t size, uint32_t alignment = 8) const {
        return alloc(context, type, alignment, size);
    }
    void* working(uint64_t size, uint32_t kind = kWorkingBuffers) const { return alloc_working(context, size, kind); }
    void release(void* memory, uint32_t kind = kWorkingBuffers) const {
        if (memory) free_working(context, memory, kind);
    }
};

// What a hardware list's edges need beyond list memory: addressed memory, instruction memory for their records,
// the completion's fill-in of level-list addresses, and the command list that loads palettes.
struct HardwareListMemory {
    void* context = nullptr;
    void* (*alloc_addressed)(void* context, uint32_t memory_type, uint32_t alignment, uint64_t size,
                             jva* address) = nullptr;
    bool (*reserve_instructions)(void* context, int32_t bytes) = nullptr;
    bool (*patch_level_list)(void* context, uint32_t reference, uint32_t* word) = nullptr;
    // Level-list bytes in `channel`; the first of a list yields its reference.
    bool (*level_list_add)(void* context, uint32_t alignment, uint32_t length, const void* data, uint8_t channel,
                           uint32_t* reference) = nullptr;
    // `count` slots of a hardware table; `index` receives the first one's.
    void* (*alloc_slots)(void* context, uint32_t memory_type, uint32_t count, uint32_t* index) = nullptr;
    // Opens a hardware table of `maximum` slots of `slot_bytes` each.
    bool (*open_slot_table)(void* context, uint32_t memory_type, uint32_t slot_bytes, uint32_t maximum) = nullptr;
    KWCL_Instance* command_list = nullptr;
};

enum class ListForm : uint32_t { software = 0, hardware = 1 };

// The extent of the object being built, in whole pixels and rows; it grows with every edge.
struct ObjectExtent {
    int32_t x0 = 16'777'216, y0 = 1'048'576, x1 = -16'777'216, y1 = -1'048'576;

    void widen_rows(int32_t top, int32_t bottom) {
        if (top < y0) y0 = top;
        if (bottom > y1) y1 = bottom;
    }
    void widen_columns(int32_t left, int32_t right) {
        if (left < x0) x0 = left;
        if (right > x1) x1 = right;
    }
};

struct ListOwner {
    VELK_DisplayList* list;
    GER_Inst* errors;
    ListMemory memory;
    ListForm form = ListForm::software;
    // Whether the list as it stands can still be rendered; null agrees always.
    bool (*can_render)(void* context) = nullptr;
    void* can_render_context = nullptr;
    KWET_Instance* edges = nullptr;
    KWLG_Instance* levels = nullptr;
    ObjectExtent object_extent;
    uint8_t opaque_source = 0;  // the drawing layer's switch: opaque sources replace what they cover
    // Group-structured lists: the skip list that takes the object's scanline lists and the group they belong to;
    // null routes them to the start lists.
    GUT_SkipList* (*group_target)(void* context, VELK_HrGroup** group) = nullptr;
    void* group_target_context = nullptr;
    // The clips of a group-structured list: a clip record made before its edges are drawn, and an entry in the
    // object's group for every object that uses it; null hooks on other lists. The serial names the open object.
    VELK_Clip* (*group_clip)(void* context, bool inside) = nullptr;
    bool (*group_clip_entry)(void* context, VELK_Clip* clip, GGO_IntBox* box, bool reused, uint32_t id) = nullptr;
    uint32_t (*group_object)(void* context) = nullptr;
    // Gives the fill of one division of an image its decompression buffers; null on lists without an image module.
    bool (*attach_decompression)(void* context, VELK_FillHandle* handle) = nullptr;
    void* attach_decompression_context = nullptr;
    // How a hardware list writes its edges; without it no hardware list can be built.
    const edges::EdgeSink* hardware_edges = nullptr;
    HardwareListMemory hardware_memory;

    bool hardware() const { return form == ListForm::hardware; }
};

}  // namespace velk
