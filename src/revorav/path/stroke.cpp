// Stroking by PDF's rules, with the pen in path space: dashes and widths are path-space lengths, and the transform
// then makes the pen an ellipse. Each outline of the path (a subpath and those that continue it) becomes a centre
// line of corners, its curves flattened as finely as the device needs; the dasher cuts it and the widener outlines
// every piece. A stroke is wholly thin or wholly wide, because all its pieces fill one level under the non-zero rule.
#include <revorav/path.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "revorav/path/curves.h"
#include "revorav/path/stroke.h"

namespace revorav::stroker {
namespace {

constexpr uint32_t kMaxDashes = 1024;
// Corners, dash ends and device points together; far beyond any page, short of minutes of work.
constexpr uint64_t kMaxWork = uint64_t{1} << 24;
// An outline's corners reserved at once, at most.
constexpr size_t kReservedCorners = 4096;
constexpr double kDefaultFlatness = 0.8;
// Even a small dot gets eight corners a turn.
constexpr double kLargestArcStep = std::numbers::pi / 4;

// How far the transform stretches a path-space length at most and at least: its singular values.
struct Stretch {
    double most, least;
};

Stretch stretch_of(const GGO_Xform& m) {
    const double sum = m.a * m.a + m.b * m.b + m.c * m.c + m.d * m.d;
    const double det = std::abs(determinant(m));
    const double spread = std::sqrt(std::max(0.0, (sum - 2 * det) * (sum + 2 * det)));
    const double most = std::sqrt((sum + spread) / 2);
    return {most, most > 0 ? det / most : 0};
}

struct Settings {
    GGO_Xform transform;
    Style style;
    bool dashed;
    DashPattern dashes;
    bool thin;
    uint32_t family;
    double tolerance;  // how far a flattened curve may stray, in path space
};

GPA_Result read_pen(const GPA_StrokeParams& stroke, Style& style) {
    const uint32_t cap = stroke.flags & GPA_CAP_MASK;
    const uint32_t join = (stroke.flags & GPA_JOIN_MASK) >> 8;
    if (cap > 2 || join > 3 || !std::isfinite(stroke.width) || stroke.width < 0) return GPA_INVALID;
    style.half_width = stroke.width / 2.0;
    style.cap = static_cast<Cap>(cap);
    style.join = static_cast<Join>(join);
    style.mitre_limit = stroke.mitre_limit;
    const bool mitred = style.join == Join::mitre || style.join == Join::clipped_mitre;
    return mitred && !std::isfinite(style.mitre_limit) ? GPA_INVALID : GPA_OK;
}

GPA_Result read_dashes(const GPA_StrokeParams& stroke, Settings& settings) {
    settings.dashed = false;
    if (stroke.dash_count == 0) return GPA_OK;
    if (!stroke.dashes) return GPA_INVALID;
    if (stroke.dash_count > kMaxDashes) return GPA_TOO_COMPLEX;
    double total = 0;
    bool negative = false;
    for (uint32_t i = 0; i < stroke.dash_count; ++i) {
        if (!std::isfinite(stroke.dashes[i])) return GPA_INVALID;
        negative = negative || stroke.dashes[i] < 0;
        total += stroke.dashes[i];
    }
    if (negative || total == 0) return GPA_OK;  // solid
    if (!std::isfinite(stroke.dash_phase)) return GPA_INVALID;
    if (stroke.dash_count % 2) total *= 2;
    double phase = std::fmod(double(stroke.dash_phase), total);
    if (phase < 0) phase += total;
    settings.dashed = true;
    settings.dashes = {stroke.dashes, stroke.dash_count, phase < total ? phase : 0};
    return GPA_OK;
}

// The flatness is shared: half for flattening curves, half for the corners of round joins and caps.
void fit_to_device(const GPA_StrokeQuality* quality, double flatness, uint32_t family, Settings& settings) {
    const Stretch stretch = stretch_of(settings.transform);
    const double thin_width = quality && quality->thin_width > 0 ? quality->thin_width : 1.0;
    const double width = 2 * settings.style.half_width;
    settings.thin = width * stretch.most <= thin_width;
    const bool narrow = quality && width * stretch.least < quality->touched_width;
    settings.family = !settings.thin && narrow ? 1 : family;

    const double curve_share = settings.thin ? flatness : flatness / 2;
    settings.tolerance = stretch.most > 0 ? curve_share / stretch.most : INFINITY;
    // A chord of angle s on a circle of radius r falls short of it by r (1 - cos(s / 2)) = 2 r sin^2(s / 4).
    const double radius = settings.style.half_width * stretch.most;
    const double arc_share = flatness / 2;
    settings.style.arc_step = radius <= arc_share
                                  ? kLargestArcStep
                                  : std::min(kLargestArcStep, 4 * std::asin(std::sqrt(arc_share / (2 * radius))));
    // Every outline must run the same way round on the device, and a mirroring transform turns them over.
    settings.style.side = determinant(settings.transform) < 0 ? 1 : -1;
}

GPA_Result read_settings(const GPA_StrokeParams& stroke, const GGO_Xform* transform, uint32_t family,
                         const GPA_StrokeQuality* quality, Settings& settings) {
    settings.transform = transform ? *transform : kIdentity;
    if (!is_finite(settings.transform) || !std::isfinite(stretch_of(settings.transform).most)) return GPA_INVALID;
    double flatness = quality ? quality->flatness : kDefaultFlatness;
    if (!std::isfinite(flatness)) return GPA_INVALID;
    if (flatness <= 0) flatness = kDefaultFlatness;
    if (GPA_Result result = read_pen(stroke, settings.style); result != GPA_OK) return result;
    if (GPA_Result result = read_dashes(stroke, settings); result != GPA_OK) return result;
    fit_to_device(quality, flatness, family, settings);
    return GPA_OK;
}

class Stroker {
public:
    Stroker(GMM_Inst* allocator, const Settings& settings, GPA_StrokePieceFn consume, void* context)
        : settings_(settings),
          budget_(kMaxWork),
          writer_(allocator, settings.transform, {consume, context, settings.family, settings.thin}, budget_),
          dasher_(allocator, settings.dashes),
          vertices_(allocator) {}

