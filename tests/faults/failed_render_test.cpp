// A render that fails part-way leaves the list as it found it: each block request of a render fails in turn, and the
// list rendered again afterwards gives the page its first render gave, plainly and group by group.
#include "host/host.h"
#include "support/test_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr double kScale = 0.25;  // a Letter page at 25 dpi

struct Render {
    bool ok = false;
    std::vector<uint8_t> pixels;
    size_t requests = 0;
    size_t blocks_left = 0;
};

// One render of the list in bands of 16 lines on an arena of its own, whose request `fail_at` is refused.
Render render(VELK_DisplayList* list, size_t fail_at) {
    test::TestArena arena(4096);
    if (fail_at != SIZE_MAX) arena.fail_request(fail_at);
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    const VELK_HostServices services{GOS_default_services(), GCD_default_services(), nullptr, nullptr};
    host::Raster raster;
    Render result;
    const bool guarded = true;  // each band ends at a guard page
    result.ok = host::render_list(list, host::pixel_format(host::Space::rgb, 8, false), 16, nullptr, 0, nullptr,
                                  &raster, &arena, &services, &errors, guarded);
    if (result.ok) result.pixels = raster.pixels;
    result.requests = arena.requests();
    result.blocks_left = arena.blocks_out();
    return result;
}

class FailedRender : public testing::TestWithParam<bool> {};

TEST_P(FailedRender, LeavesTheListToRenderAgainAsItWas) {
    std::string error;
    const auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = uint32_t(850 * kScale);
    options.height = uint32_t(1100 * kScale);
    options.group_structure = GetParam();
    options.font = font.get();
    int failed = 0, wrong = 0;
    size_t requests = 0;
    options.render.final_list = [&](VELK_DisplayList* list) {
        const Render first = render(list, SIZE_MAX);
        EXPECT_TRUE(first.ok);
        requests = first.requests;
        for (size_t n = 0; n < first.requests; ++n) {
            const Render cut = render(list, n);
            EXPECT_EQ(cut.blocks_left, 0u) << "request " << n;
            if (cut.ok) continue;
            ++failed;
            const Render again = render(list, SIZE_MAX);
            if (!again.ok || again.pixels != first.pixels) {
                if (++wrong <= 3) ADD_FAILURE() << "rendered again after request " << n << " failed, the page differs";
            }
        }
        return first.ok;
    };
    host::Page page(options);
    bool ok = true;
    for (const host::SamplePage& sample : host::sample_pages()) ok = ok && sample.draw(page, *font, kScale);
    ASSERT_TRUE(ok && page.finish()) << page.error();
    EXPECT_GT(failed, 0) << "no request of the " << requests << " failed the render";
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Lists, FailedRender, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "GroupStructured" : "Plain"; });

}  // namespace
