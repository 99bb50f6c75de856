// Flat colours: a fill object in a software list, and in a hardware list either a colour the level holds itself or
// an entry of the hardware fill table.
#include "builder/kwfa/fill_module.h"
#include "display_list/errors.h"

#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using velk::fail;

constexpr Error kNoFlatHeap{ErrorClass::no_memory, 12300342, "KWFA: Cannot allocate heap memory for flat fill."};
constexpr Error kNoDirectColour{ErrorClass::no_memory, 12300469, "KWFA: Cannot allocate color for direct fill."};
constexpr Error kNoFlatSlots{ErrorClass::no_memory, 12300603, "KWFA: Cannot allocate fill table slots for flat fill."};
// Classed as unsupported, not as no_memory: the colour itself fits no form, however much room the
// table has.
constexpr Error kTooManyChannels{ErrorClass::unsupported, 12300620,
                                 "KWFA: Color has too many channels for the fill table."};

// A fill-table entry for colours of up to five channels, opacity included.
struct FlatForm {
    velk::FillKind kind;
    uint32_t slots;  // of 4 bytes
    uint32_t alignment;
};

constexpr FlatForm kFlat8{velk::FillKind::flat8, 1, 4};
constexpr FlatForm kFlat8Five{velk::FillKind::flat8_five, 2, 8};
constexpr FlatForm kFlat16{velk::FillKind::flat16, 2, 8};
// Four colour words, a gap of one word and the opacity make 12 bytes, yet the entry starts on a
// 16-byte boundary.
constexpr FlatForm kFlat16Five{velk::FillKind::flat16_five, 3, 16};

// A colour without opacity counts as fully opaque at its own depth: 255 for 8 bits, 65535 for 16.
uint16_t opacity_or_full(const GBC_Color& colour) {
    return colour.has_opacity ? colour.opacity : static_cast<uint16_t>((1u << colour.bits) - 1);
}

