// The visible set and the crossings that change it: every level's winding and clip state, which object levels show,
// and the band lists that hold them by priority. The line's walk (span_levels.cpp) inlines the crossings; the stack
// build (span_stacks.cpp) walks the set from the top down.
#pragma once

#include "display_list/levels.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/group_renderer.h"
#include "renderer/core/span_levels.h"

namespace velk::span_levels {

// ---- The visible set -----------------------------------------------------------------------------------------------

// The members of the visible lists are object levels: only they are made visible.
inline VELK_LevelRenderState& state_of(VELK_Level* level) {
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
inline void link_visible(SO_VisibleList& list, VELK_ObjectLevel& level) {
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
inline void list_unlisted(SO_Inst& instance) {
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
inline void sort_visible(SO_VisibleList& list) {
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
inline VELK_ObjectLevel* lone_visible(SO_Inst& instance) {
    if (instance.unlisted) return instance.unlisted;
    for (int band = kVisibleBands - 1; band >= 0; --band) {
        if (instance.visible[band].first) return as_object_level(instance.visible[band].first);
    }
    return nullptr;
}

// Moves a level in or out of the visible set after a crossing changed its states; the line's walk inlines it.
template <class Bands>
[[gnu::always_inline]] inline void refresh_visibility(SO_Inst& instance, const Bands& bands, VELK_ObjectLevel& level) {
    const bool shows = bands.rule.shows(level.state);
    if (shows == (level.state.visible != 0)) return;
    if (shows) {
        make_visible(instance, bands, level);
    } else {
        make_invisible(instance, bands, level);
    }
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

inline VELK_ObjectLevel* clip_target(VELK_Level* level) {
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

// A crossing of an edge whose chain may hold several levels, or clips: every object level of the chain moves by the
// edge's winding step. Out of line, since most crossings are of an edge of one object level.
template <class Bands>
[[gnu::noinline]] void cross_chain(SO_Inst& instance, const Bands& bands, const SOET_Edge& edge) {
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

// The body of `cross`, inlined into the line's walk: the crossing of a lone object level's edge in line, which
// saves most crossings a call, and every other crossing by the call.
template <class Bands>
[[gnu::always_inline]] inline void cross_levels(SO_Inst& instance, const Bands& bands, const SOET_Edge& edge) {
    if (const uint32_t step = edge.lone_step) {
        // Only the low byte moves: by the direction under the non-zero rule, between 0 and 1 under the even-odd rule.
        auto& object = *reinterpret_cast<VELK_ObjectLevel*>(edge.levels);
        object.state.winding = lone_winding_after(object.state.winding, step);
        refresh_visibility(instance, bands, object);
        return;
    }
    cross_chain(instance, bands, edge);
}

}  // namespace velk::span_levels
