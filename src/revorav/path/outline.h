// Walking the subpaths of a GPA_Path: segment sizes, staircase corners, and outlines as chains of absolute
// vertices. Shared by the path tests, the copy and the flattener.
#pragma once

#include <revorav/path.h>

#include <cstddef>

#include "revorav/support/geometry.h"

namespace revorav::path {

// Bytes of one segment of a kind, 0 for a kind that is not known.
constexpr size_t segment_size(uint8_t kind) {
    switch (kind) {
        case GPA_LINES: return sizeof(GGO_Point);
        case GPA_CUBICS: return sizeof(GPA_Cubic);
        case GPA_QUADRATICS: return sizeof(GPA_Quadratic);
        case GPA_CONICS: return sizeof(GPA_Conic);
        case GPA_STAIRCASE: return sizeof(GPA_Step);
        default: return 0;
    }
}

// Calls corner(offset) for both corners of every stair, as offsets from the subpath's start. The offsets are sums
// of small integers, so they are exact.
template <class Corner>
void for_each_stair_corner(const GPA_Subpath& subpath, Corner&& corner) {
    const double down = subpath.downwards ? 1 : -1;
    GGO_Point offset{0, 0};
    for (uint32_t i = 0; i < subpath.count; ++i) {
        offset.y += down * subpath.steps[i].dy;
        corner(offset);
        offset.x += subpath.steps[i].dx;
        corner(offset);
    }
}

// Calls vertex(point) for every vertex of a subpath of lines or stairs, its start excluded.
template <class Vertex>
void for_each_vertex(const GPA_Subpath& subpath, Vertex&& vertex) {
    if (subpath.kind == GPA_STAIRCASE) {
        for_each_stair_corner(subpath, [&](GGO_Point offset) { vertex(subpath.start + offset); });
    } else {
        for (uint32_t i = 0; i < subpath.count; ++i) vertex(subpath.start + subpath.points[i]);
    }
}

// Receives the outlines of a path. An outline runs from the start of a subpath through every subpath that
// continues it; the line back to its first vertex is implied, since every outline is closed when filled.
struct OutlineVisitor {
    void begin(GGO_Point) {}
    void vertex(GGO_Point) {}
    void end() {}
};

// Walks every outline of a path of lines and stairs. False, before any call, when a subpath holds curves or a kind
// that is not known.
template <class Visitor>
bool for_each_outline(const GPA_Path& path, Visitor& visitor) {
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        const uint8_t kind = path.subpaths[i].kind;
        if (kind != GPA_LINES && kind != GPA_STAIRCASE) return false;
    }
    bool open = false;
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        const GPA_Subpath& subpath = path.subpaths[i];
        if (open) {
            visitor.vertex(subpath.start);
        } else {
            visitor.begin(subpath.start);
        }
        for_each_vertex(subpath, [&](GGO_Point point) { visitor.vertex(point); });
        open = subpath.closing == GPA_CONTINUES;
        if (!open) visitor.end();
    }
    if (open) visitor.end();
    return true;
}

}  // namespace revorav::path
