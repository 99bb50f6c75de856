// The stack of a span that shows more than one level: its records collected from the top of the visible set down,
// less the groups that have no member on the span and what the members of knockout groups replace. The line's walk
// (span_levels.cpp) calls in here; both take records from the instance's pool.
#pragma once

#include "renderer/core/edge_tracking.h"
#include "renderer/core/span_levels.h"

namespace velk::span_levels {

// The records come from the same kind of pool as the edges, which reports running out in the same words.
inline void records_exhausted(SO_Inst& instance) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 152, "Insufficient edges memory");
}

// A record from the pool's free list in line, as a stack takes many at once; the rest of get_active_level when
// the list is empty.
[[gnu::always_inline]] inline SO_ActiveLevel* take_record(SO_Inst& instance) {
    if (SO_ActiveLevel* record = instance.active_levels.records.take()) return record;
    return get_active_level(instance);
}

// What collecting a span's levels gives.
enum class Collected { stack, failed, again_whole };

struct StackParts {
    SO_ActiveLevel* bottom = nullptr;
    bool groups_met = false;
    bool knockout_met = false;
};

// Collects the records of a span's stack from the top of the visible set down, leaving out what hides below it
// and, with `skip_empty_groups`, the groups that have no member on the span. Fails when a record cannot be had;
// a stack in which a group left out could change what the removal of empty groups finds is to be built whole.
Collected collect_stack(SO_Inst& instance, bool skip_empty_groups, StackParts& parts);

// Removes the groups of the chain that have no member on this span, walking up from the bottom.
void remove_empty_groups(SO_Inst& instance, SO_ActiveLevel*& bottom);

// Where a member of a knockout group replaces everything beneath it, the members below it are not composited.
void trim_knockout_groups(SO_Inst& instance, SO_ActiveLevel*& bottom);

}  // namespace velk::span_levels
