// The reference host's paths. A subpath counts its segments in 16 bits, so an outline of more segments than that runs
// on through further subpaths and keeps every point.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HostPath, AnOutlineOfMoreSegmentsThanASubpathCountsKeepsEveryPoint) {
    for (const bool curves : {false, true}) {
        host::Path path;
        path.move_to(0, 0);
        constexpr uint32_t kSegments = 140000;  // two full subpaths and part of a third
        for (uint32_t i = 1; i <= kSegments; ++i) {
            const double x = i % 2 ? 1 : 0, y = i;
            if (curves) {
                path.cubic_to(x, y, x, y, x, y);
            } else {
                path.line_to(x, y);
            }
        }
        const GPA_Path* got = path.get();
        uint64_t segments = 0;
        for (uint16_t s = 0; s < got->subpath_count; ++s) {
            const GPA_Subpath& subpath = got->subpaths[s];
            segments += subpath.count;
            EXPECT_EQ(subpath.closing, s + 1 < got->subpath_count ? GPA_CONTINUES : GPA_OPEN) << curves << " " << s;
        }
        EXPECT_EQ(segments, kSegments) << curves;
        EXPECT_EQ(got->subpath_count, 3) << curves;
        // The last subpath starts where the one before it stopped and ends at the last point drawn.
        const GPA_Subpath& last = got->subpaths[got->subpath_count - 1];
        const GGO_Point end = last.points[(curves ? 3u * last.count : last.count) - 1];
        EXPECT_EQ(last.start.x + end.x, 0);
        EXPECT_EQ(last.start.y + end.y, double(kSegments));
        EXPECT_DOUBLE_EQ(got->box.y1, double(kSegments));
    }
}

}  // namespace
