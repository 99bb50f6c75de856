#include "renderer/core/span_levels.h"

#include <algorithm>

#include "display_list/display_list.h"
#include "display_list/fills.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/result_cache.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/core/band_loop.h"
#include "renderer/core/group_renderer.h"
#include "renderer/format_code.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/output.h"

namespace velk {

namespace {

// ---- The visible set -----------------------------------------------------------------------------------------------

// The members of the visible lists are object levels: only they are made visible.
VELK_LevelRenderState& state_of(VELK_Level* level) {
    return reinterpret_cast<VELK_ObjectLevel*>(level)->state;
}

// Whether a level shows, by a rule that holds for a whole walk: while its winding state is not 0 and, outside the
// group renderer's pass mode, its clip counter equals the required count.
struct ShowingRule {
    explicit ShowingRule(const SO_Inst& instance)
        : required_clip_count(instance.scanline.required_clip_count), pass_mode(instance.group.pass_mode) {}
    bool shows(const VELK_LevelRenderState& state) const {
        return state.winding != 0 && (pass_mode || state.clip_counter == required_clip_count);
    }
    int32_t required_clip_count;
    bool pass_mode;
};

// The band of a level as its priority gives it, one division for each level that joins or leaves the set, with the
// rule of showing.
struct DividedBands {
    explicit DividedBands(const SO_Inst& instance) : rule(instance), count(instance.scanline.level_count) {}
    uint32_t of(const VELK_Level& level) const { return visible_band(static_cast<uint32_t>(level.number), count); }
    ShowingRule rule;
    uint32_t count;
};

// The same bands without a division, for a walk over many crossings of one level count.
struct ScaledBands {
    explicit ScaledBands(const SO_Inst& instance) : rule(instance), scale(instance.scanline.level_count) {}
    uint32_t of(const VELK_Level& level) const { return scale.band(static_cast<uint32_t>(level.number)); }
    ShowingRule rule;
    VisibleBandScale scale;
};

// Links a visible level in at the front of its band's list, which is then to be sorted again.
void link_visible(SO_VisibleList& list, VELK_ObjectLevel& level) {
    VELK_Level* const first = list.first;
    if (first) state_of(first).previous = &level.head;
    level.state.next = first;
    level.state.previous = nullptr;
    list.first = &level.head;
    list.sorted = false;
}

// The last level to join the set stays out of its band's list until the lists are walked or another level joins.
// Most levels that join leave again before either, as a stroke or a small shape that a line crosses does: they are
// then never linked at all. The lists hold every other visible level, so a walk that links the one left out first
// finds them as if each had been linked as it joined: a list is only walked sorted, and the sort orders it whole.
void list_unlisted(SO_Inst& instance) {
    VELK_ObjectLevel* level = instance.unlisted;
    if (!level) return;
    instance.unlisted = nullptr;
    link_visible(
        instance.visible[visible_band(static_cast<uint32_t>(level->head.number), instance.scanline.level_count)],
        *level);
}

// The scanline's counts are read before the level's state is written: a byte store could be any of them.
template <class Bands>
[[gnu::always_inline]] inline void make_visible(SO_Inst& instance, const Bands& bands, VELK_ObjectLevel& level) {
    SO_ScanlineState& s = instance.scanline;
    VELK_LevelRenderState& state = level.state;
    if (VELK_ObjectLevel* waiting = instance.unlisted) {
        link_visible(instance.visible[bands.of(waiting->head)], *waiting);
    }
    instance.unlisted = &level;
    if (instance.levels_listed_at_once) list_unlisted(instance);
    VELK_ObjectLevel* const top = s.top_level;
    const int32_t count = s.visible_count;
    const int32_t weight = s.weight_sum + state.pass_weight;
    state.visible = 1;
    s.visible_count = count + 1;
    s.weight_sum = weight;
    if (!top || level.head.number > top->head.number) s.top_level = &level;
}

template <class Bands>
[[gnu::always_inline]] inline void make_invisible(SO_Inst& instance, const Bands& bands, VELK_ObjectLevel& level) {
    SO_ScanlineState& s = instance.scanline;
    VELK_LevelRenderState& state = level.state;
    const int32_t count = s.visible_count;
    const int32_t weight = s.weight_sum - state.pass_weight;
    if (instance.unlisted == &level) {
        instance.unlisted = nullptr;
    } else {
        VELK_Level* const previous = state.previous;
        VELK_Level* const next = state.next;
        if (previous) {
            state_of(previous).next = next;
        } else {
            instance.visible[bands.of(level.head)].first = next;
        }
        if (next) state_of(next).previous = previous;
        state.next = state.previous = nullptr;
    }
    state.visible = 0;
    s.visible_count = count - 1;
    s.weight_sum = weight;
}

// Highest priority first; a list is sorted only after it changed. A level goes before the first of higher priority
// or the same, found from the front. Levels join at the front of a sorted list, so most come in falling order and
// go after the last: that is tried first, and gives the place the search from the front would.
void sort_visible(SO_VisibleList& list) {
    if (list.sorted) return;
    list.sorted = true;
    VELK_Level* sorted = nullptr;
    VELK_Level* last = nullptr;
    for (VELK_Level* level = list.first; level;) {
        VELK_Level* next = state_of(level).next;
        VELK_Level** place = &sorted;
        VELK_Level* before = nullptr;
        if (last && last->number > level->number) {
            before = last;
            place = &state_of(last).next;
        } else {
            while (*place && (*place)->number > level->number) {
                before = *place;
                place = &state_of(*place).next;
            }
        }
        state_of(level).next = *place;
        state_of(level).previous = before;
        if (*place) {
            state_of(*place).previous = level;
        } else {
            last = level;
        }
        *place = level;
        level = next;
    }
    list.first = sorted;
}

// The one visible level, while only one shows: the one left out of the lists, or the first in them.
VELK_ObjectLevel* lone_visible(SO_Inst& instance) {
    if (instance.unlisted) return instance.unlisted;
    for (int band = kVisibleBands - 1; band >= 0; --band) {
        if (instance.visible[band].first) return as_object_level(instance.visible[band].first);
    }
    return nullptr;
}

// Moves a level in or out of the visible set after a crossing changed its states; the line's walk inlines it.
template <class Bands>
inline void refresh_visibility(SO_Inst& instance, const Bands& bands, VELK_ObjectLevel& level) {
    const bool shows = bands.rule.shows(level.state);
    if (shows == (level.state.visible != 0)) return;
    if (shows) {
        make_visible(instance, bands, level);
    } else {
        make_invisible(instance, bands, level);
    }
}

// The records come from the same kind of pool as the edges, which reports running out in the same words.
void records_exhausted(SO_Inst& instance) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 152, "Insufficient edges memory");
}

