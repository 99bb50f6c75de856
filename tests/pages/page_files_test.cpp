// The reference host's page files say how large the page is printed: PNG in pixels a metre, TIFF in pixels an inch.
#include "page_support.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>

namespace {

// Neither test reads the samples back, so a 4 by 3 raster of one flat value is enough to get a
// file with a header.
host::Raster small_page(host::Space space) {
    host::Raster raster(4, 3, host::pixel_format(space, 8, false));
    std::fill(raster.pixels.begin(), raster.pixels.end(), uint8_t(0x80));
    return raster;
}

TEST(PageFiles, PngCarriesItsResolution) {
    const std::string path = std::string(PAGES_OUTPUT_DIR) + "/resolution-test.png";
    std::string error;
    ASSERT_TRUE(host::write_png(small_page(host::Space::rgb), path, &error, 600)) << error;

    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_uint_32 x = 0, y = 0;
    // PNG_RESOLUTION_METER is 1, so a file without a pHYs chunk leaves -1 here and fails the unit
    // check.
    int unit = -1;
    // libpng reports a read error by jumping back here with a nonzero value, which skips the reads
    // and goes on to the cleanup.
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_read_info(png, info);
        png_get_pHYs(png, info, &x, &y, &unit);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    EXPECT_EQ(unit, PNG_RESOLUTION_METER);
    EXPECT_EQ(x, 23622u);  // 600 / 0.0254, rounded
    EXPECT_EQ(y, 23622u);
}

TEST(PageFiles, TiffCarriesItsResolution) {
    const std::string path = std::string(PAGES_OUTPUT_DIR) + "/resolution-test.tif";
    std::string error;
    ASSERT_TRUE(host::write_tiff(small_page(host::Space::cmyk), path, &error, 300)) << error;

    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // TIFFGetField is variadic and writes through untyped pointers, so these must be exactly float
    // and uint16_t, as libtiff defines the tags.
    float x = 0, y = 0;
    uint16_t unit = 0;
    // EXPECT rather than ASSERT lets a missing tag still reach TIFFClose.
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit), 1);
    TIFFClose(tiff);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 300.0f);
    EXPECT_EQ(unit, RESUNIT_INCH);
}

}  // namespace
