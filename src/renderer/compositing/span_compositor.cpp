#include "renderer/compositing/span_compositor.h"

#include <vym_velk/display_list.h>

#include <algorithm>
#include <cstring>

#include "display_list/errors.h"
#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/compositing/attributes.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/raster_ops.h"
#include "renderer/compositing/result_cache.h"
#include "renderer/compositing/rop3_merge.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

constexpr Error kCannotComposite{ErrorClass::unsupported, 246, "The level's operation cannot be composited."};

// A node's first pixel, or every pixel, as the node says.
int32_t pixels_of(const SO_CompositeBufs* node, int32_t count) {
    return node->constant_run ? 1 : count;
}

void copy_planes(const SO_CompositeBufs* from, SO_CompositeBufs* to, int32_t count) {
    to->tag_constant = from->tag_constant;
    to->digireg_constant = from->digireg_constant;
    std::memcpy(to->tags(), from->tags(), from->tag_constant ? 1 : static_cast<size_t>(count));
    std::memcpy(to->digireg(), from->digireg(), from->digireg_constant ? 1 : static_cast<size_t>(count));
}

void set_opacity_full(SO_CompositeBufs* node, int32_t count) {
    const uint32_t last = node->bytes_per_pixel - (node->bits > 8 ? 2 : 1);
    for (int32_t i = 0; i < pixels_of(node, count); ++i) {
        uint8_t* sample = node->pixels() + static_cast<size_t>(i) * node->bytes_per_pixel + last;
        if (node->bits > 8) {
            revorav::store(sample, uint16_t{0xFFFF});
        } else {
            *sample = 0xFF;
        }
    }
}

// Runs the level's colour conversion on `from`'s pixels into `to` (the same node for a conversion in place), and
// settles the converted node's opacity: a format that gains opacity is opaque.
void convert(const VELK_ObjectLevel* object, SO_CompositeBufs* from, const SO_PixelFormat& from_format,
             SO_CompositeBufs* to, const SO_PixelFormat& to_format, int32_t count) {
    const int32_t n = pixels_of(from, count);
    object->convert(object->convert_context, from->pixels(), to->pixels(), static_cast<uint32_t>(n), from->tags()[0],
                    from->outbufs.pad_to_four, 1, &from_format, &to_format);
    to->opaque = !(from_format.opacity && to_format.opacity);
    if (!from_format.opacity && to_format.opacity) set_opacity_full(to, n);
    to->outbufs.pad_to_four = true;
}

bool carries_tags_per_pixel(const VELK_FillHandle* fill) {
    if (fill->kind != FillKind::object) return false;
    const VELK_FillObjectHead* object = fill->object;
    if (object->type == FillType::delayed_context) return true;
    if (object->type != FillType::image) return false;
    const auto kind = static_cast<uint32_t>(reinterpret_cast<const VELK_ImageFill*>(object)->image_kind);
    return kind == 1 || kind == static_cast<uint32_t>(ImageKind::attributed);
}

// The level's own pixels into R, in the level's format.
bool fetch_source(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, bool convert_here,
                  SO_CompositeBufs* r) {
    const VELK_ObjectLevel* object = level->level;
    const VELK_FillHandle* fill = level->fill;
    if (fill == nullptr) {
        // A level without a fill (a group's push level) still reads one pixel: make it nothing at all.
        r->constant_run = r->tag_constant = r->digireg_constant = true;
        std::memset(r->pixels(), 0, r->bytes_per_pixel);
        r->tags()[0] = object->attribute;
        r->digireg()[0] = 0;
        return true;
    }
    r->opaque = fill->opaque;
    r->constant_run = fill->constant;
    const bool converts = convert_here && object->convert != nullptr;
    const SO_PixelFormat own = converts && object->source_format ? *object->source_format : level->format;
    if (converts && object->source_format != nullptr) {
        // The source arrives in its own format, unpadded, before it is converted.
        r->outbufs.pad_to_four = false;
        r->colour.channels = static_cast<int32_t>(own.channels + (own.opacity ? 1 : 0));
    }
    if (level->stack == nullptr || level->attribute == nullptr || level->digireg == nullptr) return false;
    if (!level->stack(slot, level, x, pixels_of(r, count), &r->outbufs)) return false;
    const bool tags_per_pixel = carries_tags_per_pixel(fill);
    r->tag_constant = !tags_per_pixel;
    if (!level->attribute(slot, level, x, tags_per_pixel ? count : 1, &r->outbufs)) return false;
    r->digireg_constant = true;
    if (!level->digireg(slot, level, x, 1, &r->outbufs)) return false;
    r->colour.channels = r->components;
    if (converts) {
        if (object->source_format != nullptr) {
            convert(object, r, own, r, level->format, count);
        } else {
            // A conversion within the level's format changes colour alone.
            const int32_t n = pixels_of(r, count);
            object->convert(object->convert_context, r->pixels(), r->pixels(), static_cast<uint32_t>(n), r->tags()[0],
                            1, 1, &level->format, &level->format);
            r->opaque = !level->format.opacity;
        }
    }
    return true;
}

