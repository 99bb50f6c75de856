// What a host may hand the renderer's exported calls by mistake: nulls, calls out of order, tickets it cannot render,
// buffers too small for the band, and one list under two instances. Each is refused with a recorded cause, and no
// host buffer is written past its end (the buffers here end at a guard page).
#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <climits>
#include <vector>

#include "host/guarded_buffer.h"
#include "renderer/render_records.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using host::GuardedBuffer;
using test::TestPage;

constexpr int32_t kWidth = 32, kHeight = 24;

SO_PixelFormat grey8() {
    SO_PixelFormat f{};
    f.bits = 8;
    f.channels = 1;
    return f;
}

// A grey page with a rectangle, a triangle and a mask, and the memory a render of it takes.
struct Render {
    // The instance is given pointers to the arena, allocator and error record, and accepts the
    // page's list, so each test deletes its instances before this struct goes out of scope.
    TestPage page{kWidth, kHeight};
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    SO_RenderTicket ticket{};

    Render() {
        GER_init(&errors, nullptr, nullptr);
        page.rectangle(&page.level(10).head, 2, 2, 12, 12);
        page.polygon(&page.level(20).head, {{8 * 16, 4 * 16}, {30 * 16, 20 * 16 + 5}, {3 * 16 + 9, 22 * 16}});
        page.mask(&page.level(30).head, 20, 3, 8, {{0xF0}, {0x3C}});
        page.finish();
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = ticket.render_format = grey8();
        // The order is left, top, right, bottom, with the last two exclusive.
        ticket.band = {0, 0, kWidth, kHeight};
    }

    SO_Inst* make() { return SO_new(&arena, &allocator, &errors, nullptr, nullptr); }
    // Reads as 0 while no error is recorded. Tests call clear() between refusals so that the next
    // code can only come from the next call.
    uint32_t code() const { return errors.level == GER_LEVEL_NONE ? 0 : errors.code; }
    void clear() { GER_error_clear(&errors); }
};

// One colour buffer over guarded memory.
struct Band {
    SO_OutBufDesc colour{};
    SO_OutBufs out{};
    // The offset is the byte position of the first line and the stride may be negative. The
    // described size is that of the whole memory, whatever the offset. Since out.buffers points at
    // this object's own colour member, a copy would still refer to the original, and the memory
    // must outlive the band.
    explicit Band(GuardedBuffer& memory, int32_t stride, int32_t offset = 0) {
        colour = {memory.data(), uint32_t(memory.size()), stride, 1, offset};
        out.buffer_count = 1;
        out.buffers = &colour;
    }
};

