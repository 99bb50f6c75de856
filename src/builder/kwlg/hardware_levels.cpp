// The single-level adder of hardware lists. Each level is one LST word and one or two LFT slots; which levels belong
// to a clip or a group is written into the level list, where an object's edge records find them through the
// object's descriptor: a run of consecutive indices while it lasts, a level-list reference once it breaks.

#include "builder/kwlg/hardware_levels.h"

#include "builder/kwet/edges.h"
#include "builder/kwlg/operators.h"
#include "builder/memory/types.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cstring>

namespace velk::levels::hw {
namespace {

// Turns each requested level into table entries and keeps track of which levels belong to which
// object and which clip. add_level drives this: open_clips first writes the clip levels the object
// needs, write_level then stores the level itself, join_object enters it in the object's
// descriptor, and list_under_clips enters it in the list of each clip that applies. The
// descriptors, open group channels and counters live in HardwareLevels, which start must create
// before any level is added and release frees. complete must follow the last level, because lists
// otherwise end only when their channel is needed again or their clip run is closed.
constexpr Error kNoClipListEntry{ErrorClass::no_memory, 13602130, "KWLG: Cannot allocate level list entry for clip."};
constexpr Error kNoStateTable{ErrorClass::no_memory, 14100112, "KWLG: Cannot open level state table."};
constexpr Error kNoFillTable{ErrorClass::no_memory, 14100150, "KWLG: Cannot open level fill table."};
constexpr Error kNoBlockCounters{ErrorClass::no_memory, 14100214,
                                 "KWLG: Cannot allocate memory for level block counters."};
constexpr Error kNoActivationCounters{ErrorClass::no_memory, 14100247,
                                      "KWLG: Cannot allocate memory for level activationblock counters."};
constexpr Error kNoHardwareState{ErrorClass::no_memory, 141 * kFileNumberScale + __LINE__,
                                 "KWLG: Cannot allocate hardware level state."};
constexpr Error kListOvertaken{ErrorClass::system, 141 * kFileNumberScale + __LINE__,
                               "KWLG: A group's level list was ended by another."};

// Both tables get the same number of slots because they share one index. It equals
// kLevelListLimit, the range of the level list's three-byte entries.
constexpr uint32_t kTableSlots = 0x100000;
constexpr uint32_t kNoConversion = 15;

const HardwareListMemory& memory_of(const KWLG_Instance* instance) {
    return instance->owner->hardware_memory;
}

LftForm form_of(const KWLG_Instance* instance, const VELK_FillHandle* fill) {
    if (!fill || !velk::is_direct(fill->kind) || !fill->colour) return kFillReference;
    // The result types have the same numbers as the LftForm values they map to; any other result
    // falls back to the reference form.
    switch (direct_fill_type(instance, *fill->colour)) {
        case 3: return kDirect8;
        case 2: return kDirect10;
        case 1: return kDirect16;
        default: return kFillReference;
    }
}

// An alignment of 16 starts a list, whose reference the caller stores in a descriptor; an
// alignment of 1 appends to the list already open in the channel, and the reference is then
// dropped.
bool add_entry(const HardwareListMemory& m, uint8_t channel, uint32_t index, uint32_t alignment, uint32_t* reference,
               GER_Inst* errors) {
    const LevelListEntry entry = level_list_entry(index);
    uint32_t unused = 0;
    if (!m.level_list_add(m.context, alignment, entry.length, entry.bytes, channel, reference ? reference : &unused))
        return fail(errors, kNoClipListEntry);
    return true;
}

// A clip level, which opens a new list in the slot's channel.
bool open_clip_level(KWLG_Instance* instance, int32_t n, KWLG_ClipHashEntry& slot) {
    const HardwareListMemory& m = memory_of(instance);
    const GSH_Shape& shape = *slot.clip->shape.shape;
    // Only a filled path can be even-odd. Strokes and other shapes use the non-zero rule, whatever
    // their winding field holds.
    const bool even_odd = !slot.stroked && shape.kind == GSH_PATH && shape.winding == 0;
    uint32_t index = 0;
    if (!write_clip_level(m, instance->list, instance->owner->errors, slot.clip->inside & 1, even_odd, &index))
        return false;
    edges::hw::LevelListDescriptor& d = instance->hardware->clips[n];
    uint32_t reference = 0;
    // The clip level is the first entry of its own list, ahead of the levels it clips. The channel
    // number is the slot number, so each clip slot has one list open at a time.
    if (!add_entry(m, static_cast<uint8_t>(n), index, 16, &reference, instance->owner->errors)) return false;
    d.placed = 0;
    d.address = reference;
    d.level_byte = 0;
    slot.ref.hardware = &d;
    slot.last_level = static_cast<int32_t>(index);
    return true;
}

// The clips of the object that apply, each once, with their slot numbers.
template <class Visit>
bool for_each_clip(KWLG_Instance* instance, const ObjectContext& object, Visit visit) {
    uint32_t handled = 0;
    for (KWVL_ClipInEffect* clip = object.clips; clip; clip = clip->next) {
        const int32_t n = find_clip_slot(instance, clip);
        // Slot numbers must stay below 32 to fit this mask. Two clips in the chain that share a
        // slot are visited once, with the first of them.
        const uint32_t bit = 1u << n;
        if (!(object.state->clip_mask & bit) || (handled & bit)) continue;
        handled |= bit;
        if (!visit(clip, n, instance->clips[n])) return false;
    }
    return true;
}

// Ends the runs that the levels no longer continue and opens the clip levels the object needs; the count of
// inside clips, or -1.
int32_t open_clips(KWLG_Instance* instance, const ObjectContext& object) {
    VELK_DisplayListStatistics& s = instance->list->statistics;
    int32_t position = 0;
    // Records the highest position in the chain, counted from 0: a chain of three clips gives 2.
    // Clips outside the object's mask count here too.
    for (KWVL_ClipInEffect* clip = object.clips; clip; clip = clip->next)
        s.clip_chain = std::max<uint32_t>(s.clip_chain, static_cast<uint32_t>(position++));
    const HardwareListMemory& m = memory_of(instance);
    int32_t inside = 0;
    GGO_Box& clipped = object.state->clipped_box;
    const bool ok = for_each_clip(instance, object, [&](KWVL_ClipInEffect* clip, int32_t n, KWLG_ClipHashEntry& slot) {
        if (clip->inside) ++inside;
        // The maximum is taken inside the loop, so it follows the running count of inside clips
        // that apply to one object.
        s.clips = std::max<uint32_t>(s.clips, static_cast<uint32_t>(inside));
        // The statistics' level count is the next free index. With last level 7 of 2 slots the run
        // ends at 9; if the count is already 10, something else was written in between and the run
        // cannot go on. The count is read afresh for each clip, so a clip level opened earlier in
        // this loop also breaks the runs of the clips after it.
        const uint32_t run_end = static_cast<uint32_t>(slot.last_level + slot.last_count);
        if (instance->close_clip_runs && slot.level_open && run_end != s.levels) {
            if (!end_list(m, static_cast<uint8_t>(n), instance->owner->errors)) return false;
            slot.level_open = 0;
            // The ended list's edges belong to the old run. Clearing the mark has them drawn again
            // for the list opened below, and dropping the patches keeps later growth away from the
            // old records.
            slot.edges_drawn = 0;
            instance->hardware->clips[n].patch_count = 0;
            slot.run_box = slot.clip_box;
        }
        // Every clip gets its level, a device rectangle too: a clip applied by the box alone would leave the
        // object waiting for a clip level that the list never activates.
        if (!slot.level_open) {
            if (!open_clip_level(instance, n, slot)) return false;
            slot.levels_clipped = 1;
            slot.level_open = 1;
            slot.last_count = 1;
        }
        // Narrows the box that add_level set to the object's page box, so that must happen before
        // this call.
        clipped = revorav::intersection(clipped, slot.clip_box);
        return true;
    });
    return ok ? inside : -1;
}

// Lists the level under each clip: a run that its records already count grows, else the index joins the list.
bool list_under_clips(KWLG_Instance* instance, uint32_t index, uint32_t slots, const ObjectContext& object) {
    const HardwareListMemory& m = memory_of(instance);
    return for_each_clip(instance, object, [&](KWVL_ClipInEffect*, int32_t n, KWLG_ClipHashEntry& slot) {
        edges::hw::LevelListDescriptor& d = instance->hardware->clips[n];
        // A level that is already the clip's newest is not listed again.
        if (slot.last_level != static_cast<int32_t>(index)) {
            const bool follows = index == static_cast<uint32_t>(slot.last_level + slot.last_count);
            if (slot.level_open && follows && d.patch_count >= 1) {
                // The step is the slot count of the previous level, since level_byte measures the
                // distance to the newest index. After level 7 with 2 slots, level 9 adds 2, not 1.
                const auto grow = static_cast<uint8_t>(slot.last_count);
                d.level_byte = static_cast<uint8_t>(d.level_byte + grow);
                // Edge records already written hold their own copy of the level byte, so each is
                // raised through its stored pointer along with the descriptor.
                for (int32_t i = 0; i < d.patch_count; ++i) *d.patches[i] = static_cast<uint8_t>(*d.patches[i] + grow);
                if (d.level_byte >= 30) d.patch_count = edges::hw::kPatchListFull;
            } else {
                if (slot.level_open) {
                    // A separate entry now stands in the list after the run. The level byte must
                    // not grow any more, as it counts on from the run's first index.
                    d.patch_count = edges::hw::kPatchListFull;
                    if (!add_entry(m, static_cast<uint8_t>(n), index, 1, nullptr, instance->owner->errors))
                        return false;
                } else {
                    uint32_t reference = 0;
                    if (!add_entry(m, static_cast<uint8_t>(n), index, 16, &reference, instance->owner->errors))
                        return false;
                    d.placed = 0;
                    d.address = reference;
                    d.level_byte = 0;
                    slot.ref.hardware = &d;
                    slot.levels_clipped = 0;
                    slot.level_open = 1;
                }
                ++slot.levels_clipped;
            }
            slot.last_level = static_cast<int32_t>(index);
            slot.last_count = static_cast<int32_t>(slots);
        }
        // The edges wait until the level is in the clip's list, and are skipped while edges_drawn
        // shows that this run has them.
        if (!slot.edges_drawn && !draw_clip_edges(instance, slot, object)) return false;
        widen_clip_run(slot, object);
        return true;
    });
}

// The object's descriptor learns the level: its first starts the run, a consecutive one lengthens it, and any
// other moves the run into the group channel of the current depth. A group's entry takes levels at more than one
// depth (a soft mask's wrapper holds the push of its content and both pops): once its levels form a list, later
// ones continue that list in the channel it was begun in, which no other list may have entered since.
bool join_object(KWLG_Instance* instance, KWLG_LevelState* state, uint32_t index, bool needs_backdrop) {
    HardwareLevels& hw = *instance->hardware;
    edges::hw::LevelListDescriptor& d = *state->ref.hardware;
    // A head number of -1 marks an object without levels. The descriptor is cleared then, because
    // ring entries are reused and it may still describe an earlier object.
    const bool first = state->image.head.number == -1;
    if (first) {
        d = {};
        d.needs_backdrop = needs_backdrop ? 1 : 0;
        state->image.head.number = static_cast<int32_t>(index);
    }
    const bool listed = !first && d.placed == 0;
    // Depths beyond 31 wrap round: depth 33 uses entry 1, which is channel 33. A listed object
    // keeps the depth stored with its list, even if the group depth has changed since.
    const uint32_t depth =
        listed ? d.group_depth : static_cast<uint32_t>(std::max(instance->group_depth, 0)) & (kGroupChannels - 1);
    // If another descriptor has started a list in this channel, this object's list has already
    // been ended, and an index appended now would land in the other one.
    if (listed && hw.group_owner[depth] != &d) return fail(instance->owner->errors, kListOvertaken);
    // head.number already holds this index on the first level, so -1 is passed explicitly to start
    // the run. The channel's open flag goes in as well, which lets add_to_run end a list left
    // there by an earlier object.
    ObjectRun run{first ? -1 : state->image.head.number, hw.group_open[depth]};
    if (!add_to_run(memory_of(instance), run, d, group_channel(depth), index, instance->owner->errors)) return false;
    hw.group_open[depth] = run.channel_open;
    if (d.placed == 0) {
        d.group_depth = static_cast<uint8_t>(depth);
        hw.group_owner[depth] = &d;
    }
    return true;
}

}  // namespace

bool start(KWLG_Instance* instance) {
    const ListOwner& owner = *instance->owner;
    const HardwareListMemory& m = owner.hardware_memory;
    // The callback's presence is tested here once; the second table relies on it.
    if (!m.open_slot_table || !m.open_slot_table(m.context, KWVM2_MT_LEVEL_STATE_TABLE, kLstSlotBytes, kTableSlots))
        return fail(owner.errors, kNoStateTable);
    if (!m.open_slot_table(m.context, KWVM2_MT_LEVEL_FILL_TABLE, kLftSlotBytes, kTableSlots))
        return fail(owner.errors, kNoFillTable);
    auto* hw = static_cast<HardwareLevels*>(owner.memory.working(sizeof(HardwareLevels)));
    if (!hw) return fail(owner.errors, kNoHardwareState);
    // The zeros are the starting state: no group channel open, no summary bytes reserved, no
    // patches, and null counter pointers until they are allocated.
    std::memset(static_cast<void*>(hw), 0, sizeof *hw);
    // Stored before the counters are allocated, so that release can find the state even if one of
    // those allocations fails.
    instance->hardware = hw;
    // Rounds up to whole bands of 64 rows: a height of 1000 gives 16. A height of 0 gives no bands
    // and no counters, a case that count_blocks checks for.
    hw->bands = (instance->list->height + kBandRows - 1) / kBandRows;
    if (hw->bands > 0) {
        hw->blocks = static_cast<uint32_t*>(owner.memory.working(uint64_t{4} * hw->bands * kBlockColumns));
        if (!hw->blocks) return fail(owner.errors, kNoBlockCounters);
        hw->activations = static_cast<uint32_t*>(owner.memory.working(uint64_t{4} * hw->bands));
        if (!hw->activations) return fail(owner.errors, kNoActivationCounters);
        std::memset(hw->blocks, 0, size_t{4} * hw->bands * kBlockColumns);
        std::memset(hw->activations, 0, size_t{4} * hw->bands);
    }
    for (uint32_t i = 0; i < kClipSlots; ++i) instance->clips[i].ref.hardware = &hw->clips[i];
    return true;
}

// The descriptors are part of the freed block, so no ref.hardware of a clip slot or ring entry may
// be used afterwards. A second call does nothing, since the pointer is cleared.
void release(KWLG_Instance* instance) {
    HardwareLevels* hw = instance->hardware;
    if (!hw) return;
    const ListMemory& memory = instance->owner->memory;
    memory.release(hw->blocks);
    memory.release(hw->activations);
    memory.release(hw);
    instance->hardware = nullptr;
}

bool add_level(KWLG_Instance* instance, const LevelRequest& request, const ObjectContext& object) {
    VELK_DisplayList* list = instance->list;
    KWLG_LevelState* state = object.state;
    HardwareLevels& hw = *instance->hardware;
    // The descriptor is found by the state's position in the ring, so object.state must point into
    // that array.
    state->ref.hardware = &hw.objects[state - instance->ring];
    state->clipped_box = page_box(instance, object.box);
    // Clips come before the level itself: their levels take indices from the same tables, and the
    // count of inside clips goes into the object level's LST word.
    const int32_t inside_clips = open_clips(instance, object);
    if (inside_clips < 0) return false;

    uint32_t flags = request_flags(request);
    const uint8_t group = request.action & 3;
    // The nesting rises before the backdrop test and falls after it, so the push and the pop carry
    // the flag as well as the content between them. From nesting 0, a push is tested at 1, and its
    // pop is still tested at 1 before the count returns to 0.
    if (group == kPush) {
        ++instance->nesting;
        instance->object_deepest = std::max(instance->object_deepest, instance->nesting);
    }
    // The hardware composites a group's content over its backdrop.
    if (instance->nesting > 0) flags |= kNeedsBackdrop;
    if (group == kPop && instance->nesting > 0) --instance->nesting;

    const uint32_t family = flags & kFamilyMask;
    const KWVL_LevelConverter* converter = request.convert ? object.converter : nullptr;
    // The converter field has four bits. Capping at 15 makes a larger index read as no converter;
    // masked alone, 16 would become converter 0.
    const LftFields fields{
        request.code,   request.region_mask,
        request.action, object.attribute,
        family,         converter ? std::min<uint32_t>(converter->hardware_index, 15) : kNoConversion};
    const HardwareLevel level{
        fields,        flags, request.fill, form_of(instance, request.fill), static_cast<uint32_t>(inside_clips),
        object.winding};
    uint32_t index = 0;
    uint32_t slots = 0;
    if (!write_level(memory_of(instance), list, instance->owner->errors, level, hw.reservations, &index, &slots))
        return false;
    if (request.fill) ++instance->object_filled_levels;
    if (!join_object(instance, state, index, flags & kNeedsBackdrop)) return false;
    if (family == 6 && !reserve_microcode(memory_of(instance), list, instance->owner->errors, request.code))
        return false;
    // count_blocks weights the object by this count, so it should run after the object's last
    // level.
    ++instance->object_levels;
    return list_under_clips(instance, index, slots, object);
}

bool add_rop3(KWLG_Instance* instance, VELK_FillHandle* source, VELK_FillHandle* pattern, uint8_t code, uint8_t action,
              bool source_transparent, bool pattern_transparent, bool forced, const ObjectContext& object) {
    // In a ROP3 byte the low nibble is the result where the pattern is 0 and the high nibble where
    // it is 1, so each nibble is a ROP2 of source and destination. ROP2 codes start at 1, hence
    // the added 1: 0xCA gives g = 11, which leaves the destination alone, and h = 13, which copies
    // the source.
    const uint32_t g = (code & 15u) + 1;
    const uint32_t h = (code >> 4) + 1;
    const bool opaque_source = instance->owner->opaque_source && source && source->opaque;
    // ROP2 11 gets the narrower mask 5 instead of 7, unless an opaque source widens both masks to
    // 15. For 0xCA without one, the masks are 5 and 7.
    const auto low_mask = static_cast<uint8_t>(opaque_source ? 15 : g == 11 ? 5 : 7);
    const auto high_mask = static_cast<uint8_t>(opaque_source ? 15 : h == 11 ? 5 : 7);
    const uint8_t v = source_transparent ? 13 : static_cast<uint8_t>(action | 12);
    const bool reads = rop2_needs_destination(g) || rop2_needs_destination(h) || forced;
    const uint32_t low_flags = source_transparent || reads || pattern_transparent ? kNeedsBackdrop : 0;
    bool ok = add_single_level(instance, {rop2_to_lco(g), low_mask, v, low_flags, source, nullptr, true}, object);
    // The second level is added even if the first failed; the combined result still reports the
    // failure.
    ok &= add_single_level(
        instance,
        {rop2_to_lco(h), static_cast<uint8_t>(pattern_transparent ? 8 : high_mask), v, kNeedsBackdrop, pattern},
        object);
    if (!source_transparent) return ok;

    // A white source lets the destination through: the source's coverage becomes a group of its own.
    const uint32_t channels = instance->list->render_format.channels;
    GBC_Color full{};
    // One more than the colour channels, because the count includes opacity: three channels give
    // 4, from which direct_colour takes three values.
    full.channels = static_cast<uint16_t>(channels + 1);
    full.bits = 8;
    full.has_opacity = true;
    full.opacity = 1;
    GBC_Color zero{};
    zero.channels = static_cast<uint16_t>(channels);
    zero.bits = 8;
    for (uint32_t i = 0; i < 4; ++i) {
        full.values[i] = 255;
        zero.values[i] = 0;
    }
    // These handles and their colours live on the stack. That suffices for add_level, which packs
    // the colour into the LFT words before it returns.
    VELK_FillHandle full_fill{};
    full_fill.kind = FillKind::direct8;
    full_fill.opaque = 1;
    full_fill.constant = 1;
    full_fill.colour = &full;
    VELK_FillHandle zero_fill = full_fill;
    zero_fill.colour = &zero;
    ok &= add_single_level(instance, {3, 1, kPush, kNeedsBackdrop, source}, object);
    ok &= add_single_level(instance, {5, 12, 0, kNeedsBackdrop, &full_fill}, object);
    ok &= add_single_level(instance, {5, 1, kPop, kNeedsBackdrop, &zero_fill}, object);
    ok &= add_single_level(instance, {3, 7, kPop, kNeedsBackdrop, &zero_fill}, object);
    return ok;
}

bool complete(KWLG_Instance* instance) {
    const HardwareListMemory& m = memory_of(instance);
    for (uint32_t n = 0; n < kClipSlots; ++n) {
        KWLG_ClipHashEntry& slot = instance->clips[n];
        if (!slot.level_open) continue;
        // Clip lists use the channel of their slot number, group lists those from 32 up, so the
        // two loops never touch the same channel.
        if (!end_list(m, static_cast<uint8_t>(n), instance->owner->errors)) return false;
        slot.level_open = 0;
    }
    for (uint32_t d = 0; d < kGroupChannels; ++d) {
        if (!instance->hardware->group_open[d]) continue;
        if (!end_list(m, group_channel(d), instance->owner->errors)) return false;
        instance->hardware->group_open[d] = false;
    }
    return true;
}

bool reset_clip_slot(KWLG_Instance* instance, int32_t n) {
    KWLG_ClipHashEntry& slot = instance->clips[n];
    // level_open is left as it was, so the caller must clear it with the rest of the slot;
    // otherwise the next level would be appended to a list that has ended.
    if (slot.level_open && !end_list(memory_of(instance), static_cast<uint8_t>(n), instance->owner->errors))
        return false;
    // Drops the pointers to the old clip's records, so that a run of the new clip cannot change
    // their level bytes.
    instance->hardware->clips[n].patch_count = 0;
    return true;
}

void count_blocks(KWLG_Instance* instance, const GGO_Box& box) {
    HardwareLevels& hw = *instance->hardware;
    const double w = instance->list->width;
    const double h = instance->list->height;
    if (hw.bands == 0 || w <= 0 || box.y0 > h || box.y1 < 0 || box.x0 > w || box.x1 < 0) return;
    // An object with 4 levels weighs 3 × 4 + 13 = 25 in each block it touches.
    const uint32_t weight = 3 * static_cast<uint32_t>(instance->object_levels) + 13;
    // Bands are 64 rows high, while columns divide the width into 512 parts. On a page 2048 wide,
    // x from 100 to 300 covers columns 25 to 75. Edges beyond the page are clamped to the first or
    // last block.
    const uint32_t b0 = box.y0 < 0 ? 0 : static_cast<uint32_t>(box.y0) / kBandRows;
    const uint32_t b1 = box.y1 >= h ? hw.bands - 1 : static_cast<uint32_t>(box.y1) / kBandRows;
    const uint32_t c0 = box.x0 < 0 ? 0 : static_cast<uint32_t>(box.x0 * kBlockColumns / w);
    const uint32_t c1 = box.x1 >= w ? kBlockColumns - 1 : static_cast<uint32_t>(box.x1 * kBlockColumns / w);
    // A box that starts anywhere in the first block and reaches both far edges counts as covering
    // the page. One counter then replaces an addition to every block, 8192 of them on a page of 16
    // bands.
    if (c0 == 0 && b0 == 0 && box.x1 >= w && box.y1 >= h) {
        hw.page_wide += weight;
        return;
    }
    // The bounds in the loop matter when the box starts exactly on the far edge: at height 1024,
    // y0 = 1024 gives band 16, but the last one is 15, so nothing is counted.
    for (uint32_t b = b0; b <= b1 && b < hw.bands; ++b)
        for (uint32_t c = c0; c <= c1 && c < kBlockColumns; ++c) hw.blocks[b * kBlockColumns + c] += weight;
}

}  // namespace velk::levels::hw