// The class of a level's routine, and whether the compositor may run it with this operation.
bool operation_allowed(const SO_ActiveLevel* level, uint32_t op_byte) {
    const VELK_ObjectLevel* object = level->level;
    if (object->head.kind == LevelKind::rop3) return true;
    switch (object->operator_type) {
        case OperatorType::separable_blend: return operation_defined(RoutineClass::separable, op_byte);
        case OperatorType::nonseparable_blend: return operation_defined(RoutineClass::nonseparable, op_byte);
        case OperatorType::arithmetic: return operation_defined(RoutineClass::arithmetic, op_byte);
        case OperatorType::microcode:
            // Flattening serves every format; the programs know 8-bit pixels with opacity only.
            return op_byte <= 1 || (op_byte <= 4 && level->format.bits == 8 && level->format.opacity);
        default: return operation_defined(RoutineClass::raster, op_byte);
    }
}

// The operation a raster level is composited with: an opaque source copied over whole, or no overlap at all.
uint32_t adjusted_operation(const VELK_ObjectLevel* object, const SO_CompositeBufs* source) {
    uint32_t op = object->op;
    if (object->operator_type != OperatorType::raster) return op;
    const uint8_t mask = object->region_mask;
    if (op == kRopCopyPen && source->opaque && mask <= 7 && (mask & 3) == 3) op = uint32_t{SOCO_OP_FORCE_OPAQUE} | op;
    if ((mask & kRegionOverlap) == 0) op = uint32_t{SOCO_OP_NO_SROPD} | kRopNop;
    return op;
}

// Whether the level above reads only the opacity of this level's result, which may then leave its colour unworked.
// Only a copy that keeps the source-only region has a road that does so.
bool colour_unread_above(const SO_ActiveLevel* level) {
    const SO_ActiveLevel* next = level->above;
    if (level->level->op != kRopCopyPen || next == nullptr) return false;
    const VELK_ObjectLevel* object = next->level;
    return object->op == kRopCopyPen && object->group_action == GroupAction::none &&
           object->head.kind != LevelKind::rop3 && !object->knockout &&
           reads_opacity_below_only(next->composite, object->op, object->region_mask);
}

struct Tags {
    SOCO_AttrCompositeFn tags;
    SOCO_AttrCompositeFn digireg;
};
Tags tag_handlers(const SO_Inst* instance, const VELK_ObjectLevel* object) {
    switch (object->attribute_source) {
        case AttributeSource::level: return {&SOCO_cmpst_attr_src, &SOCO_cmpst_digireg_attr_src};
        case AttributeSource::below: return {&SOCO_cmpst_attr_dest, &SOCO_cmpst_digireg_attr_dest};
        default: return {instance->attribute_handler, &SOCO_cmpst_digireg_attr};
    }
}

// The walk's state: the result chain (top first, with the backdrops saved at group starts below) and the group
// stack of the groups' initial backdrops. Whatever either holds goes back to the slot unless handed out.
class Walk {
public:
    Walk(SO_RenderSlot* slot, int32_t x, int32_t count) : slot_(slot), x_(x), count_(count) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        give_back_chain(slot_, chain_);
        give_back_chain(slot_, groups_);
    }

    bool run(SO_ActiveLevel* bottom, SO_CompositeBufs** out);

private:
    void push_chain(SO_CompositeBufs* node) {
        node->link = chain_;
        chain_ = node;
    }
    SO_CompositeBufs* pop_chain() {
        SO_CompositeBufs* top = chain_;
        if (top != nullptr) chain_ = top->link, top->link = nullptr;
        return top;
    }
    void push_group(SO_CompositeBufs* node) {
        node->link = groups_;
        groups_ = node;
    }

    NodeHandle default_node(SO_ActiveLevel* level);
    bool start_group(SO_ActiveLevel* level, NodeHandle& previous, SO_CompositeBufs*& previous_node);
    bool end_group(SO_ActiveLevel* level, NodeHandle& source, NodeHandle& previous);
    bool composite_level(SO_ActiveLevel* level);

    SO_RenderSlot* slot_;
    int32_t x_, count_;
    SO_CompositeBufs* chain_ = nullptr;
    SO_CompositeBufs* groups_ = nullptr;
    int32_t depth_ = 0;
};