    GPA_Result run(const GPA_Path& path) {
        for (uint32_t first = 0; first < path.subpath_count;) {
            uint32_t last = first;
            while (last + 1u < path.subpath_count && path.subpaths[last].closing == GPA_CONTINUES) ++last;
            if (GPA_Result result = stroke_outline(path.subpaths + first, last - first + 1); result != GPA_OK) {
                return result;
            }
            first = last + 1;
        }
        return writer_.finish();
    }

private:
    GPA_Result stroke_outline(const GPA_Subpath* subpaths, uint32_t count) {
        vertices_.clear();
        // A corner for each start and line, up to a few thousand: curves add theirs as they are flattened, and a
        // longer outline grows the array as it goes, until the work it may do runs out.
        size_t corners = count;
        for (uint32_t i = 0; i < count; ++i) corners += subpaths[i].kind == GPA_LINES ? subpaths[i].count : 0;
        if (!vertices_.reserve(std::min(corners, kReservedCorners))) return GPA_NO_MEMORY;
        bool has_segments = count > 1;  // a continuing subpath is joined to the next by a line
        for (uint32_t i = 0; i < count; ++i) {
            has_segments = has_segments || subpaths[i].count > 0;
            add_subpath(subpaths[i]);
        }
        const bool closed = subpaths[count - 1].closing == GPA_CLOSED;
        if (closed && vertices_.size() > 1) close_line();
        if (result_ != GPA_OK) return result_;
        // A lone point is a dot when it was drawn to, or closed, and the caps are round: other caps would need a
        // direction. A bare start is nothing.
        if (vertices_.size() == 1 && ((!has_segments && !closed) || settings_.style.cap != Cap::round)) return GPA_OK;

        const Polyline line{vertices_.data(), vertices_.size(), closed && vertices_.size() > 1};
        const Style& style = settings_.style;
        return settings_.dashed ? dasher_.draw(line, style, writer_, budget_) : draw_polyline(line, style, writer_);
    }

    void close_line() {
        if (vertices_.back().point == vertices_.front().point) vertices_.pop_back();
        if (vertices_.size() > 1) vertices_.back().direction = unit(vertices_.front().point - vertices_.back().point);
    }

