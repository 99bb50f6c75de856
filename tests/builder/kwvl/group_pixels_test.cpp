// Groups seen through the real renderer: what a group's operand and a soft mask do to the pixels of the page.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Grey out, grey with opacity to composite in.
constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr SO_PixelFormat kGreyA8{8, true, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 40, kHeight = 20;

GOP_Operand grey(uint16_t value) {
    return test::grey_operand(value);
}

// A page of grey 8 with one black rectangle over the whole page, painted in whatever the fixture opened.
// A ramp across the page in one grey, from clear on the left to opaque on the right.
struct OpacityRamp {
    explicit OpacityRamp(uint16_t value) : clear(grey(value).colour), full(grey(value).colour) {
        ramp.go_OpType = GOP_OPERAND_LINEAR_BLEND;
        ramp.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
        ramp.linear.matrix = {1, 0, 0, 1, 0, 0};
        ramp.linear.points[0] = {0, 0};
        ramp.linear.points[1] = {double(kWidth), 0};
        for (GBC_Color* c : {&clear, &full}) {
            c->has_opacity = true;
            c->channels = 2;
        }
        clear.opacity = 0;
        full.opacity = 255;
        operand.operand = &ramp;
        operand.colours[0] = &clear;
        operand.colours[1] = &full;
    }
    OpacityRamp(const OpacityRamp&) = delete;
    OpacityRamp& operator=(const OpacityRamp&) = delete;

    GOP_Operand ramp{};
    GBC_Color clear, full;
    VYM_Operand operand{};
};

struct Page : test::RenderedPage {
    GSH_Shape rectangle = test::device_rectangle(0, 0, kWidth, kHeight);
    GSH_ShapeHolder holder{&rectangle, {nullptr}, nullptr};
    GOP_Operand black = grey(0);
    VYM_Operand black_operand{};

    explicit Page(const SO_PixelFormat& render = kGreyA8) : RenderedPage(kWidth, kHeight, render, kGrey8) {
        black_operand.operand = &black;
    }
    using RenderedPage::paint;
    // Paints the whole page in `operand`.
    bool paint(VYM_Operand* operand) { return paint(holder, *operand); }
};

// A group whose operator asks for the group operand as a mask lets its content through by the operand's opacity.
TEST(GroupPixels, AGroupOperandOpacityShowsHalfTheGroupOverWhite) {
    for (uint32_t type : {uint32_t{VYM_OPERATOR_COMPOSITE}, uint32_t{VYM_OPERATOR_BLEND}}) {
        SCOPED_TRACE(type);
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        VYM_Operator op{};
        op.type = type;
        op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        GOP_Operand half = test::grey_operand(255, 128);
        VYM_Operand half_operand{};
        half_operand.operand = &half;
        ASSERT_TRUE(test::start_plain_group(page.table, &op, &half_operand)) << page.host.errors.text;
        ASSERT_TRUE(page.paint(&page.black_operand)) << page.host.errors.text;
        ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
        EXPECT_NEAR(page.at(20, 10), 127, 2) << "black at half opacity over white";
        page.host.stop();
    }
}

// A soft mask acts by its content's opacity. Content that ramps from clear to full lets the object through by the
// ramp: the page stays white on the left and grows dark to the right.
TEST(GroupPixels, ARampAsMaskContentFadesTheObjectAcrossThePage) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &page.holder, 0, 0, 0,
                                                     nullptr, &page.black_operand, 0, nullptr, VYM_GROUP_PLAIN, 0,
                                                     nullptr))
        << page.host.errors.text;
    OpacityRamp ramp(0);
    ASSERT_TRUE(page.paint(&ramp.operand)) << page.host.errors.text;
    ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    EXPECT_GT(page.at(1, 10), 230) << "clear mask: white shows";
    EXPECT_LT(page.at(kWidth - 2, 10), 25) << "full mask: the black object shows";
    EXPECT_NEAR(page.at(kWidth / 2, 10), 127, 12);
    page.host.stop();
}