// Writing byte by byte keeps the entry little-endian on any host: 0x1234 is stored as 0x34, then
// 0x12.
void store16(uint8_t* entry, uint32_t offset, uint16_t value) {
    entry[offset] = static_cast<uint8_t>(value);
    entry[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Entries are little-endian. Up to four channels the fourth word is the fourth colour channel (CMYK without
// opacity) or else the opacity; five channels keep the opacity in a word of its own at the end.
void write_entry(const FlatForm& form, const GBC_Color& colour, uint8_t* entry) {
    // Matters only to the two shorter forms, where one place serves either the fourth colour
    // channel or the opacity. An 8-bit RGB colour without opacity thus ends in 255, a CMYK one in
    // its fourth value.
    const bool fourth_is_colour = GBC_color_channels(&colour) == 4;
    const uint16_t op = opacity_or_full(colour);
    switch (form.kind) {
        case velk::FillKind::flat8:
            for (uint32_t i = 0; i < 3; ++i) entry[i] = static_cast<uint8_t>(colour.values[i]);
            entry[3] = static_cast<uint8_t>(fourth_is_colour ? colour.values[3] : op);
            break;
        case velk::FillKind::flat8_five:
            for (uint32_t i = 0; i < 4; ++i) entry[i] = static_cast<uint8_t>(colour.values[i]);
            // Bytes 4 to 6 are not written here and stay zero from the caller's clearing.
            entry[7] = static_cast<uint8_t>(op);
            break;
        case velk::FillKind::flat16:
            for (uint32_t i = 0; i < 3; ++i) store16(entry, 2 * i, colour.values[i]);
            store16(entry, 6, fourth_is_colour ? colour.values[3] : op);
            break;
        // Reached by flat16_five, the one form left. Colour fills bytes 0 to 7, bytes 8 and 9 stay
        // zero, and the opacity takes bytes 10 and 11.
        default:
            for (uint32_t i = 0; i < 4; ++i) store16(entry, 2 * i, colour.values[i]);
            store16(entry, 10, op);
            break;
    }
}

// The handle gets a working-memory copy of the colour, so the caller's colour need not outlive the
// call. No table slot is used and flat_count does not change.
bool add_direct_colour(KWFA_Instance* instance, const GBC_Color& colour, velk::FillKind kind, VELK_FillHandle* handle) {
    auto* copy = static_cast<GBC_Color*>(velk::working_alloc(*instance->memory, sizeof(GBC_Color), velk::kWorkingFill));
    if (!copy) return fail(instance->owner->errors, kNoDirectColour);
    std::memset(copy, 0, sizeof *copy);
    GBC_color_copy(copy, &colour);
    handle->kind = kind;
    handle->colour = copy;
    handle->constant = 1;
    // This flag is what makes KWFA_free_fill_division_handle_list free the copy; without it the
    // colour would be left behind when a division is released.
    handle->format = velk::kOwnsColour;
    handle->opaque = GBC_color_is_opaque(copy);
    return true;
}

bool add_table_entry(KWFA_Instance* instance, const GBC_Color& colour, VELK_FillHandle* handle) {
    // Checked before any slot is taken, so a colour that cannot be stored costs no table space and
    // leaves the handle unchanged.
    if (colour.channels > 5) return fail(instance->owner->errors, kTooManyChannels);
    const bool five = colour.channels == 5;
    // Depths other than 8 bits take the 16-bit forms, and values go in unscaled. A 16-bit RGB
    // colour with opacity has four channels, so it gets kFlat16: 2 slots, 8 bytes.
    const FlatForm& form = colour.bits == 8 ? (five ? kFlat8Five : kFlat8) : (five ? kFlat16Five : kFlat16);
    const velk::FillMemory& memory = *instance->memory;
    uint32_t first_slot = 0;
    auto* entry = static_cast<uint8_t*>(memory.alloc_slots_aligned(memory.context, velk::MemoryType::fill_table,
                                                                   form.alignment, form.slots, &first_slot));
    if (!entry) return fail(instance->owner->errors, kNoFlatSlots);
    // Must come before write_entry, which skips the gap bytes of the five-channel forms.
    std::memset(entry, 0, 4 * form.slots);
    write_entry(form, colour, entry);
    handle->kind = form.kind;
    handle->first_slot = first_slot;
    // Keeps the entry's address beside its slot number, so the words can still be reached through
    // the handle.
    handle->patch.data_word = reinterpret_cast<uint32_t*>(entry);
    handle->constant = 1;
    handle->opaque = GBC_color_is_opaque(&colour);
    ++instance->flat_count;
    return true;
}

}  // namespace

// Makes a fill object whatever the list's kind, so it also serves a hardware list whose fill is
// headed for an image. The handle is written only once the record exists.
bool kwfa_add_flat_fill_sw(KWFA_Instance* instance, const GBC_Color* colour, VELK_FillHandle* handle,
                           bool in_working_memory) {
    const velk::FillMemory& memory = *instance->memory;
    void* record = in_working_memory ? velk::working_alloc(memory, sizeof(VELK_FlatFill), velk::kWorkingFill)
                                     : velk::list_alloc(memory, velk::MemoryType::dl_heap, sizeof(VELK_FlatFill));
    if (!record) return fail(instance->owner->errors, kNoFlatHeap);
    std::memset(record, 0, sizeof(VELK_FlatFill));
    auto* flat = static_cast<VELK_FlatFill*>(record);
    GBC_color_copy(&flat->colour, colour);
    flat->head.type = velk::FillType::flat;
    handle->kind = velk::FillKind::object;
    // The handle points at the head inside the record, and the head's type tells readers that a
    // flat fill surrounds it.
    handle->object = &flat->head;
    handle->constant = 1;
    handle->opaque = GBC_color_is_opaque(colour);
    ++instance->flat_count;
    return true;
}

bool KWFA_add_flat_fill(KWFA_Instance* instance, const GBC_Color* colour, VELK_FillHandle* handle, bool to_image) {
    const KWFA_Owner& owner = *instance->owner;
    // Tested first, because a fill bound for an image must be an object even in a hardware list.
    // to_image also picks the memory: working memory when set, the list's heap otherwise.
    if (!owner.hardware || to_image) return kwfa_add_flat_fill_sw(instance, colour, handle, to_image);
    velk::FillKind kind{};
    // A colour the level can hold itself saves a table entry. Without a test function, or when it
    // declines, the colour goes to the table, and kind is used only after a yes.
    if (owner.direct_encodable && owner.direct_encodable(owner.levels, colour, &kind)) {
        return add_direct_colour(instance, *colour, kind, handle);
    }
    return add_table_entry(instance, *colour, handle);
}
