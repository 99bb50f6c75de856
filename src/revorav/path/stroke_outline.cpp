// Widening. The outline of an open centre line walks one side forwards, round the end cap, back along the other
// side and round the start cap; a closed line gives one loop on each side. At a corner the outer side gets the join
// and the inner side passes through the corner itself. The outline then adds up, winding for winding, to the
// segments' rectangles, the joins' wedges and the caps, which all turn the same way: under the non-zero rule it
// covers exactly their union, however the sides cross.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "revorav/path/stroke.h"

namespace revorav::stroker {
namespace {

// When a piece holds this many points, it is handed out at the end of the outline.
constexpr size_t kPiecePoints = 8192;
// Half a turn of a round cap takes at most this many corners.
constexpr double kMaxArcCorners = 32768;

constexpr GGO_Point turned_left(GGO_Point p) {
    return {-p.y, p.x};
}

GGO_Point rotated(GGO_Point p, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    return {p.x * c - p.y * s, p.x * s + p.y * c};
}

// One side of a centre line, walked forwards or backwards. Walking backwards reverses every direction, which moves
// the offsets to the other side: the same code then draws it.
class Side {
public:
    Side(const Polyline& line, bool backwards) : line_(line), backwards_(backwards) {}

    size_t segments() const { return line_.closed ? line_.count : line_.count - 1; }

    GGO_Point point(size_t i) const { return vertex(i).point; }
    bool smooth(size_t i) const { return vertex(i).smooth; }

    // Of the segment that leaves corner i.
    GGO_Point direction(size_t i) const {
        if (!backwards_) return line_.vertices[i % line_.count].direction;
        // Backwards, segment i runs from corner n - i to n - i - 1 (modulo n when closed).
        const size_t n = line_.count;
        const size_t forward = line_.closed ? (2 * n - i - 1) % n : n - i - 2;
        return line_.vertices[forward].direction * -1.0;
    }

private:
    const Vertex& vertex(size_t i) const {
        const size_t n = line_.count;
        if (!backwards_) return line_.vertices[i % n];
        return line_.vertices[line_.closed ? (n - i % n) % n : n - 1 - i];
    }

    const Polyline& line_;
    bool backwards_;
};

class Widener {
public:
    Widener(const Style& style, PieceWriter& writer) : style_(style), writer_(writer) {}

    GPA_Result draw(const Polyline& line) {
        if (line.count == 1) return draw_dot(line.vertices[0]);
        if (line.closed) {
            for (bool backwards : {false, true}) {
                walk(Side(line, backwards), true, true);
                if (GPA_Result result = finish_outline(); result != GPA_OK) return result;
            }
            return GPA_OK;
        }
        walk(Side(line, false), false, true);
        walk(Side(line, true), false, false);
        return finish_outline();
    }

private:
    // The offset to the side that is walked, for a segment of direction d.
    GGO_Point offset(GGO_Point d) const { return turned_left(d) * (style_.side * style_.half_width); }

    GPA_Result draw_dot(const Vertex& vertex) {
        if (style_.cap == Cap::butt) return GPA_OK;
        const GGO_Point d = vertex.direction;
        writer_.move_to(vertex.point + offset(d));
        cap(vertex.point, d);
        cap(vertex.point, d * -1.0);
        return finish_outline();
    }

    GPA_Result finish_outline() { return failure_ != GPA_OK ? failure_ : writer_.end_outline(GPA_CLOSED); }

    // Along one side; an open line ends with the cap at its far end. Corner indices wrap on a closed line.
    void walk(const Side& side, bool closed, bool begin) {
        const size_t segments = side.segments();
        if (begin) writer_.move_to(side.point(0) + offset(side.direction(0)));
        for (size_t i = 0; i < segments; ++i) {
            const GGO_Point d = side.direction(i);
            const size_t corner = i + 1;
            writer_.line_to(side.point(corner) + offset(d));
            if (closed || corner < segments) {
                join(side.point(corner), d, side.direction(corner), side.smooth(corner));
            } else {
                cap(side.point(corner), d);
            }
        }
    }

    // From the offset of `in` to the offset of `out`, round corner v.
    void join(GGO_Point v, GGO_Point in, GGO_Point out, bool smooth) {
        const double turn = cross(in, out);
        const double along = dot(in, out);
        if (turn == 0 && along > 0) return;  // straight on
        const GGO_Point a = offset(in), b = offset(out);
        if (turn * style_.side > 0) {
            // The inner side.
            writer_.line_to(v);
            writer_.line_to(v + b);
            return;
        }
        switch (smooth ? Join::round : style_.join) {
            case Join::round: arc(v, a, turn == 0 ? half_turn_towards(a, in) : std::atan2(turn, along), b); return;
            case Join::mitre:
                if (mitre_fits(along)) writer_.line_to(v + a + in * (style_.half_width * std::abs(turn) / (1 + along)));
                break;
            case Join::clipped_mitre: clipped_mitre(v, in, out, a, b, turn, along); break;
            case Join::bevel: break;
        }
        writer_.line_to(v + b);
    }

    // Within the limit, mitre length / width = 1 / cos(turn / 2).
    bool mitre_fits(double along) const { return style_.mitre_limit * style_.mitre_limit * (1 + along) >= 2; }