// A group's operand is the group's own from its start: a layered render inside the group makes its fill again from
// the copy, whatever the host has since done with its records.
TEST(GroupPixels, AGroupOperandRampOutlivesTheHostsRecordsAcrossALayer) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_COMPOSITE;
    op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    OpacityRamp ramp(255);
    ASSERT_TRUE(test::start_plain_group(page.table, &op, &ramp.operand)) << page.host.errors.text;
    // The host reuses its records; then memory runs out, and the group opens again in the next list.
    ramp.clear.opacity = 255;
    ramp.ramp.linear.points[1] = {1, 0};
    page.host.refusals = 1;
    ASSERT_TRUE(page.paint(&page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    EXPECT_GT(page.at(1, 10), 230) << "the ramp starts clear";
    EXPECT_LT(page.at(kWidth - 2, 10), 25);
    page.host.stop();
}

// The object of a soft mask is painted again into each list that a layered render opens while the mask is drawn, so
// that the mask drawn there has the object to act on.
TEST(GroupPixels, AMaskDrawnAfterALayerStillActsOnItsObject) {
    Page page;
    page.host.colour_ticket.output = kGreyA8;
    std::vector<std::vector<uint8_t>> layers;
    page.host.on_notify = [&](VELK_DisplayList* list) { layers.push_back(test::render_list(list, kGreyA8, kGreyA8)); };
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &page.holder, 0, 0, 0,
                                                     nullptr, &page.black_operand, 0, nullptr, VYM_GROUP_PLAIN, 0,
                                                     nullptr))
        << page.host.errors.text;
    GSH_Shape half = page.rectangle;
    half.rectangle = {kWidth / 2, kHeight};
    const GSH_ShapeHolder half_holder{&half, {nullptr}, nullptr};
    GOP_Operand opaque = grey(0);
    VYM_Operand mask{};
    mask.operand = &opaque;
    page.host.refusals = 1;  // the left half of the mask renders a layer and is painted again after it
    ASSERT_TRUE(page.paint(half_holder, mask)) << page.host.errors.text;
    ASSERT_EQ(layers.size(), 1u);
    half.matrix.e = kWidth / 2;
    ASSERT_TRUE(page.paint(half_holder, mask)) << page.host.errors.text;
    ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(layers.size(), 2u);
    // The layers one over the other on white paper, as a host lays them down.
    auto page_at = [&](uint32_t x, uint32_t y) {
        double value = 255;
        for (const std::vector<uint8_t>& layer : layers) {
            const double colour = layer[(y * kWidth + x) * 2], opacity = layer[(y * kWidth + x) * 2 + 1] / 255.0;
            value = value * (1 - opacity) + colour * opacity;
        }
        return value;
    };
    EXPECT_LT(page_at(5, 10), 25) << "the mask painted again after the layer";
    EXPECT_LT(page_at(kWidth - 5, 10), 25) << "the mask painted after it";
    page.host.stop();
}

// A mask start that runs out of memory at any of its steps renders the layer with none of the mask in it and starts
// again in the next list, so the layers give the page drawn whole. A layer that held the object without its mask would
// show it bare beneath the masked one: here all of it, where the mask lets only its left half through.
TEST(GroupPixels, AMaskStartThatRunsOutAtAnyStepGivesThePageDrawnWhole) {
    // The layers one over the other on white paper; -1 checks before the refusal for none.
    auto draw = [](int checks_before_refusal, size_t* layer_count) {
        Page page;
        page.host.colour_ticket.output = kGreyA8;
        std::vector<std::vector<uint8_t>> layers;
        page.host.on_notify = [&](VELK_DisplayList* list) {
            layers.push_back(test::render_list(list, kGreyA8, kGreyA8));
        };
        std::vector<double> seen;
        EXPECT_TRUE(page.open()) << page.host.errors.text;
        GSH_Shape dot = test::device_rectangle(kWidth - 4, 0, 4, 4);  // something drawn before, for a layer to hold
        GOP_Operand mid = grey(128);
        VYM_Operand mid_operand{};
        mid_operand.operand = &mid;
        EXPECT_TRUE(page.paint({&dot, {nullptr}, nullptr}, mid_operand)) << page.host.errors.text;
        page.host.checks_before_refusals = checks_before_refusal;
        page.host.refusals = checks_before_refusal >= 0 ? 1 : 0;
        const bool started =
            page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &page.holder, 0, 0, 0, nullptr,
                                                 &page.black_operand, 0, nullptr, VYM_GROUP_PLAIN, 0, nullptr);
        EXPECT_TRUE(started) << page.host.errors.text;
        GSH_Shape left = test::device_rectangle(0, 0, kWidth / 2, kHeight);
        GOP_Operand opaque = grey(0);
        VYM_Operand mask{};
        mask.operand = &opaque;
        const bool drawn = started && page.paint({&left, {nullptr}, nullptr}, mask) &&
                           page.table.group_finish.function(&page.table) && page.finish();
        EXPECT_TRUE(drawn) << page.host.errors.text;
        page.host.stop();
        *layer_count = layers.size();
        for (uint32_t i = 0; drawn && i < kWidth * kHeight; ++i) {
            double value = 255;
            for (const std::vector<uint8_t>& layer : layers)
                value = value * (1 - layer[i * 2 + 1] / 255.0) + layer[i * 2] * (layer[i * 2 + 1] / 255.0);
            seen.push_back(value);
        }
        return seen;
    };
    size_t layers = 0;
    const std::vector<double> whole = draw(-1, &layers);
    ASSERT_EQ(layers, 1u);
    ASSERT_LT(whole[10 * kWidth + 5], 25) << "the left half of the object shows";
    ASSERT_GT(whole[10 * kWidth + kWidth / 2 + 5], 230) << "the right half does not";
    // The wrapper's start, the object, the mask's start, the check after it, and the mask's content after them.
    for (int checks = 0; checks <= 5; ++checks) {
        SCOPED_TRACE(testing::Message() << checks << " checks before the refusal");
        const std::vector<double> split = draw(checks, &layers);
        EXPECT_EQ(layers, 2u) << "one layer, then the page";
        ASSERT_EQ(split.size(), whole.size());
        int wrong = 0;
        for (size_t i = 0; i < whole.size(); ++i)
            if (std::abs(split[i] - whole[i]) > 1 && ++wrong <= 4)
                ADD_FAILURE() << i % kWidth << "," << i / kWidth << ": " << split[i] << " for " << whole[i];
        EXPECT_EQ(wrong, 0);
    }
}

