// Blends interpolated in their operand's own colour format on a software list: the fill keeps the colours as they
// came, and the renderer converts the interpolated pixels through the host's converter of that format. Painting the
// same blend in a render space of that format and converting its pixels afterwards must give the same page.
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr SO_PixelFormat kRgb8{8, false, false, 3, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 48, kHeight = 6;

// The host's conversion from its RGB format to grey: not linear, so converting the blend's two colours and
// interpolating between them would give other pixels than interpolating first.
uint8_t grey_of(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint8_t>((r * g + b * 32 + 127) / 255 > 255 ? 255 : (r * g + b * 32 + 127) / 255);
}

struct HostConverter {
    int created = 0, destroyed = 0;
    bool identity = false, create_succeeds = true;
};
HostConverter* host_converter;

void use_rgb_to_grey(VELK_ColourConverterInterface& ci) {
    ci.create_from_format = [](GCM_Ticket*, const GCM_ColourFormat*, uint32_t, uint32_t, bool, bool, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t, bool* identity, GCM_Converter** made) {
        ++host_converter->created;
        *identity = host_converter->identity;
        *made = reinterpret_cast<GCM_Converter*>(host_converter);
        return host_converter->create_succeeds;
    };
    ci.destroy = [](GCM_Ticket*, GCM_Converter*) { ++host_converter->destroyed; };
    ci.convert_colour = [](GCM_Converter*, const GBC_Color* source, GBC_Color* destination, uint32_t) {
        *destination = GBC_Color{};
        destination->channels = 1;
        destination->bits = 8;
        destination->values[0] = grey_of(source->values[0], source->values[1], source->values[2]);
        return true;
    };
    ci.convert_planes = [](GCM_Converter*, const void* const* source, void* const* destination, size_t, size_t,
                           const uint32_t* in_strides, const uint32_t* out_strides, size_t, size_t, uint32_t,
                           uint32_t count, uint32_t, uint32_t) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t rgb[3];
            for (int c = 0; c < 3; ++c) rgb[c] = static_cast<const uint8_t*>(source[c])[i * in_strides[c] / 8];
            static_cast<uint8_t*>(destination[0])[i * out_strides[0] / 8] = grey_of(rgb[0], rgb[1], rgb[2]);
        }
        return true;
    };
}

// A page with one linear blend across it, from (250, 40, 0) to (10, 230, 255).
struct BlendPage : test::RenderedPage {
    BlendPage(const SO_PixelFormat& space, uint8_t colour_flag, uint32_t format_id = 7)
        : RenderedPage(kWidth, kHeight, space, space) {
        host_converter = &converter;
        use_rgb_to_grey(host.converters());
        host.on_notify = [this](VELK_DisplayList* list) {
            extensions = 0;
            for (VELK_DisplayListExtension* e = list->extensions; e; e = e->next) ++extensions;
            pixels = test::render_list(list, render_format, output_format);
        };
        EXPECT_TRUE(open()) << host.errors.text;
        own.family = GCM_FAMILY_DEVICE;
        own.sub_code = GNC_RGB;
        own.channels = 3;
        from.bits = to.bits = 8;
        from.channels = to.channels = 3;
        from.values[0] = 250, from.values[1] = 40, from.values[2] = 0;
        to.values[0] = 10, to.values[1] = 230, to.values[2] = 255;
        blend.go_OpType = GOP_OPERAND_LINEAR_BLEND;
        blend.go_ColorInfo = colour_flag;
        blend.linear.options.interpolate_in_source = 1;
        blend.linear.matrix = {1, 0, 0, 1, 0, 0};
        blend.linear.points[0] = {4, 0};
        blend.linear.points[1] = {44, 0};
        operand.operand = &blend;
        operand.colour_format = &own;
        operand.colour_format_id = format_id;
        operand.colours[0] = &from;
        operand.colours[1] = &to;
    }
    ~BlendPage() {
        host.stop();
        host_converter = nullptr;
    }
    bool paint() { return RenderedPage::paint(holder, operand); }
    std::vector<uint8_t> finish() {
        EXPECT_TRUE(RenderedPage::finish()) << host.errors.text;
        return pixels;
    }

    HostConverter converter;
    revorav::QuadPath area{GGO_Box{0, 0, double(kWidth), double(kHeight)}};
    const GSH_Shape shape = test::path_shape();
    GSH_ShapeHolder holder{&shape, {&area.path()}, nullptr};
    GCM_ColourFormat own{};
    GBC_Color from{}, to{};
    GOP_Operand blend{};
    VYM_Operand operand{};
    int extensions = 0;
};