// ---- Crossings -----------------------------------------------------------------------------------------------------

// What a crossing does to the winding state of each level of its edge's chain, worked out once for the edge. The
// counter edges of vector-parent edges move the balance in the high byte, the left one up and the right one down;
// every kind that counts moves the low byte, by the direction under the non-zero rule and between 0 and 1 under
// the even-odd rule. Each byte wraps at 256 on its own.
struct WindingStep {
    WindingStep(SOET_Kind kind, int32_t sign)
        : balance(kind == SOET_Kind::ps_left    ? 0x100u
                  : kind == SOET_Kind::ps_right ? 0xFF00u
                                                : 0u),
          direction(static_cast<uint32_t>(sign)),
          counts((static_cast<uint32_t>(kind) & 0x8F) != 0) {}
    uint16_t after(uint16_t winding, uint8_t fill_rule) const {
        uint32_t low = winding;
        if (counts) low = fill_rule == 0 ? 1 - low : low + direction;
        return static_cast<uint16_t>(((winding + balance) & 0xFF00u) | (low & 0xFFu));
    }
    uint32_t balance;    // added to the whole state: the high byte's change, modulo 256
    uint32_t direction;  // +1 or -1, modulo 2^32
    bool counts;
};

VELK_ObjectLevel* clip_target(VELK_Level* level) {
    if (VELK_ClipLevel* clip = as_clip_level(level)) return clip->clipped;
    if (VELK_ClippedObjectLevel* clipped = as_clipped_level(level)) return clipped->level;
    return as_object_level(level);
}

// A crossing of a clip: the clip counters of the levels it clips, or the group renderer's clip processing in its
// pass mode. Out of line, so that the walk keeps its registers for the crossings of objects, which most are.
template <class Bands>
[[gnu::noinline]] void cross_clip(SO_Inst& instance, const Bands& bands, const SOET_Edge& edge, VELK_ClipLevel* clip) {
    if (bands.rule.pass_mode) {
        soic_process_clip_levels_rccr(instance, edge);
        return;
    }
    const int32_t direction = edge.direction ? 1 : -1;
    int32_t change = direction;
    if (!edge.clip) {
        const bool was_inside = clip->state.winding != 0;
        update_winding(clip->state, clip->winding, edge.kind, direction);
        const bool inside = clip->state.winding != 0;
        change = inside == was_inside ? 0 : (inside ? 1 : -1);
        // The counter starts at the object's number of inside clips, and the level shows at 0.
        if (clip->sense == ClipSense::inside) change = -change;
    }
    if (change == 0) return;
    for (VELK_Level* level = edge.levels; level; level = level->next) {
        VELK_ObjectLevel* target = clip_target(level);
        if (!target) continue;
        target->state.clip_counter = static_cast<int8_t>(target->state.clip_counter + change);
        refresh_visibility(instance, bands, *target);
    }
}

// The body of `cross`, inlined into the line's walk.
template <class Bands>
inline void cross_levels(SO_Inst& instance, const Bands& bands, const SOET_Edge& edge) {
    VELK_Level* first = edge.levels;
    if (!first) return;
    VELK_ClipLevel* clip = as_clip_level(first);
    if (edge.clip || clip) {
        cross_clip(instance, bands, edge, clip);
        return;
    }
    const WindingStep step(edge.kind, edge.direction ? 1 : -1);
    for (VELK_Level* level = first; level; level = level->next) {
        VELK_ObjectLevel* object = as_object_level(level);
        if (!object) continue;
        object->state.winding = step.after(object->state.winding, object->winding);
        refresh_visibility(instance, bands, *object);
    }
}

}  // namespace

void cross(SO_Inst& instance, const SOET_Edge& edge) {
    cross_levels(instance, DividedBands(instance), edge);
}

namespace {

// ---- Records -------------------------------------------------------------------------------------------------------

constexpr size_t kFormatStackDepth = 64;  // deeper groups are composited in the format of the 64th

uint16_t padded_bytes(const SO_PixelFormat& f) {
    const uint32_t samples = (f.channels + (f.opacity ? 1 : 0) + 3) / 4 * 4;
    return static_cast<uint16_t>(f.bits > 8 ? 2 * samples : samples);
}

uint32_t composite_group(uint32_t op_class) {
    if (op_class == 4) return 1;
    if (op_class == 5) return 2;
    if (op_class == 6) return 3;
    return 0;
}

uint32_t node_width(const SO_RenderTicket& ticket) {
    return static_cast<uint32_t>(std::min(ticket.band.x1 - ticket.band.x0, kMaxSpan));
}

}  // namespace