// A group whose start, or whose first object, runs out of memory at any step renders a layer that holds nothing of the
// group, and the page comes out as drawn whole: a group faded by its operand, which is never flattened, and a plain
// one, which the next list flattens once nothing lies beneath it there; each alone and inside a plain group that
// stays open across the layer.
TEST(GroupPixels, AGroupOrItsFirstObjectThatRunsOutAtAnyStepGivesThePageDrawnWhole) {
    struct Shape {
        bool faded;   // the group takes half its operand's opacity
        bool nested;  // inside a plain group
    };
    // The layers one over the other on white paper; -1 checks before the refusal for none.
    auto draw = [](Shape shape, int checks_before_refusal, size_t* layer_count) {
        Page page;
        page.host.colour_ticket.output = kGreyA8;
        std::vector<std::vector<uint8_t>> layers;
        page.host.on_notify = [&](VELK_DisplayList* list) {
            layers.push_back(test::render_list(list, kGreyA8, kGreyA8));
        };
        EXPECT_TRUE(page.open()) << page.host.errors.text;
        VYM_Operator faded{};
        faded.type = VYM_OPERATOR_COMPOSITE;
        faded.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        VYM_Operator plain{};
        plain.type = VYM_OPERATOR_COMPOSITE;
        GOP_Operand half = test::grey_operand(255, 128);
        VYM_Operand half_operand{};
        half_operand.operand = &half;
        GSH_Shape dot = test::device_rectangle(kWidth / 2 - 4, 0, 8, 8);  // beneath the groups, for a layer to hold
        EXPECT_TRUE(page.paint({&dot, {nullptr}, nullptr}, grey(128))) << page.host.errors.text;
        if (shape.nested) {
            EXPECT_TRUE(test::start_plain_group(page.table, &plain));
        }
        page.host.checks_before_refusals = checks_before_refusal;
        page.host.refusals = checks_before_refusal >= 0 ? 1 : 0;
        GSH_Shape left = test::device_rectangle(0, 0, kWidth / 2, kHeight);
        const bool drawn =
            test::start_plain_group(page.table, shape.faded ? &faded : &plain, shape.faded ? &half_operand : nullptr) &&
            page.paint({&left, {nullptr}, nullptr}, grey(64)) && page.table.group_finish.function(&page.table) &&
            (!shape.nested || page.table.group_finish.function(&page.table)) && page.finish();
        EXPECT_TRUE(drawn) << page.host.errors.text;
        page.host.stop();
        *layer_count = layers.size();
        std::vector<double> seen;
        for (uint32_t i = 0; drawn && i < kWidth * kHeight; ++i) {
            double value = 255;
            for (const std::vector<uint8_t>& layer : layers)
                value = value * (1 - layer[i * 2 + 1] / 255.0) + layer[i * 2] * (layer[i * 2 + 1] / 255.0);
            seen.push_back(value);
        }
        return seen;
    };
    for (const Shape shape : {Shape{false, false}, Shape{true, false}, Shape{false, true}, Shape{true, true}}) {
        SCOPED_TRACE(testing::Message() << (shape.faded ? "faded" : "plain") << (shape.nested ? ", nested" : ""));
        size_t layers = 0;
        const std::vector<double> whole = draw(shape, -1, &layers);
        ASSERT_EQ(layers, 1u);
        // The group's start, the check after its levels, and its first object.
        for (int checks = 0; checks <= 2; ++checks) {
            SCOPED_TRACE(testing::Message() << checks << " checks before the refusal");
            const std::vector<double> split = draw(shape, checks, &layers);
            EXPECT_EQ(layers, 2u) << "one layer, then the page";
            ASSERT_EQ(split.size(), whole.size());
            int wrong = 0;
            for (size_t i = 0; i < whole.size(); ++i)
                if (std::abs(split[i] - whole[i]) > 1 && ++wrong <= 4)
                    ADD_FAILURE() << i % kWidth << "," << i / kWidth << ": " << split[i] << " for " << whole[i];
            EXPECT_EQ(wrong, 0);
        }
    }
}

