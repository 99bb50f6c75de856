// Masks in disguise: an "over" through an image whose opacity is only fully on or off paints as a ROP3 through a
// 1-bit mask, with the pixels of the mask it stands for.
#include "builder/kwvl/idioms.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/render_list.h"
#include "builder/kwvl/test_host.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr SO_PixelFormat kCmyk8{8, false, false, 4, GBC_MODEL_SUBTRACTIVE};
constexpr uint32_t kWidth = 40, kHeight = 30;
constexpr uint32_t kMaskWidth = 6, kMaskHeight = 4, kScale = 4, kLeft = 8, kTop = 6;

// A memory context is the rescaled glyph of a 1-bit mask, rendered into the rows it names; a page is rendered whole.
std::vector<uint8_t> render(VELK_DisplayList* list) {
    if (list->context_kind == VELK_CONTEXT_MEMORY) return test::render_memory_context(list), std::vector<uint8_t>{};
    return test::render_list(list, kGrey8, kGrey8);
}

bool mask_on(uint32_t i, uint32_t j) {
    return (i + j) % 2 == 0 || i == 5;
}

// The mask image of kMaskWidth x kMaskHeight pixels, each kScale device pixels square, with its corner at (kLeft,
// kTop).
GOP_Operand placed_mask(uint16_t depth, uint8_t channels, decltype(GOP_Operand{}.image.flags) flags) {
    GOP_Operand mask{};
    mask.go_OpType = GOP_OPERAND_IMAGE;
    mask.go_ColorInfo = GOP_COLOR_IN_OWN_FORMAT;
    mask.depth_index = depth;
    mask.image.channels = channels;
    mask.image.flags = flags;
    mask.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
    mask.image.width = kMaskWidth;
    mask.image.height = kMaskHeight;
    mask.image.matrix = {double(kScale), 0, 0, double(kScale), double(kLeft), double(kTop)};
    return mask;
}

// In a subtractive list too, where the raster operation reads the 1-bit mask as ink.
TEST(PorterDuffIdiom, AnOnOffOpacityShowsTheSourceExactlyWhereItIsOn) {
    for (const SO_PixelFormat& format : {kGrey8, kCmyk8})
        for (const bool callbacks : {false, true}) {
            const bool subtractive = format.model == GBC_MODEL_SUBTRACTIVE;
            SCOPED_TRACE(testing::Message() << (subtractive ? "CMYK, " : "grey, ")
                                            << (callbacks ? "read through callbacks" : "direct pixels"));
            test::Host host;
            host.colour_ticket.render = format;
            host.colour_ticket.output = format;
            std::vector<uint8_t> pixels;
            host.on_notify = [&](VELK_DisplayList* list) {
                if (list->context_kind == VELK_CONTEXT_MEMORY) return test::render_memory_context(list);
                pixels = test::render_list(list, format, format);
            };
            ASSERT_TRUE(host.start());
            VYM_DrawingContextTable table{};
            ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;

            std::vector<uint8_t> opacity(kMaskWidth * kMaskHeight);
            for (uint32_t j = 0; j < kMaskHeight; ++j)
                for (uint32_t i = 0; i < kMaskWidth; ++i) opacity[j * kMaskWidth + i] = mask_on(i, j) ? 255 : 0;
            GCM_ColourFormat alpha{};
            alpha.family = GCM_FAMILY_DEVICE;
            alpha.opacity_channels = 1;
            GOP_Operand mask = placed_mask(GNC_DEPTH_8, 0, GOP_IMAGE_HAS_OPACITY);
            VYM_Operand mask_operand{};
            mask_operand.operand = &mask;
            mask_operand.colour_format = &alpha;
            if (callbacks) {
                mask_operand.imp_DirectImage = {nullptr, kMaskWidth, 0};
                mask_operand.image_context = &opacity;
                mask_operand.imp_ImagePrepareFn = [](GOP_ImageRecord**, uint32_t, uint32_t, bool, bool, uint32_t, float,
                                                     float, float, float, bool, uint32_t) { return true; };
                mask_operand.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer,
                                                  size_t size, size_t, size_t* delivered, uint8_t*, size_t, size_t,
                                                  size_t*) {
                    const auto& rows = *static_cast<std::vector<uint8_t>*>(context);
                    const size_t n = std::min<size_t>(size, rows.size() - offset);
                    std::copy_n(rows.begin() + std::ptrdiff_t(offset), n, buffer);
                    *delivered = n;
                    return true;
                };
            } else {
                mask_operand.imp_DirectImage = {opacity.data(), kMaskWidth, 0};
            }
            GOP_Operand ink{};
            ink.go_OpType = GOP_OPERAND_COLOR;
            ink.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
            ink.colour.bits = 8;
            ink.colour.channels = static_cast<uint16_t>(format.channels);
            ink.colour.values[subtractive ? 3 : 0] = subtractive ? 165 : 90;
            VYM_Operand ink_operand{};
            ink_operand.operand = &ink;
            const GSH_Shape area =
                test::device_rectangle(double(kLeft), double(kTop), kMaskWidth * kScale, kMaskHeight * kScale);
            const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
            VYM_Operator over{};
            over.type = VYM_OPERATOR_COMPOSITE;
            over.mask_mode = VYM_MASK_KEEP_WHERE_SET;
            ASSERT_TRUE(table.object_paint.function(&table, 0, 0, &over, &holder, 0, nullptr, &ink_operand,
                                                    &mask_operand, nullptr))
                << host.errors.text;
            ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
            ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight * format.channels);
            int wrong = 0;
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    const bool inside =
                        x >= kLeft && x < kLeft + kMaskWidth * kScale && y >= kTop && y < kTop + kMaskHeight * kScale;
                    const bool on = inside && mask_on((x - kLeft) / kScale, (y - kTop) / kScale);
                    // Grey 90, or black ink of 165 over no ink.
                    const uint8_t want = subtractive ? (on ? 165 : 0) : (on ? 90 : 255);
                    const uint8_t got = pixels[(y * kWidth + x) * format.channels + (subtractive ? 3 : 0)];
                    if (got != want && ++wrong <= 10)
                        ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
                }
            }
            EXPECT_EQ(wrong, 0);
            host.stop();
        }
}