CompositingFacts::CompositingFacts(const SO_PixelFormat& f, uint32_t opacity_mode, uint32_t node_width)
    : format(f),
      width(node_width),
      routine_base(64 * (f.bits > 8) + 32 * (f.model == GBC_MODEL_SUBTRACTIVE) + 4 * (f.channels >= 5)),
      kind_of_plain(0),
      kind_of_raster(0),
      node_bytes(0),
      bytes_per_pixel(padded_bytes(f)),
      format_code(SOUT_FormatCode(f)) {
    if (f.opacity) {
        kind_of_plain = opacity_mode == SO_OPACITY_FULL ? 2 : 1;
        kind_of_raster = opacity_mode == SO_OPACITY_FULL_FOR_RASTER_OPERATIONS ? 2 : kind_of_plain;
    }
    node_bytes = uint32_t{bytes_per_pixel} * width;
}

CompositingFacts outer_compositing_facts(const SO_RenderTicket& ticket) {
    return CompositingFacts(ticket.render_format, ticket.opacity_mode, node_width(ticket));
}

// Beyond its level and its links, what a record holds follows from the level and the format it is composited in.
void set_up_record(const CompositingFacts& facts, SO_ActiveLevel& record) {
    VELK_ObjectLevel& level = *record.level;
    record.fill = level.fill;
    record.format = facts.format;
    const bool blend = level.head.kind == LevelKind::object;
    const uint32_t op_class = blend ? static_cast<uint32_t>(level.operator_type) : 0;
    if (op_class == static_cast<uint32_t>(OperatorType::microcode)) {
        record.composite = SOCO_composite_gpc;
    } else {
        const bool special = blend ? level.region_mask > 7 : level.source_transparent != 0;
        uint32_t kind = op_class <= 1 ? facts.kind_of_raster : facts.kind_of_plain;
        if (special && facts.format.opacity) kind = 3;
        record.composite = SOCO_composite_routines[facts.routine_base + 8 * composite_group(op_class) + kind];
    }
    record.bytes_per_pixel = facts.bytes_per_pixel;
    if (level.convert && level.source_format) {
        record.stack_format_code = SOUT_FormatCode(*level.source_format);
        record.node_bytes = std::max(padded_bytes(*level.source_format), facts.bytes_per_pixel) * facts.width;
    } else {
        record.stack_format_code = facts.format_code;
        record.node_bytes = facts.node_bytes;
    }
    if (record.fill) {
        record.output = SOUT_output_generic;
        record.stack = SOUT_stack_generic;
    } else {
        record.output = record.stack = nullptr;
        level.state.direct_output = 0;
    }
}

void set_up_records(const SO_RenderTicket& ticket, SO_ActiveLevel* bottom) {
    // Each group open at a record, innermost last, with the facts of the format it composites in.
    CompositingFacts stack[kFormatStackDepth];
    stack[0] = outer_compositing_facts(ticket);
    size_t depth = 0;
    for (SO_ActiveLevel* record = bottom; record; record = record->above) {
        const VELK_ObjectLevel& level = *record->level;
        if (level.group_action == GroupAction::push) {
            // A group without a format of its own is composited exactly as the one around it, opacity mode included.
            const CompositingFacts& around = stack[depth];
            if (depth + 1 < kFormatStackDepth) {
                ++depth;
                stack[depth] =
                    level.group_format
                        ? CompositingFacts(*level.group_format,
                                           level.group_full_opacity ? uint32_t{SO_OPACITY_FULL} : ticket.opacity_mode,
                                           around.width)
                        : around;
            }
        } else if (level.group_action == GroupAction::pop && depth > 0) {
            --depth;
        }
        set_up_record(stack[depth], *record);
    }
}

namespace {

// A chain is composited only when every record has a routine; the table leaves some formats and operators out.
bool compositable(SO_Inst& instance, const SO_ActiveLevel* bottom) {
    for (const SO_ActiveLevel* record = bottom; record; record = record->above) {
        if (!record->composite) {
            GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_UNSUPPORTED, 1186,
                          "No composite routine for the level's format and operator.");
            return false;
        }
    }
    return true;
}

// A record from the pool's free list in line, as a stack takes many at once; the rest of get_active_level when
// the list is empty.
[[gnu::always_inline]] inline SO_ActiveLevel* take_record(SO_Inst& instance) {
    if (SO_ActiveLevel* record = instance.active_levels.records.take()) return record;
    return get_active_level(instance);
}

SO_ActiveLevel* new_record(SO_Inst& instance, VELK_ObjectLevel& level) {
    // Records come from the pool value-initialised.
    SO_ActiveLevel* record = take_record(instance);
    if (!record) return nullptr;
    record->level = &level;
    record->attribute = SOUT_attr_level;
    record->digireg = SOUT_digireg_attr_level;
    return record;
}

void set_routines(SOET_Edge& edge, SOUT_OutputFn output, SOUT_OutputFn attribute, SOUT_OutputFn digireg) {
    edge.output = output;
    edge.attribute = attribute;
    edge.digireg = digireg;
}

void set_background(SO_Inst& instance, SOET_Edge& edge) {
    const SO_ScanlineState& s = instance.scanline;
    so_free_active_level_chain(instance, edge.cached);
    edge.cached = nullptr;
    set_routines(edge, s.background_output ? instance.background_writer : SOUT_output_nothing,
                 s.white_attribute ? SOUT_attr_white : SOUT_attr_background,
                 s.white_digireg ? SOUT_digireg_attr_white : SOUT_output_nothing);
}

// A fill painted by the host is started each time its writers are chosen, so what a record of it holds cannot be
// kept or copied: it is made anew each time.
bool started_by_choice(const VELK_FillHandle* fill) {
    return fill && fill_object<VELK_DelayedContextFill>(*fill);
}

