#include "renderer/output/nearest/kept_row.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "display_list/display_list.h"

namespace {

// Everything the bytes of a copied row depend on. The fill stands for the bytes: decompression may give a buffer to
// one fill after another, and the key then tells their rows apart.
struct RowKey {
    const void* fill;
    const uint8_t* row;
    size_t readable;
    size_t pixel_bytes;
    int64_t X, DX;
    int32_t count;

    bool operator==(const RowKey&) const = default;

    // What the run's positions, and so its plan, depend on.
    bool same_positions(const RowKey& other) const {
        return pixel_bytes == other.pixel_bytes && X == other.X && DX == other.DX && count == other.count;
    }
};

// A run's bytes lie in the kept line from column x on, three a pixel, while it `holds` them; its plan, while
// `planned`, holds the groups of the positions in its key, whatever row it last copied.
struct KeptRun {
    RowKey key;
    int32_t x;
    bool holds;
    bool planned;
};

// Runs kept at once: a line of a picture as wide as the page comes in pieces of at most kMaxSpan pixels.
constexpr int kMostRuns = 8;
constexpr int32_t kPlanGroups = velk::output::planned_groups(velk::kMaxSpan);
constexpr size_t kPlanAlignment = alignof(velk::output::PlannedGroup);

}  // namespace

// The slot's line: the bytes of the runs it lists, column x at (x - x0) * 3, and a plan of kPlanGroups for each run.
struct SO_KeptNearestRow {
    int32_t x0;        // of the band
    int32_t capacity;  // pixels
    int next;          // the run that a new one replaces when none overlaps it
    KeptRun runs[kMostRuns];
    velk::output::PlannedGroup* plans;
    uint8_t* bytes;
};

namespace velk::output {
namespace {

// Below this many pixels a run lays itself out: the key costs more than the copy saves.
constexpr int32_t kShortestKeptRun = 64;

// The line for the instance's band, no wider than the page.
struct LineShape {
    const SO_Inst& instance;

    int64_t width() const {
        const int64_t band = int64_t{instance.band.x1} - instance.band.x0;
        const VELK_DisplayList* list = instance.display_list;
        return list ? std::min<int64_t>(band, list->width) : band;
    }
    uint64_t bytes() const { return width() > 0 ? kept_nearest_row_bytes(static_cast<uint32_t>(width())) : 0; }

    void lay_out(SO_KeptNearestRow& line) const {
        line.x0 = instance.band.x0;
        line.capacity = static_cast<int32_t>(width());
        const auto after = reinterpret_cast<uintptr_t>(&line + 1);
        line.plans = reinterpret_cast<PlannedGroup*>((after + kPlanAlignment - 1) & ~(kPlanAlignment - 1));
        line.bytes = reinterpret_cast<uint8_t*>(line.plans + kMostRuns * kPlanGroups);
    }
};

// Without the line every run lays its pixels out.
SO_KeptNearestRow* line_of(SO_RenderSlot* slot) {
    return slot->kept_nearest.take(slot->instance->allocator, LineShape{*slot->instance});
}

// The place of a run about to be written at [x, x + count): the runs it overlaps give up their bytes, and it takes the
// place of one kept at x for the same positions, whose plan serves it, or of the first it overlaps, or of the oldest.
int place_run(SO_KeptNearestRow& line, int32_t x, const RowKey& key) {
    int same = -1, overlapped = -1;
    for (int r = 0; r < kMostRuns; ++r) {
        KeptRun& run = line.runs[r];
        if (run.planned && run.x == x && run.key.same_positions(key)) same = r;
        if (run.holds && run.x < x + key.count && x < run.x + run.key.count) {
            run.holds = false;
            if (overlapped < 0) overlapped = r;
        }
    }
    if (same >= 0) return same;
    if (overlapped >= 0) return overlapped;
    const int oldest = line.next;
    line.next = (line.next + 1) % kMostRuns;
    return oldest;
}

}  // namespace

void copy_rgb_row_kept(SO_RenderSlot* slot, const void* fill, int32_t x, const RgbRow& source, int64_t X, int64_t DX,
                       int32_t count, uint8_t* out) {
    SO_KeptNearestRow* line = count >= kShortestKeptRun && count <= kMaxSpan ? line_of(slot) : nullptr;
    const int64_t place = line ? int64_t{x} - line->x0 : -1;
    if (line == nullptr || place < 0 || place + count > line->capacity) {
        copy_rgb_row(source, X, DX, count, out);
        return;
    }
    const RowKey key{fill, source.row, source.readable, source.pixel_bytes, X, DX, count};
    uint8_t* kept = line->bytes + static_cast<size_t>(place) * 3;
    const size_t bytes = static_cast<size_t>(count) * 3;
    for (const KeptRun& run : line->runs) {
        if (run.holds && run.x == x && run.key == key) {
            std::memcpy(out, kept, bytes);
            return;
        }
    }
    const int r = place_run(*line, x, key);
    KeptRun& run = line->runs[r];
    PlannedGroup* plan = line->plans + static_cast<ptrdiff_t>(r) * kPlanGroups;
    if (!run.planned || run.x != x || !run.key.same_positions(key))
        run.planned = plan_rgb_row(source.pixel_bytes, X, DX, count, plan);
    if (run.planned) {
        copy_planned_rgb_row(source, X, DX, count, plan, out);
    } else {
        copy_rgb_row(source, X, DX, count, out);
    }
    run.key = key;
    run.x = x;
    run.holds = true;
    std::memcpy(kept, out, bytes);
}

void forget_kept_nearest_row(SO_RenderSlot* slot) {
    if (slot->kept_nearest.record == nullptr) return;
    for (KeptRun& run : slot->kept_nearest.record->runs) run.holds = false;
}

uint64_t kept_nearest_row_bytes(uint32_t width) {
    return sizeof(SO_KeptNearestRow) + kPlanAlignment + kMostRuns * kPlanGroups * sizeof(PlannedGroup) +
           uint64_t{width} * 3;
}

}  // namespace velk::output
