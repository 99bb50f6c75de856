// Breaking a blend into divisions: the intervals between its points that meet the object's box, each painted as its
// own object with a flat colour or a two-colour ramp over the quadrilateral between two iso-lines. Reflected and
// repeated blends are an index-to-interval function over one period, so no arrays of repeated points are built.
#include "builder/kwfa/fill_internal.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using velk::fail;
using namespace velk::fills;

constexpr Error kNoDivisionMemory{ErrorClass::no_memory, 20902510, "KWFA: Insufficient Memory for breaking up blend."};

constexpr double kAxisTolerance = 1e-6;
// Interval indices are counted in whole doubles: a box that spans more periods than this has no division to name.
constexpr double kMostIntervals = 0x1p52;
constexpr uint32_t kDivisionPathFlags = 0x35;

// How the iso-lines (lines of one colour) lie on the page, and the coordinate that tells them apart.
enum class IsoLines { horizontal, vertical, slanted };

struct IsoFrame {
    IsoLines lines;
    double slope;  // slanted: dy / dx of the iso-lines
    double of(GGO_Point p) const {
        switch (lines) {
            case IsoLines::horizontal: return p.y;
            case IsoLines::vertical: return p.x;
            default: return p.y - slope * p.x;
        }
    }
};

// One interval of the blend: its two ends on the page with their colours.
struct Interval {
    GGO_Point from, to;
    const GBC_Color* from_colour;
    const GBC_Color* to_colour;
};

// The blend's points along one period, and how the period repeats. Positions are along the blend: w = 0 at the first
// point, growing towards the last.
class BlendPoints {
public:
    BlendPoints(const GGO_Point* const* points, const GBC_Color* const* colours, uint32_t count, bool reflect,
                const IsoFrame& frame)
        : points_(points), colours_(colours), count_(count), frame_(frame) {
        q0_ = frame.of(*points[0]);
        const double span = frame.of(*points[count - 1]) - q0_;
        sign_ = span < 0 ? -1 : 1;
        period_points_ = reflect ? 2 * count - 1 : count;
        shift_ = reflect ? (*points[count - 1] - *points[0]) * 2 : *points[count - 1] - *points[0];
        period_ = position_of(point(period_points_ - 1));
    }

    uint32_t intervals_per_period() const { return period_points_ - 1; }
    double period() const { return period_; }
    double q0() const { return q0_; }
    double sign() const { return sign_; }
    double position_of(GGO_Point p) const { return (frame_.of(p) - q0_) * sign_; }
    double position_of_iso(double iso) const { return (iso - q0_) * sign_; }
    double iso_of(double position) const { return q0_ + position * sign_; }

    // Point r of the first period; reflected blends run back from the last point.
    GGO_Point point(uint32_t r) const {
        if (r < count_) return *points_[r];
        return *points_[count_ - 1] * 2 - *points_[2 * count_ - 2 - r];
    }
    const GBC_Color* colour(uint32_t r) const { return colours_[r < count_ ? r : 2 * count_ - 2 - r]; }

    // Interval j, counted from the first interval of the first period; j may be negative for cyclic blends.
    Interval interval(int64_t j) const {
        const int64_t per = intervals_per_period();
        const int64_t period = j >= 0 ? j / per : -((-j + per - 1) / per);
        const uint32_t r = static_cast<uint32_t>(j - period * per);
        const GGO_Point offset = shift_ * static_cast<double>(period);
        return {point(r) + offset, point(r + 1) + offset, colour(r), colour(r + 1)};
    }
    double start_of(int64_t j) const { return position_of(interval(j).from); }
    double end_of(int64_t j) const { return position_of(interval(j).to); }