// A record alone in its chain, made for the level and its fill, whose writers' choice only looks them up: it holds
// what a new record for the level holds once its writers are chosen, since that follows from the level and the
// ticket alone.
bool lone_record_of(const SO_ActiveLevel* record, const VELK_ObjectLevel& level) {
    return record && !record->above && !record->below && record->level == &level && record->fill == level.fill &&
           record->fill && !started_by_choice(record->fill);
}

// A crossing whose span shows the level that the pending span shows alone can copy the span edge's record. An
// image's choice does more than look writers up, and records of reclaim mode are freed as the line goes.
const SO_ActiveLevel* twin_record(const SO_Inst& instance, const SOET_Edge& edge, const VELK_ObjectLevel& level) {
    const SOET_Edge* span_edge = instance.scanline.span_edge;
    if (instance.reclaim_mode || !span_edge || span_edge == &edge) return nullptr;
    const SO_ActiveLevel* twin = span_edge->cached;
    if (!lone_record_of(twin, level) || fill_object<VELK_ImageFill>(*twin->fill)) return nullptr;
    return twin;
}

// The crossing's chain becomes one record for the level, a copy of its twin or made anew; null when no record can
// be had. A lone record is renewed where it stands: the pool would hand the record it is given straight back.
[[gnu::noinline]] SO_ActiveLevel* renew_single(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge,
                                               VELK_ObjectLevel& level) {
    SO_ActiveLevel* record = edge.cached;
    if (record && !record->above && !record->below) {
        compositing::forget_chain(&instance.slot, record);
    } else {
        so_free_active_level_chain(instance, record);
        edge.cached = nullptr;
        record = take_record(instance);
        if (!record) return nullptr;
        edge.cached = record;
    }
    if (const SO_ActiveLevel* twin = twin_record(instance, edge, level)) {
        *record = *twin;
        return record;
    }
    *record = SO_ActiveLevel{};
    record->level = &level;
    record->attribute = SOUT_attr_level;
    record->digireg = SOUT_digireg_attr_level;
    // A group that closes at the bottom of a chain closes nothing.
    if (level.group_action == GroupAction::push) {
        set_up_records(*instance.ticket, record);
    } else {
        set_up_record(facts, *record);
    }
    return record;
}

// A crossing whose chain is the record its span was last written with directly, for the same level: the routines
// on the edge still hold. Only the direct branch of set_single gives an edge its record's own writer, and what that
// branch tested of the level, its fill and the ticket does not change during a render, but for the level's
// direct-output flag, which may be cleared since and is tested again. A fill started by its choice is chosen anew.
bool keeps_direct_record(const SOET_Edge& edge, const VELK_ObjectLevel& level) {
    const SO_ActiveLevel* record = edge.cached;
    return record && edge.output == record->output && record->level == &level && !record->above && !record->below &&
           level.state.direct_output && !started_by_choice(record->fill);
}

// Most crossings keep their record from the line before, so this is inlined into the line's walk.
[[gnu::always_inline]] inline bool set_single(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge,
                                              VELK_ObjectLevel& level) {
    if (keeps_direct_record(edge, level)) return true;
    SO_ActiveLevel* record = edge.cached;
    if (!lone_record_of(edge.cached, level)) {
        record = renew_single(instance, facts, edge, level);
        if (!record) return false;
    }
    if (level.state.direct_output) {
        if (record->output == SOUT_output_generic && !SOUT_choose_output_functions(&instance, record)) {
            return false;
        }
        if (level.state.direct_output &&
            (level.conversion_direct || (!instance.ticket->post_render_convert && !level.convert))) {
            set_routines(edge, record->output, SOUT_attr_level, SOUT_digireg_attr_level);
            return true;
        }
    }
    if (!compositable(instance, record)) return false;
    set_routines(edge, SOUT_output_composited_level, SOUT_output_nothing, SOUT_output_nothing);
    return true;
}

bool plain_copy(const VELK_ObjectLevel& level) {
    return level.operator_type == OperatorType::raster && level.op == kRop2Copy && level.region_mask == 7;
}

// Takes a record out of the chain that starts at `bottom` and frees it. The chain is still being built: no span
// was composited from it, so nothing was kept for it to forget, and the record goes straight back to the pool.
void drop_record(SO_Inst& instance, SO_ActiveLevel*& bottom, SO_ActiveLevel* record) {
    if (record->below) {
        record->below->above = record->above;
    } else {
        bottom = record->above;
    }
    if (record->above) record->above->below = record->below;
    record->above = record->below = nullptr;
    pool_give(instance.active_levels, record);
}

void unlink_range(SO_Inst& instance, SO_ActiveLevel*& bottom, SO_ActiveLevel* from, SO_ActiveLevel* to) {
    for (SO_ActiveLevel* record = from; record;) {
        SO_ActiveLevel* above = record->above;
        const bool last = record == to;
        drop_record(instance, bottom, record);
        if (last) break;
        record = above;
    }
}

