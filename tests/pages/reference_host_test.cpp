// The reference host itself: what tests, the demo and the benchmark build on must take every road the builder asks of
// it, and a page must come out the same whichever road it takes.
#include "page_support.h"

#include <cstring>
#include <memory>

namespace {

// A smooth image with opacity drawn at a tenth of its size: the builder asks the host to deliver it reduced. Drawn
// from direct pixels or through the callbacks, it must give the same page, and that page must hold the picture.
TEST(ReferenceHost, ImageDrawnSmallerIsRescaledOnEitherRoad) {
    const host::Image picture = host::test_picture(600, 400, true);
    pages::Rgb rendered[2];
    for (bool callbacks : {false, true}) {
        host::PageOptions options;
        options.width = 120, options.height = 80;
        host::Page page(options);
        ASSERT_TRUE(page.image(picture, {0.1, 0, 0, 0.1, 20, 20}, true, callbacks) && page.finish())
            << (callbacks ? "through callbacks: " : "direct: ") << page.error();
        rendered[callbacks] = pages::to_rgb(page.raster());
    }
    if (rendered[0].pixels != rendered[1].pixels) pages::leave_images("host-rescaled-image", rendered[0], rendered[1]);
    EXPECT_TRUE(rendered[0].pixels == rendered[1].pixels);
    // The picture covers (20, 20) to (80, 60); outside it the page stays white, inside it is not.
    size_t painted = 0;
    for (uint32_t y = 22; y < 58; ++y)
        for (uint32_t x = 22; x < 78; ++x) {
            const uint8_t* p = rendered[0].at(x, y);
            painted += p[0] != 255 || p[1] != 255 || p[2] != 255;
        }
    EXPECT_GT(painted, size_t(36 * 56 / 2));
    const uint8_t* corner = rendered[0].at(100, 70);
    EXPECT_EQ(corner[0] & corner[1] & corner[2], 255);
}

}  // namespace