    // The interval that holds position w: the last one that starts at or before it. Non-cyclic: -1 before the first
    // point, count - 1 at or after the last. False when w lies more intervals away than an index can count.
    bool locate(double w, bool cyclic, int64_t* interval) const {
        if (cyclic && period_ > 0) {
            const double periods = std::floor(w / period_);
            if (!(std::abs(periods) * intervals_per_period() < kMostIntervals)) return false;
            const double rest = w - periods * period_;
            int64_t r = 0;
            while (r + 1 < static_cast<int64_t>(intervals_per_period()) && start_of(r + 1) <= rest) ++r;
            *interval = static_cast<int64_t>(periods) * intervals_per_period() + r;
            return true;
        }
        // The points are few; a binary search over them keeps long stop lists cheap.
        int64_t low = 0, high = count_;  // the first point after w lies in [low, high]
        while (low < high) {
            const int64_t middle = (low + high) / 2;
            if (position_of(*points_[middle]) <= w)
                low = middle + 1;
            else
                high = middle;
        }
        *interval = low - 1;
        return true;
    }

private:
    const GGO_Point* const* points_;
    const GBC_Color* const* colours_;
    uint32_t count_;
    IsoFrame frame_;
    uint32_t period_points_ = 0;
    GGO_Point shift_{};
    double q0_ = 0, sign_ = 1, period_ = 0;
};

// The iso-lines are perpendicular to the blend in blend space, which a transform that is not conformal tilts.
bool iso_frame_of(const GGO_Xform& transform, GGO_Point first, GGO_Point last, IsoFrame* frame) {
    const auto inverse = revorav::inverse(transform, kSingularDeterminant);
    if (!inverse) return false;
    const GGO_Point axis = revorav::map_point(*inverse, last) - revorav::map_point(*inverse, first);
    const GGO_Point direction = revorav::map_vector(transform, {-axis.y, axis.x});
    if (std::abs(direction.y) < kAxisTolerance) {
        *frame = {IsoLines::horizontal, 0};
    } else if (std::abs(direction.x) < kAxisTolerance) {
        *frame = {IsoLines::vertical, 0};
    } else {
        *frame = {IsoLines::slanted, direction.y / direction.x};
    }
    return true;
}

// The box's extent along the blend, as positions.
void box_extent(const GGO_Box& box, const IsoFrame& frame, const BlendPoints& blend, double* start, double* end) {
    const GGO_Point corners[4] = {{box.x0, box.y0}, {box.x1, box.y0}, {box.x0, box.y1}, {box.x1, box.y1}};
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (const GGO_Point& corner : corners) {
        const double w = blend.position_of_iso(frame.of(corner));
        low = std::min(low, w);
        high = std::max(high, w);
    }
    *start = low;
    *end = high;
}

// The quadrilateral of the box between the iso-lines at two iso coordinates.
void quadrilateral(const GGO_Box& box, const IsoFrame& frame, double c1, double c2, GGO_Point corners[4]) {
    switch (frame.lines) {
        case IsoLines::horizontal:
            corners[0] = {box.x0, c1}, corners[1] = {box.x1, c1}, corners[2] = {box.x1, c2}, corners[3] = {box.x0, c2};
            return;
        case IsoLines::vertical:
            corners[0] = {c1, box.y0}, corners[1] = {c1, box.y1}, corners[2] = {c2, box.y1}, corners[3] = {c2, box.y0};
            return;
        case IsoLines::slanted: break;
    }
    const double s = frame.slope;
    if (std::abs(s) >= (box.y1 - box.y0) / (box.x1 - box.x0)) {
        const auto x_at = [s](double y, double c) { return (y - c) / s; };
        corners[0] = {x_at(box.y0, c1), box.y0}, corners[1] = {x_at(box.y1, c1), box.y1};
        corners[2] = {x_at(box.y1, c2), box.y1}, corners[3] = {x_at(box.y0, c2), box.y0};
    } else {
        const auto y_at = [s](double x, double c) { return c + s * x; };
        corners[0] = {box.x0, y_at(box.x0, c1)}, corners[1] = {box.x1, y_at(box.x1, c1)};
        corners[2] = {box.x1, y_at(box.x1, c2)}, corners[3] = {box.x0, y_at(box.x0, c2)};
    }
}

// The memory of n divisions, in one block of working memory: the nodes first, then their shapes.
struct DivisionShape {
    GSH_ShapeHolder holder;
    GSH_Shape shape;
    GPA_Path path;
    GPA_Subpath subpath;
    GGO_Point points[3];
};