TEST(HostileCalls, NullsAndCallsOutOfOrderAreRefusedWithACause) {
    Render render;
    GuardedBuffer memory(size_t(kWidth) * kHeight);
    Band band(memory, kWidth);
    EXPECT_FALSE(SO_accept_dl(nullptr, &render.page.list(), nullptr));
    EXPECT_FALSE(SO_init_render(nullptr, &render.ticket, nullptr));
    EXPECT_EQ(SO_render(nullptr, 4, &band.out, nullptr), -1);
    // Starts at a value other than 0 so that the check below proves the refused call wrote to it.
    uint8_t empty = 7;
    EXPECT_EQ(SO_render_path(nullptr, &render.ticket, &empty, false, false, SO_PATH_OUTLINES, nullptr), nullptr);
    EXPECT_EQ(empty, 0);
    EXPECT_FALSE(SO_create_image(nullptr, nullptr, nullptr, nullptr, &render.allocator, nullptr, nullptr));
    EXPECT_EQ(SO_new(nullptr, &render.allocator, &render.errors, nullptr, nullptr), nullptr);
    // SO_new is the first call here that is handed this error record; the calls before it can only
    // be judged by what they return.
    EXPECT_EQ(render.code(), 900u);
    render.clear();
    EXPECT_EQ(SO_new(&render.arena, nullptr, nullptr, nullptr, nullptr), nullptr);

    struct Step {
        const char* what;
        bool accept, init;
        // The path code is compared only in the step without a list, so the 0 of the accepted step
        // is never looked at.
        uint32_t render_code, path_code;
    };
    // Without a list, and with a list but no set-up: each call that needs what is missing says so.
    for (const Step& step : {Step{"new", false, false, 1092, 4363}, Step{"accepted", true, false, 1092, 0}}) {
        SO_Inst* instance = render.make();
        ASSERT_NE(instance, nullptr);
        if (step.accept) {
            ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
        }
        EXPECT_EQ(SO_render(instance, 4, &band.out, nullptr), -1) << step.what;
        EXPECT_EQ(render.code(), step.render_code) << step.what;
        render.clear();
        // With a list accepted these two calls have what they need, so only the step without one
        // expects them to fail.
        if (!step.accept) {
            EXPECT_FALSE(SO_init_render(instance, &render.ticket, nullptr));
            EXPECT_EQ(render.code(), 1086u);
            render.clear();
            EXPECT_EQ(SO_render_path(instance, &render.ticket, &empty, false, false, SO_PATH_OUTLINES, nullptr),
                      nullptr);
            EXPECT_EQ(render.code(), step.path_code);
            render.clear();
        }
        SO_delete(instance);
    }

    // Set up twice, and rendering after a failed set-up.
    SO_Inst* instance = render.make();
    ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
    ASSERT_TRUE(SO_init_render(instance, &render.ticket, nullptr));
    // A second set-up is refused but must leave the first intact: after this refusal and the next,
    // the same instance still renders all 24 lines.
    EXPECT_FALSE(SO_init_render(instance, &render.ticket, nullptr));
    EXPECT_EQ(render.code(), 1087u);
    render.clear();
    EXPECT_FALSE(SO_accept_dl(instance, &render.page.list(), nullptr));
    EXPECT_EQ(render.code(), 984u);
    render.clear();
    EXPECT_EQ(SO_render(instance, kHeight, &band.out, nullptr), kHeight) << render.errors.text;
    SO_delete(instance);

    SO_RenderTicket inverted = render.ticket;
    inverted.band = {kWidth, 0, 0, kHeight};
    instance = render.make();
    ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
    EXPECT_FALSE(SO_init_render(instance, &inverted, nullptr));
    // The failed set-up has recorded its own cause, which has to go before the code of SO_render
    // can be read.
    render.clear();
    EXPECT_EQ(SO_render(instance, 4, &band.out, nullptr), -1);
    // A failed set-up is told apart from one that was never tried, which gives 1092 above.
    EXPECT_EQ(render.code(), 1093u);
    SO_delete(instance);
    // Covers every instance of this test, including the one whose set-up failed.
    EXPECT_EQ(render.allocator.live_allocations(), 0u);
}

TEST(HostileCalls, TicketsTheRendererCannotRenderAreRefusedAtSetUp) {
    struct Case {
        const char* what;
        GGO_IntBox band;
        uint32_t output_bits, output_channels, render_bits;
        uint32_t code;
    };
    // Apart from the field under test the values are usable, so the code shows which check refused
    // the ticket. The widest band is a case of its own because its width, INT_MAX - INT_MIN, does
    // not fit an int; the band beyond any face is one past the largest coordinate.
    const Case cases[] = {
        {"the widest band", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 8, 1, 8, 1088},
        {"inverted", {10, 0, 5, kHeight}, 8, 1, 8, 1088},
        {"upside down", {0, kHeight, kWidth, 0}, 8, 1, 8, 1088},
        {"beyond any face", {0, 0, SO_MAX_BAND_COORDINATE + 1, kHeight}, 8, 1, 8, 1088},
        {"3 bits", {0, 0, kWidth, kHeight}, 3, 1, 8, 1089},
        {"no channels", {0, 0, kWidth, kHeight}, 8, 0, 8, 1089},
        {"200 channels", {0, 0, kWidth, kHeight}, 8, 200, 8, 1089},
        {"4-bit stack", {0, 0, kWidth, kHeight}, 4, 1, 4, 1090},
        {"16-bit output of an 8-bit stack", {0, 0, kWidth, kHeight}, 16, 1, 8, 1091},
    };
    for (const Case& c : cases) {
        // A new page and error record for each case, so no code is left over from the case before.
        Render render;
        render.ticket.band = c.band;
        render.ticket.output_format.bits = c.output_bits;
        render.ticket.output_format.channels = c.output_channels;
        render.ticket.render_format.bits = c.render_bits;
        SO_Inst* instance = render.make();
        ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
        EXPECT_FALSE(SO_init_render(instance, &render.ticket, nullptr)) << c.what;
        EXPECT_EQ(render.code(), c.code) << c.what;
        SO_delete(instance);
    }
    // The page rectangle of a conversion to outlines is held to the same bounds.
    Render render;
    // The conversion reads the ticket without a set-up before it, so it has to check the band
    // itself.
    render.ticket.band = {INT_MIN, INT_MIN, INT_MAX, INT_MAX};
    SO_Inst* instance = render.make();
    ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
    uint8_t empty = 0;
    EXPECT_EQ(SO_render_path(instance, &render.ticket, &empty, false, false, SO_PATH_OUTLINES, nullptr), nullptr);
    EXPECT_EQ(render.code(), 1088u);
    SO_delete(instance);
}

