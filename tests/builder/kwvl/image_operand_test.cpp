// Image operands and delayed drawing contexts through the real builder and renderer: the host paints an image, the
// receptor renders the list, and every device pixel shows the source pixel it maps to.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_image.h"
#include "builder/kwvl/rendered_page.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 40, kHeight = 30;

constexpr SO_PixelFormat kCmyk8{8, false, false, 4, GBC_MODEL_SUBTRACTIVE};

std::vector<uint8_t> render(VELK_DisplayList* list, const SO_PixelFormat& format = kGrey8) {
    return test::render_list(list, format, format);
}

// A 4 x 3 grey image whose pixel (i, j) is 20 + 60 i + 10 j.
constexpr uint32_t kImageWidth = 4, kImageHeight = 3, kScale = 5, kLeft = 6, kTop = 4;

uint8_t source_pixel(uint32_t i, uint32_t j) {
    return static_cast<uint8_t>(20 + 60 * i + 10 * j);
}

// Hands the image's rows to the builder through the operand's read callbacks, counting their calls.
struct RowReader {
    std::vector<uint8_t> rows;
    uint32_t prepared = 0, finished = 0;

    void attach(VYM_Operand& operand) {
        operand.image_context = this;
        operand.imp_ImagePrepareFn = [](GOP_ImageRecord** record, uint32_t, uint32_t, bool, bool, uint32_t, float,
                                        float, float, float, bool, uint32_t) {
            ++static_cast<RowReader*>((*record)->image_context)->prepared;
            return true;
        };
        operand.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                     size_t, size_t* delivered, uint8_t*, size_t, size_t, size_t*) {
            auto* r = static_cast<RowReader*>(context);
            const size_t n = std::min<size_t>(size, r->rows.size() - offset);
            std::copy_n(r->rows.begin() + std::ptrdiff_t(offset), n, buffer);
            *delivered = n;
            return true;
        };
        operand.imp_ImageFinishFn = [](GOP_ImageRecord*, void* context) {
            ++static_cast<RowReader*>(context)->finished;
            return true;
        };
    }
};

std::vector<uint8_t> source_image() {
    std::vector<uint8_t> rows(kImageWidth * kImageHeight);
    for (uint32_t j = 0; j < kImageHeight; ++j)
        for (uint32_t i = 0; i < kImageWidth; ++i) rows[j * kImageWidth + i] = source_pixel(i, j);
    return rows;
}

