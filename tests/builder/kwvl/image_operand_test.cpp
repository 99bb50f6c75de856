// Image operands and delayed drawing contexts through the real builder and renderer: the host paints an image, the
// receptor renders the list, and every device pixel shows the source pixel it maps to.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_image.h"
#include "builder/kwvl/test_host.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 40, kHeight = 30;

std::vector<uint8_t> render(VELK_DisplayList* list) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = kGrey8;
    ticket.render_format = kGrey8;
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    std::vector<uint8_t> pixels(size_t(list->width) * list->height, 0x55);
    SO_Inst* renderer = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_NE(renderer, nullptr);
    bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), int32_t(list->width), 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    if (ok) ok = SO_render(renderer, int32_t(list->height), &out, nullptr) == int32_t(list->height);
    EXPECT_TRUE(ok) << errors.text;
    SO_delete(renderer);
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
    return pixels;
}

// A 4 x 3 grey image whose pixel (i, j) is 20 + 60 i + 10 j.
constexpr uint32_t kImageWidth = 4, kImageHeight = 3, kScale = 5, kLeft = 6, kTop = 4;

uint8_t source_pixel(uint32_t i, uint32_t j) {
    return static_cast<uint8_t>(20 + 60 * i + 10 * j);
}

std::vector<uint8_t> source_image() {
    std::vector<uint8_t> rows(kImageWidth * kImageHeight);
    for (uint32_t j = 0; j < kImageHeight; ++j)
        for (uint32_t i = 0; i < kImageWidth; ++i) rows[j * kImageWidth + i] = source_pixel(i, j);
    return rows;
}

GOP_Operand image_description(bool unit_square) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_IMAGE;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.depth_index = GNC_DEPTH_8;
    op.image.channels = 1;
    op.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
    op.image.width = kImageWidth;
    op.image.height = kImageHeight;
    if (unit_square) {
        // The unit square's row 0 is at its top, where y is largest.
        op.image.flags = GOP_IMAGE_UNIT_SQUARE;
        op.image.matrix = {double(kImageWidth * kScale),        0, 0, -double(kImageHeight * kScale), double(kLeft),
                           double(kTop + kImageHeight * kScale)};
    } else {
        op.image.matrix = {double(kScale), 0, 0, double(kScale), double(kLeft), double(kTop)};
    }
    return op;
}

// Compares the page with the image scaled into place over white; pixels on the image's border rows and columns are
// left out, where the sampling rule of the edge decides.
void expect_image_on_page(const std::vector<uint8_t>& pixels) {
    ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight);
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool inside =
                x >= kLeft && x < kLeft + kImageWidth * kScale && y >= kTop && y < kTop + kImageHeight * kScale;
            const uint8_t want = inside ? source_pixel((x - kLeft) / kScale, (y - kTop) / kScale) : 255;
            const uint8_t got = pixels[y * kWidth + x];
            if (got != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
        }
    }
    EXPECT_EQ(wrong, 0);
}

struct Page {
    test::Host host;
    VYM_DrawingContextTable table{};
    std::vector<uint8_t> pixels;

    bool start() {
        host.colour_ticket.render = kGrey8;
        host.colour_ticket.output = kGrey8;
        host.on_notify = [this](VELK_DisplayList* list) { pixels = render(list); };
        return host.start() && host.face(&table, kWidth, kHeight);
    }
    bool paint(const GSH_ShapeHolder* shape, VYM_Operand* operand) {
        return table.object_paint.function(&table, 0, 0, nullptr, shape, 0, nullptr, operand, nullptr, nullptr);
    }
    bool finish() { return table.drawing_finish.function(&table); }
};