TEST(HostileCalls, RowsBeyondTheBuffersAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        int32_t lines, rows, stride, offset;
        bool fits;
    };
    // With 32-byte lines, four rows make 128 bytes. An offset of 64 leaves room for two lines, not
    // four. Going backwards from offset 96 the lines start at 96, 64, 32 and 0 and fit, but from
    // offset 0 the second would start at -32.
    const Case cases[] = {
        {"more lines than rows", 16, 4, kWidth, 0, false},
        {"rows narrower than the band", 4, 4, kWidth - 8, 0, false},
        {"an offset that leaves too few rows", 4, 4, kWidth, 2 * kWidth, false},
        {"backwards from the first row", 4, 4, -kWidth, 0, false},
        {"backwards from the last row", 4, 4, -kWidth, 3 * kWidth, true},
        {"every row there", 4, 4, kWidth, 0, true},
    };
    for (const Case& c : cases) {
        Render render;
        // The stride's sign gives only the direction, so the size uses its magnitude. The fill of
        // 0x55 makes any byte written by a refused call stand out.
        GuardedBuffer memory(size_t(c.rows) * std::abs(c.stride), 0x55);
        Band band(memory, c.stride, c.offset);
        SO_Inst* instance = render.make();
        ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
        ASSERT_TRUE(SO_init_render(instance, &render.ticket, nullptr));
        EXPECT_EQ(SO_render(instance, c.lines, &band.out, nullptr), c.fits ? c.lines : -1) << c.what;
        if (c.fits) {
            for (int32_t y = 0; y < c.lines; ++y) {
                // The signed product lets a negative stride step back through the memory.
                const uint8_t* row = memory.data() + c.offset + ptrdiff_t{y} * c.stride;
                for (int32_t x = 0; x < kWidth; ++x) ASSERT_EQ(row[x], render.page.expected(x, y)) << c.what;
            }
        } else {
            EXPECT_EQ(render.code(), 410u) << c.what;
            for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0x55) << c.what << " byte " << i;
        }
        SO_delete(instance);
    }
    // The attribute plane is held to its own size.
    Render render;
    // The colour buffer holds all four lines and the attribute buffer only two, so the refusal can
    // only come from the attribute plane.
    GuardedBuffer colour(size_t(kWidth) * 4), attributes(size_t(kWidth) * 2);
    Band band(colour, kWidth);
    band.out.attribute = {attributes.data(), uint32_t(attributes.size()), kWidth, 1, 0};
    SO_Inst* instance = render.make();
    ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
    ASSERT_TRUE(SO_init_render(instance, &render.ticket, nullptr));
    EXPECT_EQ(SO_render(instance, 4, &band.out, nullptr), -1);
    EXPECT_EQ(render.code(), 410u);
    SO_delete(instance);
}

