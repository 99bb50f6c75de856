// A colour comes out the same whatever road it takes to the output: written straight by its fill or composited and
// converted by the stack writer.
#include "page_support.h"

namespace {

// Five additive channels: a CMYK page's colours are converted on the way out, by both roads alike.
TEST(ColourRoads, ACmykFillReachesAdditiveFiveChannelOutputConvertedByEitherRoad) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = 20, options.height = 2;
    options.space = host::Space::cmyk;
    options.render.output = SO_PixelFormat{8, false, false, 5, GBC_MODEL_ADDITIVE};
    host::Page page(options);
    host::Path opaque = host::Path().rectangle(0, 0, 10, 2), translucent = host::Path().rectangle(10, 0, 10, 2);
    ASSERT_TRUE(page.fill(opaque, host::cmyk(200 / 255.f, 0, 0, 100 / 255.f))) << page.error();
    ASSERT_TRUE(page.fill(translucent, host::cmyk(200 / 255.f, 0, 0, 100 / 255.f, 254 / 255.f))) << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    const host::Raster& r = page.raster();
    const uint32_t want[] = {0, 155, 155, 255, 255};
    for (uint32_t x : {0u, 9u, 10u, 19u})
        for (uint32_t c = 0; c < 5; ++c)
            EXPECT_NEAR(int(r.sample(x, 1, c) >> 8), int(want[c]), x < 10 ? 0 : 1) << x << " " << c;
}

}  // namespace
