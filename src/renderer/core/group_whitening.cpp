#include "renderer/core/group_whitening.h"

#include <algorithm>

#include "renderer/core/direct_paths.h"
#include "renderer/core/group_batches.h"

namespace velk::whitening {

using hr_batches::batch_box;
using hr_batches::batch_last;
using hr_batches::direct_kind;
using hr_batches::kPackedBits;

namespace {

// Boxes reached by lower groups that the plan compares a group with; past that many the rest is whitened up front.
constexpr int32_t kPlanReach = 256;

// Boxes here are x1 and y1 exclusive, and hold every pixel that their drawing may write.
bool overlap(const GGO_IntBox& a, const GGO_IntBox& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool same_box(const GGO_IntBox& a, const GGO_IntBox& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// The box of g alone, as a batch of it renders it.
GGO_IntBox alone_box(const VELK_HrGroup& g, const GGO_IntBox& band) {
    return {std::max({g.edge_box.x0, g.clip_box.x0, band.x0}), std::max({g.edge_box.y0, g.clip_box.y0, band.y0}),
            std::min({g.edge_box.x1, g.clip_box.x1, band.x1}), std::min({g.clip_box.y1, g.edge_box.y1, band.y1})};
}

// The box that the batch from `first` to `last` renders in the band (x1 and the end line exclusive).
GGO_IntBox render_box(VELK_HrGroup& first, VELK_HrGroup& last, const GGO_IntBox& band) {
    const GGO_IntBox box = batch_box({nullptr, kBatchRecord, &first, &last}, first, band);
    return {box.x0, box.y0, box.x1, std::min(band.y1, box.y1)};
}

// Whether a batch had better write its own background than draw over a whitened box: when it has few edges for its
// box, its spans are long and its background comes in few pieces. Text, with many edges in a small box, would write
// its background piece by piece between the glyphs, which costs more than the whitened rows beneath it.
bool background_pays(const VELK_HrGroup& first, const VELK_HrGroup& last, const GGO_IntBox& box) {
    if (box.x1 <= box.x0 || box.y1 <= box.y0) return false;
    constexpr int64_t kPixelsPerEdge = 2048;
    int64_t edges = 0;
    for (const VELK_HrGroup* g = &first;; g = g->meta) {
        edges += g->size_weight;
        if (g == &last) break;
    }
    return int64_t{box.x1 - box.x0} * (box.y1 - box.y0) >= kPixelsPerEdge * std::max<int64_t>(edges, 1);
}

// Writes white over [x0, x1) of one line of the band with the background writer.
bool whiten_row(SO_Inst& instance, const GGO_IntBox& band, int32_t line, int32_t x0, int32_t x1) {
    SO_OutBufDesc& buffer = instance.out->buffers[0];
    uint8_t* const kept = buffer.data;
    const size_t pixel_bytes = instance.pixel_bits[0] / 8;
    buffer.data = instance.colour_starts[0] + instance.hr->call_offsets[0] + int64_t{line - band.y0} * buffer.stride +
                  size_t(x0 - band.x0) * pixel_bytes;
    bool ok = true;
    for (int32_t x = x0; ok && x < x1;) {
        const int32_t piece = std::min(x1 - x, kMaxSpan);
        ok = instance.background_writer(&instance.slot, nullptr, x, piece, instance.out);
        buffer.data += pixel_bytes * piece;
        x += piece;
    }
    buffer.data = kept;
    return ok;
}

void drop_unwhitened(SOIC_HrState& hr, int32_t index) {
    hr.unwhitened[index] = hr.unwhitened[--hr.unwhitened_count];
}

}  // namespace

bool direct_allowed(const SO_Inst& instance, const VELK_HrGroup& g) {
    return !instance.ticket->post_render_convert && direct_kind(instance, g);
}

// Everything a direct path may write for g, or the tracked drawing of g when the path declines. A rectangle or
// picture writes its rectangle, or its box when tracked; glyphs may reach past their box by the columns that rounding
// a start x toward zero and the builder's bounds leave out.
GGO_IntBox direct_reach(const SO_Inst& instance, const VELK_HrGroup& g, const GGO_IntBox& band) {
    const GGO_IntBox box = alone_box(g, band);
    GGO_IntBox cover;
    if (soic_direct_cover(instance, g, band, cover)) {
        return {std::min(box.x0, cover.x0), std::min(box.y0, cover.y0), std::max(box.x1, cover.x1),
                std::max(box.y1, cover.y1)};
    }
    constexpr int32_t kMargin = 2;
    return {std::max(box.x0 - kMargin, band.x0), std::max(box.y0 - kMargin, band.y0),
            std::min(box.x1 + kMargin, band.x1), std::min(box.y1 + kMargin, band.y1)};
}

// Whether the band's whitening may wait for the groups: nothing swept, white background written by the one writer,
// one plain colour buffer, no planes or reports that the sweep's lines would also fill in, every group drawn.
bool may_wait(const SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    const SO_OutBufs& out = *instance.out;
    return !instance.hr->psr.first && instance.hr->rccr.first && ticket.background_mode == SO_BACKGROUND_WHITE &&
           ticket.group_mode == SO_GROUPS_ALL && !instance.path_tracker && !instance.out_info &&
           instance.background_writer && out.buffer_count == 1 && !out.attribute.data && !out.digireg.data &&
           ticket.output_format.bits > kPackedBits && instance.pixel_bits[0] % 8 == 0 && instance.pixel_bits[0] > 0;
}

// Chooses the boxes whose whitening waits: those of the groups, bottom up, that no lower group of the band reaches.
void plan(SO_Inst& instance, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    hr.unwhitened_count = 0;
    GGO_IntBox reached[kPlanReach];
    int32_t reach_count = 0;
    for (VELK_HrGroup* g = hr.rccr.first; g && reach_count < kPlanReach;) {
        if (hr.unwhitened_count == SOIC_HrState::kMaxUnwhitened) break;
        VELK_HrGroup& first = *g;
        const bool direct = direct_allowed(instance, first);
        VELK_HrGroup& last = direct ? first : *batch_last(instance, first, g == hr.rccr.last ? nullptr : g->meta);
        g = &last == hr.rccr.last ? nullptr : last.meta;
        const GGO_IntBox reach = direct ? direct_reach(instance, first, band) : render_box(first, last, band);
        if (reach.x1 < reach.x0 || reach.y1 < reach.y0) continue;
        GGO_IntBox own = reach;
        const bool writes_whole =
            direct ? soic_direct_cover(instance, first, band, own) : background_pays(first, last, reach);
        const bool alone = std::none_of(reached, reached + reach_count,
                                        [&](const GGO_IntBox& lower) { return overlap(lower, reach); });
        if (writes_whole && alone) hr.unwhitened[hr.unwhitened_count++] = own;
        reached[reach_count++] = reach;
    }
}

bool whiten_box(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& box) {
    for (int32_t line = box.y0; line < box.y1; ++line) {
        if (!whiten_row(instance, band, line, box.x0, box.x1)) return false;
    }
    return true;
}

// Whitens the band but for the boxes whose whitening waits.
bool whiten_around(SO_Inst& instance, const GGO_IntBox& band) {
    const SOIC_HrState& hr = *instance.hr;
    for (int32_t line = band.y0; line < band.y1; ++line) {
        // The waiting boxes on this line, left to right; they do not overlap.
        GGO_IntBox on_line[SOIC_HrState::kMaxUnwhitened];
        int32_t count = 0;
        for (int32_t i = 0; i < hr.unwhitened_count; ++i) {
            const GGO_IntBox& box = hr.unwhitened[i];
            if (box.y0 <= line && line < box.y1) on_line[count++] = box;
        }
        std::sort(on_line, on_line + count, [](const GGO_IntBox& a, const GGO_IntBox& b) { return a.x0 < b.x0; });
        int32_t x = band.x0;
        for (int32_t i = 0; i < count; ++i) {
            if (on_line[i].x0 > x && !whiten_row(instance, band, line, x, on_line[i].x0)) return false;
            x = std::max(x, on_line[i].x1);
        }
        if (x < band.x1 && !whiten_row(instance, band, line, x, band.x1)) return false;
    }
    return true;
}

// Whitens the waiting boxes that `reach` meets, since what is drawn there next may not write them whole.
bool whiten_waiting(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& reach) {
    SOIC_HrState& hr = *instance.hr;
    for (int32_t i = 0; i < hr.unwhitened_count;) {
        if (!overlap(hr.unwhitened[i], reach)) {
            ++i;
            continue;
        }
        if (!whiten_box(instance, band, hr.unwhitened[i])) return false;
        drop_unwhitened(hr, i);
    }
    return true;
}

// Takes `box` from the waiting boxes when it is one of them, for the drawing that writes it whole.
bool take_waiting(SOIC_HrState& hr, const GGO_IntBox& box) {
    for (int32_t i = 0; i < hr.unwhitened_count; ++i) {
        if (!same_box(hr.unwhitened[i], box)) continue;
        drop_unwhitened(hr, i);
        return true;
    }
    return false;
}

}  // namespace velk::whitening