// The backdrop under everything: always in the render buffer's format, whatever group the first level opens.
NodeHandle Walk::default_node(SO_ActiveLevel*) {
    SO_Inst* instance = slot_->instance;
    const SO_RenderTicket* ticket = instance->ticket;
    SO_ActiveLevel backdrop =
        format_level(ticket->render_format, compositing_bytes_per_pixel(ticket->render_format), plane_width(instance));
    NodeHandle d = NodeHandle::take(slot_, &backdrop);
    if (!d) return d;
    const bool from_buffer = ticket->background_mode == SO_BACKGROUND_RENDER_BUFFER;
    d->constant_run = !from_buffer;
    d->opaque = !from_buffer && !instance->display_list->transparent_backdrop;
    d->digireg_constant = true;
    d->digireg()[0] = 0;
    // The render buffer's tags come with its pixels where the host lends a plane.
    d->tag_constant = !from_buffer || instance->attribute_start == nullptr;
    d->tags()[0] = ticket->white_attribute;
    if (!instance->default_fetcher(slot_, &backdrop, x_, pixels_of(d.get(), count_), &d->outbufs)) return {};
    return d;
}

// Opens a group over the chain's top, which stays as the backdrop outside. `previous_node` becomes the group's
// starting pixels; when the group marks its start they are also its initial backdrop on the group stack, which
// owns them, and `previous` stays empty.
bool Walk::start_group(SO_ActiveLevel* level, NodeHandle& previous, SO_CompositeBufs*& previous_node) {
    const VELK_ObjectLevel* object = level->level;
    SO_CompositeBufs* outside = chain_;
    NodeHandle g = NodeHandle::take(slot_, level);
    if (!g) return false;
    g->constant_run = outside->constant_run;
    const SO_PixelFormat outside_format = node_format(outside);
    const bool converts = object->convert != nullptr && object->group_format != nullptr;
    const bool same_format = outside->bytes_per_pixel == g->bytes_per_pixel && outside->bits == g->bits &&
                             outside->colour_channels == g->colour_channels && outside->model == g->model;
    if (same_format || converts) {
        // A conversion grows pixels in place; the node has room for the larger of the two formats.
        const size_t bytes =
            std::min<size_t>(static_cast<size_t>(pixels_of(outside, count_)) * outside->bytes_per_pixel, g->capacity());
        std::memcpy(g->pixels(), outside->pixels(), bytes);
    } else {
        // Pixels of another format mean nothing here without a conversion: start from nothing.
        g->constant_run = true;
        std::memset(g->pixels(), 0, g->bytes_per_pixel);
    }
    copy_planes(outside, g.get(), count_);
    g->group_start = (object->group_flags & kGroupStart) != 0;
    g->knockout_group = (object->group_flags & kKnockoutGroupStart) != 0;
    ++depth_;
    if (converts) convert(object, g.get(), outside_format, g.get(), level->format, count_);

    if (g->group_start) {
        previous_node = g.get();
        push_group(g.release());
        return true;
    }
    NodeHandle h = NodeHandle::take(slot_, level);
    if (!h) return false;
    h->constant_run = h->tag_constant = h->digireg_constant = true;
    std::memset(h->pixels(), 0, h->bytes_per_pixel);
    h->tags()[0] = 0;
    h->digireg()[0] = 0;
    push_group(h.release());
    previous_node = g.get();
    previous = std::move(g);
    return true;
}

bool Walk::end_group(SO_ActiveLevel* level, NodeHandle& source, NodeHandle& previous) {
    const VELK_ObjectLevel* object = level->level;
    if (depth_ > 0) {
        NodeHandle result(slot_, pop_chain());
        if (object->convert != nullptr) {
            NodeHandle s = NodeHandle::take(slot_, level);
            if (!s) return false;
            s->constant_run = result->constant_run;
            s->opaque = result->opaque;
            convert(object, result.get(), node_format(result.get()), s.get(), level->format, count_);
            copy_planes(result.get(), s.get(), count_);
            source = std::move(s);
        } else {
            source = std::move(result);
        }
        --depth_;
    } else {
        source = NodeHandle(slot_, pop_chain());
    }
    if (chain_ != nullptr) {
        previous = NodeHandle(slot_, pop_chain());
    } else {
        previous = default_node(level);
        if (!previous) return false;
    }
    if (object->group_action == GroupAction::pop && groups_ != nullptr) {
        SO_CompositeBufs* top = groups_;
        groups_ = top->link;
        top->link = nullptr;
        give_back(slot_, top);
    }
    return true;
}