void write_shape(DivisionShape* shape, const GGO_Point corners[4]) {
    std::memset(shape, 0, sizeof *shape);
    GGO_Box box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (int i = 0; i < 4; ++i) {
        box.x0 = std::min(box.x0, corners[i].x), box.x1 = std::max(box.x1, corners[i].x);
        box.y0 = std::min(box.y0, corners[i].y), box.y1 = std::max(box.y1, corners[i].y);
    }
    shape->subpath.start = corners[0];
    shape->subpath.kind = GPA_LINES;
    shape->subpath.closing = GPA_CLOSED;
    shape->subpath.count = 3;
    shape->subpath.points = shape->points;
    for (int i = 0; i < 3; ++i) shape->points[i] = corners[i + 1] - corners[0];
    shape->path.subpath_count = 1;
    shape->path.flags = kDivisionPathFlags;
    shape->path.box = box;
    shape->path.subpaths = &shape->subpath;
    shape->shape.kind = GSH_PATH;
    shape->shape.matrix = GGO_Xform{1, 0, 0, 1, 0, 0};
    shape->shape.winding = GSH_NON_ZERO;
    shape->holder.shape = &shape->shape;
    shape->holder.path = &shape->path;
}

// What lies in one division: before the first point, an interval, or after the last point.
struct Piece {
    enum { before, interval, after } where;
    int64_t index;
    double low, high;  // positions along the blend, clipped to the box
};

class Divider {
public:
    Divider(KWFA_Instance* instance, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
            uint32_t rounding, VELK_FillSource* fill, bool to_image, const GBC_Color& transparent)
        : instance_(instance),
          object_transform_(object_transform),
          blend_transform_(blend_transform),
          rounding_(rounding),
          fill_(fill),
          to_image_(to_image),
          transparent_(transparent) {}

    // The fill of an outer piece: the end colour when padding, else the transparent colour.
    bool outer_fill(const GBC_Color& end_colour, uint32_t extend, VELK_FillSource* into) {
        return add_flat_result(instance_, extend == GOP_EXTEND_PAD ? end_colour : transparent_, into, to_image_);
    }

    bool ramp(const Interval& interval, const GGO_Box& box, VELK_FillSource* into) {
        return KWFA_add_linear_ramp_fill(instance_, &interval.from, interval.from_colour, &interval.to,
                                         interval.to_colour, nullptr, nullptr, &box, object_transform_,
                                         blend_transform_, GOP_EXTEND_EXTRAPOLATE, rounding_, false, into, to_image_);
    }

    // A record for one division's fill: the converter of the whole blend, its own handle.
    VELK_FillSource division_source() const {
        VELK_FillSource source{};
        source.convert = fill_->convert;
        source.convert_context = fill_->convert_context;
        source.convert_format = fill_->convert_format;
        return source;
    }

private:
    KWFA_Instance* instance_;
    const GGO_Xform* object_transform_;
    const GGO_Xform* blend_transform_;
    uint32_t rounding_;
    VELK_FillSource* fill_;
    bool to_image_;
    const GBC_Color& transparent_;
};

void free_made(KWFA_Instance* instance, VELK_FillDivisionList& list, bool to_image) {
    if (to_image) {
        for (VELK_FillDivision& division : list) {
            if (division.handle.kind == velk::FillKind::object) {
                velk::working_free(*instance->memory, division.handle.object, velk::kWorkingTemporary);
            }
        }
    }
    // Nodes not yet made hold no fill: the release reads only those on the list.
    (void)KWFA_free_fill_division_handle_list(instance, &list);
}

}  // namespace

