#include "renderer/compositing/node_pool.h"

#include <vym_velk/display_list.h>

#include <algorithm>
#include <cstring>

#include "display_list/errors.h"
#include "renderer/compositing/attributes.h"
#include "renderer/compositing/backdrop.h"
#include "renderer/compositing/result_cache.h"

namespace velk::compositing {
namespace {

constexpr Error kNodeAllocation{ErrorClass::renderer, 245, "Failed to allocate SO_CompositeBufs."};
constexpr Error kPoolAllocation{ErrorClass::renderer, 370, "Compositing buffers coulud not be allocated."};

// Extra nodes beyond two a nesting level: the backdrop, the source, the result and a ternary level's three.
constexpr uint32_t kPoolSpare = 6;

void lay_out(SO_CompositeBufs* node, const SO_Inst* instance, const SO_ActiveLevel* level) {
    const SO_PixelFormat& format = level->format;
    node->outbufs.pad_to_four = true;
    node->outbufs.buffer_count = 1;
    node->bits = static_cast<uint8_t>(format.bits);
    node->bytes_per_pixel = static_cast<uint8_t>(level->bytes_per_pixel);
    node->colour_channels = static_cast<uint8_t>(format.channels);
    node->components = static_cast<uint8_t>(format.channels + (format.opacity ? 1 : 0));
    node->written_components = static_cast<uint8_t>(std::min<uint32_t>(node->components, instance->output_components));
    node->model = static_cast<uint8_t>(format.model);
    node->colour.channels = node->components;
    node->constant_run = node->opaque = node->tag_constant = node->digireg_constant = false;
    node->group_start = node->knockout_group = node->colour_unread = false;
}

}  // namespace

uint32_t plane_width(const SO_Inst* instance) {
    const int64_t width = int64_t{instance->band.x1} - instance->band.x0;
    return static_cast<uint32_t>(std::clamp<int64_t>(width, 0, kMaxSpan));
}

SO_CompositeBufs* get_compositing_node(SO_Inst* instance, const SO_ActiveLevel* level) {
    const uint32_t plane = plane_width(instance);
    const size_t bytes = sizeof(SO_CompositeBufs) + level->node_bytes + 2 * size_t{plane};
    void* memory = GMM_alloc(instance->allocator, bytes);
    if (memory == nullptr) return fail(instance->errors, kNodeAllocation);
    auto* node = static_cast<SO_CompositeBufs*>(memory);
    *node = SO_CompositeBufs{};
    uint8_t* pixels = static_cast<uint8_t*>(memory) + sizeof(SO_CompositeBufs);
    // Writers fill a pixel's samples and leave the padding up to its four-sample group as it was, and the kernels
    // compare and copy whole pixels: cleared once here, every byte a node ever holds is defined.
    std::memset(pixels, 0, bytes - sizeof(SO_CompositeBufs));
    node->colour.data = pixels;
    node->colour.size = level->node_bytes;
    node->outbufs.buffers = &node->colour;
    node->outbufs.attribute.data = pixels + level->node_bytes;
    node->outbufs.attribute.size = plane;
    node->outbufs.digireg.data = pixels + level->node_bytes + plane;
    node->outbufs.digireg.size = plane;
    lay_out(node, instance, level);
    return node;
}

SO_CompositeBufs* soco_take_node(SO_RenderSlot* slot, const SO_ActiveLevel* level) {
    SO_CompositeBufs* head = slot->free_nodes;
    if (head == nullptr || head->capacity() < level->node_bytes) {
        return get_compositing_node(slot->instance, level);
    }
    slot->free_nodes = head->link;
    head->link = nullptr;
    lay_out(head, slot->instance, level);
    return head;
}

void give_back_chain(SO_RenderSlot* slot, SO_CompositeBufs* node) {
    while (node != nullptr) {
        SO_CompositeBufs* below = node->link;
        give_back(slot, node);
        node = below;
    }
}

void soco_free_nodes(SO_RenderSlot* slot) {
    free_result_cache(slot);
    while (SO_CompositeBufs* node = slot->free_nodes) {
        slot->free_nodes = node->link;
        GMM_free(slot->instance->allocator, node);
    }
}

SO_ActiveLevel format_level(const SO_PixelFormat& format, uint32_t bytes_per_pixel, uint32_t plane) {
    SO_ActiveLevel level{};
    level.format = format;
    level.bytes_per_pixel = static_cast<uint16_t>(bytes_per_pixel);
    level.node_bytes = bytes_per_pixel * plane;
    return level;
}

SO_PixelFormat node_format(const SO_CompositeBufs* node) {
    SO_PixelFormat format{};
    format.bits = node->bits;
    format.opacity = node->has_opacity();
    format.channels = node->colour_channels;
    format.model = node->model;
    return format;
}

}  // namespace velk::compositing

