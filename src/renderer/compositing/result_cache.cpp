#include "renderer/compositing/result_cache.h"

#include <vym_velk/display_list.h>

#include <cstring>
#include <span>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/compositing/node_pool.h"

namespace velk::compositing {
namespace {

constexpr uint32_t kSetBits = 8;  // 256 sets of two: a line's spans rarely meet three in one set
constexpr uint32_t kWays = 2;
constexpr uint32_t kLinkBits = 11;  // a line of translucent shapes holds a hundred spans or more; few meet in one link

// A stack's result, found by the stack's levels.
struct Entry {
    uint64_t hash;
    uint32_t length;  // records of the stack; 0 for an empty entry
    bool direct_bottom;
    Result result;
    const VELK_ObjectLevel* levels[kMostKeptLevels];  // bottom first
};

}  // namespace
}  // namespace velk::compositing

// The most recently kept entry of a set is its first.
struct SO_ResultCache {
    velk::compositing::Entry sets[1u << velk::compositing::kSetBits][velk::compositing::kWays];
    velk::compositing::ChainLink links[1u << velk::compositing::kLinkBits];
};

namespace velk::compositing {
namespace {

// A stack's result is kept only where nothing that varies along or down the page reaches it: full opacity
// (limited opacity dithers by place), a background of white or nothing rather than the render buffer, and 8-bit
// compositing, where a colour that a writer brings to another depth and back is unchanged. Groups drawn one batch at
// a time composite their stacks over that same background, so a stack's result is its levels' in either pass.
bool instance_keeps_results(const SO_Inst* instance) {
    const SO_RenderTicket* ticket = instance->ticket;
    return ticket->opacity_mode == SO_OPACITY_FULL && ticket->background_mode != SO_BACKGROUND_RENDER_BUFFER &&
           ticket->render_format.bits == 8;
}

SO_ResultCache* table_of(SO_RenderSlot* slot) {
    if (slot->results_refused) return nullptr;
    if (slot->results != nullptr) return slot->results;
    SO_Inst* instance = slot->instance;
    if (!instance_keeps_results(instance)) {
        slot->results_refused = true;
        return nullptr;
    }
    void* memory = GMM_alloc(instance->allocator, sizeof(SO_ResultCache));
    if (memory == nullptr) {
        // Not an error: the spans are composited as they would be without the table.
        slot->results_refused = true;
        return nullptr;
    }
    auto* table = static_cast<SO_ResultCache*>(memory);
    for (auto& set : table->sets) {
        for (Entry& entry : set) entry.length = 0;
    }
    for (ChainLink& link : table->links) link.bottom = nullptr;
    slot->results = table;
    return table;
}

bool direct_bottom(const SO_ActiveLevel* bottom) {
    return bottom->level->state.direct_output != 0;
}

// One colour for every pixel, held by the level or by a flat fill object.
bool flat(const VELK_FillHandle* fill) {
    if (fill == nullptr) return true;
    if (!fill->constant) return false;
    if (is_direct(fill->kind)) return true;
    return fill->kind == FillKind::object && fill->object->type == FillType::flat;
}

// A colour conversion turns the pixels it is given into others by the level's converter and formats alone, so on one
// flat colour it gives one colour wherever the span is. It is kept only between 8-bit formats on both sides, where a
// flat source written at the depth it is converted from holds the colour the fill was made with.
bool conversion_blind(const VELK_ObjectLevel* level) {
    if (level->convert == nullptr) return true;
    const auto eight_bits = [](const SO_PixelFormat* format) { return format == nullptr || format->bits == 8; };
    return eight_bits(level->source_format) && eight_bits(level->group_format);
}

// A step of the walk that reads one pixel of flat inputs, whatever the span's place: no ternary pattern, no
// microcode and no group or conversion of another depth.
bool position_blind(const SO_ActiveLevel& record) {
    const VELK_ObjectLevel* level = record.level;
    return level->head.kind == LevelKind::object && level->operator_type != OperatorType::microcode &&
           record.format.bits == 8 && flat(record.fill) && conversion_blind(level);
}

// Walks the stack once: its levels bottom up, their hash and the top record. A stack that is too deep, or has a
// step that is not blind to position, is not kept and takes no kept result: its key has length 0.
void key_of(const SO_ActiveLevel* bottom, StackKey* key) {
    uint64_t hash = 0x243F6A8885A308D3u;
    uint32_t length = 0;
    const SO_ActiveLevel* top = bottom;
    for (const SO_ActiveLevel* record = bottom; record != nullptr; record = record->above) {
        if (length == kMostKeptLevels || !position_blind(*record)) return;
        key->levels[length++] = record->level;
        hash = (hash ^ reinterpret_cast<uintptr_t>(record->level)) * 0x9E3779B97F4A7C15u;
        top = record;
    }
    key->hash = hash ^ (hash >> 29);
    key->length = length;
    key->direct_bottom = direct_bottom(bottom);
    key->top = top;
}

Entry* set_of(SO_ResultCache* table, uint64_t hash) {
    return table->sets[hash >> (64 - kSetBits)];
}

ChainLink& link_of(SO_ResultCache* table, const SO_ActiveLevel* bottom) {
    const uint64_t hash = reinterpret_cast<uintptr_t>(bottom) * 0x9E3779B97F4A7C15u;
    return table->links[hash >> (64 - kLinkBits)];
}

bool holds(const Entry& entry, const StackKey& key) {
    return entry.length == key.length && entry.hash == key.hash && entry.direct_bottom == key.direct_bottom &&
           std::memcmp(entry.levels, key.levels, key.length * sizeof(key.levels[0])) == 0;
}

bool keepable(const SO_CompositeBufs* result) {
    return result->constant_run && result->tag_constant && result->digireg_constant &&
           result->bytes_per_pixel <= kMostPixelBytes;
}

// A node for the top record, as soco_take_node takes it, but from the free list laid out once: every field that
// laying it out for the record sets, the result sets too.
SO_CompositeBufs* node_for(SO_RenderSlot* slot, const SO_ActiveLevel* top) {
    SO_CompositeBufs* head = slot->free_nodes;
    if (head == nullptr || head->capacity() < top->node_bytes) return soco_take_node(slot, top);
    slot->free_nodes = head->link;
    head->link = nullptr;
    head->outbufs.buffer_count = 1;
    return head;
}

// A node for the top record holding the kept result.
SO_CompositeBufs* node_with(SO_RenderSlot* slot, const SO_ActiveLevel* top, const Result& r) {
    SO_CompositeBufs* node = node_for(slot, top);
    if (node == nullptr) return nullptr;
    node->bits = r.bits;
    node->bytes_per_pixel = r.bytes_per_pixel;
    node->colour_channels = r.colour_channels;
    node->components = r.components;
    node->written_components = r.written_components;
    node->model = r.model;
    node->constant_run = node->tag_constant = node->digireg_constant = true;
    node->opaque = r.opaque;
    node->group_start = r.group_start;
    node->knockout_group = r.knockout_group;
    node->outbufs.pad_to_four = r.pad_to_four;
    node->colour.channels = r.buffer_channels;
    std::memcpy(node->pixels(), r.pixel, r.bytes_per_pixel);
    node->tags()[0] = r.tag;
    node->digireg()[0] = r.digireg;
    return node;
}

Result result_of(const SO_CompositeBufs* node) {
    Result r{};
    r.bits = node->bits;
    r.bytes_per_pixel = node->bytes_per_pixel;
    r.colour_channels = node->colour_channels;
    r.components = node->components;
    r.written_components = node->written_components;
    r.model = node->model;
    r.opaque = node->opaque;
    r.group_start = node->group_start;
    r.knockout_group = node->knockout_group;
    r.pad_to_four = node->outbufs.pad_to_four;
    r.buffer_channels = node->colour.channels;
    std::memcpy(r.pixel, node->pixels(), node->bytes_per_pixel);
    r.tag = node->tags()[0];
    r.digireg = node->digireg()[0];
    return r;
}

void link(SO_ResultCache* table, const SO_ActiveLevel* bottom, const StackKey& key, const Result& result) {
    link_of(table, bottom) = {bottom, key.top, key.direct_bottom, result, {}};
}

// The link of the chain whose bottom record is `bottom`, as it stands; null when the chain has none.
ChainLink* link_for(SO_RenderSlot* slot, const SO_ActiveLevel* bottom) {
    if (slot->results == nullptr || bottom == nullptr) return nullptr;
    ChainLink& chain = link_of(slot->results, bottom);
    if (chain.bottom != bottom || chain.direct_bottom != direct_bottom(bottom)) return nullptr;
    return &chain;
}

KeptResult taken(SO_CompositeBufs* node, SO_CompositeBufs** out) {
    *out = node;
    return node != nullptr ? KeptResult::taken : KeptResult::failed;
}

}  // namespace

uint64_t result_cache_bytes() {
    return sizeof(SO_ResultCache);
}

KeptResult take_linked_result(SO_RenderSlot* slot, SO_ActiveLevel* bottom, SO_CompositeBufs** out) {
    const ChainLink* chain = link_for(slot, bottom);
    if (chain == nullptr) return KeptResult::absent;
    return taken(node_with(slot, chain->top, chain->result), out);
}

KeptResult take_kept_result(SO_RenderSlot* slot, SO_ActiveLevel* bottom, StackKey* key, SO_CompositeBufs** out) {
    key->length = 0;
    SO_ResultCache* table = bottom != nullptr ? table_of(slot) : nullptr;
    if (table == nullptr) return KeptResult::absent;
    key_of(bottom, key);
    if (key->length == 0) return KeptResult::absent;
    for (const Entry& entry : std::span(set_of(table, key->hash), kWays)) {
        if (!holds(entry, *key)) continue;
        link(table, bottom, *key, entry.result);
        return taken(node_with(slot, key->top, entry.result), out);
    }
    return KeptResult::absent;
}

void keep_result(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const StackKey& key,
                 const SO_CompositeBufs* result) {
    if (key.length == 0 || slot->results == nullptr || slot->results_refused || !keepable(result)) return;
    Entry* set = set_of(slot->results, key.hash);
    // The newest entry goes first; the oldest of the set gives way.
    for (uint32_t way = kWays - 1; way > 0; --way) set[way] = set[way - 1];
    Entry& entry = set[0];
    entry.hash = key.hash;
    entry.length = key.length;
    entry.direct_bottom = key.direct_bottom;
    entry.result = result_of(result);
    std::memcpy(entry.levels, key.levels, key.length * sizeof(key.levels[0]));
    link(slot->results, bottom, key, entry.result);
}

ChainLink held_link(SO_RenderSlot* slot, const SO_ActiveLevel* bottom) {
    const ChainLink* chain = link_for(slot, bottom);
    return chain != nullptr ? *chain : ChainLink{};
}

void relink(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const SO_ActiveLevel* top, const ChainLink& held) {
    if (slot->results == nullptr || held.bottom == nullptr) return;
    ChainLink& chain = link_of(slot->results, bottom);
    chain = held;
    chain.bottom = bottom;
    chain.top = top;
}

const SO_FilledPixel* linked_fill(SO_RenderSlot* slot, const SO_ActiveLevel* bottom) {
    const ChainLink* chain = link_for(slot, bottom);
    return chain != nullptr && chain->filled.size != 0 ? &chain->filled : nullptr;
}

void keep_linked_fill(SO_RenderSlot* slot, const SO_ActiveLevel* bottom, const SO_FilledPixel& pixel) {
    if (ChainLink* chain = link_for(slot, bottom)) chain->filled = pixel;
}

void forget_chain(SO_RenderSlot* slot, const SO_ActiveLevel* bottom) {
    if (slot->results == nullptr) return;
    ChainLink& chain = link_of(slot->results, bottom);
    if (chain.bottom == bottom) chain.bottom = nullptr;
}

void free_result_cache(SO_RenderSlot* slot) {
    if (slot->results != nullptr) GMM_free(slot->instance->allocator, slot->results);
    slot->results = nullptr;
    slot->results_refused = false;
}

}  // namespace velk::compositing
