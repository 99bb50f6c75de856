// Pages whose lines mostly replay the spans of the line before: rows of small glyph-like marks, as a page of text has,
// and a map of upright and slanted polygons, strokes and translucent areas. In every output layout, from 8-bit colour
// to screened and packed samples, the page comes out byte for byte as when bands of one line make every line the
// first of its run, and as when reclaim mode decides every span afresh.
#include "page_support.h"

#include <random>

namespace {

constexpr uint32_t kWidth = 300, kHeight = 220;

bool draw_text_rows(host::Page& page, std::mt19937& random) {
    bool ok = true;
    for (uint32_t row = 8; ok && row + 14 < kHeight; row += 18) {
        for (uint32_t x = 4 + random() % 6; ok && x + 8 < kWidth; x += 5 + random() % 6) {
            // A stem, a slanted stroke or a bowl: edges that stay put for lines and edges that move every line.
            const double top = row + random() % 4, bottom = row + 10 + random() % 4, w = 2 + random() % 4;
            host::Path mark;
            switch (random() % 3) {
                case 0: mark.move_to(x, top).line_to(x + w, top).line_to(x + w, bottom).line_to(x, bottom); break;
                case 1:
                    mark.move_to(x, bottom).line_to(x + 2, top).line_to(x + 2 + w, top).line_to(x + w, bottom);
                    break;
                default: mark.ellipse(x + w / 2, (top + bottom) / 2, w / 2 + 1, (bottom - top) / 2); break;
            }
            ok = page.fill(mark, host::grey(0.0f));
        }
    }
    return ok;
}

bool draw_map(host::Page& page, std::mt19937& random) {
    auto unit = [&] { return float(random() % 256) / 255.0f; };
    bool ok = true;
    for (int i = 0; ok && i < 60; ++i) {
        const double cx = random() % kWidth, cy = random() % kHeight, reach = 6 + random() % 40;
        host::Path path;
        if (random() % 2) {
            path.move_to(cx - reach, cy - reach).line_to(cx + reach, cy - reach);
            path.line_to(cx + reach, cy + reach).line_to(cx - reach, cy + reach);
        } else {
            const int corners = 3 + int(random() % 5);
            path = pages::scattered_polygon(random, cx, cy, reach, corners);
        }
        const float opacity = random() % 3 == 0 ? 0.3f + 0.5f * unit() : 1.0f;
        const host::Paint colour = host::rgb(unit(), unit(), unit(), opacity);
        ok = random() % 4 == 0 ? page.stroke(path, host::Stroke{1.0f + float(random() % 4)}, colour)
                               : page.fill(path, colour, random() % 3 == 0);
    }
    return ok;
}

struct Layout {
    host::Space space;
    uint32_t bits;
};

class ReplayedRuns : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        arena_ = GAM_new_heap(65536, 0);
        const GMM_Config config{arena_, "replayed runs dither", true};
        allocator_ = GMM_new_on_gam(&config);
    }
    void TearDown() override {
        for (SO_DitherMatrix* matrix : matrices_) SO_free_dither_matrix(allocator_, matrix);
        GMM_delete(allocator_);
        arena_->Delete(arena_);
    }

    std::vector<uint8_t> render(const Layout& layout, uint32_t band, uint64_t memory_limit, std::string* error) {
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = kWidth, options.height = kHeight;
        options.space = layout.space;
        options.render.output = host::pixel_format(layout.space, layout.bits, false);
        if (layout.bits < 8) {
            SO_DitherMatrix* matrix = host::read_dither_matrix(DITHER_FILE, int(layout.bits),
                                                               host::screen_planes(layout.space), allocator_, error);
            if (!matrix) return {};
            matrices_.push_back(matrix);
            options.render.dither = matrix;
        }
        options.render.band_height = band;
        options.render.memory_limit = memory_limit;
        host::Page page(options);
        std::mt19937 random(GetParam());
        if (!draw_text_rows(page, random) || !draw_map(page, random) || !page.finish()) {
            *error = page.error();
            return {};
        }
        return page.raster().pixels;
    }

private:
    GAM_Inst* arena_ = nullptr;
    GMM_Inst* allocator_ = nullptr;
    std::vector<SO_DitherMatrix*> matrices_;
};

TEST_P(ReplayedRuns, MatchEveryLineDecidedAfresh) {
    const Layout layouts[] = {
        {host::Space::rgb, 8},  {host::Space::grey, 8}, {host::Space::cmyk, 16},
        {host::Space::cmyk, 1}, {host::Space::cmyk, 4}, {host::Space::grey, 2},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "space " << int(layout.space) << " at " << layout.bits << " bits");
        std::string error;
        const std::vector<uint8_t> replayed = render(layout, 128, 0, &error);
        ASSERT_FALSE(replayed.empty()) << error;
        const std::vector<uint8_t> line_by_line = render(layout, 1, 0, &error);
        ASSERT_FALSE(line_by_line.empty()) << error;
        EXPECT_TRUE(replayed == line_by_line) << "bands of one line";
        const std::vector<uint8_t> afresh = render(layout, 128, 1, &error);
        ASSERT_FALSE(afresh.empty()) << error;
        EXPECT_TRUE(replayed == afresh) << "reclaim mode";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplayedRuns, ::testing::Range(1u, 5u));

}  // namespace