// Removes the groups of the chain that have no member on this span, walking up from the bottom.
void remove_empty_groups(SO_Inst& instance, SO_ActiveLevel*& bottom) {
    SO_GroupRecord* open = nullptr;
    for (SO_ActiveLevel* record = bottom; record;) {
        SO_ActiveLevel* above = record->above;
        const VELK_ObjectLevel& level = *record->level;
        if (level.group_flags & kGroupStart) {
            SO_GroupRecord* group = pool_take(instance, instance.group_records);
            // Without a record the removal ends; the chain is composited as it stands.
            if (!group) break;
            group->next = open;
            group->start = record;
            open = group;
        } else if (!(level.group_flags & kGroupEnd)) {
            if (open) open->keep = true;
        }
        if ((level.group_flags & kGroupEnd) && open) {
            SO_ActiveLevel* end = record;
            while (end && end->level->group_action != GroupAction::pop) end = end->above;
            SO_GroupRecord* group = open;
            open = group->next;
            const VELK_ObjectLevel& start = *group->start->level;
            const VELK_ObjectLevel* end_level = end ? end->level : nullptr;
            bool removable = end_level && !group->keep && start.group_tag == end_level->group_tag;
            if (removable && end_level->operator_type == OperatorType::raster &&
                !(end_level->region_mask & kRegionSourceOnly)) {
                const SO_ActiveLevel* below = group->start->below;
                removable = !below || (below->level->group_flags & kGroupStart);
            }
            if (removable) {
                above = end->above;
                unlink_range(instance, bottom, group->start, end);
            } else if (open && end_level && (end_level->region_mask & kRegionSourceOnly)) {
                open->keep = true;
            }
            pool_give(instance.group_records, group);
        }
        record = above;
    }
    while (open) {
        SO_GroupRecord* next = open->next;
        pool_give(instance.group_records, open);
        open = next;
    }
}

// Where a member of a knockout group replaces everything beneath it, the members below it are not composited.
void trim_knockout_groups(SO_Inst& instance, SO_ActiveLevel*& bottom) {
    for (SO_ActiveLevel* start = bottom; start; start = start->above) {
        const VELK_ObjectLevel& opening = *start->level;
        if (!(opening.group_flags & kKnockoutGroupStart)) continue;
        SO_ActiveLevel* end = start->above;
        while (end && !((end->level->group_flags & kKnockoutGroupEnd) && end->level->group_tag == opening.group_tag)) {
            end = end->above;
        }
        if (!end) return;  // a group cut off by the chain's end
        SO_ActiveLevel* resume = end;
        for (SO_ActiveLevel* unit = end->below; unit && unit != start;) {
            const VELK_ObjectLevel& level = *unit->level;
            SO_ActiveLevel* low = unit;
            bool partial = level.knockout != 0;
            if (level.group_flags & kGroupEnd) {
                SO_ActiveLevel* below = unit->below;
                while (below && below != start && (below->level->group_flags & kGroupEnd)) {
                    partial = partial || below->level->knockout;
                    below = below->below;
                }
                if (below && below != start) partial = partial || below->level->knockout;
                SO_ActiveLevel* match = unit;
                while (match && match != start &&
                       !((match->level->group_flags & kGroupStart) && match->level->group_tag == level.group_tag)) {
                    match = match->below;
                }
                if (match && match != start) low = match;
            } else if (level.group_action == GroupAction::pop) {
                int32_t depth = 0;
                SO_ActiveLevel* match = unit;
                for (; match && match != start; match = match->below) {
                    if (match->level->group_action == GroupAction::pop) ++depth;
                    if (match->level->group_action == GroupAction::push && --depth == 0) break;
                }
                if (match && match != start) low = match;
            }
            if (!partial) {
                if (start->above != low) unlink_range(instance, bottom, start->above, low->below);
                resume = unit;
                break;
            }
            unit = low->below;
        }
        start = resume;
    }
}

// The visible levels from the top down, band by band, each band sorted when the walk reaches it.
class VisibleWalk {
public:
    explicit VisibleWalk(SO_Inst& instance) : instance_(&instance) {
        list_unlisted(instance);
        enter(kVisibleBands - 1);
    }
    VELK_ObjectLevel* level() const { return at_ ? as_object_level(at_) : nullptr; }
    void advance() {
        at_ = state_of(at_).next;
        if (!at_) enter(band_ - 1);
    }
    // Moves on as advance does, but false where the next level is in a band that would have to be sorted first.
    bool look_ahead() {
        at_ = state_of(at_).next;
        if (at_) return true;
        for (--band_; band_ >= 0; --band_) {
            const SO_VisibleList& list = instance_->visible[band_];
            at_ = list.first;
            if (at_) return list.sorted;
        }
        return false;
    }

private:
    void enter(int band) {
        for (band_ = band; band_ >= 0; --band_) {
            sort_visible(instance_->visible[band_]);
            at_ = instance_->visible[band_].first;
            if (at_) return;
        }
        at_ = nullptr;
    }

    SO_Inst* instance_;
    int band_ = 0;
    VELK_Level* at_ = nullptr;
};

// A group whose end levels are met right above its start has no member on the span: the removal of groups without
// members takes out its records, and only them, as it meets its start and the first end above it. Left out as the
// stack is built, they change nothing else the build does, as long as every level of the group shows what lies
// beneath it (or the build would cut what follows); its end always gets a record, as the cut never lies deeper than
// the level visited. The removal keeps such a group only for a member, for a nested group that keeps it, or where
// a raster end without the source-only region finds a member below its start, and none of these can hold.
bool empty_group_end(const VELK_ObjectLevel& level) {
    return level.group_action == GroupAction::pop && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupEnd &&
           level.needs_backdrop &&
           !(level.operator_type == OperatorType::raster && !(level.region_mask & kRegionSourceOnly));
}

// A level below the end that closes the group with it, as an operand of the group's finish does.
bool closes_with_end(const VELK_ObjectLevel& level) {
    return level.group_action == GroupAction::none && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupEnd &&
           level.needs_backdrop;
}

bool empty_group_start(const VELK_ObjectLevel& level, const VELK_ObjectLevel& end) {
    return level.group_action != GroupAction::pop && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupStart &&
           level.needs_backdrop && level.group_tag == end.group_tag;
}

// Moves `ahead` from the end of a group without members to its start; false when the group is not one.
bool reaches_empty_start(VisibleWalk& ahead, const VELK_ObjectLevel& end) {
    while (ahead.look_ahead()) {
        const VELK_ObjectLevel& level = *ahead.level();
        if (!closes_with_end(level)) return empty_group_start(level, end);
    }
    return false;
}