    // Cut off square to the bisector at the limit's distance from the corner; a bevel if that is nearer.
    void clipped_mitre(GGO_Point v, GGO_Point in, GGO_Point out, GGO_Point a, GGO_Point b, double turn, double along) {
        if (mitre_fits(along)) {
            writer_.line_to(v + a + in * (style_.half_width * std::abs(turn) / (1 + along)));
            return;
        }
        const GGO_Point outward = in - out;
        const GGO_Point u = outward * (1 / std::hypot(outward.x, outward.y));
        const double limit = style_.mitre_limit * style_.half_width;
        const double bevel = dot(a, u);
        if (limit <= bevel) return;
        const double t = (limit - bevel) / dot(in, u);
        writer_.line_to(v + a + in * t);
        writer_.line_to(v + b - out * t);
    }

    // At the end of a segment of direction d, from the offset to its opposite.
    void cap(GGO_Point v, GGO_Point d) {
        const GGO_Point n = offset(d);
        switch (style_.cap) {
            case Cap::butt: break;
            case Cap::round: arc(v, n, half_turn_towards(n, d), n * -1.0); return;
            case Cap::square: {
                const GGO_Point reach = d * style_.half_width;
                writer_.line_to(v + n + reach);
                writer_.line_to(v - n + reach);
                break;
            }
        }
        writer_.line_to(v - n);
    }

    // Half a turn from `from`, passing through `through`.
    static double half_turn_towards(GGO_Point from, GGO_Point through) {
        return cross(from, through) >= 0 ? std::numbers::pi : -std::numbers::pi;
    }

    // Corners on the circle round v, from offset `from` turning by `angle` to offset `to`.
    void arc(GGO_Point v, GGO_Point from, double angle, GGO_Point to) {
        const double steps = std::ceil(std::abs(angle) / style_.arc_step);
        if (!(steps <= kMaxArcCorners)) {
            failure_ = GPA_TOO_COMPLEX;
        } else if (steps > 1) {
            const int count = static_cast<int>(steps);
            for (int i = 1; i < count; ++i) writer_.line_to(v + rotated(from, angle * i / count));
        }
        writer_.line_to(v + to);
    }

    const Style& style_;
    PieceWriter& writer_;
    GPA_Result failure_ = GPA_OK;
};

// A thin stroke is its centre line.
GPA_Result draw_centre_line(const Polyline& line, const Style& style, PieceWriter& writer) {
    if (line.count == 1) {
        if (style.cap == Cap::butt) return GPA_OK;
        writer.dot(line.vertices[0].point);
        return writer.end_outline(GPA_OPEN);
    }
    writer.move_to(line.vertices[0].point);
    for (size_t i = 1; i < line.count; ++i) writer.line_to(line.vertices[i].point);
    return writer.end_outline(line.closed ? GPA_CLOSED : GPA_OPEN);
}

}  // namespace

GPA_Result draw_polyline(const Polyline& line, const Style& style, PieceWriter& writer) {
    if (line.count == 0) return GPA_OK;
    if (writer.thin()) return draw_centre_line(line, style, writer);
    // Each side has about two points a corner, and the caps or the closing joins a few more; a piece is handed
    // out at kPiecePoints.
    writer.reserve(std::min(4 * line.count + 8, kPiecePoints));
    return Widener(style, writer).draw(line);
}

void PieceWriter::move_to(GGO_Point point) {
    flush_pending();
    first_ = last_ = map_point(transform_, point);
    builder_.move_to(first_);
    count_point();
}

void PieceWriter::line_to(GGO_Point point) {
    const GGO_Point device = map_point(transform_, point);
    if (device == last_) return;
    flush_pending();
    pending_ = last_ = device;
    has_pending_ = true;
}

void PieceWriter::dot(GGO_Point point) {
    move_to(point);
    builder_.line_to(first_);
    count_point();
}

void PieceWriter::count_point() {
    ++points_;
    if (result_ == GPA_OK && !budget_.spend()) result_ = GPA_TOO_COMPLEX;
}

void PieceWriter::flush_pending() {
    if (!has_pending_) return;
    has_pending_ = false;
    builder_.line_to(pending_);
    count_point();
}

GPA_Result PieceWriter::end_outline(GPA_Closing closing) {
    if (has_pending_ && closing == GPA_CLOSED && pending_ == first_) has_pending_ = false;
    flush_pending();
    builder_.end_outline(closing);
    if (result_ == GPA_OK) result_ = builder_.result();
    if (result_ == GPA_OK && points_ >= kPiecePoints) result_ = deliver();
    return result_;
}

GPA_Result PieceWriter::finish() {
    if (result_ == GPA_OK) result_ = deliver();
    return result_;
}

GPA_Result PieceWriter::deliver() {
    if (builder_.empty()) return GPA_OK;
    GPA_Path piece = builder_.view();
    if (!delivery_.consume(delivery_.context, &piece, delivery_.family, delivery_.thin)) return GPA_STOPPED;
    builder_.clear();
    points_ = 0;
    return GPA_OK;
}

}  // namespace revorav::stroker