TEST(InterpolationConverter, TheBlendIsInterpolatedInItsOwnFormatAndConvertedAfterwards) {
    BlendPage rgb(kRgb8, GOP_COLOR_IN_RENDER_SPACE);
    ASSERT_TRUE(rgb.paint()) << rgb.host.errors.text;
    const std::vector<uint8_t> interpolated = rgb.finish();
    ASSERT_EQ(interpolated.size(), size_t{kWidth} * kHeight * 3);

    BlendPage grey(kGrey8, GOP_COLOR_IN_OWN_FORMAT);
    ASSERT_TRUE(grey.paint()) << grey.host.errors.text;
    const std::vector<uint8_t> converted = grey.finish();
    ASSERT_EQ(converted.size(), size_t{kWidth} * kHeight);
    EXPECT_EQ(grey.converter.created, 1);
    EXPECT_EQ(grey.converter.destroyed, 1) << "the list's deletion lets the converter go";
    int wrong = 0;
    for (size_t i = 0; i < converted.size(); ++i) {
        const uint8_t want = grey_of(interpolated[3 * i], interpolated[3 * i + 1], interpolated[3 * i + 2]);
        if (converted[i] != want && ++wrong <= 8)
            ADD_FAILURE() << "pixel " << i % kWidth << ": " << int(converted[i]) << " for " << int(want);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_NE(converted[6], converted[kWidth - 6]) << "a blend, not one colour";
}

TEST(InterpolationConverter, OperandsWithTheSameFormatIdShareOneConverter) {
    struct Row {
        const char* what;
        uint32_t format_id;
        bool identity;
        int created, extensions;
    };
    const Row rows[] = {
        {"same non-zero id", 7, false, 1, 1},
        {"id 0 never matches", 0, false, 2, 2},
        {"an identity attaches nothing", 7, true, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BlendPage page(kGrey8, GOP_COLOR_IN_OWN_FORMAT, row.format_id);
        page.converter.identity = row.identity;
        ASSERT_TRUE(page.paint()) << page.host.errors.text;
        page.to.values[0] = 0;  // another blend of the same format: the fill is made again
        ASSERT_TRUE(page.paint()) << page.host.errors.text;
        (void)page.finish();
        EXPECT_EQ(page.converter.created, row.created);
        EXPECT_EQ(page.extensions, row.extensions);
        EXPECT_EQ(page.converter.destroyed, row.created) << "identities at once, the rest with the list";
    }
}

// A paint that fails after its converter was made, before any level took it, takes the converter back with the
// ticket reference it kept: the list no longer carries it.
TEST(InterpolationConverter, AFailedPaintTakesBackTheConverterNoLevelTook) {
    BlendPage page(kGrey8, GOP_COLOR_IN_OWN_FORMAT);
    const int references = page.host.colour_ticket.references;
    GOP_Operand refused{};
    refused.go_OpType = 7;
    VYM_Operand second{};
    second.operand = &refused;
    VYM_Operator rop3{};
    rop3.type = VYM_OPERATOR_ROP3;
    rop3.code = 0xCC;
    EXPECT_FALSE(page.table.object_paint.function(&page.table, 0, 0, &rop3, &page.holder, 0, nullptr, &page.operand,
                                                  &second, nullptr));
    EXPECT_EQ(page.host.errors.error_class, GER_CLASS_INVALID) << page.host.errors.text;
    EXPECT_EQ(page.converter.created, 1);
    EXPECT_EQ(page.converter.destroyed, 1);
    EXPECT_EQ(page.host.colour_ticket.references, references);
    VELK_DisplayList* list = KWVL_get_display_list(&page.table);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->extensions, nullptr);
    EXPECT_TRUE(page.table.drawing_discard.function(&page.table));
}

// Without the host's converter of the operand's format a blend, or a flat colour, in that format cannot be painted;
// the ticket reported nothing, so the failure is the builder's own.
TEST(InterpolationConverter, AConverterThatCannotBeMadeFailsThePaint) {
    struct Row {
        const char* what;
        uint8_t kind;
        const char* message;
        uint32_t code;
    };
    const Row rows[] = {
        {"a blend", GOP_OPERAND_LINEAR_BLEND, "KWVL: Unable to create interp CSD converter.", 14300489},
        {"a flat colour", GOP_OPERAND_COLOR, "KWVL: Unable to convert color.", 14300693},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BlendPage page(kGrey8, GOP_COLOR_IN_OWN_FORMAT);
        page.converter.create_succeeds = false;
        page.blend.go_OpType = row.kind;
        page.blend.colour = page.from;
        EXPECT_FALSE(page.paint());
        EXPECT_EQ(page.host.errors.error_class, GER_CLASS_COMPONENT);
        EXPECT_EQ(page.host.errors.code, row.code);
        EXPECT_EQ(std::string(page.host.errors.text + page.host.errors.prefix_length).rfind(row.message, 0), 0u)
            << page.host.errors.text;
        EXPECT_TRUE(page.table.drawing_discard.function(&page.table));
    }
}

// Interpolated in the render space, a blend whose colours are in its own format has them converted first, through
// a converter of that format, and is then the blend between the converted colours; with two colours or with stops.
TEST(InterpolationConverter, ABlendInterpolatedInTheRenderSpaceHasItsOwnFormatColoursConverted) {
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "stops" : "two colours");
        auto grey = [](const GBC_Color& c) {
            GBC_Color g{};
            g.channels = 1;
            g.bits = 8;
            g.values[0] = grey_of(c.values[0], c.values[1], c.values[2]);
            return g;
        };
        auto draw = [&](BlendPage& page) {
            GOP_Stop first{0, *page.operand.colours[0]}, last{1, *page.operand.colours[1]};
            const GOP_Stop* list[] = {&first, &last};
            if (stops) {
                page.blend.go_OpType = GOP_OPERAND_MULTISTOP_BLEND;
                page.blend.stop_count = 2;
                page.operand.stops = list;
            }
            EXPECT_TRUE(page.paint()) << page.host.errors.text;
            return page.finish();
        };
        BlendPage own(kGrey8, GOP_COLOR_IN_OWN_FORMAT);
        own.blend.linear.options.interpolate_in_source = 0;
        const std::vector<uint8_t> converted = draw(own);
        EXPECT_EQ(own.converter.created, 1) << "one converter for all the colours";

        BlendPage render(kGrey8, GOP_COLOR_IN_RENDER_SPACE);
        render.from = grey(render.from);
        render.to = grey(render.to);
        const std::vector<uint8_t> expected = draw(render);
        ASSERT_EQ(expected.size(), size_t{kWidth} * kHeight);
        EXPECT_EQ(converted, expected);
        EXPECT_NE(expected[6], expected[kWidth - 6]) << "a blend, not one colour";
    }
}

}  // namespace