// Samples of 16 bits are written as words: rows that do not start on one are refused before anything is written.
TEST(HostileCalls, SixteenBitRowsStartOnTheirSamples) {
    struct Case {
        const char* what;
        size_t skip;  // bytes of the buffer before the host's data pointer
        int32_t stride, offset;
        bool fits;
    };
    constexpr int32_t kRow = 2 * kWidth;
    const Case cases[] = {
        {"an odd stride", 0, kRow + 1, 0, false},
        {"an odd first offset", 0, kRow, 1, false},
        {"an odd data pointer", 1, kRow, 0, false},
        {"even throughout", 0, kRow, 0, true},
    };
    for (const Case& c : cases) {
        Render render;
        render.ticket.output_format.bits = render.ticket.render_format.bits = 16;
        // At 25 * 66 = 1650 bytes this is large enough for every case, the odd stride needing 24 *
        // 65 = 1560, so a refusal is about alignment and not size. The size is also even: the
        // buffer ends at a page boundary, so its start is even too and a skip of 1 makes the
        // pointer odd.
        GuardedBuffer memory(size_t(kHeight + 1) * (kRow + 2), 0x55);
        // The skipped bytes come off the size, so the described buffer still ends where the memory
        // does.
        SO_OutBufDesc colour{memory.data() + c.skip, uint32_t(memory.size() - c.skip), c.stride, 1, c.offset};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        SO_Inst* instance = render.make();
        ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
        ASSERT_TRUE(SO_init_render(instance, &render.ticket, nullptr)) << render.errors.text;
        EXPECT_EQ(SO_render(instance, kHeight, &out, nullptr), c.fits ? kHeight : -1) << c.what;
        if (!c.fits) {
            EXPECT_EQ(render.code(), 411u) << c.what;
            for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0x55) << c.what << " byte " << i;
        }
        SO_delete(instance);
    }
}

// A band that cannot be written says why: here an output pixel of five samples cannot replace the four-sample page
// it is converted from in the same buffer.
TEST(HostileCalls, AFailedBandRecordsItsCause) {
    Render render;
    render.ticket.output_format = {8, true, false, 4, GBC_MODEL_SUBTRACTIVE};
    render.ticket.render_format = {8, true, false, 3, GBC_MODEL_ADDITIVE};
    render.ticket.background_mode = SO_BACKGROUND_RENDER_BUFFER;
    SO_Inst* instance = render.make();
    ASSERT_TRUE(SO_accept_dl(instance, &render.page.list(), nullptr));
    // The set-up accepts this ticket; the conflict is reported only when a band is rendered.
    ASSERT_TRUE(SO_init_render(instance, &render.ticket, nullptr)) << render.errors.text;
    // Sized for the full five-byte pixels, so the band is not refused for lack of room. Output
    // pixel 0 would take bytes 0 to 4, while byte 4 already belongs to pixel 1 of the four-byte
    // page.
    GuardedBuffer memory(size_t(kWidth) * kHeight * 5);
    SO_OutBufDesc colour{memory.data(), uint32_t(memory.size()), kWidth * 5, 5, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    EXPECT_EQ(SO_render(instance, kHeight, &out, nullptr), -1);
    EXPECT_EQ(render.code(), 705u);
    SO_delete(instance);
}

TEST(HostileCalls, OneListTakesOneInstanceAtATime) {
    Render render;
    SO_Inst* first = render.make();
    SO_Inst* second = render.make();
    ASSERT_TRUE(SO_accept_dl(first, &render.page.list(), nullptr));
    EXPECT_FALSE(SO_accept_dl(second, &render.page.list(), nullptr));
    // The refusal is recorded for the second instance only and does not spoil it: the same
    // instance accepts the list and renders it below.
    EXPECT_EQ(render.code(), 983u);
    render.clear();
    // Accepting the list again changes nothing; once the first is deleted the second may have it.
    EXPECT_TRUE(SO_accept_dl(first, &render.page.list(), nullptr));
    // Deleting the instance is what gives the list up, so this has to come before the second
    // accept.
    SO_delete(first);
    ASSERT_TRUE(SO_accept_dl(second, &render.page.list(), nullptr));
    ASSERT_TRUE(SO_init_render(second, &render.ticket, nullptr));
    GuardedBuffer memory(size_t(kWidth) * kHeight);
    Band band(memory, kWidth);
    EXPECT_EQ(SO_render(second, kHeight, &band.out, nullptr), kHeight) << render.errors.text;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) ASSERT_EQ(memory[size_t(y) * kWidth + x], render.page.expected(x, y));
    SO_delete(second);
    // The hold is kept in the list itself and must be gone after the last delete, or no later
    // instance could accept the list.
    EXPECT_EQ(render.page.list().renderer_held, 0);
}

}  // namespace
