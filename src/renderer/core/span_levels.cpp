#include "renderer/core/span_levels.h"

#include <algorithm>

#include "display_list/display_list.h"
#include "display_list/fills.h"
#include "renderer/compositing/result_cache.h"
#include "renderer/core/band_loop.h"
#include "renderer/core/span_stacks.h"
#include "renderer/core/visible_set.h"
#include "renderer/output/output.h"

namespace velk {

using namespace span_levels;

namespace {

// ---- The span's records ---------------------------------------------------------------------------------------------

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

// The visible level of highest priority, its band sorted.
VELK_ObjectLevel* top_visible(SO_Inst& instance) {
    list_unlisted(instance);
    for (int band = kVisibleBands - 1; band >= 0; --band) {
        sort_visible(instance.visible[band]);
        if (instance.visible[band].first) return as_object_level(instance.visible[band].first);
    }
    return nullptr;
}

// A composited chain with a kept result linked to it, held while the span's stack is built again: most stacks built
// again are the same levels as before, set up alike, and take the old chain's set-up and result instead of finding
// them anew. Only a chain of kept results is held, whose every fill is flat, so that nothing its writers' choice
// did is lost with the copy.
class HeldChain {
public:
    static constexpr uint32_t kMostRecords = 32;  // deeper chains are set up afresh

    HeldChain(SO_Inst& instance, const SOET_Edge& edge) {
        const SO_ActiveLevel* bottom = edge.cached;
        if (instance.reclaim_mode || bottom == nullptr || edge.output != SOUT_output_composited_level) return;
        link_ = compositing::held_link(&instance.slot, bottom);
        if (link_.bottom == nullptr) return;
        for (const SO_ActiveLevel* record = bottom; record != nullptr; record = record->above) {
            if (length_ == kMostRecords) {
                length_ = 0;
                return;
            }
            records_[length_++] = *record;
        }
    }

