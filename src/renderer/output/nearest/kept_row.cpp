#include "renderer/output/nearest/kept_row.h"

#include <algorithm>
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
};

// A run's bytes lie in the kept line from column x on, three a pixel.
struct KeptRun {
    RowKey key;
    int32_t x;
    bool holds;
};

// Runs kept at once: a line of a picture as wide as the page comes in pieces of at most 2,048 pixels.
constexpr int kMostRuns = 8;

}  // namespace

// The slot's line: the bytes of the runs it lists, three a pixel after the record, column x at (x - x0) * 3.
struct SO_KeptNearestRow {
    int32_t x0;        // of the band
    int32_t capacity;  // pixels
    int next;          // the run that a new one replaces when none overlaps it
    KeptRun runs[kMostRuns];

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace velk::output {
namespace {

// Below this many pixels a run lays itself out: the key costs more than the copy saves.
constexpr int32_t kShortestKeptRun = 64;

SO_KeptNearestRow* line_of(SO_RenderSlot* slot) {
    if (slot->kept_nearest_refused) return nullptr;
    if (slot->kept_nearest != nullptr) return slot->kept_nearest;
    SO_Inst* instance = slot->instance;
    const int64_t band = int64_t{instance->band.x1} - instance->band.x0;
    const VELK_DisplayList* list = instance->display_list;
    const int64_t width = list ? std::min<int64_t>(band, list->width) : band;
    void* memory =
        width > 0 ? GMM_calloc(instance->allocator, kept_nearest_row_bytes(static_cast<uint32_t>(width))) : nullptr;
    if (memory == nullptr) {
        // Not an error: every run then lays its pixels out.
        slot->kept_nearest_refused = true;
        return nullptr;
    }
    auto* line = static_cast<SO_KeptNearestRow*>(memory);
    line->x0 = instance->band.x0;
    line->capacity = static_cast<int32_t>(width);
    slot->kept_nearest = line;
    return line;
}

// The kept run at x with this key, or null.
const KeptRun* find_run(const SO_KeptNearestRow& line, int32_t x, const RowKey& key) {
    for (const KeptRun& run : line.runs)
        if (run.holds && run.x == x && run.key == key) return &run;
    return nullptr;
}

// Lists a run about to be written at [x, x + count): the runs it overlaps are gone, and it takes the place of the
// first of them, or of the oldest.
void list_run(SO_KeptNearestRow& line, int32_t x, const RowKey& key) {
    int place = -1;
    for (int r = 0; r < kMostRuns; ++r) {
        KeptRun& run = line.runs[r];
        if (run.holds && run.x < x + key.count && x < run.x + run.key.count) {
            run.holds = false;
            if (place < 0) place = r;
        }
    }
    if (place < 0) {
        place = line.next;
        line.next = (line.next + 1) % kMostRuns;
    }
    line.runs[place] = {key, x, true};
}

}  // namespace

void copy_rgb_row_kept(SO_RenderSlot* slot, const void* fill, int32_t x, const RgbRow& source, int64_t X, int64_t DX,
                       int32_t count, uint8_t* out) {
    SO_KeptNearestRow* line = count >= kShortestKeptRun ? line_of(slot) : nullptr;
    const int64_t place = line ? int64_t{x} - line->x0 : -1;
    if (line == nullptr || place < 0 || place + count > line->capacity) {
        copy_rgb_row(source, X, DX, count, out);
        return;
    }
    const RowKey key{fill, source.row, source.readable, source.pixel_bytes, X, DX, count};
    uint8_t* kept = line->bytes() + static_cast<size_t>(place) * 3;
    const size_t bytes = static_cast<size_t>(count) * 3;
    if (find_run(*line, x, key) != nullptr) {
        std::memcpy(out, kept, bytes);
        return;
    }
    copy_rgb_row(source, X, DX, count, out);
    list_run(*line, x, key);
    std::memcpy(kept, out, bytes);
}

void forget_kept_nearest_row(SO_RenderSlot* slot) {
    if (slot->kept_nearest == nullptr) return;
    for (KeptRun& run : slot->kept_nearest->runs) run.holds = false;
}

void free_kept_nearest_row(SO_RenderSlot* slot) {
    if (slot->kept_nearest != nullptr) GMM_free(slot->instance->allocator, slot->kept_nearest);
    slot->kept_nearest = nullptr;
    slot->kept_nearest_refused = false;
}

uint64_t kept_nearest_row_bytes(uint32_t width) {
    return sizeof(SO_KeptNearestRow) + uint64_t{width} * 3;
}

}  // namespace velk::output