// What collecting a span's levels gives.
enum class Collected { stack, failed, again_whole };

struct StackParts {
    SO_ActiveLevel* bottom = nullptr;
    bool groups_met = false;
    bool knockout_met = false;
};

// The visible level of highest priority, its band sorted.
VELK_ObjectLevel* top_visible(SO_Inst& instance) {
    list_unlisted(instance);
    for (int band = kVisibleBands - 1; band >= 0; --band) {
        sort_visible(instance.visible[band]);
        if (instance.visible[band].first) return as_object_level(instance.visible[band].first);
    }
    return nullptr;
}

// Collects the records of a span's stack from the top of the visible set down, leaving out what hides below it
// and, with `skip_empty_groups`, the groups that have no member on the span. Fails when a record cannot be had;
// a stack in which a group left out could change what the removal of empty groups finds is to be built whole.
Collected collect_stack(SO_Inst& instance, bool skip_empty_groups, StackParts& parts) {
    SO_ActiveLevel*& bottom = parts.bottom;
    SO_GroupRecord* groups = nullptr;
    bool ok = true;
    // The removal of empty groups closes a group at the first record above its start that ends one, and looks up
    // from there for the first record that closes a group's format. A group left out is such a record taken away:
    // a record below it that ends a group, with nothing between that closes a format, would look past the place.
    bool skipped = false;
    bool end_unmet = false;  // a group was left out above the bottom, and no format closes between
    bool again = false;
    const auto add_bottom = [&](VELK_ObjectLevel& level) -> SO_ActiveLevel* {
        SO_ActiveLevel* record = new_record(instance, level);
        if (!record) return nullptr;
        if (level.group_action == GroupAction::pop) {
            end_unmet = false;
        } else if (end_unmet && (level.group_flags & kGroupEnd)) {
            again = true;
        }
        record->above = bottom;
        if (bottom) bottom->below = record;
        bottom = record;
        return record;
    };
    int32_t depth = 0;
    int32_t cut = -1;
    bool done = false;
    bool& groups_met = parts.groups_met;
    bool& knockout_met = parts.knockout_met;
    for (VisibleWalk walk(instance); walk.level() && !done && ok && !again; walk.advance()) {
        VELK_ObjectLevel& level = *walk.level();
        const uint8_t flags = level.group_flags;
        if (skip_empty_groups && empty_group_end(level)) {
            VisibleWalk ahead = walk;
            if (reaches_empty_start(ahead, level)) {
                // What building the group and removing it again leaves behind. The removals after the build act
                // only on group starts that have records, and meeting those sets their flags.
                if (groups && level.region_mask != 7) groups->hiding_passes_through = false;
                skipped = end_unmet = true;
                walk = ahead;
                continue;
            }
        }
        SO_GroupRecord* pushed = nullptr;
        if (level.group_action == GroupAction::pop && (flags & kGroupEnd)) {
            pushed = pool_take(instance, instance.group_records);
            if (!pushed) {
                records_exhausted(instance);
                ok = false;
                break;
            }
            pushed->next = groups;
            pushed->end_level = &level;
            pushed->hiding_passes_through = plain_copy(level) && (flags & kElidableGroupEnd);
            groups = pushed;
            ++depth;
        }
        if (depth > cut) {
            SO_ActiveLevel* record = add_bottom(level);
            if (!record) {
                ok = false;
                break;
            }
            if (flags == 0 && groups && level.region_mask != 7) groups->hiding_passes_through = false;
            if (pushed) pushed->end = record;
            if (groups && level.needs_backdrop && (groups->end_level->group_flags & kKnockoutGroupEnd)) {
                groups->hiding_passes_through = false;
            }
            if (!level.needs_backdrop) {
                if (depth == 0) {
                    done = true;
                    break;
                }
                cut = depth;
            }
        }
        if (flags & kGroupStart) {
            groups_met = true;
            if (flags & kKnockoutGroupStart) knockout_met = true;
            SO_GroupRecord* popped = groups;
            if (popped) {
                groups = popped->next;
                if (groups && popped->end_level->region_mask != 7) groups->hiding_passes_through = false;
                --depth;
            }
            if (cut > depth) {
                if (popped && popped->hiding_passes_through) {
                    const bool outer_knockout = groups && (groups->end_level->group_flags & kKnockoutGroupEnd) != 0;
                    const bool knockout = (flags & kKnockoutGroupStart) != 0;
                    if (knockout == outer_knockout && !level.group_format && popped->end &&
                        level.group_tag == popped->end_level->group_tag) {
                        // The group is only a bracket: its members are composited in the enclosing group.
                        drop_record(instance, bottom, popped->end);
                        end_unmet = skipped;  // the end taken out may have stood below a group left out
                    } else if (!add_bottom(level)) {
                        ok = false;
                    }
                    if (depth > 0) {
                        cut = depth;
                    } else {
                        done = true;
                    }
                } else {
                    if (!add_bottom(level)) ok = false;
                    cut = -1;
                }
            }
            if (popped) pool_give(instance.group_records, popped);
            if (!ok) break;
        }
    }
    while (groups) {
        SO_GroupRecord* next = groups->next;
        pool_give(instance.group_records, groups);
        groups = next;
    }
    if (!ok) return Collected::failed;
    return again ? Collected::again_whole : Collected::stack;
}