// The same image given by its pixel matrix and by a unit-square matrix, with and without a shape of its own area,
// read directly or through the host's callbacks: every route puts each source pixel on its 5 x 5 device pixels.
TEST(ImageOperand, EveryRoutePutsEachSourcePixelInPlace) {
    struct Reader {
        std::vector<uint8_t> rows;
        uint32_t prepared = 0, finished = 0;
    };
    for (const bool unit_square : {false, true}) {
        for (const bool with_shape : {false, true}) {
            for (const bool callbacks : {false, true}) {
                SCOPED_TRACE(testing::Message() << "unit square " << unit_square << ", shape " << with_shape
                                                << ", callbacks " << callbacks);
                Page page;
                ASSERT_TRUE(page.start()) << page.host.errors.text;
                const std::vector<uint8_t> rows = source_image();
                GOP_Operand description = image_description(unit_square);
                VYM_Operand operand{};
                operand.operand = &description;
                Reader reader{rows};
                if (callbacks) {
                    operand.image_context = &reader;
                    operand.imp_ImagePrepareFn = [](GOP_ImageRecord** record, uint32_t, uint32_t, bool, bool, uint32_t,
                                                    float, float, float, float, bool, uint32_t) {
                        ++static_cast<Reader*>((*record)->image_context)->prepared;
                        return true;
                    };
                    operand.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer,
                                                 size_t size, size_t, size_t* delivered, uint8_t*, size_t, size_t,
                                                 size_t*) {
                        auto* r = static_cast<Reader*>(context);
                        const size_t n = std::min<size_t>(size, r->rows.size() - offset);
                        std::copy_n(r->rows.begin() + std::ptrdiff_t(offset), n, buffer);
                        *delivered = n;
                        return true;
                    };
                    operand.imp_ImageFinishFn = [](GOP_ImageRecord*, void* context) {
                        ++static_cast<Reader*>(context)->finished;
                        return true;
                    };
                } else {
                    operand.imp_DirectImage = {rows.data(), kImageWidth, 0};
                }
                GSH_Shape area{};
                area.kind = GSH_DEVICE_RECTANGLE;
                area.matrix = {1, 0, 0, 1, double(kLeft), double(kTop)};
                area.rectangle = {kImageWidth * kScale, kImageHeight * kScale};
                const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
                ASSERT_TRUE(page.paint(with_shape ? &holder : nullptr, &operand)) << page.host.errors.text;
                ASSERT_TRUE(page.finish()) << page.host.errors.text;
                expect_image_on_page(page.pixels);
                if (callbacks) {
                    EXPECT_EQ(reader.prepared, 1u);
                    EXPECT_EQ(reader.finished, 1u);
                }
                page.host.stop();
            }
        }
    }
}

// Host errors in the description are refused before any pixel is read.
TEST(ImageOperand, BadDescriptionsAreRefusedWithClassSeven) {
    struct Case {
        const char* name;
        void (*spoil)(GOP_Operand&);
    };
    const Case cases[] = {
        {"unit square without width",
         [](GOP_Operand& op) {
             op.image.flags = GOP_IMAGE_UNIT_SQUARE;
             op.image.width = 0;
         }},
        {"colour flag 3", [](GOP_Operand& op) { op.go_ColorInfo = GOP_COLOR_UNCHANGED; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        ASSERT_TRUE(page.start());
        const std::vector<uint8_t> rows = source_image();
        GOP_Operand description = image_description(false);
        c.spoil(description);
        VYM_Operand operand{};
        operand.operand = &description;
        operand.imp_DirectImage = {rows.data(), kImageWidth, 0};
        GSH_Shape area{};
        area.kind = GSH_DEVICE_RECTANGLE;
        area.matrix = {1, 0, 0, 1, 0, 0};
        area.rectangle = {10, 10};
        const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
        EXPECT_FALSE(page.paint(&holder, &operand));
        EXPECT_EQ(page.host.errors.error_class, GER_CLASS_INVALID) << page.host.errors.text;
        EXPECT_FALSE(page.finish());
        page.host.stop();
    }
}

TEST(ImageOperand, UnitSquareMatrixPutsRowZeroAtTheTop) {
    GGO_Xform result{};
    ASSERT_TRUE(kwvl_transform_from_unit_square({128, 0, 0, 64, 10, 20}, 256, 128, &result));
    EXPECT_DOUBLE_EQ(result.a, 0.5);
    EXPECT_DOUBLE_EQ(result.b, 0);
    EXPECT_DOUBLE_EQ(result.c, 0);
    EXPECT_DOUBLE_EQ(result.d, -0.5);
    EXPECT_DOUBLE_EQ(result.e, 10);
    EXPECT_DOUBLE_EQ(result.f, 84);
    EXPECT_FALSE(kwvl_transform_from_unit_square({1, 0, 0, 1, 0, 0}, 0, 5, &result));
}

}  // namespace
