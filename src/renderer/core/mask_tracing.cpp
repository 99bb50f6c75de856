// Mask tracing for outline conversion: the boundaries of a bitmap edge's mask become vector edges. The k-th crossing
// of each row belongs to boundary k. A boundary's pixel staircase is not copied step by step: runs of equal unit
// steps become one diagonal vector, with lead-in and trailing corrections (per pair of step classes) that keep the
// vector's crossing at every row top on the pixel boundary the mask has there.
#include <algorithm>
#include <array>
#include <new>

#include "display_list/segment_codec.h"
#include "renderer/core/outlines.h"
#include "revorav/support/owner.h"

namespace velk {

namespace {

using outline::Step;

// ---- Step classes and their joins ----------------------------------------------------------------------------------

enum StepClass : uint8_t { kEmpty, kStaircase, kPDyNDx, kPDyPDx, kNDyNDx, kNDyPDx, kClasses };

StepClass classify(int32_t dx, int32_t dy) {
    if (dy == 0 || dx == 0 || (std::abs(dx) > 1 && std::abs(dy) > 1)) return kStaircase;
    if (dy >= 1) return dx <= 0 ? kPDyNDx : kPDyPDx;
    return dx <= 0 ? kNDyNDx : kNDyPDx;
}

struct Run {
    int32_t dx, dy;  // pixels
    StepClass kind;
    int32_t count;
};

struct Correction {
    bool present;
    Step v;  // 1/16 pixel
};

// What follows a run, so that its vector's end lands where the next row samples it.
Correction trailing(const Run& r) {
    switch (r.kind) {
        case kStaircase: return {true, {16 * r.dx, 0}};
        case kPDyPDx:
            if (r.dy == 1) return {false, {}};
            return r.dy <= 16 ? Correction{true, {15, 0}} : Correction{true, {16, 1}};
        case kNDyNDx: return r.dx == -1 ? Correction{true, {0, 1}} : Correction{true, {16 * r.dx, 0}};
        case kNDyPDx: return {true, {16 * r.dx, 0}};
        default: return {false, {}};
    }
}

// What comes before a run.
Correction lead_in(const Run& r) {
    switch (r.kind) {
        case kStaircase: return {true, {0, 16 * r.dy}};
        case kPDyPDx:
            if (r.dy == 1) return {false, {}};
            return r.dy <= 16 ? Correction{true, {-15, 0}} : Correction{true, {-16, -1}};
        case kNDyNDx: return r.dx == -1 ? Correction{true, {0, -1}} : Correction{true, {-16 * r.dx, 0}};
        case kNDyPDx: return {true, {-16 * r.dx, 0}};
        default: return {false, {}};
    }
}

// What a join writes after the previous run's body.
enum class Write : uint8_t {
    nothing,
    t,                  // the trailing correction
    l,                  // the lead-in
    t_then_l,           // both, as two vectors
    one,                // their sum as one vector
    one_or_t,           // the sum; when the new run steps one row, the trailing correction alone
    one_or_t_then_l,    // after a run of single steps left and up: (0, 16 dy + 1), else both
    body_with_lead_in,  // single steps left and down into single steps left and up
};

struct Cell {
    Write write;
    bool keep_zero;     // a zero vector is written too
    bool t_needs_dx;    // the trailing correction only when the previous run moves across
    bool l_needs_dy;    // the lead-in only when the new run moves down
    bool moves_start;   // tracing a mask: a first run's lead-in moves the start point instead
    bool quiet_at_end;  // tracing a mask: no trailing correction at the boundary's end
};

constexpr Cell cell(Write w, bool keep_zero = false, bool t_needs_dx = false, bool l_needs_dy = false,
                    bool moves_start = false, bool quiet_at_end = false) {
    return {w, keep_zero, t_needs_dx, l_needs_dy, moves_start, quiet_at_end};
}

// Indexed previous class x 6 + new class; (empty, empty) is never joined.
constexpr std::array<Cell, kClasses* kClasses> kJoins = [] {
    using enum Write;
    std::array<Cell, kClasses * kClasses> table{};
    auto at = [&](StepClass p, StepClass n) -> Cell& { return table[p * kClasses + n]; };
    at(kEmpty, kStaircase) = cell(l, false, false, true);
    at(kEmpty, kPDyNDx) = cell(nothing);
    at(kEmpty, kPDyPDx) = at(kEmpty, kNDyNDx) = at(kEmpty, kNDyPDx) = cell(l, false, false, false, true);
    at(kStaircase, kEmpty) = cell(t, false, true);
    at(kStaircase, kStaircase) = cell(t_then_l, false, true, true);
    at(kStaircase, kPDyNDx) = cell(t, false, true);
    at(kStaircase, kPDyPDx) = cell(one_or_t, false, true);
    at(kStaircase, kNDyNDx) = at(kStaircase, kNDyPDx) = cell(one);
    at(kPDyNDx, kEmpty) = at(kPDyNDx, kPDyNDx) = cell(nothing);
    at(kPDyNDx, kStaircase) = cell(l, true);
    at(kPDyNDx, kPDyPDx) = at(kPDyNDx, kNDyPDx) = cell(l);
    at(kPDyNDx, kNDyNDx) = cell(body_with_lead_in);
    at(kPDyPDx, kEmpty) = at(kPDyPDx, kPDyNDx) = cell(t);
    at(kPDyPDx, kStaircase) = cell(one, true);
    at(kPDyPDx, kPDyPDx) = at(kPDyPDx, kNDyNDx) = at(kPDyPDx, kNDyPDx) = cell(one);
    at(kNDyNDx, kEmpty) = cell(t, true, false, false, false, true);
    at(kNDyNDx, kStaircase) = cell(one_or_t_then_l, false, false, true);
    at(kNDyNDx, kPDyNDx) = cell(t);
    at(kNDyNDx, kPDyPDx) = at(kNDyNDx, kNDyNDx) = at(kNDyNDx, kNDyPDx) = cell(one);
    at(kNDyPDx, kEmpty) = cell(t, false, false, false, false, true);
    at(kNDyPDx, kStaircase) = cell(t_then_l, false, false, true);
    at(kNDyPDx, kPDyNDx) = cell(t);
    at(kNDyPDx, kPDyPDx) = at(kNDyPDx, kNDyNDx) = at(kNDyPDx, kNDyPDx) = cell(one);
    return table;
}();

// One traced boundary: its vectors, the run joined last and the run being gathered.
struct JoinRecord {
    Step* vectors;
    int32_t errors;
    int32_t capacity, count;
    int32_t start_x, start_y;  // 1/16 pixel
    int32_t x, y;              // the end of the vectors written
    Run previous;
    Run current;
    int32_t pending_dy, pending_dx;  // pixels
    bool lead_in_flag;
    int32_t last_x, last_row;
    uint8_t direction;
};

void write_vector(GMM_Inst* allocator, JoinRecord& r, Step v, bool keep_zero) {
    if (v.dx == 0 && v.dy == 0 && !keep_zero) return;
    if (r.count == r.capacity) {
        constexpr int32_t kMoreVectors = 250;
        auto* grown = static_cast<Step*>(GMM_realloc(allocator, r.vectors, sizeof(Step) * (r.capacity + kMoreVectors)));
        if (!grown) {
            ++r.errors;
            return;
        }
        r.vectors = grown;
        r.capacity += kMoreVectors;
    }
    r.vectors[r.count++] = v;
    r.x += v.dx;
    r.y += v.dy;
}

void write_correction(GMM_Inst* allocator, JoinRecord& r, Correction c, bool keep_zero) {
    if (c.present) write_vector(allocator, r, c.v, keep_zero);
}

Step sum(Correction a, Correction b) {
    return {(a.present ? a.v.dx : 0) + (b.present ? b.v.dx : 0), (a.present ? a.v.dy : 0) + (b.present ? b.v.dy : 0)};
}

// Writes the body of the previous run and the corrections that lead into the next.
void join(GMM_Inst* allocator, JoinRecord& r, const Run& previous, const Run& next) {
    const Cell& c = kJoins[previous.kind * kClasses + next.kind];
    const bool unit = previous.kind >= kPDyNDx;
    const Step body{previous.count * previous.dx * 16, previous.count * previous.dy * 16};
    if (c.write == Write::body_with_lead_in) {
        if (next.dx == -1) {
            if (previous.dx == 0 && previous.count >= 32) {
                write_vector(allocator, r, {body.dx, body.dy - 1}, false);
            } else {
                write_vector(allocator, r, body, false);
                write_vector(allocator, r, {0, -1}, false);
            }
        } else {
            write_vector(allocator, r, body, false);
            write_vector(allocator, r, {-16 * next.dx, 0}, false);
        }
        return;
    }
    if (unit) write_vector(allocator, r, body, false);
    const Correction t = trailing(previous);
    const Correction l = lead_in(next);
    const bool t_ok = !c.t_needs_dx || previous.dx != 0;
    const bool l_ok = !c.l_needs_dy || next.dy != 0;
    switch (c.write) {
        case Write::nothing: break;
        case Write::t:
            if (c.quiet_at_end && r.lead_in_flag) break;
            if (t_ok) write_correction(allocator, r, t, c.keep_zero);
            break;
        case Write::l:
            if (!l_ok) break;
            if (c.moves_start && r.lead_in_flag) {
                // Nothing is written yet: the boundary starts further along.
                if (l.present) {
                    r.start_x += l.v.dx;
                    r.start_y += l.v.dy;
                    r.x += l.v.dx;
                    r.y += l.v.dy;
                }
                break;
            }
            write_correction(allocator, r, l, c.keep_zero);
            break;
        case Write::t_then_l:
            if (t_ok) write_correction(allocator, r, t, c.keep_zero);
            if (l_ok) write_correction(allocator, r, l, c.keep_zero);
            break;
        case Write::one: write_vector(allocator, r, sum(t, l), c.keep_zero); break;
        case Write::one_or_t:
            if (next.dy == 1) {
                if (t_ok) write_correction(allocator, r, t, false);
            } else {
                write_vector(allocator, r, sum(t, l), false);
            }
            break;
        case Write::one_or_t_then_l:
            if (previous.dx == -1) {
                write_vector(allocator, r, {0, 16 * next.dy + 1}, false);
            } else {
                write_correction(allocator, r, t, false);
                if (l_ok) write_correction(allocator, r, l, false);
            }
            break;
        case Write::body_with_lead_in: break;
    }
}

// A completed step: it extends the run of equal unit steps, or the run is joined and a new one begins.
void complete_step(GMM_Inst* allocator, JoinRecord& r, int32_t dx, int32_t dy, StepClass kind) {
    Run& run = r.current;
    if (run.count > 0 && run.kind != kStaircase && run.dx == dx && run.dy == dy) {
        ++run.count;
        return;
    }
    if (run.count > 0) {
        join(allocator, r, r.previous, run);
        r.previous = run;
    }
    run = {dx, dy, kind, 1};
}

void finish_boundary(GMM_Inst* allocator, JoinRecord& r) {
    if (r.pending_dx != 0 || r.pending_dy != 0) {
        const StepClass kind =
            r.pending_dx == 0 || r.pending_dy == 0 ? kStaircase : classify(r.pending_dx, r.pending_dy);
        complete_step(allocator, r, r.pending_dx, r.pending_dy, kind);
    }
    if (r.current.count > 0) {
        join(allocator, r, r.previous, r.current);
        r.previous = r.current;
        r.current = {};
    }
    join(allocator, r, r.previous, Run{0, 0, kEmpty, 0});
}

// ---- Filing the traced edges ---------------------------------------------------------------------------------------

// The vectors in the forward segment form, dy then dx, ending with a 0 byte. A vector that fits no code is written
// in halves.
size_t encode(const Step* vectors, int32_t count, uint8_t* out) {
    using segments::Direction;
    size_t bytes = 0;
    const auto put = [&](auto&& self, Step v) -> void {
        uint8_t code[segments::kMaxStepBytes];
        const size_t n = segments::encode_step<Direction::forward>(v.dx, v.dy, code);
        if (n != 0) {
            if (out) std::copy(code, code + n, out + bytes);
            bytes += n;
            return;
        }
        const Step half{v.dx / 2, v.dy / 2};
        self(self, half);
        self(self, Step{v.dx - half.dx, v.dy - half.dy});
    };
    for (int32_t i = 0; i < count; ++i) put(put, vectors[i]);
    if (out) out[bytes] = segments::kEnd;
    return bytes + 1;
}

int32_t floor_div16(int32_t v) {
    return v >> 4;
}

VELK_ScanlineEdgeList* find_or_add_line(SO_Inst& instance, SOUL_PathConvContext& c, int32_t line) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    // Lines already loaded lie above every new one: the search starts after them.
    VELK_ScanlineEdgeList* before = t.generated_last;
    VELK_ScanlineEdgeList* next = before ? before->next : c.traced_first;
    while (next && next->key < line) {
        before = next;
        next = next->next;
    }
    if (next && next->key == line) return next;
    auto* list = revorav::create<VELK_ScanlineEdgeList>(instance.allocator);
    if (!list) return nullptr;
    list->key = line;
    list->next = next;
    if (before) {
        before->next = list;
    } else {
        c.traced_first = list;
    }
    return list;
}

bool file_edge(SO_Inst& instance, SOUL_PathConvContext& c, const VELK_EdgeEntry& bitmap, int32_t x, int32_t y,
               const JoinRecord& r) {
    const size_t bytes = encode(r.vectors, r.count, nullptr);
    auto* data = static_cast<uint8_t*>(GMM_alloc(instance.allocator, bytes));
    if (!data) return false;
    encode(r.vectors, r.count, data);
    const int32_t line = floor_div16(y);
    VELK_ScanlineEdgeList* list = find_or_add_line(instance, c, line);
    auto* entry = list ? revorav::create<VELK_EdgeEntry>(instance.allocator) : nullptr;
    if (!entry) {
        GMM_free(instance.allocator, data);
        return false;
    }
    entry->key = x;
    entry->palette = &c.traced_palette;
    entry->levels = bitmap.levels;
    entry->subpixel_y = static_cast<uint8_t>(y - 16 * line);
    entry->direction = r.direction;
    entry->inside_rectangle = bitmap.inside_rectangle;
    entry->type = EdgeType::segments;
    entry->segments = {data, static_cast<uint32_t>(bytes), 0};
    // In ascending x; an equal x goes after.
    VELK_EdgeEntry** link = reinterpret_cast<VELK_EdgeEntry**>(&list->edges.links[0]);
    while (*link && (*link)->key <= x) link = &(*link)->next;
    entry->next = *link;
    *link = entry;
    return true;
}

// ---- Tracing -------------------------------------------------------------------------------------------------------

struct MaskRows {
    const VELK_EdgeBitmap& mask;
    int32_t row_bytes;
    int64_t step;  // between rows, negative for masks stored bottom-up
    bool mirror;
    bool invert;
    int32_t shift;

