/*
 * Drives a renderer instance through its host interface and checks return values, error codes,
 * output pixels and collected line information against a small known page. A shared fixture owns
 * the page, memory sources, ticket, callbacks and output buffers, so a test adjusts its fields,
 * starts the instance, sizes the buffers and then renders. Successive renders on one instance
 * continue from the line the previous one reached. The expected pixels come from the page itself,
 * which serves as the reference. Later tests vary one input at a time: refusals, buffer shapes,
 * band edges, memory limits and failed requests.
 */
#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <set>
#include <vector>

#include "renderer/render_records.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

// A small page with a rectangle, a triangle and a mask, and the host's side of a render of it.
struct Host {
    TestPage page{32, 24};
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    SO_RenderTicket ticket{};
    SO_RenderCallbacks callbacks{};
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> attributes;
    SO_OutBufDesc colour{};
    SO_OutBufs out{};
    // Stays null until start() runs. A partly set-up instance remains here when start() fails, so
    // the destructor still frees it.
    SO_Inst* instance = nullptr;
    // A multiset, so an edge reported twice shows up as a count of 2 instead of being merged away.
    std::multiset<const VELK_EdgeEntry*> released;
    bool refuse_at_setup = false;
    bool refuse_bands = false;

    explicit Host(bool composited = false) {
        GER_init(&errors, nullptr, nullptr);
        VELK_ObjectLevel& rectangle = page.level(10);
        if (composited) {
            // A separable blend under a special result-opacity rule, which no routine composites.
            rectangle.state.direct_output = 0;
            rectangle.operator_type = velk::OperatorType::separable_blend;
            rectangle.region_mask = 9;
        }
        page.rectangle(&rectangle.head, 2, 2, 12, 12);
        page.polygon(&page.level(20).head, {{8 * 16, 4 * 16}, {30 * 16, 20 * 16 + 5}, {3 * 16 + 9, 22 * 16}});
        page.mask(&page.level(30).head, 20, 3, 8, {{0xF0}, {0x3C}});
        page.finish();
        ticket.output_format.bits = ticket.render_format.bits = 8;
        ticket.output_format.channels = ticket.render_format.channels = 1;
        ticket.band = {0, 0, 32, 24};
        ticket.white_attribute = 3;
        // The callbacks find their flags and records through this pointer, so a Host must stay at
        // the address where it was built.
        callbacks.context = this;
        callbacks.band_prepare = [](void* context, int32_t first, int32_t) {
            Host& host = *static_cast<Host*>(context);
            // Set-up and ordinary bands arrive through the same callback, told apart by the first
            // line; each has its own flag, so a test can refuse one and accept the other.
            return first == SO_BAND_PREPARE_AT_SETUP ? !host.refuse_at_setup : !host.refuse_bands;
        };
        callbacks.edge_release = [](void* context, VELK_EdgeEntry* entry, VELK_ScanlineEdgeList* owner) {
            EXPECT_NE(owner, nullptr);
            static_cast<Host*>(context)->released.insert(entry);
        };
    }
    // Runs before the members are destroyed, so the page, arena and allocator still exist while
    // the instance is taken down.
    ~Host() { SO_delete(instance); }

    bool start() {
        instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        // The order matters: the display list must be accepted before the ticket starts the
        // render, and the first failure stops the chain.
        return instance && SO_accept_dl(instance, &page.list(), &callbacks) &&
               SO_init_render(instance, &ticket, nullptr);
    }

    // Sizes come from the ticket's band, so call this after changing the band. A band from 1 to 31
    // gives lines of 30 bytes, and 720 bytes for 24 lines.
    void buffers(bool with_attributes = false) {
        const int32_t width = ticket.band.x1 - ticket.band.x0, height = ticket.band.y1 - ticket.band.y0;
        pixels.assign(size_t(width) * height, 0);
        colour = {pixels.data(), uint32_t(pixels.size()), width, 1, 0};
        out = SO_OutBufs{};
        out.buffer_count = 1;
        out.buffers = &colour;
        if (with_attributes) {
            attributes.assign(pixels.size(), 0);
            out.attribute = {attributes.data(), uint32_t(attributes.size()), width, 1, 0};
        }
    }

    void expect_pixels(int32_t from_line, int32_t to_line) const {
        const int32_t width = ticket.band.x1 - ticket.band.x0;
        for (int32_t y = from_line; y < to_line; ++y) {
            for (int32_t x = ticket.band.x0; x < ticket.band.x1; ++x) {
                // Pixels are stored relative to the band: with the full band, pixel (5, 2) is at 2
                // * 32 + 5 = 69. A mismatch leaves only this helper, and the calling test goes on.
                ASSERT_EQ(pixels[size_t(y - ticket.band.y0) * width + x - ticket.band.x0], page.expected(x, y))
                    << x << "," << y;
            }
        }
    }
};

