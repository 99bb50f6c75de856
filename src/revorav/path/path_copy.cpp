// Deep copies of paths into memory that the caller sized. A copy holds no stairs: their two-byte steps would
// misalign what follows and they cannot be transformed in place, so each becomes lines.
#include <revorav/path.h>

#include <cstring>

#include "revorav/path/outline.h"
#include "revorav/support/numeric.h"
#include "revorav/support/path_checks.h"

namespace {

using namespace revorav;

// The copy is the path record, its subpaths, then their segments, each part a multiple of 8 bytes.
constexpr size_t kHeadBytes = round_up(sizeof(GPA_Path), size_t{8});
static_assert(sizeof(GPA_Subpath) % 8 == 0 && sizeof(GGO_Point) % 8 == 0 && sizeof(GPA_Cubic) % 8 == 0 &&
              sizeof(GPA_Quadratic) % 8 == 0 && sizeof(GPA_Conic) % 8 == 0);

// Two lines a stair.
size_t expanded_lines(const GPA_Subpath& subpath) {
    return 2 * size_t{subpath.count};
}

// Subpaths in the copy: a staircase that expands to more lines than a subpath holds continues over several, and a
// kind that is not known is left out, as every reader skips it.
size_t copied_subpaths(const GPA_Subpath& subpath) {
    if (path::segment_size(subpath.kind) == 0) return 0;
    if (subpath.kind != GPA_STAIRCASE) return 1;
    return std::max<size_t>(1, divide_up(expanded_lines(subpath), size_t{GPA_MAX_SEGMENTS}));
}

size_t copied_segment_bytes(const GPA_Subpath& subpath) {
    if (subpath.kind == GPA_STAIRCASE) return expanded_lines(subpath) * sizeof(GGO_Point);
    return subpath.count * path::segment_size(subpath.kind);
}

// Writes the staircase's lines from `data` on, in as many subpaths as they need, and returns the end of them.
std::byte* expand_staircase(const GPA_Subpath& staircase, GPA_Subpath*& next_subpath, std::byte* data) {
    GPA_Subpath* piece = next_subpath++;
    *piece = {.start = staircase.start,
              .kind = GPA_LINES,
              .closing = GPA_CONTINUES,
              .count = 0,
              .points = reinterpret_cast<GGO_Point*>(data)};
    GGO_Point piece_origin{0, 0};  // from the staircase's start
    GGO_Point last{0, 0};
    path::for_each_stair_corner(staircase, [&](GGO_Point offset) {
        if (piece->count == GPA_MAX_SEGMENTS) {
            // The next piece starts where this one ends; offsets stay exact, being whole numbers.
            GPA_Subpath* following = next_subpath++;
            *following = {.start = staircase.start + last,
                          .kind = GPA_LINES,
                          .closing = GPA_CONTINUES,
                          .count = 0,
                          .points = piece->points + piece->count};
            piece = following;
            piece_origin = last;
        }
        piece->points[piece->count++] = offset - piece_origin;
        last = offset;
    });
    piece->closing = staircase.closing;
    return reinterpret_cast<std::byte*>(piece->points + piece->count);
}

}  // namespace

size_t GPA_path_calc_bytes_used(const GPA_Path* path) {
    if (!has_records(path)) return 0;
    size_t subpaths = 0;
    size_t bytes = kHeadBytes;
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        const GPA_Subpath& subpath = path->subpaths[i];
        if (copied_subpaths(subpath) == 0) continue;
        subpaths += copied_subpaths(subpath);
        bytes += copied_segment_bytes(subpath);
    }
    if (subpaths > GPA_MAX_SUBPATHS) return 0;
    return bytes + subpaths * sizeof(GPA_Subpath);
}

GPA_Path* GPA_path_deep_copy_prealloc(void* memory, const GPA_Path* path) {
    if (!memory || GPA_path_calc_bytes_used(path) == 0) return nullptr;
    size_t subpath_count = 0;
    for (uint32_t i = 0; i < path->subpath_count; ++i) subpath_count += copied_subpaths(path->subpaths[i]);

    auto* bytes = static_cast<std::byte*>(memory);
    auto* copy = reinterpret_cast<GPA_Path*>(bytes);
    auto* subpaths = reinterpret_cast<GPA_Subpath*>(bytes + kHeadBytes);
    std::byte* data = reinterpret_cast<std::byte*>(subpaths + subpath_count);
    *copy = *path;
    copy->subpath_count = static_cast<uint16_t>(subpath_count);
    copy->subpaths = subpaths;

    GPA_Subpath* next = subpaths;
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        const GPA_Subpath& subpath = path->subpaths[i];
        if (copied_subpaths(subpath) == 0) continue;
        if (subpath.kind == GPA_STAIRCASE) {
            data = expand_staircase(subpath, next, data);
            continue;
        }
        const size_t segment_bytes = copied_segment_bytes(subpath);
        *next = subpath;
        next->points = reinterpret_cast<GGO_Point*>(data);
        if (segment_bytes > 0) std::memcpy(data, subpath.points, segment_bytes);
        data += segment_bytes;
        ++next;
    }
    return copy;
}
