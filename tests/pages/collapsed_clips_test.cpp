// A stack of clips deep enough to be collapsed into one path paints what its one effective clip paints, pixel for
// pixel: here 30 rectangles that cover the page with a concave pentagon, against the pentagon alone.
#include "page_support.h"

namespace {

constexpr uint32_t kSize = 200;

// The page painted black through the pentagon, under `rectangles` clips that cover the page first.
std::vector<uint8_t> paint_through(host::Path& pentagon, int rectangles) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = options.height = kSize;
    host::Page page(options);
    std::vector<host::Path> covers(static_cast<size_t>(rectangles));
    bool ok = true;
    for (int i = 0; ok && i < rectangles; ++i) {
        covers[size_t(i)].rectangle(-2 - i, -3 - i * 0.5, kSize + 10 + i, kSize + 20);
        ok = page.push_clip(covers[size_t(i)]);
    }
    host::Path all = host::Path().rectangle(0, 0, kSize, kSize);
    ok = ok && page.push_clip(pentagon) && page.fill(all, host::rgb(0, 0, 0)) && page.finish();
    EXPECT_TRUE(ok) << page.error();
    return ok ? pages::to_rgb(page.raster()).pixels : std::vector<uint8_t>{};
}

TEST(CollapsedClips, AConcavePentagonUnderCoveringRectanglesPaintsWhatItPaintsAlone) {
    for (uint32_t seed = 0; seed < 48; ++seed) {
        std::mt19937 random(seed);
        auto at = [&](double low, double high) { return low + (high - low) * double(random() % 1000) / 1000.0; };
        double v[10];
        for (double* range = v; const auto& [low, high] : {std::pair{10.0, 60.0},
                                                           {10.0, 40.0},
                                                           {120.0, 190.0},
                                                           {5.0, 60.0},
                                                           {130.0, 190.0},
                                                           {120.0, 190.0},
                                                           {60.0, 100.0},
                                                           {60.0, 110.0},
                                                           {5.0, 60.0},
                                                           {130.0, 190.0}}) {
            *range++ = at(low, high);
        }
        // The fourth corner reaches in: the pentagon is concave there.
        host::Path pentagon;
        pentagon.move_to(v[0], v[1]).line_to(v[2], v[3]).line_to(v[4], v[5]).line_to(v[6], v[7]).line_to(v[8], v[9]);
        pentagon.close();
        const std::vector<uint8_t> alone = paint_through(pentagon, 0);
        const std::vector<uint8_t> deep = paint_through(pentagon, 30);
        ASSERT_EQ(alone.size(), deep.size());
        size_t differ = 0;
        for (size_t i = 0; i < alone.size(); ++i) differ += alone[i] != deep[i];
        EXPECT_EQ(differ, 0u) << "pentagon " << seed;
        if (differ && alone.size() == size_t(kSize) * kSize * 3) {
            const pages::Rgb expected{kSize, kSize, alone}, actual{kSize, kSize, deep};
            pages::leave_images("collapsed-clips-" + std::to_string(seed), expected, actual);
        }
    }
}

}  // namespace