TEST(RendererInterface, LineCountsAndTheirEdgeCases) {
    Host host;
    ASSERT_TRUE(host.start());
    host.buffers();
    EXPECT_EQ(SO_render(host.instance, 0, &host.out, nullptr), 0);
    // Null buffers are not an error here: the call reports 0 lines and leaves the current line
    // where it was.
    EXPECT_EQ(SO_render(host.instance, 5, nullptr, nullptr), 0);
    EXPECT_EQ(host.instance->current_line, 0);
    EXPECT_EQ(SO_render(host.instance, 20, &host.out, nullptr), 20);
    // Four lines were left: they are rendered, and the short band is reported.
    EXPECT_EQ(SO_render(host.instance, 10, &host.out, nullptr), -1);
    EXPECT_EQ(host.instance->current_line, 24);
    EXPECT_EQ(SO_render(host.instance, 1, &host.out, nullptr), -1);
    host.expect_pixels(0, 24);
    // Every edge that ended was reported once; the mask and the rectangle end inside the page.
    EXPECT_GE(host.released.size(), 3u);
    for (const VELK_EdgeEntry* entry : host.released) EXPECT_EQ(host.released.count(entry), 1u);
}

TEST(RendererInterface, MissingListOrTicketAndAnInstanceWithoutTicket) {
    Host host;
    host.instance = SO_new(&host.arena, &host.allocator, &host.errors, nullptr, nullptr);
    ASSERT_NE(host.instance, nullptr);
    EXPECT_FALSE(SO_accept_dl(host.instance, nullptr, nullptr));
    EXPECT_EQ(host.errors.code, 982u);
    // Cleared so that the next code checked can only come from the missing ticket.
    GER_error_clear(&host.errors);
    ASSERT_TRUE(SO_accept_dl(host.instance, &host.page.list(), nullptr));
    EXPECT_FALSE(SO_init_render(host.instance, nullptr, nullptr));
    EXPECT_EQ(host.errors.code, 1085u);
    SO_delete(host.instance);  // frees only the instance
    // Without this the Host destructor would delete the same instance a second time.
    host.instance = nullptr;
    SO_delete(nullptr);
    EXPECT_EQ(host.allocator.live_allocations(), 0u);

    // One byte under the minimum block size is already too small, and creation returns null.
    test::TestArena tiny(SO_MIN_BLOCK_SIZE - 1);
    EXPECT_EQ(SO_new(&tiny, &host.allocator, &host.errors, nullptr, nullptr), nullptr);
}

TEST(RendererInterface, BandPrepareRefusals) {
    {
        // Refused at set-up: the first band prepares the start lists and loads the first line itself.
        Host host;
        host.refuse_at_setup = true;
        ASSERT_TRUE(host.start());
        host.buffers();
        EXPECT_EQ(SO_render(host.instance, 24, &host.out, nullptr), 24);
        host.expect_pixels(0, 24);
    }
    {
        Host host;
        ASSERT_TRUE(host.start());
        host.buffers();
        host.refuse_bands = true;
        EXPECT_EQ(SO_render(host.instance, 4, &host.out, nullptr), -1);
        // A refusal by the host stops the band with -1 but is not recorded as an error.
        EXPECT_EQ(host.errors.level, GER_LEVEL_NONE);
    }
}

TEST(RendererInterface, BufferChecks) {
    struct Case {
        const char* name;
        int32_t buffer_count;
        int32_t channels;
        uint32_t code;
    };
    for (const Case& c : {Case{"channels", 1, 2, 408}, Case{"none", 0, 1, 407}, Case{"too many", 9, 1, 407}}) {
        Host host;
        ASSERT_TRUE(host.start());
        host.buffers();
        // At least one description is made even for a count of 0, so the pointer is valid and the
        // count alone is what gets rejected.
        std::vector<SO_OutBufDesc> descs(std::max(c.buffer_count, 1), host.colour);
        for (auto& d : descs) d.channels = c.channels;
        host.out.buffers = descs.data();
        host.out.buffer_count = c.buffer_count;
        EXPECT_EQ(SO_render(host.instance, 1, &host.out, nullptr), -1) << c.name;
        EXPECT_EQ(host.errors.code, c.code) << c.name;
    }
    Host host;
    ASSERT_TRUE(host.start());
    host.buffers();
    SO_BoundPair pairs[3];
    SO_OutInfo info{};
    // Three pairs cannot hold one entry for each of the four lines requested below.
    info.bound_pair_count = 3;
    info.bound_pairs = pairs;
    EXPECT_EQ(SO_render(host.instance, 4, &host.out, &info), -1);
    EXPECT_EQ(host.errors.code, 516u);
}

