// The level tables of a hardware list: each level's LST word and LFT slots, written in index order.
#include "builder/kwlg/hardware_tables.h"

#include "builder/memory/types.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"

namespace velk::levels::hw {
namespace {

// Appends levels to two parallel tables, LST and LFT, so that one index names a level in both, and
// writes the level-list bytes that name those indices. An object level is packed by write_level
// with the help of lft_words; its index then goes to add_to_run, which lengthens the run in the
// descriptor or moves it into a level list. Clip levels take their indices from the same tables
// through write_clip_level. The display list's statistics carry the state between calls: levels
// holds the next free index, while fill_index and gpc_programs only rise here.
constexpr Error kNoPaddingLft{ErrorClass::no_memory, 13601913, "KWLG: Cannot allocate LFT slots for padding."};
constexpr Error kNoPaddingLst{ErrorClass::no_memory, 13601934, "KWLG: Cannot allocate LST slots for padding."};
constexpr Error kNoLft{ErrorClass::no_memory, 13601959, "KWLG: Cannot allocate LFT slots for new level."};
constexpr Error kNoLst{ErrorClass::no_memory, 13601982, "KWLG: Cannot allocate LST slots for new level."};
constexpr Error kNoLagLst{ErrorClass::no_memory, 13602007, "KWLG: Cannot allocate LST slots for padding."};
constexpr Error kNoSecondLst{ErrorClass::no_memory, 13602043, "KWLG: Cannot allocate LST slots for padding."};
constexpr Error kNoSummary{ErrorClass::no_memory, 13602566, "KWLG: Cannot reserve space for summary table."};
constexpr Error kNoLevelListEntry{ErrorClass::no_memory, 13602120, "KWLG: Cannot allocate level list entry."};
constexpr Error kNoMicrocode{ErrorClass::no_memory, 13602603, "KWLG: Cannot reserve space for GPC microcode."};

// These bits must stay those of HardwareLevel::flags, because add_level hands its own flags word
// over unchanged.
constexpr uint32_t kFlagBackdrop = 1u << 4;
constexpr uint32_t kFlagKind25 = 1u << 5;
constexpr uint32_t kFlagConstant = 1u << 6;
constexpr uint32_t kNoConverter = 15;

uint32_t* slots_of(const HardwareListMemory& m, uint32_t type, uint32_t count, uint32_t* index) {
    return static_cast<uint32_t*>(m.alloc_slots(m.context, type, count, index));
}

// One LFT entry, in two words or four.
void lft_words(const HardwareLevel& level, bool subtractive, uint32_t* w, VELK_DisplayList* list) {
    const VELK_FillHandle* fill = level.fill;
    const bool kind_25 = level.flags & kFlagKind25;
    // A pattern level without a fill still needs the reference form, since only that form has the
    // kind 25 bit. It names fill index 0 and drops whatever converter the fields carried.
    if (!fill && kind_25) {
        LftFields f = level.fields;
        f.converter = kNoConverter;
        const LftReference r = lft_reference(f, true, false, 0, kFillKindOfPattern);
        w[0] = r.w0;
        w[1] = r.w1;
        return;
    }
    if (!fill) {
        w[0] = lft_direct_w0(kDirect8, level.fields);
        w[1] = 0;
        return;
    }
    if (is_direct(fill->kind)) {
        const auto colour =
            direct_colour_words(level.direct_form, direct_colour(level.direct_form, *fill->colour), subtractive);
        w[0] = lft_direct_w0(level.direct_form, level.fields);
        w[1] = colour[0];
        // w[2] and w[3] lie in the second LFT slot. The test must agree with `wide` in
        // write_level, which is what allocates that slot.
        if (level.direct_form == kDirect16) {
            w[2] = colour[1];
            w[3] = colour[2];
        }
        return;
    }
    const uint32_t kind = kind_25 ? kFillKindOfPattern : static_cast<uint32_t>(fill->kind);
    const LftReference r = lft_reference(level.fields, kind_25, level.flags & kFlagConstant, fill->first_slot, kind);
    w[0] = r.w0;
    w[1] = r.w1;
    // The statistic is a high-water mark over the fill slots in use: a fill at first slot 16
    // raises it to 24, and a later one at 8 leaves it there.
    if (fill->first_slot + 8 > list->statistics.fill_index) list->statistics.fill_index = fill->first_slot + 8;
}

}  // namespace

DirectColour direct_colour(LftForm form, const GBC_Color& colour) {
    const uint32_t depth = form == kDirect16 ? 16 : form == kDirect10 ? 10 : 8;
    DirectColour c{};
    c.channels = colour.channels;
    // Without an opacity channel the colour counts as opaque at the target depth: 255, 1023 or
    // 65535.
    c.opacity = colour.has_opacity ? to_depth(colour.opacity, colour.bits, depth) : (1u << depth) - 1;
    // The channel count includes opacity, so four channels with opacity give three colour values.
    // c.channels keeps the full 4, which direct_colour_words uses to choose its layout.
    const uint32_t values = colour.channels - (colour.has_opacity ? 1 : 0);
    for (uint32_t i = 0; i < values && i < 4; ++i) c.values[i] = to_depth(colour.values[i], colour.bits, depth);
    return c;
}

bool write_level(const HardwareListMemory& m, VELK_DisplayList* list, GER_Inst* errors, const HardwareLevel& level,
                 TableReservations& reservations, uint32_t* index_out, uint32_t* slots_out) {
    const bool wide = level.fill && is_direct(level.fill->kind) && level.direct_form == kDirect16;
    const uint32_t slots = wide ? 2 : 1;
    uint32_t index = 0;
    // The level count doubles as the next LFT index, so its parity tells where the entry would
    // land. With 5 levels, the pad takes index 5, the wide entry 6 and 7, and the count ends at 8.
    // The pad gets an LST word as well, to keep both tables in step.
    if (wide && list->statistics.levels % 2 != 0) {
        // A 16-byte entry starts at an even index: one empty level before it.
        uint32_t* pad = slots_of(m, KWVM2_MT_LEVEL_FILL_TABLE, 1, &index);
        if (!pad) return fail(errors, kNoPaddingLft);
        pad[0] = pad[1] = 0;
        uint32_t lst_index = 0;
        uint32_t* lst = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &lst_index);
        if (!lst) return fail(errors, kNoPaddingLst);
        *lst = 0;
        list->statistics.levels = index + 1;
    }
    uint32_t* lft = slots_of(m, KWVM2_MT_LEVEL_FILL_TABLE, slots, &index);
    if (!lft) return fail(errors, kNoLft);
    uint32_t lst_index = 0;
    uint32_t* lst = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &lst_index);
    if (!lst) return fail(errors, kNoLst);
    // The LST index of a level is its LFT index.
    while (lst_index < index) {
        *lst = 0;
        lst = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &lst_index);
        if (!lst) return fail(errors, kNoLagLst);
    }
    *lst = lst_object_entry(level.inside_clips, level.flags & kFlagBackdrop, level.winding == 0);
    // A wide level uses two LFT slots, so it takes a second, empty LST word. Without it the LST
    // would fall one index behind the LFT.
    if (wide) {
        uint32_t second = 0;
        uint32_t* extra = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &second);
        if (!extra) return fail(errors, kNoSecondLst);
        *extra = 0;
    }
    // The slots are cleared first because lft_words fills two words or four, depending on the
    // form.
    for (uint32_t i = 0; i < 2 * slots; ++i) lft[i] = 0;
    lft_words(level, render_mode_subtractive(list->render_mode), lft, list);
    list->statistics.levels = index + slots;

    const uint32_t summary = summary_bytes(list->statistics.levels);
    // Only the growth is reserved, and nothing until the table passes 2048 bytes. At 8193 levels
    // the size is 256 × 9 = 2304, all of it reserved at once if nothing was before; at 9217 levels
    // it is 2560, which adds 256.
    if (summary > reservations.summary_bytes && summary > 2048) {
        if (!m.reserve_instructions(m.context, static_cast<int32_t>(summary - reservations.summary_bytes)))
            return fail(errors, kNoSummary);
        reservations.summary_bytes = summary;
    }
    *index_out = index;
    *slots_out = slots;
    return true;
}