// Only an opacity that is both fully on somewhere and fully off elsewhere, in a small enough image, takes the idiom;
// every other request is left to the normal paint without an error.
TEST(PorterDuffIdiom, AnyOtherOpacityIsLeftToTheNormalPaint) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::vector<uint8_t> (*values)(uint32_t count);
        bool taken;
    };
    const Case cases[] = {
        {"on and off", 6, 4,
         [](uint32_t n) {
             std::vector<uint8_t> v(n, 0);
             v[1] = 255;
             return v;
         },
         true},
        {"one half-opaque pixel", 6, 4,
         [](uint32_t n) {
             std::vector<uint8_t> v(n, 0);
             v[1] = 255;
             v[2] = 128;
             return v;
         },
         false},
        {"all on", 6, 4, [](uint32_t n) { return std::vector<uint8_t>(n, 255); }, false},
        {"all off", 6, 4, [](uint32_t n) { return std::vector<uint8_t>(n, 0); }, false},
        {"4,542 pixels", 4542, 1,
         [](uint32_t n) {
             std::vector<uint8_t> v(n, 0);
             v[1] = 255;
             return v;
         },
         false},
        {"4,541 pixels", 4541, 1,
         [](uint32_t n) {
             std::vector<uint8_t> v(n, 0);
             v[1] = 255;
             return v;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Host host;
        host.colour_ticket.render = kGrey8;
        host.colour_ticket.output = kGrey8;
        host.on_notify = [&](VELK_DisplayList* list) { (void)render(list); };
        ASSERT_TRUE(host.start());
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;
        std::vector<uint8_t> opacity = c.values(c.width * c.height);
        GCM_ColourFormat alpha{};
        alpha.family = GCM_FAMILY_DEVICE;
        GOP_Operand mask{};
        mask.go_OpType = GOP_OPERAND_IMAGE;
        mask.go_ColorInfo = GOP_COLOR_IN_OWN_FORMAT;
        mask.depth_index = GNC_DEPTH_8;
        mask.image.flags = GOP_IMAGE_HAS_OPACITY;
        mask.image.width = c.width;
        mask.image.height = c.height;
        mask.image.matrix = {1, 0, 0, 1, 0, 0};
        VYM_Operand mask_operand{};
        mask_operand.operand = &mask;
        mask_operand.colour_format = &alpha;
        mask_operand.imp_DirectImage = {opacity.data(), c.width, 0};
        GOP_Operand ink = test::grey_operand(0);
        VYM_Operand ink_operand{};
        ink_operand.operand = &ink;
        const GSH_Shape area = test::device_rectangle(0, 0, 10, 1);
        const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
        VYM_Operator over{};
        over.type = VYM_OPERATOR_COMPOSITE;
        over.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        VYM_Operand* first = &ink_operand;
        VYM_Operand* second = &mask_operand;
        VYM_Operand* third = nullptr;
        kwvl::IdiomBuffers buffers;
        bool result = false;
        EXPECT_EQ(kwvl_object_paint_idiom_detection(&table, 0, 0, &over, &holder, 0, nullptr, &first, &second, &third,
                                                    &buffers, &result),
                  c.taken);
        EXPECT_EQ(result, c.taken) << host.errors.text;
        EXPECT_EQ(host.errors.level, GER_LEVEL_NONE) << host.errors.text;
        ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
        host.stop();
    }
}

// A ROP3 that selects the first operand where a 1-bit image is set (0xCA), or where it is clear (0xAC), paints
// that operand through the image as a glyph of the built-in font, inside the paint's own shape, and leaves what lies
// beneath everywhere else: in grey and in CMYK. The operation selects by stored values, and a set bit of the bilevel
// mask is white, which in CMYK is no ink, all zeros: there 0xCA shows the source where the mask is clear.
TEST(Rop3MaskIdiom, TheFirstOperandShowsThroughTheImageInsideTheShape) {
    struct Format {
        const char* what;
        SO_PixelFormat format;
        uint16_t ink[4], beneath[4];
    };
    const Format formats[] = {
        {"grey", kGrey8, {90}, {200}},
        {"CMYK", kCmyk8, {10, 200, 30, 0}, {0, 20, 90, 5}},
    };
    for (const Format& f : formats) {
        const uint32_t channels = f.format.channels;
        const auto flat = [&](const uint16_t* values) {
            GOP_Operand op = test::grey_operand(0);
            op.colour.channels = static_cast<uint16_t>(channels);
            for (uint32_t k = 0; k < channels; ++k) op.colour.values[k] = values[k];
            return op;
        };
        for (const uint16_t code : {uint16_t{0xCA}, uint16_t{0xAC}}) {
            SCOPED_TRACE(std::string(f.what) + (code == 0xCA ? ", 0xCA: where set" : ", 0xAC: where clear"));
            test::Host host;
            host.colour_ticket.render = f.format;
            host.colour_ticket.output = f.format;
            std::vector<uint8_t> pixels;
            int memory_contexts = 0;
            host.on_notify = [&](VELK_DisplayList* list) {
                if (list->context_kind == VELK_CONTEXT_MEMORY)
                    return ++memory_contexts, test::render_memory_context(list);
                pixels = test::render_list(list, f.format, f.format);
            };
            ASSERT_TRUE(host.start());
            VYM_DrawingContextTable table{};
            ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;
            // What lies beneath: one colour over the whole page.
            GOP_Operand beneath = flat(f.beneath);
            VYM_Operand beneath_operand{};
            beneath_operand.operand = &beneath;
            const GSH_Shape page = test::device_rectangle(0, 0, kWidth, kHeight);
            const GSH_ShapeHolder page_holder{&page, {nullptr}, nullptr};
            ASSERT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &page_holder, 0, nullptr, &beneath_operand,
                                                    nullptr, nullptr))
                << host.errors.text;

            uint8_t rows[kMaskHeight] = {};
            for (uint32_t j = 0; j < kMaskHeight; ++j)
                for (uint32_t i = 0; i < kMaskWidth; ++i)
                    if (mask_on(i, j)) rows[j] |= uint8_t(0x80u >> i);
            GCM_ColourFormat bilevel{};
            bilevel.family = GCM_FAMILY_DEVICE;
            bilevel.channels = 1;
            bilevel.sub_code = 6;
            GOP_Operand mask = placed_mask(GNC_DEPTH_1, 1, GOP_IMAGE_SINGLE_CHANNEL);
            VYM_Operand mask_operand{};
            mask_operand.operand = &mask;
            mask_operand.colour_format = &bilevel;
            mask_operand.imp_DirectImage = {rows, 1, 0};
            GOP_Operand ink = flat(f.ink);
            VYM_Operand ink_operand{};
            ink_operand.operand = &ink;
            // The shape covers the image's left half only.
            constexpr uint32_t kShapeWidth = kMaskWidth * kScale / 2;
            const GSH_Shape area =
                test::device_rectangle(double(kLeft), double(kTop), kShapeWidth, kMaskHeight * kScale);
            const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
            VYM_Operator rop3{};
            rop3.type = VYM_OPERATOR_ROP3;
            rop3.code = code;
            ASSERT_TRUE(table.object_paint.function(&table, 0, 0, &rop3, &holder, 0, nullptr, &ink_operand,
                                                    &mask_operand, nullptr))
                << host.errors.text;
            ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
            EXPECT_GE(memory_contexts, 1) << "the image became a glyph, rescaled into device pixels";
            ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight * channels);
            int wrong = 0, inked = 0;
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    const bool inside =
                        x >= kLeft && x < kLeft + kShapeWidth && y >= kTop && y < kTop + kMaskHeight * kScale;
                    const bool set = inside && mask_on((x - kLeft) / kScale, (y - kTop) / kScale);
                    const bool ones = set != (f.format.model == GBC_MODEL_SUBTRACTIVE);
                    const bool shows = inside && ones == (code == 0xCA);
                    inked += shows;
                    const uint16_t* want = shows ? f.ink : f.beneath;
                    for (uint32_t k = 0; k < channels; ++k) {
                        const uint8_t got = pixels[(size_t(y) * kWidth + x) * channels + k];
                        if (got != want[k] && ++wrong <= 10)
                            ADD_FAILURE()
                                << x << "," << y << " channel " << k << ": " << int(got) << " for " << want[k];
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(inked, 0);
            host.stop();
        }
    }
}

}  // namespace