    // Gives the new chain the held records' set-up and links it to their result, when it holds the same levels.
    bool take_into(SO_Inst& instance, SO_ActiveLevel* bottom) const {
        if (length_ == 0) return false;
        uint32_t i = 0;
        const SO_ActiveLevel* top = bottom;
        for (const SO_ActiveLevel* record = bottom; record != nullptr; record = record->above, ++i) {
            if (i == length_ || record->level != records_[i].level) return false;
            top = record;
        }
        if (i != length_) return false;
        i = 0;
        for (SO_ActiveLevel* record = bottom; record != nullptr; ++i) {
            SO_ActiveLevel* const above = record->above;
            SO_ActiveLevel* const below = record->below;
            *record = records_[i];
            record->above = above;
            record->below = below;
            record = above;
        }
        compositing::relink(&instance.slot, bottom, top, link_);
        return true;
    }

private:
    compositing::ChainLink link_;
    uint32_t length_ = 0;
    SO_ActiveLevel records_[kMostRecords];
};

// The stack of a span, from the top of the visible set down, with what hides below it left out.
bool build_stack(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge) {
    // The top level may have left the set since it was noted; the one visited first takes its place, and when it
    // hides everything below it is written alone.
    VELK_ObjectLevel* top = top_visible(instance);
    instance.scanline.top_level = top;
    if (top && !top->needs_backdrop) return set_single(instance, facts, edge, *top);
    const HeldChain held(instance, edge);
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
    if (held.take_into(instance, bottom)) {
        set_routines(edge, SOUT_output_composited_level, SOUT_output_nothing, SOUT_output_nothing);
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

// Decides the span right of a crossing, and gives the level that its chain now shows alone, or null, as
// `single_level` would read it from the chain: a single-level set-up leaves one record for its level.
[[gnu::always_inline]] inline bool decide_span(SO_Inst& instance, const CompositingFacts& facts, SOET_Edge& edge,
                                               const VELK_ObjectLevel*& alone) {
    SO_ScanlineState& s = instance.scanline;
    alone = nullptr;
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
    VELK_ObjectLevel* top = s.top_level;
    if (s.visible_count == 1) {
        // A top level that still shows is the one level that does.
        if (!top || !top->state.visible) s.top_level = top = lone_visible(instance);
    } else if (!top || !top->state.visible || top->needs_backdrop) {
        const bool built = build_stack(instance, facts, edge);
        alone = single_level(edge);
        return built;
    }
    if (!set_single(instance, facts, edge, *top)) return false;
    alone = top;
    return true;
}

// Whether a decision for the span right of a crossing would give the pending span's level alone again: it is still
// the top level and shows, alone or hiding what is below it, so that the span continues. Outside pass mode, or in
// a batch without clips.
bool continues_alone(const SO_Inst& instance, const VELK_ObjectLevel* span_level) {
    const SO_ScanlineState& s = instance.scanline;
    return span_level && s.top_level == span_level && span_level->state.visible &&
           (!span_level->needs_backdrop || s.visible_count == 1) && s.weight_sum == instance.pass_value;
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

// Path conversion, and groups drawn one batch at a time under clips, walk their lines under rules of their own: a
// batch's span shows only inside all of its clips, which the crossings' notes do not follow. The sweep of a
// group-structured list, and a batch without clips, walk their lines as a plain list does.
bool keeps_decisions(const SO_Inst& instance) {
    return !instance.path_tracker && (!instance.group.pass_mode || instance.group.clip_free);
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

// A line left part-way, when a span cannot be decided or written, still crosses the rest of its edges: the levels'
// states belong to the list, and every line must leave them at rest, so that a list whose render failed can be
// rendered again.
template <class Bands>
[[gnu::noinline]] void settle_line(SO_Inst& instance, const Bands& bands, SOET_Edge* from) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    for (SOET_Edge* edge = from; edge; edge = ael_next(t, edge)) {
        if (!edge->skip) cross_levels(instance, bands, *edge);
    }
}

}  // namespace

void cross(SO_Inst& instance, const SOET_Edge& edge) {
    cross_levels(instance, DividedBands(instance), edge);
}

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

namespace {

// What a line's walk asks for ahead of its turns, fixed for the walk: the records of the next edges only, records
// some edges ahead as well on a long list, and on a long list of many buckets the look-ahead handed to each edge.
enum class LookAhead { near, far, far_handed };

// The line's walk, made once for each way of noting and looking ahead, so that a crossing tests neither. A line
// whose decisions are never replayed, and not noted, leaves a crossing whose span continues the pending one
// undecided: its edge keeps the chain and routines it had, which only a decision reads again.
template <bool Noting, LookAhead Ahead, bool Unreplayed = false>
bool walk_line(SO_Inst& instance, SOET_Edge* first) {
    static_assert(!(Noting && Unreplayed), "a noted line keeps every decision for the next");
    constexpr bool kLong = Ahead != LookAhead::near;
    // A walk that hands on its look-ahead, over a long list of many columns, meets far more crossings than spans.
    constexpr bool kFlatInLine = Ahead != LookAhead::far_handed;
    SO_ScanlineState& s = instance.scanline;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    const int32_t x1 = instance.band.x1;
    const ScaledBands bands(instance);
    const CompositingFacts facts = outer_compositing_facts(*instance.ticket);
    SO_SpanHistory& history = instance.span_history;
    if (history.next_ordinal == 0) history.next_ordinal = 1;
    const uint64_t last_first = history.first_ordinal;
    const uint64_t first_ordinal = history.next_ordinal;
    bool dear = false;
    // Every crossing walked so far was walked on the last line, and crosses as it did then.
    bool comparable = Noting && history.usable;
    history.usable = false;
    const uint64_t last_count = first_ordinal - last_first;  // crossings walked on the last line
    uint64_t place = 0;                                      // of this crossing on this line
    uint64_t furthest = 0;  // the furthest place on the last line of the crossings walked so far
    uint64_t ordinal = first_ordinal;
    // Notes the crossing and crosses it; true when what was decided for its span on the last line holds.
    auto visit = [&](SOET_Edge& edge) {
        bool decided = false;
        if (Noting) {
            const uint8_t note = crossing_note(edge);
            // A crossing not walked on the last line has an ordinal from before it, which wraps past the count.
            const uint64_t last_place = edge.span_ordinal - last_first;
            comparable = comparable && last_place < last_count && (edge.span_note & ~kNoteDecided) == note;
            if (comparable) {
                furthest = std::max(furthest, last_place);
                decided = last_place == place && furthest == place && (edge.span_note & kNoteDecided);
            }
            ++place;
            edge.span_ordinal = ordinal++;
            edge.span_note = note;
        }
        if (!edge.skip) cross_levels(instance, bands, edge);
        return decided;
    };
    // The level that the span edge's chain shows alone, or null. The line starts with its first edge as the span
    // edge, decided only when it is walked: until then its chain is the one it kept, unless reclaim mode frees it.
    const VELK_ObjectLevel* span_level = single_level(*s.span_edge);
    AheadRing ahead;
    SOET_Edge* edge = first;
    while (edge) {
        SOET_Edge* next = ael_step<kLong>(t, edge);
        auto give_up = [&] {
            settle_line(instance, bands, next);
            return false;
        };
        if (!kLong) fetch_ahead(t, next, true);
        if (Ahead == LookAhead::far_handed) ahead.meet(edge);
        const bool decided = visit(*edge);
        const bool last = !next || next->x >= x1;
        const int64_t length = last ? int64_t{x1} - edge->x : int64_t{next->x} - edge->x;
        if (length <= 0) {
            if (instance.reclaim_mode) {
                reclaim(instance, *edge);
                if (edge == s.span_edge) span_level = nullptr;
            }
            edge = next;
            if (last) break;
            continue;
        }
        if (Unreplayed && !last && continues_alone(instance, span_level)) {
            edge = next;
            continue;
        }
        const VELK_ObjectLevel* level;
        if (!decided || !decision_stands(instance, *edge)) {
            if (!decide_span(instance, facts, *edge, level)) return give_up();
            if (Noting && decision_reusable(*edge)) edge->span_note |= kNoteDecided;
        } else {
            edge->span_note |= kNoteDecided;
            level = single_level(*edge);
        }
        SOET_Edge& span_edge = *s.span_edge;
        if (&span_edge == edge) span_level = level;
        if (!last && level && level == span_level) {
            if (&span_edge != edge) reclaim(instance, *edge);
        } else {
            if (!write_pending<kFlatInLine>(instance, span_edge, std::min(edge->x, x1))) return give_up();
            if (&span_edge != edge) reclaim(instance, span_edge);
            s.span_edge = edge;
            span_level = level;
            // A crossing that continues the span shows its level alone as the span edge does, and is written
            // as the span edge's writers write it.
            dear |= edge->output == SOUT_output_composited_level;
        }
        if (last) {
            if (!write_pending<kFlatInLine>(instance, *edge, x1)) return give_up();
            reclaim(instance, *edge);
            edge = next;
            break;
        }
        edge = next;
    }
    // The edges right of the band's last column are crossed only, so that the line leaves every level at rest.
    while (edge) {
        SOET_Edge* next = ael_step<kLong>(t, edge);
        if (!kLong) fetch_ahead(t, next, true);
        if (Ahead == LookAhead::far_handed) ahead.meet(edge);
        visit(*edge);
        edge = next;
    }
    history.dear = dear;
    if (Noting) {
        history.first_ordinal = first_ordinal;
        history.next_ordinal = ordinal;
        history.usable = true;
    }
    return true;
}

template <bool Noting, bool Unreplayed = false>
bool walk_line_noting(SO_Inst& instance, SOET_Edge* first) {
    const SOET_EdgeTrackingInfo& t = tracking(instance);
    if (!t.fetch_ahead) return walk_line<Noting, LookAhead::near, Unreplayed>(instance, first);
    if (!t.walk_hands_ahead) return walk_line<Noting, LookAhead::far, Unreplayed>(instance, first);
    return walk_line<Noting, LookAhead::far_handed, Unreplayed>(instance, first);
}

// The last line of a run is followed by the first of the next, which decides every span afresh. Reclaim mode
// processes every line, and frees each chain as its span is written.
bool leaves_spans_undecided(const SO_Inst& instance) {
    return instance.scanline.last_of_run && !instance.every_crossing_decided && !instance.reclaim_mode &&
           keeps_decisions(instance);
}

}  // namespace

bool process_levels_and_render_scanline(SO_Inst& instance, SOET_Edge* first) {
    instance.span_changed = instance.reclaim_mode;
    // Noting costs every crossing a little and pays only where a decision is dear: a line is noted when the line
    // processed before it composited a span.
    if (instance.span_history.dear && keeps_decisions(instance)) return walk_line_noting<true>(instance, first);
    if (leaves_spans_undecided(instance)) return walk_line_noting<false, true>(instance, first);
    return walk_line_noting<false>(instance, first);
}

}  // namespace velk
