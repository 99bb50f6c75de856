// Comparing two renders of one page sample by sample, and the images a failed comparison leaves behind.
#include "roads.h"

#include <algorithm>
#include <sstream>

namespace roads {
namespace {

// What a page looks like on screen, whatever its format: grey and RGB as they are, CMYK over white, and screened
// samples at their full level.
host::Raster visible(const host::Raster& raster) {
    host::Raster rgb(raster.width, raster.height, host::pixel_format(host::Space::rgb, 8, false));
    const SO_PixelFormat& format = raster.format;
    for (uint32_t y = 0; y < raster.height; ++y)
        for (uint32_t x = 0; x < raster.width; ++x) {
            uint8_t* out = rgb.row(y) + size_t(x) * 3;
            for (uint32_t c = 0; c < 3; ++c) {
                if (format.model == GBC_MODEL_SUBTRACTIVE) {
                    // Black is added to each of the three inks and the sum is capped at full
                    // level: 40000 and 30000 make 70000, taken as 65535, so the byte is 255 - 255
                    // = 0. Without the cap the subtraction would go below zero and wrap in the
                    // byte.
                    const uint32_t ink = raster.sample(x, y, c) + raster.sample(x, y, 3);
                    out[c] = uint8_t(255 - std::min<uint32_t>(65535, ink) / 257);
                } else {
                    // A single grey channel is repeated into all three; the high byte of a 16-bit
                    // sample is kept, so 0x8000 gives 128.
                    out[c] = uint8_t(raster.sample(x, y, format.channels == 1 ? 0 : c) >> 8);
                }
            }
        }
    return rgb;
}

}  // namespace

void leave_images(const std::string& name, const host::Raster& expected, const host::Raster& actual) {
    const host::Raster want = visible(expected), got = visible(actual);
    // Copied for its size; the loop then overwrites the bytes. Differences are shown eight times
    // as large, so 3 becomes 24 and anything from 32 up is full white.
    host::Raster difference = want;
    for (size_t i = 0; i < difference.pixels.size() && i < got.pixels.size(); ++i)
        difference.pixels[i] = uint8_t(std::min(255, 8 * std::abs(int(want.pixels[i]) - int(got.pixels[i]))));
    std::string error;
    const std::string stem = std::string(ROADS_OUTPUT_DIR) + "/" + name;
    host::write_png(want, stem + "-expected.png", &error);
    host::write_png(got, stem + "-actual.png", &error);
    host::write_png(difference, stem + "-difference.png", &error);
}

::testing::AssertionResult same_pixels(const host::Raster& expected, const host::Raster& actual,
                                       const std::string& name) {
    // This has to come before the loop, which reads both pages at the expected page's coordinates
    // and channels.
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.format.channels != actual.format.channels || expected.format.bits != actual.format.bits)
        return ::testing::AssertionFailure() << name << ": the two pages differ in size or format";
    const uint32_t channels = expected.format.channels;
    uint64_t differing = 0;
    std::ostringstream first;
    for (uint32_t y = 0; y < expected.height; ++y)
        for (uint32_t x = 0; x < expected.width; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t want = expected.sample(x, y, c), got = actual.sample(x, y, c);
                if (want == got) continue;
                // Counts samples, not pixels, so one wrong pixel can add several. Only the first
                // in reading order is described.
                if (differing++ == 0)
                    first << " first at (" << x << ", " << y << ") channel " << c << ": " << want << " against " << got;
            }
    if (differing == 0) return ::testing::AssertionSuccess();
    // `name` becomes part of the file paths, so comparisons that share a name also share their
    // image files.
    leave_images(name, expected, actual);
    return ::testing::AssertionFailure() << name << ": " << differing << " samples differ;" << first.str()
                                         << " (images left as " << name << "-*.png)";
}

}  // namespace roads