// The idiom is a cheaper road to the same page: painted through the glyph (intent 0) or as the raster operation it
// stands for (intent 1, which the idiom leaves alone), the object gives the same pixels. The operation selects by the
// mask's stored values, so the mask's format and the render space count: a set bit of a K mask is black, all zeros,
// in an additive space, and a set bit of a grey or bilevel mask is white, all zeros, in a subtractive one. In CMYK the
// operation acts on each channel, which no glyph of one colour can, so both colours there are K alone.
TEST(Rop3MaskIdiom, ThePageIsTheSameWithAndWithoutTheIdiom) {
    struct Space {
        const char* what;
        SO_PixelFormat format;
        uint16_t ink[4], beneath[4];
    };
    constexpr SO_PixelFormat kRgb8{8, false, false, 3, GBC_MODEL_ADDITIVE};
    const Space spaces[] = {
        {"grey", kGrey8, {90}, {200}},
        {"RGB", kRgb8, {10, 200, 30}, {220, 20, 90}},
        {"CMYK", kCmyk8, {0, 0, 0, 170}, {0, 0, 0, 40}},
    };
    struct Mask {
        const char* what;
        uint32_t sub_code;
    };
    const Mask masks[] = {{"grey", GCM_SPACE_GREY}, {"K", GCM_SPACE_K}, {"bilevel", 6}};
    struct Placement {
        const char* what;
        GGO_Xform matrix;
    };
    const Placement placements[] = {{"one pixel a bit", {1, 0, 0, 1, 3, 2}}, {"scaled", {3, 0, 0, 2, 5, 4}}};
    constexpr uint32_t kSide = 10;
    // Rows of two bytes, most significant bit first; every row differs, and some bits sit in the second byte.
    uint8_t rows[kSide * 2];
    for (uint32_t j = 0; j < kSide; ++j) {
        rows[2 * j] = uint8_t(0xA5 ^ (j * 37));
        rows[2 * j + 1] = uint8_t(0xC0 >> (j % 3));
    }
    const auto draw = [&](const Space& space, const Mask& m, const Placement& placement, uint16_t code,
                          uint8_t intent) {
        const uint32_t channels = space.format.channels;
        test::Host host;
        host.colour_ticket.render = space.format;
        host.colour_ticket.output = space.format;
        std::vector<uint8_t> pixels;
        host.on_notify = [&](VELK_DisplayList* list) {
            if (list->context_kind == VELK_CONTEXT_MEMORY) return test::render_memory_context(list);
            pixels = test::render_list(list, space.format, space.format);
        };
        EXPECT_TRUE(host.start());
        VYM_DrawingContextTable table{};
        EXPECT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;
        const auto flat = [&](const uint16_t* values) {
            GOP_Operand op = test::grey_operand(0);
            op.colour.channels = static_cast<uint16_t>(channels);
            for (uint32_t k = 0; k < channels; ++k) op.colour.values[k] = values[k];
            return op;
        };
        GOP_Operand beneath = flat(space.beneath);
        VYM_Operand beneath_operand{};
        beneath_operand.operand = &beneath;
        const GSH_Shape page = test::device_rectangle(0, 0, kWidth, kHeight);
        const GSH_ShapeHolder page_holder{&page, {nullptr}, nullptr};
        EXPECT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &page_holder, 0, nullptr, &beneath_operand,
                                                nullptr, nullptr));
        GCM_ColourFormat format{};
        format.family = GCM_FAMILY_DEVICE;
        format.channels = 1;
        format.sub_code = m.sub_code;
        GOP_Operand mask{};
        mask.go_OpType = GOP_OPERAND_IMAGE;
        mask.go_ColorInfo = GOP_COLOR_IN_OWN_FORMAT;
        mask.depth_index = GNC_DEPTH_1;
        mask.image.channels = 1;
        mask.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
        mask.image.width = kSide;
        mask.image.height = kSide;
        mask.image.matrix = placement.matrix;
        VYM_Operand mask_operand{};
        mask_operand.operand = &mask;
        mask_operand.colour_format = &format;
        mask_operand.imp_DirectImage = {rows, 2, 0};
        GOP_Operand ink = flat(space.ink);
        VYM_Operand ink_operand{};
        ink_operand.operand = &ink;
        // The shape cuts through the image, so that both the shape and the image bound what is painted.
        const GSH_Shape area = test::device_rectangle(4, 3, 24, 20);
        const GSH_ShapeHolder holder{&area, {nullptr}, nullptr};
        VYM_Operator rop3{};
        rop3.type = VYM_OPERATOR_ROP3;
        rop3.code = code;
        EXPECT_TRUE(table.object_paint.function(&table, intent, 0, &rop3, &holder, 0, nullptr, &ink_operand,
                                                &mask_operand, nullptr))
            << host.errors.text;
        EXPECT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
        host.stop();
        return pixels;
    };
    for (const Space& space : spaces)
        for (const Mask& m : masks) {
            // In a subtractive space a grey mask's set bits are paper, which no glyph of the source can show
            // channel by channel; only the K mask meets the idiom there.

            for (const Placement& placement : placements)
                for (const uint16_t code : {uint16_t{0xCA}, uint16_t{0xAC}}) {
                    SCOPED_TRACE(testing::Message() << space.what << " render space, " << m.what << " mask, "
                                                    << placement.what << ", 0x" << std::hex << code);
                    const std::vector<uint8_t> idiom = draw(space, m, placement, code, 0);
                    const std::vector<uint8_t> plain = draw(space, m, placement, code, 1);
                    ASSERT_EQ(idiom.size(), size_t(kWidth) * kHeight * space.format.channels);
                    ASSERT_EQ(plain.size(), idiom.size());
                    int differ = 0, inked = 0;
                    for (size_t i = 0; i < idiom.size(); ++i) {
                        differ += idiom[i] != plain[i];
                        inked += plain[i] == space.ink[i % space.format.channels];
                    }
                    EXPECT_EQ(differ, 0) << "samples that differ";
                    EXPECT_GT(inked, 0) << "the source shows somewhere";
                }
        }
}