GOP_Operand image_description(bool unit_square) {
    if (!unit_square)
        return test::image_operand(kImageWidth, kImageHeight,
                                   {double(kScale), 0, 0, double(kScale), double(kLeft), double(kTop)});
    // The unit square's row 0 is at its top, where y is largest.
    GOP_Operand op = test::image_operand(kImageWidth, kImageHeight,
                                         {double(kImageWidth * kScale), 0, 0, -double(kImageHeight * kScale),
                                          double(kLeft), double(kTop + kImageHeight * kScale)});
    op.image.flags = GOP_IMAGE_UNIT_SQUARE;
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

// A page rendered in one format throughout.
struct Page : test::RenderedPage {
    explicit Page(const SO_PixelFormat& format = kGrey8) : RenderedPage(kWidth, kHeight, format, format) {}
};

// The same image given by its pixel matrix and by a unit-square matrix, with and without a shape of its own area,
// read directly or through the host's callbacks: every route puts each source pixel on its 5 x 5 device pixels.
TEST(ImageOperand, EveryRoutePutsEachSourcePixelInPlace) {
    for (const bool unit_square : {false, true}) {
        for (const bool with_shape : {false, true}) {
            for (const bool callbacks : {false, true}) {
                SCOPED_TRACE(testing::Message() << "unit square " << unit_square << ", shape " << with_shape
                                                << ", callbacks " << callbacks);
                Page page;
                ASSERT_TRUE(page.open()) << page.host.errors.text;
                const std::vector<uint8_t> rows = source_image();
                GOP_Operand description = image_description(unit_square);
                VYM_Operand operand{};
                operand.operand = &description;
                RowReader reader{rows};
                if (callbacks) {
                    reader.attach(operand);
                } else {
                    operand.imp_DirectImage = {rows.data(), kImageWidth, 0};
                }
                const GSH_Shape area = test::device_rectangle(kLeft, kTop, kImageWidth * kScale, kImageHeight * kScale);
                const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
                ASSERT_TRUE(with_shape ? page.paint(holder, operand) : page.paint(operand)) << page.host.errors.text;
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
        ASSERT_TRUE(page.open());
        const std::vector<uint8_t> rows = source_image();
        GOP_Operand description = image_description(false);
        c.spoil(description);
        VYM_Operand operand{};
        operand.operand = &description;
        operand.imp_DirectImage = {rows.data(), kImageWidth, 0};
        const GSH_Shape area = test::device_rectangle(0, 0, 10, 10);
        EXPECT_FALSE(page.paint({&area, {nullptr}, nullptr}, operand));
        EXPECT_EQ(page.host.errors.error_class, GER_CLASS_INVALID) << page.host.errors.text;
        EXPECT_FALSE(page.finish());
        page.host.stop();
    }
}

TEST(ImageOperand, TilePeriodsAreWholeProductsOfSizeAndScale) {
    struct Case {
        uint32_t size;
        double scale;
        uint32_t period;
    };
    const Case cases[] = {{100, 2.5, 250},   {50, 0.5, 25},       {7, 61.0 / 7, 61}, {49, 1.0 / 49, 1},
                          {98, 1.0 / 98, 1}, {103, 1.0 / 103, 1}, {10, 0.0, 0},      {10, -1.0, 0}};
    for (const Case& c : cases) EXPECT_EQ(kwvl_tile_period(c.size, c.scale), c.period) << c.size << " x " << c.scale;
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

// A delayed context paints a value that depends on its own column and row.
uint8_t delayed_pixel(int32_t x, int32_t y) {
    return static_cast<uint8_t>(30 + 4 * x + 9 * y);
}

bool paint_delayed_row(void*, GOP_DelayedParameters*, uint32_t mode, int32_t x, int32_t y, uint32_t count, uint32_t,
                       uint8_t* buffer, size_t size, size_t* delivered, uint8_t*, int64_t, size_t*) {
    if (mode != GOP_DELAYED_RENDER) return true;
    const size_t n = std::min<size_t>(count, size / 4);
    for (size_t i = 0; i < n; ++i) {
        buffer[4 * i] = delayed_pixel(x + int32_t(i), y);
        buffer[4 * i + 1] = buffer[4 * i + 2] = buffer[4 * i + 3] = 0;
    }
    *delivered = 4 * n;
    return true;
}

// In a software list the renderer asks the host for each span of the context, counted from the context's corner.
// The host paints cyan only.
TEST(DelayedOperand, TheRendererHasTheHostPaintEachSpan) {
    Page page(kCmyk8);
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    VELK_DisplayList painted{};
    painted.page_is_grey = 1;
    GOP_Operand description{};
    description.go_OpType = GOP_OPERAND_DELAYED_CONTEXT;
    description.delayed = {false, 10, 5, 20, 10, {}};
    VYM_Operand operand{};
    operand.operand = &description;
    operand.delayed_start = [](void*, bool, GOP_DelayedParameters*, const void*) { return true; };
    operand.delayed_render = paint_delayed_row;
    operand.delayed_client_data = &painted;
    const GSH_Shape area = test::device_rectangle(10, 5, 20, 10);
    ASSERT_TRUE(page.paint({&area, {nullptr}, nullptr}, operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight * 4);
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool inside = x >= 10 && x < 30 && y >= 5 && y < 15;
            const uint8_t want = inside ? delayed_pixel(int32_t(x) - 10, int32_t(y) - 5) : 0;
            const uint8_t got = page.pixels[(y * kWidth + x) * 4];
            if (got != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
        }
    }
    EXPECT_EQ(wrong, 0);
    page.host.stop();
}

// Read as an image, a delayed context is started once, delivers its rows in order up to the end row the host set,
// and is told when reading ends.
TEST(DelayedOperand, AsAnImageItIsReadRowByRowUpToItsEndRow) {
    struct Calls {
        uint32_t starts = 0, finishes = 0;
        std::vector<int32_t> rows;
    } calls;
    GOP_Operand description{};
    description.go_OpType = GOP_OPERAND_DELAYED_CONTEXT;
    description.delayed = {true, 3, 7, 6, 4, {}};
    VYM_Operand delayed{};
    delayed.operand = &description;
    delayed.delayed_client_data = &calls;
    delayed.delayed_start = [](void* data, bool, GOP_DelayedParameters* parameters, const void*) {
        ++static_cast<Calls*>(data)->starts;
        parameters->end_row = 7 + 2;  // the host stops after two rows
        return true;
    };
    delayed.delayed_render = [](void* data, GOP_DelayedParameters*, uint32_t mode, int32_t, int32_t y, uint32_t count,
                                uint32_t, uint8_t* buffer, size_t size, size_t* delivered, uint8_t*, int64_t, size_t*) {
        auto* c = static_cast<Calls*>(data);
        if (mode == GOP_DELAYED_FINISH) {
            ++c->finishes;
            return true;
        }
        c->rows.push_back(y);
        const size_t n = std::min<size_t>(count * 3, size);
        std::fill_n(buffer, n, uint8_t(y));
        *delivered = n;
        return true;
    };
    VELK_DisplayList list{};
    list.render_format = {8, false, false, 3, GBC_MODEL_ADDITIVE};
    KWVL_InstPriv p{};
    p.list = &list;
    VYM_Operand image{};
    GOP_Operand header{};
    KWVL_DelayedImageSource source{};
    kwvl_convert_delayed_operand_to_image_operand(&p, &delayed, &image, &header, &source);
    EXPECT_EQ(header.go_OpType, GOP_OPERAND_IMAGE);
    EXPECT_EQ(header.depth_index, GNC_DEPTH_8);
    EXPECT_EQ(header.image.channels, 3);
    EXPECT_TRUE(header.hints & GOP_OPD_HINT_IS_OPAQUE) << "no opacity in the render buffer";
    EXPECT_EQ(header.image.flags, GOP_IMAGE_INTERLEAVED | GOP_IMAGE_HAS_ATTRIBUTES);
    EXPECT_EQ(header.image.width, 6u);
    EXPECT_EQ(header.image.height, 4u);
    EXPECT_DOUBLE_EQ(header.image.matrix.e, 3);
    EXPECT_DOUBLE_EQ(header.image.matrix.f, 7);

    GOP_ImageRecord* record = &image;
    // Nothing new is asked: no copy, only the start.
    ASSERT_TRUE(
        image.imp_ImagePrepareFn(&record, 0, GOP_PREPARE_PIXELS, false, false, GNC_DEPTH_8, 1, 1, 1, 1, true, 0));
    ASSERT_TRUE(
        image.imp_ImagePrepareFn(&record, 0, GOP_PREPARE_PIXELS, false, false, GNC_DEPTH_8, 1, 1, 1, 1, true, 0));
    EXPECT_EQ(record, &image);
    EXPECT_EQ(calls.starts, 1u);
    // The offset counts bytes of the image's rows, 18 a row: a read may start anywhere and ask again.
    uint8_t row[18];
    for (const uint64_t offset : {18, 0, 18, 36, 54}) {
        size_t delivered = 99, attributes = 0;
        ASSERT_TRUE(image.imp_ImageReadFn(record, image.image_context, offset, row, sizeof row, 18, &delivered, nullptr,
                                          0, 0, &attributes));
        EXPECT_EQ(delivered, offset < 36 ? 18u : 0u) << "offset " << offset;
    }
    EXPECT_EQ(calls.rows, (std::vector<int32_t>{1, 0, 1}));
    ASSERT_TRUE(image.imp_ImageFinishFn(record, image.image_context));
    EXPECT_EQ(calls.finishes, 1u);
}

// A delayed context the host paints on demand, 40 x 30 pixels of four bytes: row y is the colour (y, 2y, 3y). Its
// client data is the context's display list, as the builder takes it.
struct DelayedRows;
DelayedRows* delayed_rows = nullptr;

struct DelayedRows {
    VELK_DisplayList context_list{};
    std::vector<int32_t> asked;

    static bool start(void*, bool, GOP_DelayedParameters* parameters, const void*) {
        parameters->end_row = kHeight;
        return true;
    }
    static bool render(void*, GOP_DelayedParameters*, uint32_t mode, int32_t x, int32_t y, uint32_t count, uint32_t,
                       uint8_t* buffer, size_t size, size_t* delivered, uint8_t*, int64_t, size_t*) {
        *delivered = 0;
        if (mode == GOP_DELAYED_FINISH) return true;
        delayed_rows->asked.push_back(y);
        const size_t pixels = std::min<size_t>(count, size / 4);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t pixel[4] = {uint8_t(y), uint8_t(2 * y), uint8_t(3 * y), 255};
            std::copy_n(pixel, 4, buffer + 4 * i);
        }
        (void)x;
        *delivered = pixels * 4;
        return true;
    }
};

// Software lists call the host back while they render; hardware lists read the context as an image while they are
// built. Either way every row is asked for, each from the context's top.
TEST(ImageOperand, ADelayedContextIsAskedForEveryRowInEitherListForm) {
    constexpr SO_PixelFormat kRgba8{8, true, false, 3, GBC_MODEL_ADDITIVE};
    for (const uint32_t form : {uint32_t{VELK_LIST_SOFTWARE}, uint32_t{VELK_LIST_HARDWARE}}) {
        SCOPED_TRACE(form == VELK_LIST_HARDWARE ? "hardware list" : "software list");
        test::Host host;
        host.form = form;
        host.configuration.memory_size = 1u << 24;
        host.configuration.glyph_edges = 1;
        host.colour_ticket.render = host.colour_ticket.output = kRgba8;
        std::vector<uint8_t> pixels;
        host.on_notify = [&](VELK_DisplayList* list) {
            if (form == VELK_LIST_SOFTWARE)
                pixels = test::render_list(list, kRgba8, kRgba8);
            else
                host.render_and_delete(list);
        };
        ASSERT_TRUE(host.start()) << host.errors.text;
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;
        DelayedRows rows;
        delayed_rows = &rows;
        GOP_Operand description{};
        description.go_OpType = GOP_OPERAND_DELAYED_CONTEXT;
        description.delayed = {false, 0, 0, kWidth, kHeight, {{}, kHeight}};
        VYM_Operand delayed{};
        delayed.operand = &description;
        delayed.delayed_client_data = &rows.context_list;
        delayed.delayed_start = DelayedRows::start;
        delayed.delayed_render = DelayedRows::render;
        const GSH_Shape area = test::device_rectangle(0, 0, kWidth, kHeight);
        const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
        ASSERT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &delayed, nullptr, nullptr))
            << host.errors.text;
        ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
        std::vector<int32_t> every(kHeight);
        for (uint32_t y = 0; y < kHeight; ++y) every[y] = int32_t(y);
        std::vector<int32_t> asked = rows.asked;
        if (form == VELK_LIST_SOFTWARE) {
            // The renderer asks span by span, so a row may come more than once.
            asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
            ASSERT_EQ(pixels.size(), size_t{kWidth} * kHeight * 4);
            for (uint32_t y = 0; y < kHeight; y += 7) EXPECT_EQ(pixels[(y * kWidth + 5) * 4 + 1], uint8_t(2 * y));
        }
        EXPECT_EQ(asked, every);
        host.stop();
    }
}

// When the list cannot take the image's edges, what was drawn before is rendered as a layer and the image, read
// once, is painted whole into the next list from the fragments it keeps there.
TEST(ImageOperand, AnImageRefusedByTheMemoryCheckIsPaintedWholeInTheNextLayer) {
    Page page;
    test::Host& host = page.host;
    std::vector<std::vector<uint8_t>> layers;
    host.on_notify = [&](VELK_DisplayList* list) { layers.push_back(render(list)); };
    ASSERT_TRUE(page.open()) << host.errors.text;
    const GSH_Shape corner = test::device_rectangle(0, 0, 3, 3);
    ASSERT_TRUE(page.paint({&corner, {nullptr}, nullptr}, test::grey_operand(7)));
    RowReader reader{source_image()};
    GOP_Operand description = image_description(false);
    VYM_Operand operand{};
    operand.operand = &description;
    reader.attach(operand);
    host.refusals = 1;
    ASSERT_TRUE(page.paint(operand)) << host.errors.text;
    EXPECT_EQ(reader.prepared, 1u) << "the repeat takes the image it read";
    EXPECT_EQ(reader.finished, 1u);
    ASSERT_TRUE(page.finish()) << host.errors.text;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0][0], 7);
    EXPECT_EQ(layers[0][kTop * kWidth + kLeft], 255) << "the refused image is not in the layer";
    EXPECT_EQ(layers[1][0], 255);
    expect_image_on_page(layers[1]);
    host.stop();
}

