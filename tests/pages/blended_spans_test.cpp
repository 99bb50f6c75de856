// Pages of many large translucent shapes, strokes and clipped shapes in blend modes, inside a group as a page over
// paper is: nearly every span is a composited stack of many levels, and most crossings see on one line the levels
// they saw on the line before. Whatever span processing keeps from line to line, the page comes out byte for byte as
// when every span of every line is decided afresh, which the renderer does once a tiny memory limit puts it in
// reclaim mode, and as when bands of one line make every line the first of its run. A group-structured list of the
// page, whose sweep keeps what a plain list's walk keeps, gives the same bytes.
#include "page_support.h"

#include <random>

namespace {

constexpr uint32_t kWidth = 240, kHeight = 200;

bool draw_blends(host::Page& page, uint32_t seed) {
    std::mt19937 random(seed);
    const uint16_t modes[] = {VYM_BLEND_NORMAL, VYM_BLEND_MULTIPLY, VYM_BLEND_SCREEN,
                              VYM_BLEND_DARKEN, VYM_BLEND_LIGHTEN,  VYM_BLEND_DIFFERENCE};
    auto unit = [&] { return float(random() % 256) / 255.0f; };
    bool ok = page.begin_group(1.0f);
    for (int i = 0; ok && i < 40; ++i) {
        // Shapes of five to eight points spread over most of the page, so that their edges cross one another.
        const double cx = random() % kWidth, cy = random() % kHeight, reach = 40 + random() % 120;
        const int corners = 5 + int(random() % 4);
        host::Path path = pages::scattered_polygon(random, cx, cy, reach, corners);
        const host::Paint colour = host::rgb(unit(), unit(), unit());
        const bool even_odd = random() % 3 == 0;
        switch (random() % 6) {
            case 0: ok = page.fill(path, colour, even_odd); break;  // opaque: hides what is below it
            case 1: ok = page.fill(path, host::rgb(unit(), unit(), unit(), 0.2f + 0.6f * unit()), even_odd); break;
            case 2:
                ok = page.begin_group(0.5f, modes[random() % 6]) &&
                     page.stroke(path, host::Stroke{1.0f + float(random() % 6)}, colour) && page.end_group();
                break;
            case 3: {
                // A clip crossing every shape drawn through it.
                host::Path clip = host::Path().ellipse(cx, cy, reach, reach / 2);
                ok = page.push_clip(clip, even_odd) &&
                     page.fill(path, host::rgb(unit(), unit(), unit(), 0.5f), !even_odd);
                page.pop_clip();
                break;
            }
            default:
                ok = page.begin_group(0.3f + 0.6f * unit(), modes[random() % 6]) && page.fill(path, colour, even_odd) &&
                     page.end_group();
                break;
        }
    }
    return ok && page.end_group();
}

std::vector<uint8_t> render(uint32_t seed, uint32_t band, uint64_t memory_limit, std::string* error,
                            bool groups = false) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.group_structure = groups;
    options.width = kWidth, options.height = kHeight;
    options.render.band_height = band;
    options.render.memory_limit = memory_limit;
    host::Page page(options);
    if (!draw_blends(page, seed) || !page.finish()) {
        *error = page.error();
        return {};
    }
    return page.raster().pixels;
}

class BlendedSpans : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BlendedSpans, KeptDecisionsMatchEverySpanDecidedAfresh) {
    std::string error;
    const std::vector<uint8_t> afresh = render(GetParam(), 64, 1, &error);
    ASSERT_FALSE(afresh.empty()) << error;
    const std::vector<uint8_t> line_by_line = render(GetParam(), 1, 0, &error);
    ASSERT_FALSE(line_by_line.empty()) << error;
    EXPECT_TRUE(line_by_line == afresh) << "bands of one line";
    for (uint32_t band : {64u, kHeight}) {
        const std::vector<uint8_t> kept = render(GetParam(), band, 0, &error);
        ASSERT_FALSE(kept.empty()) << error;
        EXPECT_TRUE(kept == afresh) << "bands of " << band << " lines";
    }
}

TEST_P(BlendedSpans, GroupStructuredListsGiveThePlainPageByteForByte) {
    std::string error;
    const std::vector<uint8_t> afresh = render(GetParam(), 64, 1, &error);
    ASSERT_FALSE(afresh.empty()) << error;
    for (uint32_t band : {1u, 64u, kHeight}) {
        const std::vector<uint8_t> grouped = render(GetParam(), band, 0, &error, true);
        ASSERT_FALSE(grouped.empty()) << error;
        EXPECT_TRUE(grouped == afresh) << "bands of " << band << " lines";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlendedSpans, ::testing::Range(1u, 7u));

}  // namespace