namespace {

bool add_entry(const HardwareListMemory& m, uint8_t channel, uint32_t index, uint32_t alignment, uint32_t* reference,
               GER_Inst* errors) {
    const LevelListEntry entry = level_list_entry(index);
    uint32_t unused = 0;
    if (!m.level_list_add(m.context, alignment, entry.length, entry.bytes, channel, reference ? reference : &unused))
        return fail(errors, kNoLevelListEntry);
    return true;
}

constexpr uint32_t kMaxLevelByte = 30;

}  // namespace

bool add_to_run(const HardwareListMemory& m, ObjectRun& run, velk::edges::hw::LevelListDescriptor& d, uint8_t channel,
                uint32_t index, GER_Inst* errors) {
    if (run.first < 0) {
        run.first = static_cast<int32_t>(index);
        d.placed = 1;
        d.address = index;
        d.level_byte = 0;
        return true;
    }
    const uint32_t first = static_cast<uint32_t>(run.first);
    // level_byte is the distance from the first index to the newest. With first 10 and level_byte
    // 2, index 13 extends the run to 3, while 14 breaks it. The byte stops at 31, so a run spans
    // at most 32 indices.
    if (d.placed == 1 && index == first + d.level_byte + 1u && d.level_byte <= kMaxLevelByte) {
        d.level_byte = static_cast<uint8_t>(index - first);
        return true;
    }
    // This happens once per object, when its run breaks. Any list still open in the channel is
    // ended first, since the new one starts there. For levels 10, 11, 12 and then 20, the list
    // holds 10 and 20 and level_byte stays 2.
    if (d.placed == 1) {
        if (run.channel_open && !end_list(m, channel, errors)) return false;
        // The run so far is its first index; the records' level byte still counts the rest of it.
        uint32_t reference = 0;
        if (!add_entry(m, channel, first, 16, &reference, errors)) return false;
        d.placed = 0;
        d.address = reference;
        run.channel_open = true;
    }
    return add_entry(m, channel, index, 1, nullptr, errors);
}