    int32_t rows() const { return int32_t{mask.height} << shift; }

    // The crossings of traced row l, in pixels; `first` may move into the slot before it.
    int32_t crossings(int32_t l, int32_t*& first) const {
        const uint8_t* row = mask.rows + (l >> shift) * step;
        int32_t count = SOET_get_bitmap_crossings(row, first, mask.width, mirror, row_bytes);
        if (invert) count = invert_crossings(first, count, mask.width);
        for (int32_t i = 0; i < count; ++i) first[i] <<= shift;
        return count;
    }
};

bool trace_mask(SO_Inst& instance, SOUL_PathConvContext& c, const VELK_EdgeEntry& bitmap, int32_t x_offset,
                int32_t y_offset) {
    GMM_Inst* allocator = instance.allocator;
    const VELK_EdgeBitmap& mask = bitmap.bitmap;
    if (mask.width == 0 || mask.height == 0 || !mask.rows) return true;
    constexpr uint8_t kBottomUp = 1, kMirrored = 2;
    const int32_t row_bytes = (mask.width + 7) / 8;
    const MaskRows rows{mask,
                        row_bytes,
                        (mask.rows_reversed & kBottomUp) ? -int64_t{row_bytes} : int64_t{row_bytes},
                        (mask.rows_reversed & kMirrored) != 0,
                        mask.polarity == 0,
                        mask.scale_shift};
    // Two arrays of crossings, each with a slot before it and room for two more after the row's own.
    const size_t slots = size_t{mask.width} + 4;
    const size_t boundaries = size_t{mask.width} + 2;
    auto* buffers = static_cast<int32_t*>(GMM_alloc(allocator, sizeof(int32_t) * 2 * slots));
    auto* records = static_cast<JoinRecord*>(GMM_calloc(allocator, sizeof(JoinRecord) * boundaries));
    revorav::ScopeGuard release([&] {
        if (records) {
            for (size_t k = 0; k < boundaries; ++k) GMM_free(allocator, records[k].vectors);
        }
        GMM_free(allocator, records);
        GMM_free(allocator, buffers);
    });
    if (!buffers || !records) return false;
    int32_t previous_count = 0;
    for (int32_t l = 0; l <= rows.rows(); ++l) {
        const int32_t j = l + 1;
        int32_t* current = buffers + (l % 2) * slots + 1;
        const int32_t count = l < rows.rows() ? rows.crossings(l, current) : 0;
        const int32_t both = std::min(count, previous_count);
        for (int32_t k = 0; k < both; ++k) {
            JoinRecord& r = records[k];
            r.pending_dx += current[k] - r.last_x;
            r.last_x = current[k];
            if (r.pending_dx != 0) {
                complete_step(allocator, r, r.pending_dx, r.pending_dy, classify(r.pending_dx, r.pending_dy));
                r.pending_dy = j - r.last_row;
                r.pending_dx = 0;
            } else {
                r.pending_dy += j - r.last_row;
            }
            r.last_row = j;
        }
        for (int32_t k = previous_count; k < count; ++k) {
            JoinRecord& r = records[k];
            GMM_free(allocator, r.vectors);
            r = JoinRecord{};
            r.direction = static_cast<uint8_t>(k & 1);
            r.last_x = current[k];
            r.start_x = r.x = current[k] * 16;
            r.start_y = r.y = l * 16;
            r.lead_in_flag = true;
            r.pending_dy = j - l;
            r.last_row = j;
        }
        for (int32_t k = count; k < previous_count; ++k) {
            JoinRecord& r = records[k];
            finish_boundary(allocator, r);
            if (r.errors != 0) return false;
            if (r.count > 0 && !file_edge(instance, c, bitmap, x_offset + r.start_x, y_offset + r.start_y, r)) {
                return false;
            }
        }
        previous_count = count;
    }
    return true;
}

}  // namespace