// The stack of a span, from the top of the visible set down, with what hides below it left out.
bool build_stack(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge) {
    // The top level may have left the set since it was noted; the one visited first takes its place, and when it
    // hides everything below it is written alone.
    VELK_ObjectLevel* top = top_visible(instance);
    instance.scanline.top_level = top;
    if (top && !top->needs_backdrop) return set_single(instance, facts, edge, *top);
    so_free_active_level_chain(instance, edge.cached);
    edge.cached = nullptr;
    StackParts parts;
    Collected collected = collect_stack(instance, !instance.stacks_built_whole, parts);
    if (collected == Collected::again_whole) {
        so_free_active_level_chain(instance, parts.bottom);
        parts = StackParts{};
        collected = collect_stack(instance, false, parts);
    }
    SO_ActiveLevel*& bottom = parts.bottom;
    const bool ok = collected == Collected::stack;
    if (ok && parts.groups_met) remove_empty_groups(instance, bottom);
    if (ok && parts.knockout_met) trim_knockout_groups(instance, bottom);
    edge.cached = bottom;
    if (!ok) return false;
    if (!bottom) {
        set_background(instance, edge);
        return true;
    }
    set_up_records(*instance.ticket, bottom);
    if (!compositable(instance, bottom)) return false;
    set_routines(edge, SOUT_output_composited_level, SOUT_output_nothing, SOUT_output_nothing);
    return true;
}

// The level a crossing's span shows alone, or null when it shows a stack or nothing.
const VELK_ObjectLevel* single_level(const SOET_Edge& edge) {
    return edge.cached && !edge.cached->above ? edge.cached->level : nullptr;
}

[[gnu::always_inline]] inline bool decide_span(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge) {
    SO_ScanlineState& s = instance.scanline;
    if (s.weight_sum != instance.pass_value) {
        so_free_active_level_chain(instance, edge.cached);
        edge.cached = nullptr;
        set_routines(edge, SOUT_output_nothing, SOUT_output_nothing, SOUT_output_nothing);
        return true;
    }
    if (s.visible_count == 0) s.top_level = nullptr;
    const SO_GroupPassState& g = instance.group;
    const bool pass_blocked = g.pass_mode && !(g.inside_clips == g.full_clip_count && g.outside_clips == 0);
    if (s.visible_count == 0 || pass_blocked) {
        set_background(instance, edge);
        return true;
    }
    if (s.visible_count == 1) {
        // A top level that still shows is the one level that does.
        if (!s.top_level || !s.top_level->state.visible) s.top_level = lone_visible(instance);
        return set_single(instance, facts, edge, *s.top_level);
    }
    if (s.top_level && s.top_level->state.visible && !s.top_level->needs_backdrop) {
        return set_single(instance, facts, edge, *s.top_level);
    }
    return build_stack(instance, facts, edge);
}

void reclaim(SO_Inst& instance, SOET_Edge& edge) {
    if (!instance.reclaim_mode) return;
    so_free_active_level_chain(instance, edge.cached);
    edge.cached = nullptr;
}

// ---- Decisions kept from the line before ---------------------------------------------------------------------------

// Winding and clip states add up crossing by crossing, in any order, and a line starts with every level at rest, so
// the levels that show right of a crossing follow from the set of crossings at or left of it. A crossing that stands
// at the place it held on the last line walked, with every crossing before it from a place no further right then,
// has the same crossings before it, in whatever order: as long as each crossing walked so far does what it did then,
// it sees the same levels, and what was decided for its span then holds. The note records what a crossing does to
// the states.
constexpr uint8_t kNoteClip = 1;
constexpr uint8_t kNoteSkip = 2;
constexpr uint8_t kNoteDirection = 4;
constexpr uint8_t kNoteCounterLeft = 8;
constexpr uint8_t kNoteCounterRight = 16;
constexpr uint8_t kNoteCounts = 32;
constexpr uint8_t kNoteDecided = 128;

uint8_t crossing_note(const SOET_Edge& edge) {
    const auto kind = static_cast<uint32_t>(edge.kind);
    return static_cast<uint8_t>(
        (edge.clip ? kNoteClip : 0) | (edge.skip ? kNoteSkip : 0) | (edge.direction ? kNoteDirection : 0) |
        (edge.kind == SOET_Kind::ps_left ? kNoteCounterLeft : 0) |
        (edge.kind == SOET_Kind::ps_right ? kNoteCounterRight : 0) | ((kind & 0x8F) ? kNoteCounts : 0));
}

// Lists drawn group by group, and path conversion, walk their lines under rules of their own.
bool keeps_decisions(const SO_Inst& instance) {
    return !instance.display_list->group_structured && !instance.path_tracker && !instance.group.pass_mode;
}

// A decision can be kept for the next line when the writers it chose need not be chosen again.
bool decision_reusable(const SOET_Edge& edge) {
    for (const SO_ActiveLevel* record = edge.cached; record; record = record->above) {
        if (started_by_choice(record->fill)) return false;
    }
    return true;
}

// A level written directly can lose its direct writer since; records freed in reclaim mode are gone.
bool decision_stands(const SO_Inst& instance, const SOET_Edge& edge) {
    if (instance.reclaim_mode) return false;
    const SO_ActiveLevel* record = edge.cached;
    if (!record || edge.output == SOUT_output_composited_level) return true;
    return record->level->state.direct_output != 0;
}

}  // namespace

uint32_t visible_band(uint32_t number, uint32_t count) {
    if (count == 0) return 0;
    const uint64_t band = uint64_t{number} * kVisibleBands / count;
    return static_cast<uint32_t>(std::min<uint64_t>(band, kVisibleBands - 1));
}

VisibleBandScale::VisibleBandScale(uint32_t count) : count_(count), reciprocal_(0) {
    __extension__ typedef unsigned __int128 Wide;
    if (count > kVisibleBands) reciprocal_ = static_cast<uint64_t>((Wide{1} << 67) / count) + 1;
}

void update_winding(VELK_LevelRenderState& state, uint8_t fill_rule, SOET_Kind kind, int32_t direction) {
    state.winding = WindingStep(kind, direction).after(state.winding, fill_rule);
}

