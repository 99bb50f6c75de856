// Hardware edges: every finished piece of a shape becomes an edge record under the LEAR node of its start row. Its
// segment data move to addressed list memory, since the raster hardware reads them by address; short forward data
// travel inside the record instead. Records are committed with the shape, like software edges.

#include "builder/kwcl/command_list.h"
#include "builder/kwet/edge_records.h"
#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "builder/memory/types.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/numeric.h"
#include "revorav/support/skip_list.h"

#include <cstring>

namespace velk::edges {
namespace {

constexpr Error kNoSegmentData{ErrorClass::no_memory, 106 * kFileNumberScale + __LINE__,
                               "KWET: Out of DL memory for segment data."};
constexpr Error kNoEdgeNode{ErrorClass::no_memory, 106 * kFileNumberScale + __LINE__,
                            "KWET: Out of memory for edge records"};
constexpr Error kNoLearReserve{ErrorClass::no_memory, 106 * kFileNumberScale + __LINE__,
                               "KWET: Out of memory for LEAR instruction"};
constexpr Error kNoLearNode{ErrorClass::no_memory, 106 * kFileNumberScale + __LINE__,
                            "KWET: Out of memory for skip lilst nodes"};
constexpr Error kNoHolder{ErrorClass::no_memory, 106 * kFileNumberScale + __LINE__,
                          "KWET: Out of memory for edge holder"};
constexpr Error kNoLevelList{ErrorClass::invalid, 106 * kFileNumberScale + __LINE__,
                             "KWET: Hardware edge without a level list"};
constexpr Error kNoBitmapData{ErrorClass::no_memory, 111 * kFileNumberScale + __LINE__,
                              "KWET: Out of DL memory for bitmap glyph"};
constexpr Error kNoBitmapNode{ErrorClass::no_memory, 111 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for bitmap edge structure"};
constexpr Error kNoBitmapHolder{ErrorClass::no_memory, 111 * kFileNumberScale + __LINE__,
                                "KWET: Out of memory for edge holder"};
constexpr Error kNoBitmapReserve{ErrorClass::no_memory, 111 * kFileNumberScale + __LINE__,
                                 "KWET: Out of memory for instructions"};
// A bitmap's LEAR node names one cause for both its reservation and its node.
constexpr Error kNoBitmapLear{ErrorClass::no_memory, 117 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for LEAR instruction."};

// The causes a LEAR node reports for its reservation and for its node.
struct LearErrors {
    const Error& reserve;
    const Error& node;
};

constexpr int32_t kLearReserve = 20;

template <class Node>
Node* make_build_node(KWET_Instance* instance, int32_t key) {
    const ListMemory& memory = instance->owner->memory;
    return revorav::GUT_create_int_skip_list_node<Node>(
        [&](size_t bytes) { return memory.working(bytes, kWorkingNodes); }, key, instance->node_serial);
}

const HardwareListMemory& hw_memory(const KWET_Instance* instance) {
    return instance->owner->hardware_memory;
}

// Moves the segment buffer's bytes to addressed list memory and empties the buffer. Data outside the buffer (a
// subpath's first edge, set aside to be joined) move on their own. `address` receives the data's first byte's jva.
bool move_segment_data(KWET_Instance* instance, const uint8_t* data, uint32_t length, jva* address) {
    SegmentBuffer& buffer = instance->segments;
    const HardwareListMemory& hw = hw_memory(instance);
    const bool in_buffer = buffer.base && data >= buffer.base && data < buffer.write;
    const uint8_t* from = in_buffer ? buffer.base : data;
    const auto bytes = in_buffer ? static_cast<uint32_t>(buffer.write - buffer.base) : length;
    jva block = VELK_JVA_NONE;
    auto* copy = static_cast<uint8_t*>(hw.alloc_addressed(hw.context, kListHeap, 1, bytes, &block));
    if (!copy) return fail(instance->owner->errors, kNoSegmentData);
    std::memcpy(copy, from, bytes);
    *address = block + static_cast<uint32_t>(data - from);
    if (in_buffer) {
        buffer.write = buffer.edge_start = buffer.base;
        buffer.left = buffer.capacity;
    }
    return true;
}

KWET_LearNode* lear_node(KWET_Instance* instance, int32_t row, const LearErrors& errors) {
    GUT_SkipList& start_list = instance->list->start_lists[start_list_of(row, instance->list->height)];
    if (auto* found = revorav::GUT_find_int_skip_list_node<KWET_LearNode>(start_list, row)) return found;
    const HardwareListMemory& hw = hw_memory(instance);
    if (!hw.reserve_instructions(hw.context, kLearReserve)) return fail(instance->owner->errors, errors.reserve);
    auto* node = make_build_node<KWET_LearNode>(instance, row);
    if (!node) return fail(instance->owner->errors, errors.node);
    revorav::GUT_insert_int_skip_list_node(start_list, node);
    return node;
}

bool create_hardware_edge(KWET_Instance* instance, Point top, int32_t bottom_y, int32_t family, bool reversed,
                          uint32_t length, const uint8_t* data, int32_t device_mode, KWLG_LevelRef* levels) {
    if (!levels || !levels->hardware) return fail(instance->owner->errors, kNoLevelList);
    // A redrawn glyph's data lie in addressed memory already, and its records name them there.
    const bool inline_data = hw::travels_inline(length, reversed) && !instance->redraw;
    // Inline data move all the same, so that the buffer starts afresh. A captured glyph keeps its data in the buffer
    // until its entry gathers them into one block and fills in the records' addresses.
    jva address = VELK_JVA_NONE;
    if (instance->redraw) {
        address = instance->redraw_address + static_cast<uint32_t>(data - instance->redraw_base);
    } else if (length > 0 && !instance->capturing && !move_segment_data(instance, data, length, &address)) {
        return false;
    }

    Point start = top;
    if (!start_vector_edge(instance, bottom_y, family, &start)) return false;
    const int32_t start_row = start.y >> 4;

    uint32_t slot = 0;
    if (!palette_entry(instance, kPageOrientation, family, reversed, device_mode, false, &slot)) return false;
    auto* edge = make_build_node<KWET_HardwareEdge>(instance, start.x);
    if (!edge) return fail(instance->owner->errors, kNoEdgeNode);

    count_vector_edge(instance, family, start_row, bottom_y, family == 0 ? 3 : 1, levels);

    uint32_t* record = nullptr;
    uint32_t size = 0;
    const hw::VectorRecord r{
        start.x, static_cast<uint32_t>(start.y - 16 * start_row), slot, inline_data, reversed, data, length, address};
    if (!hw::encode_vector_record(instance->records, instance->owner->errors, r, *levels->hardware, &record, &size))
        return false;
    edge->record = record;
    edge->record_words = static_cast<uint16_t>(size);
    edge->segments = data;
    edge->segment_length = static_cast<uint16_t>(length);
    edge->reversed = reversed;

    KWET_LearNode* lear = lear_node(instance, start_row, {kNoLearReserve, kNoLearNode});
    if (!lear) return false;
    Holder* holder = take_holder(instance, kNoHolder);
    if (!holder) return false;
    *holder = {instance->new_edges, nullptr, nullptr, edge, lear};
    instance->new_edges = holder;
    return true;
}

// One bitmap glyph at (x, y) pixels: its rows lie in addressed list memory (copied there unless `address` names
// them), which its record names, and the record goes under the LEAR of the row above its first row.
bool draw_hardware_bitmap(KWET_Instance* instance, const uint8_t* rows, jva address, uint16_t width, uint16_t height,
                          uint8_t polarity, double x, double y, KWLG_LevelRef* levels) {
    GER_Inst* errors = instance->owner->errors;
    if (!levels || !levels->hardware) return fail(errors, kNoLevelList);
    const uint64_t bytes = uint64_t{(width + 7u) / 8} * height;
    if (address == VELK_JVA_NONE && !copy_to_addressed(instance, rows, bytes, true, &address)) return false;

    const int32_t row = revorav::floor_to_int(y + 0.5) - 1;
    const auto sub_y = static_cast<uint32_t>(revorav::floor_to_int(16 * (y - row) + 0.5));
    const int32_t x16 = revorav::floor_to_int(16 * x + 0.5);
    const int32_t right = (revorav::floor_to_int(16 * (x + width) + 0.5) + 16) >> 4;
    instance->extent.widen_rows(row, row + height + 1);
    instance->owner->object_extent.widen_rows(row, row + height + 1);
    instance->extent.widen_columns((x16 - 16) >> 4, right);
    instance->owner->object_extent.widen_columns((x16 - 16) >> 4, right);

    uint32_t slot = 0;
    if (!palette_entry(instance, kPageOrientation, 0, false, 0, true, &slot)) return false;
    auto* edge = make_build_node<KWET_HardwareEdge>(instance, x16);
    if (!edge) return fail(errors, kNoBitmapNode);
    uint32_t* record = nullptr;
    uint32_t size = 0;
    const hw::BitmapRecord r{x16, sub_y, slot, 0, 0, polarity, address, width, height};
    if (!hw::encode_bitmap_record(instance->records, errors, r, *levels->hardware, nullptr, &record, &size,
                                  &kNoBitmapReserve))
        return false;
    edge->record = record;
    edge->record_words = static_cast<uint16_t>(size);
    edge->segments = nullptr;
    edge->segment_length = 0;
    edge->reversed = 0;

    const int32_t crossings = (width + 1) & ~1;  // the renderer's crossings come in pairs
    const int32_t end = row + height;
    instance->list->statistics.band_activations =
        KWLG_update_band_max_level_activations(instance->list->statistics.band_activations, instance->owner, row, end,
                                               x16 >> 4, (x16 >> 4) + width, static_cast<uint32_t>(crossings), levels);
    count_bitmap_edge(instance, row, end, crossings,
                      crossings * static_cast<int32_t>(KWLG_active_level_count(instance->owner, levels)));

    KWET_LearNode* lear = lear_node(instance, row, {kNoBitmapLear, kNoBitmapLear});
    if (!lear) return false;
    Holder* holder = take_holder(instance, kNoBitmapHolder);
    if (!holder) return false;
    *holder = {instance->new_edges, nullptr, nullptr, edge, lear};
    instance->new_edges = holder;
    // Bitmap edges count in the list's edge count in both forms; hardware vector edges do not.
    ++instance->list->statistics.edges;
    return true;
}

void insert_hardware_edge(KWET_Instance*, Holder& holder) {
    revorav::GUT_insert_int_skip_list_node(holder.lear->edges, holder.hardware_edge);
    holder.lear->record_words += holder.hardware_edge->record_words;
}

}  // namespace

// A copy of `bytes` in addressed list memory; null when that runs short, with the cause recorded.
uint8_t* copy_to_addressed(KWET_Instance* instance, const uint8_t* from, uint64_t bytes, bool bitmap, jva* address) {
    const HardwareListMemory& hw = hw_memory(instance);
    auto* copy = static_cast<uint8_t*>(hw.alloc_addressed(hw.context, kListHeap, 1, bytes, address));
    if (!copy) return fail(instance->owner->errors, bitmap ? kNoBitmapData : kNoSegmentData);
    if (from && bytes) std::memcpy(copy, from, bytes);
    return copy;
}

const EdgeSink kHardwareEdges{create_hardware_edge, nullptr, draw_hardware_bitmap, insert_hardware_edge};

// Record memory of a hardware list's edges: chunks of working memory, patches and reservations through the owner.
void set_up_hardware_records(KWET_Instance* instance) {
    instance->records = {};
    instance->records.context = instance;
    instance->records.chunk = [](void* context) {
        auto* self = static_cast<KWET_Instance*>(context);
        return static_cast<uint32_t*>(self->owner->memory.working(4 * hw::kRecordChunkWords));
    };
    instance->records.patch = [](void* context, uint32_t reference, uint32_t* word) {
        const HardwareListMemory& m = static_cast<KWET_Instance*>(context)->owner->hardware_memory;
        return m.patch_level_list(m.context, reference, word);
    };
    instance->records.reserve = [](void* context, uint32_t bytes) {
        const HardwareListMemory& m = static_cast<KWET_Instance*>(context)->owner->hardware_memory;
        return m.reserve_instructions(m.context, static_cast<int32_t>(bytes));
    };
}

}  // namespace velk::edges