bool end_list(const HardwareListMemory& m, uint8_t channel, GER_Inst* errors) {
    uint32_t unused = 0;
    // The end byte cannot be mistaken for the start of an entry: short entries begin with an even
    // byte, and long ones with a byte whose low two bits are 01, whereas 3 has both bits set.
    if (!m.level_list_add(m.context, 1, 1, &kLevelListEnd, channel, &unused)) return fail(errors, kNoLevelListEntry);
    return true;
}

bool write_clip_level(const HardwareListMemory& m, VELK_DisplayList* list, GER_Inst* errors, bool inside, bool even_odd,
                      uint32_t* index) {
    static constexpr Error kNoClipLft{ErrorClass::no_memory, 13700699, "KWLG: Could not allocate LFT slots."};
    static constexpr Error kNoClipLst{ErrorClass::no_memory, 13700724, "KWLG: Could not allocate LST slots."};
    uint32_t* lft = slots_of(m, KWVM2_MT_LEVEL_FILL_TABLE, 1, index);
    if (!lft) return fail(errors, kNoClipLft);
    uint32_t lst_index = 0;
    uint32_t* lst = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &lst_index);
    if (!lst) return fail(errors, kNoClipLst);
    // The LST may lag behind the LFT; empty words fill the gap until the clip has the same index
    // in both.
    while (lst_index < *index) {
        *lst = 0;
        lst = slots_of(m, KWVM2_MT_LEVEL_STATE_TABLE, 1, &lst_index);
        if (!lst) return fail(errors, kNoClipLst);
    }
    lft[0] = kDirect8;
    lft[1] = 0;
    *lst = lst_clip_entry(inside, even_odd);
    // Clip levels count too, so the next object level sees the right parity and open_clips the
    // right end of the table.
    list->statistics.levels = *index + 1;
    return true;
}

bool end_open_lists(const HardwareListMemory& m, bool (&open)[64], GER_Inst* errors) {
    for (uint32_t channel = 0; channel < 64; ++channel) {
        if (!open[channel]) continue;
        if (!end_list(m, static_cast<uint8_t>(channel), errors)) return false;
        // The flag falls only after the end byte is written, so a failed call leaves the
        // unfinished channels marked open.
        open[channel] = false;
    }
    return true;
}

bool reserve_microcode(const HardwareListMemory& m, VELK_DisplayList* list, GER_Inst* errors, uint32_t code) {
    // Programs are shared by the whole list, so only a higher need than before reserves more. Code
    // 2 needs 3 programs and reserves 96; a later code 4 needs 21 and reserves 32 × 18 = 576. A
    // failed reservation leaves the count as it was.
    const uint32_t needed = gpc_programs_needed(code);
    if (needed <= list->statistics.gpc_programs) return true;
    if (!m.reserve_instructions(m.context, static_cast<int32_t>(32 * (needed - list->statistics.gpc_programs))))
        return fail(errors, kNoMicrocode);
    list->statistics.gpc_programs = needed;
    return true;
}

}  // namespace velk::levels::hw