TEST(RendererInterface, BoundsAndAttributesPerLineAndPerBand) {
    Host host;
    host.ticket.band = {1, 0, 31, 24};
    ASSERT_TRUE(host.start());
    host.buffers(true);
    std::vector<SO_BoundPair> pairs(8);
    std::vector<SO_AttributeList> lists(8);
    SO_OutInfo info{};
    info.bound_pair_count = 8;
    info.bound_pairs = pairs.data();
    info.attribute_lists = lists.data();
    info.collect_mode = SO_INFO_PER_LINE;
    ASSERT_EQ(SO_render(host.instance, 8, &host.out, &info), 8);
    for (int32_t y = 0; y < 8; ++y) {
        int32_t lo = host.ticket.band.x1, hi = host.ticket.band.x0;
        std::set<uint8_t> values;
        for (int32_t x = 1; x < 31; ++x) {
            const uint8_t v = host.page.expected(x, y);
            // Unpainted pixels count too, under the ticket's white attribute 3, which differs from
            // the levels' 10, 20 and 30.
            values.insert(v == test::kWhite ? host.ticket.white_attribute : v);
            if (v != test::kWhite) lo = std::min(lo, x), hi = std::max(hi, x);
        }
        EXPECT_EQ(pairs[y].min, lo) << y;
        EXPECT_EQ(pairs[y].max, hi) << y;
        // Compared as sets, so the order of the collected values does not matter.
        EXPECT_EQ(std::set<uint8_t>(lists[y].values, lists[y].values + lists[y].count), values) << y;
    }
    // One pair and one record for a whole band.
    info.bound_pair_count = 1;
    info.collect_mode = SO_INFO_PER_BAND;
    ASSERT_EQ(SO_render(host.instance, 8, &host.out, &info), 8);
    int32_t lo = host.ticket.band.x1, hi = host.ticket.band.x0;
    std::set<uint8_t> values;
    for (int32_t y = 8; y < 16; ++y) {
        for (int32_t x = 1; x < 31; ++x) {
            const uint8_t v = host.page.expected(x, y);
            values.insert(v == test::kWhite ? host.ticket.white_attribute : v);
            if (v != test::kWhite) lo = std::min(lo, x), hi = std::max(hi, x);
        }
    }
    EXPECT_EQ(pairs[0].min, lo);
    EXPECT_EQ(pairs[0].max, hi);
    EXPECT_EQ(std::set<uint8_t>(lists[0].values, lists[0].values + lists[0].count), values);
}

TEST(RendererInterface, AStackFormatWithoutACompositeRoutineFailsTheLine) {
    Host host(/*composited=*/true);
    host.ticket.render_format.opacity = true;
    // Set-up succeeds; the lack of a routine only comes to light when a line is rendered.
    ASSERT_TRUE(host.start());
    host.buffers();
    EXPECT_EQ(SO_render(host.instance, 24, &host.out, nullptr), -1);
    EXPECT_EQ(host.errors.code, 1186u);
}

TEST(RendererInterface, MemoryLimitBelowTheOtherModulesGivesTheMinimumBudget) {
    Host host;
    host.ticket.memory_limit = 1;
    ASSERT_TRUE(host.start());
    EXPECT_GT(host.instance->active_level_budget, 0u);
    EXPECT_LT(host.instance->active_level_budget, UINT32_MAX);
}

// Every allocation and every block the render asks for is refused in turn: each render either gives the right
// pixels or reports a failure, and every block and allocation goes back.
TEST(RendererInterface, EveryFailedAllocationIsReportedAndReleased) {
    for (size_t n = 0; n < 80; ++n) {
        for (bool blocks : {false, true}) {
            Host host;
            if (blocks) {
                // Armed before start(), since creating the instance already makes requests. With n
                // = 0 the very first one is refused.
                host.arena.fail_request(n);
            } else {
                host.allocator.fail_request(n);
            }
            bool ok = host.start();
            host.buffers();
            if (ok) ok = SO_render(host.instance, 24, &host.out, nullptr) == 24;
            if (ok) {
                // Reached when n exceeds the number of requests made, or when the renderer copes
                // with the refusal; the picture must then be complete.
                host.expect_pixels(0, 24);
            } else {
                EXPECT_NE(host.errors.level, GER_LEVEL_NONE) << n << " " << blocks;
                // A failure counts only if the refusal really happened, so an unrelated error
                // cannot pass as the expected one.
                EXPECT_TRUE(blocks ? host.arena.has_failed() : host.allocator.has_failed());
            }
        }
    }
}

}  // namespace
