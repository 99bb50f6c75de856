// Compositing nodes: their memory, the render slot's free list, and the handle that gives a node back.
//
// A node is one block of the instance's allocator: the header, the pixel area of a fixed capacity, then the tag
// and digital-registration planes of one plane width each. Nodes are never freed during a render; every node goes
// back to its slot's free list, last in first out, and the list is freed with the instance.
#pragma once

#include <cstdint>
#include <utility>

#include "renderer/render_records.h"

namespace velk::compositing {

// The width of a node's planes: the band's width, at most one span.
uint32_t plane_width(const SO_Inst* instance);

// A new node for the level's format and node bytes, or null with error 245 on record.
[[nodiscard]] SO_CompositeBufs* get_compositing_node(SO_Inst* instance, const SO_ActiveLevel* level);

// The head of the free list when it is large enough, else a new node; laid out for the level, every flag clear.
[[nodiscard]] SO_CompositeBufs* soco_take_node(SO_RenderSlot* slot, const SO_ActiveLevel* level);

inline void give_back(SO_RenderSlot* slot, SO_CompositeBufs* node) {
    node->link = slot->free_nodes;
    slot->free_nodes = node;
}

// Gives a node, and every node chained below it through `link`, back to the slot.
void give_back_chain(SO_RenderSlot* slot, SO_CompositeBufs* node);

// Frees every node of the slot's free list, and the slot's kept results, to the instance's allocator.
void soco_free_nodes(SO_RenderSlot* slot);

// A taken node that goes back to its slot when the handle is dropped, unless it was released to a new owner.
class NodeHandle {
public:
    NodeHandle() = default;
    NodeHandle(SO_RenderSlot* slot, SO_CompositeBufs* node) : slot_(slot), node_(node) {}
    NodeHandle(NodeHandle&& other) noexcept : slot_(other.slot_), node_(std::exchange(other.node_, nullptr)) {}
    NodeHandle& operator=(NodeHandle&& other) noexcept {
        if (this != &other) {
            reset();
            slot_ = other.slot_;
            node_ = std::exchange(other.node_, nullptr);
        }
        return *this;
    }
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;
    ~NodeHandle() { reset(); }

    static NodeHandle take(SO_RenderSlot* slot, const SO_ActiveLevel* level) {
        return NodeHandle(slot, soco_take_node(slot, level));
    }

    SO_CompositeBufs* get() const { return node_; }
    SO_CompositeBufs* operator->() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    [[nodiscard]] SO_CompositeBufs* release() { return std::exchange(node_, nullptr); }
    void reset() {
        if (node_ != nullptr) give_back(slot_, std::exchange(node_, nullptr));
    }

private:
    SO_RenderSlot* slot_ = nullptr;
    SO_CompositeBufs* node_ = nullptr;
};

// A level that stands for a format alone: the render buffer's, the pool's, a pattern's.
SO_ActiveLevel format_level(const SO_PixelFormat& format, uint32_t bytes_per_pixel, uint32_t plane);

// Bytes of one pixel of a format in the compositing layout: whole groups of four samples, doubled above 8 bits.
constexpr uint32_t compositing_bytes_per_pixel(const SO_PixelFormat& format) {
    const uint32_t components = format.channels + (format.opacity ? 1 : 0);
    return (components + 3) / 4 * 4 * (format.bits > 8 ? 2 : 1);
}

// The format a node holds now.
SO_PixelFormat node_format(const SO_CompositeBufs* node);

}  // namespace velk::compositing

// Chooses the render's default-pixel fetcher and attribute handlers and pools 2 D + 6 nodes for the slot, D the
// display list's nesting depth. False when the attribute mode has no handler or a node cannot be had (error 370).
[[nodiscard]] bool SOCO_init(SO_Inst* instance);

// Writes the render buffer into the band through one node, a span at a time.
bool SOCO_output_general_from_render_buffer(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                            const SO_OutBufs* out);
