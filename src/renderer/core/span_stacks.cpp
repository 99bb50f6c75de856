#include "renderer/core/span_stacks.h"

#include "display_list/display_list.h"
#include "renderer/core/visible_set.h"
#include "renderer/output/output.h"

namespace velk::span_levels {

namespace {

SO_ActiveLevel* new_record(SO_Inst& instance, VELK_ObjectLevel& level) {
    // Records come from the pool value-initialised.
    SO_ActiveLevel* record = take_record(instance);
    if (!record) return nullptr;
    record->level = &level;
    record->attribute = SOUT_attr_level;
    record->digireg = SOUT_digireg_attr_level;
    return record;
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

// The end of a group without members nested in such a group, as a mask's group is in its wrapper. The removal takes
// the nested groups out first, from the bottom up, and then finds each one's start standing right on the start of
// the group around it: a raster end without the source-only region then finds no member below its start either.
bool nested_empty_group_end(const VELK_ObjectLevel& level) {
    return level.group_action == GroupAction::pop && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupEnd &&
           level.needs_backdrop;
}

// Groups nested deeper than this within a group without members are built and removed.
constexpr int kMostSkippedNesting = 4;

// A level below the end that closes the group with it, as an operand of the group's finish does.
bool closes_with_end(const VELK_ObjectLevel& level) {
    return level.group_action == GroupAction::none && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupEnd &&
           level.needs_backdrop;
}

bool empty_group_start(const VELK_ObjectLevel& level, const VELK_ObjectLevel& end) {
    return level.group_action != GroupAction::pop && (level.group_flags & (kGroupEnd | kGroupStart)) == kGroupStart &&
           level.needs_backdrop && level.group_tag == end.group_tag;
}

struct NestedWalk {
    bool reached;
    VisibleWalk walk;
};
NestedWalk past_nested_empty_groups(VisibleWalk ahead, const VELK_ObjectLevel& end, int nesting);

// Moves `ahead` from the end of a group without members to its start, past the groups without members nested in
// it; false when the group is not one. Nothing but a nested group may stand between the levels that close the
// group with its end and its start.
[[gnu::always_inline]] inline bool reaches_empty_start(VisibleWalk& ahead, const VELK_ObjectLevel& end,
                                                       int nesting = 0) {
    while (ahead.look_ahead()) {
        const VELK_ObjectLevel& level = *ahead.level();
        if (closes_with_end(level)) continue;
        if (empty_group_start(level, end)) return true;
        if (level.group_action != GroupAction::pop) return false;
        // The walk goes on in a copy, so that this one stays in registers where no group is nested.
        const NestedWalk nested = past_nested_empty_groups(ahead, end, nesting);
        if (nested.reached) ahead = nested.walk;
        return nested.reached;
    }
    return false;
}

// From the end of a nested group without members (the level `ahead` stands on) past its start, and on to the start
// of the group `end` closes.
[[gnu::noinline]] NestedWalk past_nested_empty_groups(VisibleWalk ahead, const VELK_ObjectLevel& end, int nesting) {
    if (nesting == kMostSkippedNesting || !nested_empty_group_end(*ahead.level())) return {false, ahead};
    while (reaches_empty_start(ahead, *ahead.level(), nesting + 1)) {
        if (!ahead.look_ahead()) break;
        const VELK_ObjectLevel& level = *ahead.level();
        if (empty_group_start(level, end)) return {true, ahead};
        if (!nested_empty_group_end(level)) break;
    }
    return {false, ahead};
}

}  // namespace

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

}  // namespace velk::span_levels