bool SO_convert_bitmap_to_gdi_edge(SO_Inst& instance, const VELK_EdgeEntry& bitmap, double x, double y) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    auto* context = static_cast<SOUL_PathConvContext*>(t.path_conversion);
    if (!context) return false;
    const auto x_offset = static_cast<int32_t>(16 * x) & ~15;
    const auto y_offset = static_cast<int32_t>(16 * y) & ~15;
    if (!trace_mask(instance, *context, bitmap, x_offset, y_offset)) return false;
    // The edge loading merges the new lists from the first one not yet taken.
    t.generated = t.generated_last ? t.generated_last->next : context->traced_first;
    ++context->masks_traced;
    return true;
}

void free_traced_edges(SO_Inst& instance, SOUL_PathConvContext& context) {
    for (VELK_ScanlineEdgeList* list = context.traced_first; list;) {
        VELK_ScanlineEdgeList* next = list->next;
        for (VELK_EdgeEntry* entry = first_edge(*list); entry;) {
            VELK_EdgeEntry* following = entry->next;
            GMM_free(instance.allocator, const_cast<uint8_t*>(entry->segments.data));
            revorav::destroy(instance.allocator, entry);
            entry = following;
        }
        revorav::destroy(instance.allocator, list);
        list = next;
    }
    context.traced_first = nullptr;
    tracking(instance).generated = tracking(instance).generated_last = nullptr;
}

}  // namespace velk