    GGO_Point unit(GGO_Point step) {
        const double l = length(step);
        if (!std::isfinite(l)) fail(GPA_INVALID);
        return {step.x / l, step.y / l};
    }

    void fail(GPA_Result result) {
        if (result_ == GPA_OK) result_ = result;
    }

    // A corner, unless it repeats the last.
    void add(GGO_Point point, bool smooth) {
        if (result_ != GPA_OK) return;
        GGO_Point direction{1, 0};  // a lone point's dot faces along x
        if (!vertices_.empty()) {
            Vertex& last = vertices_.back();
            if (point == last.point) {
                last.smooth = last.smooth && smooth;
                return;
            }
            direction = last.direction = unit(point - last.point);
        }
        if (!budget_.spend()) return fail(GPA_TOO_COMPLEX);
        if (!vertices_.push_back({point, direction, smooth})) fail(GPA_NO_MEMORY);
    }

    void add_subpath(const GPA_Subpath& subpath) {
        const GGO_Point start = subpath.start;
        add(start, false);
        GGO_Point at = start;
        for (uint32_t i = 0; i < subpath.count && result_ == GPA_OK; ++i) {
            switch (subpath.kind) {
                case GPA_LINES:
                    at = start + subpath.points[i];
                    add(at, false);
                    break;
                case GPA_CUBICS: {
                    const GPA_Cubic& c = subpath.cubics[i];
                    const GGO_Point end = start + c.end;
                    add_cubic(at, start + c.control1, start + c.control2, end);
                    at = end;
                    break;
                }
                case GPA_QUADRATICS: {
                    const GGO_Point end = start + subpath.quadratics[i].end;
                    add_quadratic(at, start + subpath.quadratics[i].control, end);
                    at = end;
                    break;
                }
                case GPA_CONICS: {
                    const GPA_Conic& c = subpath.conics[i];
                    const GGO_Point end = start + c.end;
                    add_conic(at, start + c.control, end, c.weight);
                    at = end;
                    break;
                }
                case GPA_STAIRCASE:
                    at.y += (subpath.downwards ? 1 : -1) * double(subpath.steps[i].dy);
                    add(at, false);
                    at.x += subpath.steps[i].dx;
                    add(at, false);
                    break;
            }
        }
    }

    // Points inside a curve are smooth: the widener joins them round, whatever the pen's join.
    auto curve_sink() {
        return [this](GGO_Point point, bool interior) {
            add(point, interior);
            return result_;
        };
    }

    void add_cubic(GGO_Point p0, GGO_Point p1, GGO_Point p2, GGO_Point p3) {
        take(curves::cubic(p0, p1, p2, p3, settings_.tolerance, curve_sink()));
    }

    void add_quadratic(GGO_Point p0, GGO_Point p1, GGO_Point p2) {
        take(curves::quadratic(p0, p1, p2, settings_.tolerance, curve_sink()));
    }

    void add_conic(GGO_Point p0, GGO_Point control, GGO_Point p2, double w) {
        take(curves::conic(p0, control, p2, w, settings_.tolerance, curve_sink()));
    }

    void take(GPA_Result result) {
        if (result != GPA_OK && result_ == GPA_OK) fail(result);
    }

    const Settings& settings_;
    Budget budget_;
    PieceWriter writer_;
    Dasher dasher_;
    Vector<Vertex> vertices_;
    GPA_Result result_ = GPA_OK;
};

}  // namespace
}  // namespace revorav::stroker

using namespace revorav::stroker;

GPA_Result GPA_path_stroke_thin_or_wide(GMM_Inst* allocator, const GPA_Path* path, const GPA_StrokeParams* stroke,
                                        const GGO_Xform* transform, uint32_t family, GPA_StrokePieceFn consume,
                                        void* context, const GPA_StrokeQuality* quality) {
    if (!allocator || !path || !stroke || !consume) return GPA_INVALID;
    Settings settings{};
    if (GPA_Result result = read_settings(*stroke, transform, family, quality, settings); result != GPA_OK) {
        return result;
    }
    if (GPA_Result result = revorav::check_path(*path); result != GPA_OK) return result;
    return Stroker(allocator, settings, consume, context).run(*path);
}