void update_visibility(SO_Inst& instance, VELK_ObjectLevel& level) {
    refresh_visibility(instance, DividedBands(instance), level);
}

void reset_visible_set(SO_Inst& instance) {
    for (SO_VisibleList& list : instance.visible) list = {nullptr, true};
    instance.unlisted = nullptr;
}

SO_ActiveLevel* get_active_level(SO_Inst& instance) {
    if (SO_ActiveLevel* record = instance.active_levels.records.take()) return record;
    if (instance.active_levels_made * kActiveLevelBytes > instance.active_level_budget) {
        // Over budget: the stacks cached on the crossings already passed are written and can be reused.
        instance.reclaim_mode = true;
        instance.span_changed = true;
        SOET_EdgeTrackingInfo& t = tracking(instance);
        for (SOET_Edge* edge = ael_first(t); edge && edge != instance.scanline.span_edge; edge = ael_next(t, edge)) {
            give_back_active_levels(instance, edge);
        }
        if (SO_ActiveLevel* record = instance.active_levels.records.take()) return record;
    }
    SO_ActiveLevel* record = pool_take(instance, instance.active_levels);
    if (!record) {
        records_exhausted(instance);
        return nullptr;
    }
    instance.active_levels_made += records_per_block<SO_ActiveLevel>(instance);
    return record;
}

void so_free_active_level_chain(SO_Inst& instance, SO_ActiveLevel* chain) {
    if (chain) compositing::forget_chain(&instance.slot, chain);
    while (chain) {
        SO_ActiveLevel* above = chain->above;
        pool_give(instance.active_levels, chain);
        chain = above;
    }
}

bool process_levels_and_render_scanline(SO_Inst& instance, SOET_Edge* first) {
    SO_ScanlineState& s = instance.scanline;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    instance.span_changed = instance.reclaim_mode;
    const int32_t x1 = instance.band.x1;
    const ScaledBands bands(instance);
    const CompositingFacts facts = outer_compositing_facts(*instance.ticket);
    SO_SpanHistory& history = instance.span_history;
    if (history.next_ordinal == 0) history.next_ordinal = 1;
    const uint64_t last_first = history.first_ordinal;
    const uint64_t first_ordinal = history.next_ordinal;
    // Noting costs every crossing a little and pays only where a decision is dear: a line is noted when the line
    // processed before it composited a span.
    const bool noting = history.dear && keeps_decisions(instance);
    bool dear = false;
    // Every crossing walked so far was walked on the last line, and crosses as it did then.
    bool comparable = noting && history.usable;
    history.usable = false;
    const uint64_t last_count = first_ordinal - last_first;  // crossings walked on the last line
    uint64_t place = 0;                                      // of this crossing on this line
    uint64_t furthest = 0;  // the furthest place on the last line of the crossings walked so far
    uint64_t ordinal = first_ordinal;
    // The level that the span edge's chain shows alone, or null; read when first needed, as the line starts with a
    // span edge that is only decided when it is walked.
    const VELK_ObjectLevel* span_level = nullptr;
    bool span_level_read = false;
    bool line_done = false;
    AheadRing ahead;
    const bool hand_ahead = t.walk_hands_ahead && t.fetch_ahead;
    for (SOET_Edge* edge = first; edge;) {
        SOET_Edge* next = ael_next(t, edge);
        fetch_ahead(t, next, true);
        if (hand_ahead) ahead.meet(edge);
        bool decided = false;
        if (noting) {
            const uint8_t note = crossing_note(*edge);
            // A crossing not walked on the last line has an ordinal from before it, which wraps past the count.
            const uint64_t last_place = edge->span_ordinal - last_first;
            comparable = comparable && last_place < last_count && (edge->span_note & ~kNoteDecided) == note;
            if (comparable) {
                furthest = std::max(furthest, last_place);
                decided = last_place == place && furthest == place && (edge->span_note & kNoteDecided);
            }
            ++place;
            edge->span_ordinal = ordinal++;
            edge->span_note = note;
        }
        if (!edge->skip) cross_levels(instance, bands, *edge);
        if (line_done) {
            edge = next;
            continue;
        }
        const bool last = !next || next->x >= x1;
        const int64_t length = last ? int64_t{x1} - edge->x : int64_t{next->x} - edge->x;
        if (last) line_done = true;
        if (length <= 0) {
            reclaim(instance, *edge);
            edge = next;
            continue;
        }
        if (!decided || !decision_stands(instance, *edge)) {
            if (!decide_span(instance, facts, *edge)) return false;
            if (noting && decision_reusable(*edge)) edge->span_note |= kNoteDecided;
        } else {
            edge->span_note |= kNoteDecided;
        }
        dear |= edge->output == SOUT_output_composited_level;
        SOET_Edge& span_edge = *s.span_edge;
        const VELK_ObjectLevel* level = single_level(*edge);
        if (&span_edge == edge || !span_level_read) {
            span_level = single_level(span_edge);
            span_level_read = true;
        }
        if (!last && level && level == span_level) {
            if (&span_edge != edge) reclaim(instance, *edge);
        } else {
            if (!write_pending(instance, span_edge, std::min(edge->x, x1))) return false;
            if (&span_edge != edge) reclaim(instance, span_edge);
            s.span_edge = edge;
            span_level = level;
        }
        if (last) {
            if (!write_pending(instance, *edge, x1)) return false;
            reclaim(instance, *edge);
        }
        edge = next;
    }
    history.dear = dear;
    if (noting) {
        history.first_ordinal = first_ordinal;
        history.next_ordinal = ordinal;
        history.usable = true;
    }
    return true;
}

}  // namespace velk
