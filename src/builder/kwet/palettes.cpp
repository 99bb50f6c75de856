// Edge-type palettes: which rounding family an edge follows, for which page orientation and with which winding role.
// A palette is built in list memory on first use, once per list for each orientation and group, from template rows
// that a few rules generate.

#include "builder/kwcl/command_list.h"
#include "builder/kwet/edge_records.h"
#include "builder/kwet/edges.h"
#include "display_list/errors.h"

#include <array>

namespace velk::edges {
namespace {

constexpr Error kNoPalette{ErrorClass::no_memory, 110 * kFileNumberScale + __LINE__,
                           "KWET: Out of memory for SW ETP pointers"};
constexpr Error kNoPaletteData{ErrorClass::no_memory, 110 * kFileNumberScale + __LINE__,
                               "KWET: Out of memory for ETP data"};
// Palette loads precede every edge: the line above the lowest the builder accepts.
constexpr int32_t kPaletteLoadScanline = -1'048'576;
constexpr Error kNoRectanglePalette{ErrorClass::no_memory, 107 * kFileNumberScale + __LINE__,
                                    "KWET: Out of memory for ETP entry"};

struct TemplateRow {
    uint8_t links[4];  // L0 to L3: rows of the same palette
    uint8_t flags[5];  // F4 to F8
    uint8_t values[3];
    uint8_t row_class;
    PaletteRowType type;
};

struct Template {
    uint8_t rows;
    uint8_t offset;  // added to the row an edge chooses
    std::array<TemplateRow, 16> row;
};

constexpr bool quarter_turn(uint32_t orientation) {
    return orientation % 2 == 1;
}
constexpr bool mirrored(uint32_t orientation) {
    return orientation >= 4;
}

// The vector groups of pixel centres (gdi) and of the second family (wendral): eight rows, or sixteen on pages turned
// a quarter, whose two halves link to each other.
constexpr Template vector_template(PaletteGroup group, uint32_t o) {
    struct Values {
        uint8_t v9, v10, v11_low, v11_high;
    };
    constexpr Values kGdi[8] = {{0, 8, 0, 0}, {0, 8, 1, 8}, {5, 1, 1, 1}, {5, 1, 0, 5},
                                {5, 1, 0, 0}, {0, 8, 5, 0}, {0, 8, 1, 1}, {5, 1, 8, 1}};
    constexpr Values kWendral[8] = {{0, 8, 2, 2}, {0, 8, 3, 2}, {0, 8, 3, 3}, {0, 8, 3, 2},
                                    {0, 8, 2, 2}, {0, 8, 3, 2}, {0, 8, 3, 3}, {0, 8, 3, 2}};
    const bool wendral = group == PaletteGroup::wendral;
    const Values v = wendral ? kWendral[o] : kGdi[o];
    Template t{};
    t.rows = quarter_turn(o) ? 16 : 8;
    t.offset = quarter_turn(o) && (wendral || !mirrored(o)) ? 8 : 0;
    for (uint8_t i = 0; i < t.rows; ++i) {
        TemplateRow& r = t.row[i];
        r.type = PaletteRowType::vector;
        r.row_class = i % 4;
        const bool upper = i < 8;
        r.values[0] = v.v9;
        r.values[1] = v.v10;
        r.values[2] = upper ? v.v11_low : v.v11_high;
        // The mirrored turned wendral palette keeps its upper value on row 8 alone.
        if (wendral && o == 7 && i >= 8) r.values[2] = i == 8 ? 3 : 2;
        const bool plain = !quarter_turn(o) || (upper && mirrored(o));
        if (plain) {
            r = {{i, i, i, i}, {0, 1, 0, 0, 0}, {r.values[0], r.values[1], r.values[2]}, r.row_class, r.type};
        } else if (upper) {
            const uint8_t partner = i == 5 ? 12 : static_cast<uint8_t>(i + 8);
            r = {{i, partner, i, i}, {1, 1, 1, 0, 0}, {r.values[0], r.values[1], r.values[2]}, r.row_class, r.type};
        } else {
            const uint8_t partner = static_cast<uint8_t>(i - 8);
            const TemplateRow linked = i == 13 ? TemplateRow{{12, 5, 5, 5}, {}, {}, 0, {}}
                                               : TemplateRow{{i, partner, partner, partner}, {}, {}, 0, {}};
            r = {{linked.links[0], linked.links[1], linked.links[2], linked.links[3]},
                 {1, 1, 1, 0, 0},
                 {r.values[0], r.values[1], r.values[2]},
                 r.row_class,
                 r.type};
        }
    }
    return t;
}

// Touched pixels (ps): six rows, three for each direction.
constexpr Template ps_template(uint32_t o) {
    constexpr uint8_t kClasses[6] = {0, 4, 7, 0, 5, 7};
    const bool first_set = o == 0 || o == 3 || o == 4 || o == 5;
    const uint8_t v11[3] = {12, static_cast<uint8_t>(first_set ? 1 : 8), static_cast<uint8_t>(first_set ? 5 : 0)};
    Template t{};
    t.rows = 6;
    // Turned pages would offset into rows the palette does not have; their edges take the same rows.
    t.offset = 0;
    for (uint8_t i = 0; i < 6; ++i) {
        const uint8_t base = i < 3 ? 0 : 3;
        t.row[i] = {{base, base, static_cast<uint8_t>(base + 1), static_cast<uint8_t>(base + 2)},
                    {0, 0, 0, 1, 1},
                    {5, 5, v11[i % 3]},
                    kClasses[i],
                    PaletteRowType::vector};
    }
    return t;
}

// Three-row groups: thin lines, bitmaps and the unused run-length glyphs.
constexpr Template small_template(PaletteGroup group, uint32_t o) {
    Template t{};
    t.rows = 3;
    t.offset = 0;
    if (group == PaletteGroup::thin_line) {
        // The mirrored orientations take the 270, 0, 90 and 180 degree rows.
        constexpr uint8_t kTemplateOf[8] = {0, 1, 2, 3, 3, 0, 1, 2};
        struct Values {
            uint8_t v9, v10, v11[3];
        };
        constexpr Values kValues[4] = {{5, 5, {12, 1, 5}}, {5, 5, {12, 8, 0}}, {0, 8, {12, 8, 0}}, {0, 0, {12, 1, 5}}};
        const Values& v = kValues[kTemplateOf[o]];
        constexpr uint8_t kClasses[3] = {0, 6, 7};
        for (uint8_t i = 0; i < 3; ++i) {
            t.row[i] = {{0, 0, 1, 2}, {0, 0, 0, 1, 1}, {v.v9, v.v10, v.v11[i]}, kClasses[i], PaletteRowType::vector};
        }
        return t;
    }
    const bool fbe = group == PaletteGroup::fbe;
    constexpr uint8_t kV11[3] = {12, 1, 1};
    constexpr uint8_t kClasses[3] = {0, 0, 1};
    for (uint8_t i = 0; i < 3; ++i) {
        t.row[i] = {{0, 0, static_cast<uint8_t>(fbe ? 2 : 1), static_cast<uint8_t>(fbe ? 1 : 2)},
                    {0, 0, 0, 1, 1},
                    {5, 5, kV11[i]},
                    kClasses[i],
                    fbe ? PaletteRowType::run_length : PaletteRowType::bitmap};
    }
    return t;
}

constexpr Template template_of(PaletteGroup group, uint32_t orientation) {
    switch (group) {
        case PaletteGroup::gdi:
        case PaletteGroup::wendral: return vector_template(group, orientation);
        case PaletteGroup::ps: return ps_template(orientation);
        default: return small_template(group, orientation);
    }
}

constexpr auto kTemplates = [] {
    std::array<std::array<Template, kPaletteGroups>, kOrientations> all{};
    for (uint32_t o = 0; o < kOrientations; ++o) {
        for (uint32_t g = 0; g < kPaletteGroups; ++g) all[o][g] = template_of(static_cast<PaletteGroup>(g), o);
    }
    return all;
}();

static_assert(kTemplates[1][0].row[5].links[1] == 12 && kTemplates[1][0].row[13].links[0] == 12);
static_assert(kTemplates[7][1].row[8].values[2] == 3 && kTemplates[7][1].row[9].values[2] == 2);

// The flags byte F7 is the one software palettes keep.
constexpr uint32_t kF7 = 3;
constexpr uint32_t kF8 = 4;

VELK_EdgeTypePaletteEntry* build_palette(KWET_Instance* instance, uint32_t orientation, PaletteGroup group) {
    const Template& t = kTemplates[orientation][static_cast<uint32_t>(group)];
    auto* entries = static_cast<VELK_EdgeTypePaletteEntry*>(
        instance->owner->memory.list(kListHeap, sizeof(VELK_EdgeTypePaletteEntry) * t.rows));
    if (!entries) return fail(instance->owner->errors, kNoPalette);
    const bool bitmap = group == PaletteGroup::bitmap;
    for (uint32_t i = 0; i < t.rows; ++i) {
        const TemplateRow& r = t.row[i];
        VELK_EdgeTypePaletteEntry& e = entries[i];
        e.family = static_cast<EdgeFamily>(group);
        e.orientation = static_cast<uint8_t>(orientation);
        e.row_values[0] = r.values[0];
        e.row_values[1] = r.values[1];
        e.row_values[2] = r.values[2];
        e.row_type = r.type;
        e.row_class = r.row_class;
        e.links[0] = &entries[r.links[0]];
        e.links[1] = &entries[r.links[2]];
        e.links[2] = &entries[r.links[3]];
        e.links[3] = bitmap ? nullptr : &entries[r.links[1]];
        e.link_flags[0] = r.flags[kF7];
        e.link_flags[1] = bitmap ? r.flags[kF8] : r.flags[kF7];
        e.link_flags[2] = bitmap ? 0 : r.flags[kF7];
        e.link_flags[3] = bitmap ? 0 : r.flags[kF7];
    }
    return entries;
}

// A hardware palette is a run of two-word entries, loaded into the hardware's table at slots base + row (modulo
// 64) before any edge; its links name those slots.
bool load_hardware_palette(KWET_Instance* instance, const Template& t, uint8_t base) {
    auto* words = static_cast<uint32_t*>(instance->owner->memory.working(8 * size_t{t.rows}));
    if (!words) return fail(instance->owner->errors, kNoPaletteData);
    for (uint32_t i = 0; i < t.rows; ++i) {
        const TemplateRow& r = t.row[i];
        auto slot = [&](uint8_t link) { return static_cast<uint8_t>((base + link) % 64); };
        const hw::PaletteRow row{r.values[0],      r.values[1],     r.values[2],      static_cast<uint8_t>(r.type),
                                 r.row_class,      r.flags[0],      r.flags[1],       r.flags[2],
                                 r.flags[3],       r.flags[4],      slot(r.links[0]), slot(r.links[1]),
                                 slot(r.links[2]), slot(r.links[3])};
        words[2 * i] = hw::palette_word0(row);
        words[2 * i + 1] = hw::palette_word1(row);
        const auto number = static_cast<int32_t>((base + i) % 64);
        if (!KWCL_add_load_data(instance->owner->hardware_memory.command_list, kPaletteLoadScanline, KWCL_LOAD_PALETTE,
                                number, &words[2 * i]))
            return false;
        ++instance->palette_counter;
    }
    return true;
}

// Builds the slot's palette, met for the first time, and loads it into the hardware where the list is for it.
[[gnu::noinline]] bool open_palette(KWET_Instance* instance, PaletteSlot& slot, uint32_t o, PaletteGroup group) {
    const uint8_t base = instance->palette_counter;
    slot.entries = build_palette(instance, o, group);
    if (!slot.entries) return false;
    if (instance->owner->hardware()) {
        if (!load_hardware_palette(instance, kTemplates[o][static_cast<uint32_t>(group)], base)) {
            slot.entries = nullptr;
            return false;
        }
    } else {
        ++instance->palette_counter;
    }
    slot.base = base;
    return true;
}

}  // namespace

VELK_EdgeTypePaletteEntry* palette_entry(KWET_Instance* instance, uint8_t orientation, int32_t family, bool reversed,
                                         int32_t device_mode, bool bitmap, uint32_t* hardware_slot) {
    PaletteGroup group = PaletteGroup::gdi;
    uint32_t row = 0;
    if (bitmap) {
        group = PaletteGroup::bitmap;
    } else if (instance->thin_lines) {
        group = PaletteGroup::thin_line;
    } else if (family == 0) {
        // Device-rectangle clips take their own rows; outside ones swap the two.
        constexpr uint8_t kRows[3][2] = {{1, 0}, {3, 2}, {2, 3}};
        row = kRows[device_mode >= 0 && device_mode <= 2 ? device_mode : 0][reversed ? 1 : 0];
    } else if (family == 1) {
        group = PaletteGroup::ps;
        row = reversed ? 0 : 3;
    }
    const uint32_t o = orientation % kOrientations;
    row += kTemplates[o][static_cast<uint32_t>(group)].offset;
    PaletteSlot& slot = instance->palettes[o][static_cast<uint32_t>(group)];
    if (!slot.entries && !open_palette(instance, slot, o, group)) return nullptr;
    if (hardware_slot) *hardware_slot = static_cast<uint32_t>(slot.base + static_cast<int32_t>(row)) % 64;
    return &slot.entries[row];
}

VELK_EdgeTypePaletteEntry* rectangle_palette_entry(KWET_Instance* instance) {
    if (instance->rectangle_palette) return instance->rectangle_palette;
    auto* entry = static_cast<VELK_EdgeTypePaletteEntry*>(
        instance->owner->memory.list(kListHeap, sizeof(VELK_EdgeTypePaletteEntry)));
    if (!entry) return fail(instance->owner->errors, kNoRectanglePalette);
    *entry = {};
    entry->family = EdgeFamily::rectangle;
    entry->orientation = kPageOrientation;
    instance->rectangle_palette = entry;
    return entry;
}

}  // namespace velk::edges