// A shape larger than the image shows the image only where the image lies.
TEST(ImageOperand, AShapeLargerThanTheImageShowsItOnlyWhereItLies) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    const std::vector<uint8_t> rows = source_image();
    GOP_Operand description = image_description(false);
    VYM_Operand operand{};
    operand.operand = &description;
    operand.imp_DirectImage = {rows.data(), kImageWidth, 0};
    const GSH_Shape page_area = test::device_rectangle(0, 0, kWidth, kHeight);
    ASSERT_TRUE(page.paint({&page_area, {nullptr}, nullptr}, operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    expect_image_on_page(page.pixels);
    page.host.stop();
}

}  // namespace

namespace {

// Memory that runs out while an image is being read: what was drawn before becomes a layer, the strips already read
// are kept for the next list, and the repeat reads only the rest. The host's source is opened and finished once.
TEST(ImageOperand, AnImageInterruptedByALackOfMemoryGoesOnInTheNextLayer) {
    constexpr uint32_t kPageWidth = 70, kPageHeight = 210, kWide = 64, kTall = 200, kX = 2, kY = 5;
    const auto pixel = [](uint32_t i, uint32_t j) { return static_cast<uint8_t>((i * 7 + j * 3) & 0xFF); };
    int interrupted = 0;
    for (size_t request : {0, 1, 2, 3, 5, 8}) {
        SCOPED_TRACE(testing::Message() << "block request " << request << " fails");
        test::RenderedPage layered(kPageWidth, kPageHeight, kGrey8, kGrey8);
        test::Host& host = layered.host;
        std::vector<std::vector<uint8_t>> layers;
        host.on_notify = [&](VELK_DisplayList* list) { layers.push_back(render(list)); };
        ASSERT_TRUE(layered.open()) << host.errors.text;
        const GSH_Shape corner = test::device_rectangle(66, 205, 3, 3);
        ASSERT_TRUE(layered.paint({&corner, {nullptr}, nullptr}, test::grey_operand(7)));
        RowReader reader;
        for (uint32_t j = 0; j < kTall; ++j)
            for (uint32_t i = 0; i < kWide; ++i) reader.rows.push_back(pixel(i, j));
        GOP_Operand description = test::image_operand(kWide, kTall, {1, 0, 0, 1, double(kX), double(kY)});
        VYM_Operand operand{};
        operand.operand = &description;
        reader.attach(operand);
        host.provider.fail_request(request);
        ASSERT_TRUE(layered.paint(operand)) << host.errors.text;
        host.provider.stop_failing();
        EXPECT_EQ(reader.prepared, 1u);
        EXPECT_EQ(reader.finished, 1u);
        ASSERT_TRUE(layered.finish()) << host.errors.text;
        interrupted += layers.size() > 1;
        const std::vector<uint8_t>& page = layers.back();
        ASSERT_EQ(page.size(), size_t{kPageWidth} * kPageHeight);
        int wrong = 0;
        for (uint32_t y = kY; y < kY + kTall; ++y)
            for (uint32_t x = kX; x < kX + kWide; ++x)
                if (page[y * kPageWidth + x] != pixel(x - kX, y - kY) && ++wrong <= 5)
                    ADD_FAILURE() << x << "," << y << ": " << int(page[y * kPageWidth + x]);
        EXPECT_EQ(wrong, 0);
        host.stop();
    }
    EXPECT_GT(interrupted, 0) << "some request fell inside the image";
}

}  // namespace