bool Walk::composite_level(SO_ActiveLevel* level) {
    SO_Inst* instance = slot_->instance;
    const VELK_ObjectLevel* object = level->level;
    const GroupAction action = object->group_action;
    const bool ends = action == GroupAction::pop || static_cast<uint8_t>(action) == 3;
    const bool keeps_open = static_cast<uint8_t>(action) == 3;

    // A level that cannot be composited fails the span before anything runs.
    if ((object->head.kind != LevelKind::rop3 && level->composite == nullptr) ||
        !operation_allowed(level, object->op)) {
        return fail(instance->errors, kCannotComposite);
    }
    if (chain_ == nullptr) {
        NodeHandle d = default_node(level);
        if (!d) return false;
        push_chain(d.release());
    }

    // The previous result is owned by `previous`, or by the group stack at a marked group start.
    NodeHandle source, previous;
    SO_CompositeBufs* p = nullptr;
    if (ends) {
        if (!end_group(level, source, previous)) return false;
        p = previous.get();
    } else {
        if (action == GroupAction::none) {
            previous = NodeHandle(slot_, pop_chain());
            p = previous.get();
        } else if (!start_group(level, previous, p)) {
            return false;
        }
        source = NodeHandle::take(slot_, level);
        if (!source || !fetch_source(slot_, level, x_, count_, action == GroupAction::none, source.get())) {
            return false;
        }
    }

    const bool knockout = !keeps_open && groups_ != nullptr && groups_->knockout_group && object->knockout;
    SO_CompositeBufs* reference = knockout ? groups_ : p;
    uint32_t flags = SOCO_REGIONS_ALL;
    if (ends) {
        flags = source->group_start ? (SOCO_REGION_SPECIAL | SOCO_REGION_BACKDROP_ONLY) : SOCO_REGIONS_ALL;
        if (p->group_start && !knockout) flags &= ~uint32_t{SOCO_REGION_BACKDROP_ONLY};
    } else if (action == GroupAction::none && p->group_start && !knockout) {
        flags = SOCO_REGION_OPERATOR | SOCO_REGION_SOURCE_ONLY;
    }

    NodeHandle n = NodeHandle::take(slot_, level);
    if (!n) return false;
    n->colour_unread = colour_unread_above(level);
    if (object->head.kind == LevelKind::rop3) {
        if (!composite_rop3(slot_, level, x_, count_, source.get(), reference, p, n.get())) return false;
    } else {
        const uint32_t op = adjusted_operation(object, source.get());
        level->composite(slot_, op, flags, level, x_, count_, source.get(), reference, p, n.get());
        const Tags tags = tag_handlers(instance, object);
        tags.tags(slot_, object->op, SOCO_REGIONS_ALL, level, x_, count_, source.get(), p, nullptr, n.get());
        tags.digireg(slot_, object->op, SOCO_REGIONS_ALL, level, x_, count_, source.get(), p, nullptr, n.get());
    }
    if (action == GroupAction::push) n->group_start = (object->group_flags & kGroupStart) != 0;

    if (keeps_open) push_chain(source.release());
    push_chain(n.release());
    return true;
}

bool Walk::run(SO_ActiveLevel* bottom, SO_CompositeBufs** out) {
    *out = nullptr;
    SO_ActiveLevel* level = bottom;
    if (bottom != nullptr && bottom->level->state.direct_output) {
        NodeHandle first = NodeHandle::take(slot_, bottom);
        if (!first || !fetch_source(slot_, bottom, x_, count_, true, first.get())) return false;
        if (bottom->fill != nullptr && bottom->level->convert == nullptr) first->opaque = true;
        push_chain(first.release());
        level = bottom->above;
    }
    for (; level != nullptr; level = level->above) {
        if (!composite_level(level)) return false;
    }
    *out = pop_chain();
    if (*out != nullptr) (*out)->link = chain_;
    chain_ = nullptr;
    return *out != nullptr;
}

// A stack its chain has no result for: kept under the same levels, or composited in full and kept.
[[gnu::noinline]] bool composite_unlinked(SO_RenderSlot* slot, SO_ActiveLevel* bottom, int32_t x, int32_t count,
                                          SO_CompositeBufs** out) {
    StackKey key;
    switch (take_kept_result(slot, bottom, &key, out)) {
        case KeptResult::taken: return true;
        case KeptResult::failed: return false;
        case KeptResult::absent: break;
    }
    Walk walk(slot, x, count);
    if (!walk.run(bottom, out)) return false;
    keep_result(slot, bottom, key, *out);
    return true;
}

}  // namespace
}  // namespace velk::compositing

bool SOCO_composite(SO_RenderSlot* slot, SO_ActiveLevel* bottom, int32_t x, int32_t count, SO_CompositeBufs** out) {
    using namespace velk::compositing;
    *out = nullptr;
    switch (take_linked_result(slot, bottom, out)) {
        case KeptResult::taken: return true;
        case KeptResult::failed: return false;
        case KeptResult::absent: break;
    }
    return composite_unlinked(slot, bottom, x, count, out);
}