bool kwfa_get_2pt_blends(KWFA_Instance* instance, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                         const GGO_Point* const* points, const GBC_Color* const* colours, uint32_t extend,
                         uint32_t rounding, uint32_t count, const GGO_Box* box, VELK_FillSource* fill, bool to_image) {
    if (count < 2 || extend > GOP_EXTEND_EXTRAPOLATE) return false;
    GBC_Color transparent = *colours[0];
    if (!transparent.has_opacity) {
        transparent.has_opacity = true;
        ++transparent.channels;
    }
    transparent.opacity = 0;

    const GGO_Xform transform = blend_or_identity(blend_transform);
    IsoFrame frame{};
    if (!iso_frame_of(transform, *points[0], *points[count - 1], &frame)) return false;
    Divider divider(instance, object_transform, blend_transform, rounding, fill, to_image, transparent);

    if (extend == GOP_EXTEND_EXTRAPOLATE && count == 2) {
        fill->single = 1;
        return divider.ramp({*points[0], *points[1], colours[0], colours[1]}, *box, fill);
    }

    const BlendPoints one_period(points, colours, count, false, frame);
    double start = 0, end = 0;
    box_extent(*box, frame, one_period, &start, &end);
    bool cyclic = extend == GOP_EXTEND_REFLECT || extend == GOP_EXTEND_REPEAT;
    if (cyclic) {
        const double span = one_period.position_of(*points[count - 1]);
        const double before = span > 0 ? std::ceil((0 - start) / span) : 0;
        const double after = span > 0 ? std::ceil((end - span) / span) : 0;
        if (before <= 0 && after <= 0) {
            cyclic = false;
            extend = GOP_EXTEND_PAD;
        }
    }
    const BlendPoints blend(points, colours, count, cyclic && extend == GOP_EXTEND_REFLECT, frame);
    const double last = blend.position_of(*points[count - 1]);

    // The pieces that meet [start, end], in order along the blend. Outside a cyclic blend, piece -1 lies before the
    // first point and piece count - 1 after the last; extended end segments take those places themselves.
    const bool outer_pieces = !cyclic && extend != GOP_EXTEND_EXTRAPOLATE;
    const int64_t after_last = static_cast<int64_t>(count) - 1;
    int64_t first = 0, final = 0;
    if (!blend.locate(start, cyclic, &first) || !blend.locate(end, cyclic, &final)) return false;
    const auto start_of = [&](int64_t j) { return cyclic || j < after_last ? blend.start_of(j) : last; };
    // A point exactly at the box's end touches the box along a line only.
    if (final > first && start_of(final) >= end) --final;
    if (!cyclic) {
        const int64_t lowest = outer_pieces ? -1 : 0, highest = outer_pieces ? after_last : after_last - 1;
        first = std::clamp(first, lowest, highest);
        final = std::clamp(final, lowest, highest);
    }
    const uint64_t pieces = static_cast<uint64_t>(final - first + 1);
    const auto piece = [&](int64_t j) {
        const double low = j == first ? start : start_of(j);
        if (outer_pieces && j < 0) return Piece{Piece::before, j, low, std::min(end, 0.0)};
        if (outer_pieces && j == after_last) return Piece{Piece::after, j, std::max(low, last), end};
        return Piece{Piece::interval, j, low, j == final ? end : blend.end_of(j)};
    };

    if (pieces == 1) {
        fill->single = 1;
        // The one fill is attributed as a blend, even when it comes out as a flat colour.
        set_blend_digireg(*instance, &fill->handle);
        const Piece only = piece(first);
        if (only.where == Piece::before) return divider.outer_fill(*colours[0], extend, fill);
        if (only.where == Piece::after) return divider.outer_fill(*colours[count - 1], extend, fill);
        return divider.ramp(blend.interval(only.index), *box, fill);
    }

    const uint64_t bytes = pieces * (sizeof(VELK_FillDivision) + sizeof(DivisionShape));
    void* block = velk::working_alloc(*instance->memory, bytes, velk::kWorkingFill);
    if (!block) return fail(instance->owner->errors, kNoDivisionMemory);
    std::memset(block, 0, bytes);
    auto* nodes = static_cast<VELK_FillDivision*>(block);
    auto* shapes = reinterpret_cast<DivisionShape*>(nodes + pieces);

    VELK_FillDivisionList list{};
    for (uint64_t k = 0; k < pieces; ++k) {
        const Piece part = piece(first + static_cast<int64_t>(k));
        GGO_Point corners[4];
        quadrilateral(*box, frame, blend.iso_of(part.low), blend.iso_of(part.high), corners);
        write_shape(&shapes[k], corners);
        VELK_FillSource source = divider.division_source();
        bool made = false;
        if (part.where == Piece::before) {
            made = divider.outer_fill(*colours[0], extend, &source);
        } else if (part.where == Piece::after) {
            made = divider.outer_fill(*colours[count - 1], extend, &source);
        } else {
            made = divider.ramp(blend.interval(part.index), shapes[k].path.box, &source);
        }
        // The block goes with the first node, so a failure before any node is linked frees it here.
        if (!made) {
            if (list.empty()) velk::working_free(*instance->memory, block, velk::kWorkingFill);
            free_made(instance, list, to_image);
            fill->divisions = VELK_FillDivisionList{};
            return false;
        }
        nodes[k].handle = source.handle;
        nodes[k].shape = &shapes[k].holder;
        list.push_back(&nodes[k]);
    }
    fill->divisions = list;
    fill->single = 0;
    return true;
}