using namespace velk::compositing;

bool SOCO_init(SO_Inst* instance) {
    const SO_RenderTicket* ticket = instance->ticket;
    instance->default_fetcher = choose_default_fetcher(ticket->render_format, ticket->background_mode,
                                                       instance->display_list->transparent_backdrop != 0);
    const uint32_t mode = ticket->attribute_mode;
    instance->attribute_handler = mode < SOCO_composite_attr.size() ? SOCO_composite_attr[mode] : nullptr;
    instance->rop3_attribute_handler =
        mode < SOCO_composite_attr_rop3.size() ? SOCO_composite_attr_rop3[mode] : nullptr;
    if (instance->attribute_handler == nullptr || instance->rop3_attribute_handler == nullptr) return false;

    // Every pooled node holds a span of any format of up to 16 bits and 8 components.
    const SO_PixelFormat& format = ticket->render_format;
    const uint32_t components = format.channels + (format.opacity ? 1 : 0);
    const uint32_t pool_bytes = std::max<uint32_t>(format.bits, 16) * std::max<uint32_t>(components, 8) / 8;
    const SO_ActiveLevel pool_level = format_level(format, pool_bytes, plane_width(instance));
    const uint32_t depth = instance->display_list->statistics.nesting_depth;
    SO_RenderSlot* slot = &instance->slot;
    // Results kept from another list would name its levels.
    free_result_cache(slot);
    for (uint32_t i = 0; i < 2 * depth + kPoolSpare; ++i) {
        SO_CompositeBufs* node = get_compositing_node(instance, &pool_level);
        if (node == nullptr) return fail(instance->errors, kPoolAllocation);
        give_back(slot, node);
    }
    return true;
}

bool SOCO_output_general_from_render_buffer(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t x, int32_t count,
                                            const SO_OutBufs* out) {
    SO_Inst* instance = slot->instance;
    const SO_PixelFormat& format = instance->ticket->render_format;
    SO_ActiveLevel level = format_level(format, compositing_bytes_per_pixel(format), plane_width(instance));
    NodeHandle node = NodeHandle::take(slot, &level);
    if (!node) return false;
    // The fetcher brings tags only from a plane the host lends; without one the background is the page's white, as
    // under a composited span, and never what a node held before.
    if (instance->attribute_start == nullptr) {
        node->tag_constant = true;
        node->tags()[0] = instance->ticket->white_attribute;
    }
    node->digireg_constant = true;
    node->digireg()[0] = 0;
    // Each round leaves the host's pointers where they were, so the next one starts from a copy moved on by the
    // pixels already written.
    SO_OutBufDesc buffers[SO_MAX_COLOUR_BUFFERS];
    const int32_t buffer_count = std::clamp<int32_t>(out->buffer_count, 0, SO_MAX_COLOUR_BUFFERS);
    std::copy(out->buffers, out->buffers + buffer_count, buffers);
    SO_OutBufs moving = *out;
    moving.buffers = buffers;
    const uint32_t sample_bytes = instance->ticket->output_format.bits > 8 ? 2 : 1;
    // A round is one span, and never more than the node holds.
    const int32_t round =
        std::max<int32_t>(1, std::min<int32_t>(velk::kMaxSpan, node->capacity() / level.bytes_per_pixel));
    while (count > 0) {
        const int32_t n = std::min(count, round);
        if (!instance->default_fetcher(slot, &level, x, n, &node->outbufs)) return false;
        if (!instance->stack_writer_folding(slot, node.get(), x, n, &moving)) return false;
        for (int32_t b = 0; b < buffer_count; ++b) {
            buffers[b].data += static_cast<size_t>(n) * static_cast<uint32_t>(buffers[b].channels) * sample_bytes;
        }
        if (moving.attribute.data != nullptr) moving.attribute.data += n;
        if (moving.digireg.data != nullptr) moving.digireg.data += n;
        x += n;
        count -= n;
    }
    return true;
}
