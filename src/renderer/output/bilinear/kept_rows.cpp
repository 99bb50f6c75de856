#include "renderer/output/bilinear/kept_rows.h"

#include <algorithm>
#include <bit>

#include "display_list/display_list.h"
#include "revorav/support/numeric.h"

namespace {

// Rows kept in one array at once; the oldest goes first. A line of one picture takes a run a node wide at a time.
constexpr int kMostRows = 32;

// The doubles that every pixel of the arrays has room for, however many colours a run has.
constexpr size_t kMostColours = 4;

// Lines of the first-level cache: the arrays start on one.
constexpr size_t kArrayAlignment = 64;

// One kept row: its blends lie at doubles [first, end) of its array, Colours doubles a pixel from the run's place. Or
// one line blended down ahead, over the rows `row` and `other` at the fraction `fy`, whose samples lie at bytes
// [first, end) of its array.
struct KeptEntry {
    const uint8_t* row;
    const uint8_t* other;  // null for a row
    uint64_t fy;           // the fraction's bits; 0 for a row
    const void* fill;
    size_t pixel_bytes;
    int64_t width;
    uint32_t colours;
    int32_t x, count;
    uint64_t u, du;  // the positions' bits
    size_t first, end;
};

struct KeptArray {
    double* blends;  // kMostColours doubles a pixel of the band, and one more
    int rows;
    KeptEntry row[kMostRows];
};

struct AheadArray {
    uint8_t* samples;  // kMostColours bytes a pixel of the band
    int rows;
    KeptEntry row[kMostRows];
};

// The taps of one run lie at the run's place in the band: they depend on the image's width and the positions alone.
struct TapsEntry {
    int64_t width;
    int32_t x, count;
    uint64_t u, du;
};

struct KeptTapsArray {
    int32_t* offsets;  // a pixel of the band each
    double* fractions;
    velk::output::bilinear::TapStretch* stretches;
    int runs;
    TapsEntry run[kMostRows];
};

}  // namespace

// The arrays of a slot. Every double in the blends is 0 or a blend of samples, so a load past a run's last colour
// always reads a whole sample.
struct SO_KeptRows {
    int32_t x0;        // of the band
    int32_t capacity;  // pixels
    KeptArray arrays[2];
    KeptTapsArray taps;
    AheadArray ahead[velk::output::bilinear::kMostLinesAhead];
};

namespace velk::output::bilinear {
namespace {

size_t array_doubles(uint32_t width) {
    return kMostColours * width + 1;
}

// The taps' arrays follow the blends, and the lines ahead follow them, each on a line of its own.
size_t taps_bytes(uint32_t width) {
    const size_t each = sizeof(int32_t) + sizeof(double) + sizeof(TapStretch);
    return each * width + 3 * kArrayAlignment;
}
size_t ahead_bytes(uint32_t width) {
    return kMostLinesAhead * (kMostColours * width + kArrayAlignment);
}

// The arrays for the instance's band, no wider than the page.
struct TableShape {
    const SO_Inst& instance;

    int64_t width() const {
        return std::min<int64_t>(int64_t{instance.band.x1} - instance.band.x0, instance.display_list->width);
    }
    uint64_t bytes() const { return width() > 0 ? kept_rows_bytes(static_cast<uint32_t>(width())) : 0; }