// A mask that no list can take fails for want of memory once a layer has made all the room there is, instead of
// rendering layer upon layer that hold nothing of it.
TEST(GroupPixels, AMaskThatNoListCanTakeFailsAfterOneLayer) {
    Page page;
    size_t layers = 0;
    page.host.on_notify = [&](VELK_DisplayList* list) {
        ++layers;
        page.host.list_start_succeeds = layers < 4;  // ends a start that would render layers without end
        page.host.render_and_delete(list);
    };
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.paint(&page.black_operand)) << page.host.errors.text;
    page.host.list_fits = [](const VELK_DisplayList& list) { return list.statistics.group_starts < 2; };
    EXPECT_FALSE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &page.holder, 0, 0, 0,
                                                      nullptr, &page.black_operand, 0, nullptr, VYM_GROUP_PLAIN, 0,
                                                      nullptr));
    EXPECT_EQ(page.host.errors.error_class, GER_CLASS_NO_MEMORY) << page.host.errors.text;
    EXPECT_EQ(layers, 1u);
    EXPECT_TRUE(page.table.drawing_discard.function(&page.table));
    page.host.stop();
}

// A group whose operand is an image holds only where the image is: its content shows over the image's area, and
// nothing of it outside, where the image gives no value.
TEST(GroupPixels, AGroupOverAnImageOperandShowsOnlyOverTheImage) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_COMPOSITE;
    op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    const uint8_t rows[4] = {255, 255, 255, 255};
    GOP_Operand picture = test::image_operand(2, 2, {5, 0, 0, 5, 10, 5});  // pixels 10..20 across, 5..15 down
    VYM_Operand operand{};
    operand.operand = &picture;
    operand.imp_DirectImage = {rows, 2, 0};
    ASSERT_TRUE(test::start_plain_group(page.table, &op, &operand)) << page.host.errors.text;
    ASSERT_TRUE(page.paint(&page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool over_image = x >= 10 && x < 20 && y >= 5 && y < 15;
            const uint8_t want = over_image ? 0 : 255;
            if (page.at(x, y) != want && ++wrong <= 8)
                ADD_FAILURE() << x << "," << y << ": " << int(page.at(x, y)) << " for " << int(want);
        }
    EXPECT_EQ(wrong, 0);
    page.host.stop();
}

// A render space without an opacity channel is composited opaquely, level by level: there a group faded to half,
// a soft mask of half-clear content and a flat object at half opacity all paint their black at full strength, alike.
TEST(GroupPixels, WithoutAnOpacityChannelMasksAndFadesPaintAsTranslucentObjectsDo) {
    enum class Road { translucent_object, faded_group, soft_mask };
    for (const Road road : {Road::translucent_object, Road::faded_group, Road::soft_mask}) {
        SCOPED_TRACE(int(road));
        Page page(kGrey8);
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        GOP_Operand half = test::grey_operand(0, 128);
        VYM_Operand half_operand{};
        half_operand.operand = &half;
        VYM_Operator op{};
        op.type = VYM_OPERATOR_COMPOSITE;
        op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        switch (road) {
            case Road::translucent_object: ASSERT_TRUE(page.paint(&half_operand)) << page.host.errors.text; break;
            case Road::faded_group:
                ASSERT_TRUE(test::start_plain_group(page.table, &op, &half_operand)) << page.host.errors.text;
                ASSERT_TRUE(page.paint(&page.black_operand)) << page.host.errors.text;
                ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
                break;
            case Road::soft_mask:
                ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &page.holder, 0,
                                                                 0, 0, nullptr, &page.black_operand, 0, nullptr,
                                                                 VYM_GROUP_PLAIN, 0, nullptr))
                    << page.host.errors.text;
                ASSERT_TRUE(page.paint(&half_operand)) << page.host.errors.text;
                ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
                break;
        }
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
        EXPECT_EQ(page.at(20, 10), 0);
        page.host.stop();
    }
}

}  // namespace