    void lay_out(SO_KeptRows& table) const {
        const auto pixels = static_cast<size_t>(width());
        table.x0 = instance.band.x0;
        table.capacity = static_cast<int32_t>(pixels);
        auto* blends = revorav::align_up(reinterpret_cast<double*>(&table + 1), kArrayAlignment);
        for (KeptArray& array : table.arrays) {
            array.blends = blends;
            blends += array_doubles(static_cast<uint32_t>(pixels));
        }
        auto* fractions = revorav::align_up(blends, kArrayAlignment);
        auto* offsets = revorav::align_up(reinterpret_cast<int32_t*>(fractions + pixels), kArrayAlignment);
        auto* stretches = revorav::align_up(reinterpret_cast<TapStretch*>(offsets + pixels), kArrayAlignment);
        table.taps.fractions = fractions;
        table.taps.offsets = offsets;
        table.taps.stretches = stretches;
        auto* samples = reinterpret_cast<uint8_t*>(stretches + pixels);
        for (AheadArray& array : table.ahead) {
            array.samples = revorav::align_up(samples, kArrayAlignment);
            samples = array.samples + kMostColours * pixels;
        }
    }
};

// Without the arrays every run forms both of its rows.
SO_KeptRows* table_of(SO_RenderSlot* slot) {
    return slot->kept_rows.take(slot->instance->allocator, TableShape{*slot->instance});
}

bool same(const TapsEntry& a, const TapsEntry& b) {
    return a.width == b.width && a.x == b.x && a.count == b.count && a.u == b.u && a.du == b.du;
}

// Where the run finds its taps, or finds and keeps them, at its place in the band; the runs whose taps those cover
// are forgotten.
KeptTaps plan_taps(KeptTapsArray& array, const KeptRun& run, size_t start) {
    const TapsEntry wanted{run.width, run.x, run.count, std::bit_cast<uint64_t>(run.u),
                           std::bit_cast<uint64_t>(run.du)};
    KeptTaps taps{array.offsets + start, array.fractions + start, array.stretches + start, false};
    for (int r = 0; r < array.runs; ++r) {
        if (same(array.run[r], wanted)) {
            taps.found = true;
            return taps;
        }
    }
    int runs = 0;
    for (int r = 0; r < array.runs; ++r) {
        const TapsEntry& other = array.run[r];
        if (other.x + other.count <= run.x || other.x >= run.x + run.count) array.run[runs++] = other;
    }
    if (runs == kMostRows) {
        std::copy(array.run + 1, array.run + runs, array.run);
        --runs;
    }
    array.run[runs++] = wanted;
    array.runs = runs;
    return taps;
}

KeptEntry entry_of(const KeptRun& run, const uint8_t* row, size_t first) {
    return KeptEntry{row,
                     nullptr,
                     0,
                     run.fill,
                     run.pixel_bytes,
                     run.width,
                     run.colours,
                     run.x,
                     run.count,
                     std::bit_cast<uint64_t>(run.u),
                     std::bit_cast<uint64_t>(run.du),
                     first,
                     first + static_cast<size_t>(run.count) * run.colours};
}

bool same(const KeptEntry& a, const KeptEntry& b) {
    return a.row == b.row && a.other == b.other && a.fy == b.fy && a.fill == b.fill && a.pixel_bytes == b.pixel_bytes &&
           a.width == b.width && a.colours == b.colours && a.x == b.x && a.count == b.count && a.u == b.u &&
           a.du == b.du;
}

// The array that holds the row, or -1.
int find(const SO_KeptRows& table, const KeptEntry& wanted) {
    for (int a = 0; a < 2; ++a) {
        const KeptArray& array = table.arrays[a];
        for (int r = 0; r < array.rows; ++r)
            if (same(array.row[r], wanted)) return a;
    }
    return -1;
}

// Lists the row as kept in the array, whose blends the run is about to form, and forgets the rows whose blends they
// cover.
template <class Array>
void keep(Array& array, const KeptEntry& entry) {
    int rows = 0;
    for (int r = 0; r < array.rows; ++r) {
        const KeptEntry& other = array.row[r];
        if (other.end <= entry.first || other.first >= entry.end) array.row[rows++] = other;
    }
    if (rows == kMostRows) {
        std::copy(array.row + 1, array.row + rows, array.row);
        --rows;
    }
    array.row[rows++] = entry;
    array.rows = rows;
}

}  // namespace

bool plan_kept_rows(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top, const uint8_t* bottom,
                    KeptRows* kept) {
    SO_KeptRows* table = table_of(slot);
    if (table == nullptr || run.count <= 0 || run.colours < 1 || run.colours > kMostColours) return false;
    const int64_t start = int64_t{run.x} - table->x0;
    if (start < 0 || start + run.count > table->capacity) return false;
    // Each pixel of the band has room for the most colours, so that runs at different places never share doubles.
    const size_t first = static_cast<size_t>(start) * kMostColours;
    const KeptEntry top_entry = entry_of(run, top, first), bottom_entry = entry_of(run, bottom, first);
    const KeptTaps taps = plan_taps(table->taps, run, static_cast<size_t>(start));
    const int top_found = find(*table, top_entry);
    if (top == bottom) {
        const int a = top_found >= 0 ? top_found : 0;
        if (top_found < 0) keep(table->arrays[a], top_entry);
        double* blends = table->arrays[a].blends + first;
        *kept = KeptRows{{blends, top_found >= 0}, {blends, true}, taps};
        return true;
    }
    // A row to be formed goes to the array that the run's other row is not read from: it is blended down after both
    // are formed.
    const int bottom_found = find(*table, bottom_entry);
    const int t = top_found >= 0 ? top_found : bottom_found >= 0 ? 1 - bottom_found : 0;
    const int b = bottom_found >= 0 ? bottom_found : 1 - t;
    if (top_found < 0) keep(table->arrays[t], top_entry);
    if (bottom_found < 0) keep(table->arrays[b], bottom_entry);
    *kept = KeptRows{
        {table->arrays[t].blends + first, top_found >= 0}, {table->arrays[b].blends + first, bottom_found >= 0}, taps};
    return true;
}

namespace {

// A line over the rows `top` and `bottom` at the fraction `fy`, its samples at the run's place: Colours bytes a
// pixel from the byte `first`.
KeptEntry line_of(const KeptRun& run, const uint8_t* top, const uint8_t* bottom, double fy, size_t first) {
    KeptEntry line = entry_of(run, top, first);
    line.other = bottom;
    line.fy = std::bit_cast<uint64_t>(fy);
    line.end = first + static_cast<size_t>(run.count) * run.colours;
    return line;
}

// The run's first pixel in the band's bytes, or false outside it.
bool place_in(const SO_KeptRows& table, const KeptRun& run, size_t* first) {
    const int64_t start = int64_t{run.x} - table.x0;
    if (run.count <= 0 || run.colours < 1 || run.colours > kMostColours) return false;
    if (start < 0 || start + run.count > table.capacity) return false;
    *first = static_cast<size_t>(start) * kMostColours;
    return true;
}

}  // namespace

const uint8_t* find_line_ahead(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top, const uint8_t* bottom,
                               double fy) {
    const SO_KeptRows* table = slot->kept_rows.record;
    size_t first = 0;
    if (table == nullptr || !place_in(*table, run, &first)) return nullptr;
    const KeptEntry wanted = line_of(run, top, bottom, fy, first);
    for (const AheadArray& array : table->ahead)
        for (int r = 0; r < array.rows; ++r)
            if (same(array.row[r], wanted)) return array.samples + first;
    return nullptr;
}

void plan_lines_ahead(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top, const uint8_t* bottom,
                      const double* fy, int lines, LinesAhead* ahead) {
    ahead->lines = 0;
    SO_KeptRows* table = slot->kept_rows.record;
    size_t first = 0;
    if (table == nullptr || !place_in(*table, run, &first)) return;
    for (int j = 0; j < lines && j < kMostLinesAhead; ++j) {
        AheadArray& array = table->ahead[j];
        keep(array, line_of(run, top, bottom, fy[j], first));
        ahead->fy[j] = fy[j];
        ahead->samples[j] = array.samples + first;
        ahead->lines = j + 1;
    }
}

void forget_kept_rows(SO_RenderSlot* slot) {
    SO_KeptRows* table = slot->kept_rows.record;
    if (table == nullptr) return;
    for (AheadArray& array : table->ahead) array.rows = 0;
    for (KeptArray& array : table->arrays) array.rows = 0;
    table->taps.runs = 0;
}

uint64_t kept_rows_bytes(uint32_t width) {
    return sizeof(SO_KeptRows) + kArrayAlignment + 2 * array_doubles(width) * sizeof(double) + taps_bytes(width) +
           ahead_bytes(width);
}

}  // namespace velk::output::bilinear
