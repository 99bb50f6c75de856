/*
 * Checks how colour blends become fills: one blend object, one flat or ramp fill, or a list of
 * divisions that tile the painted box. A test stores its stops and box in the fixture, starts a
 * software or hardware list, calls linear or radial, and reads the result from source_. BlendFill
 * goes through the module's entry functions, while BlendDivisions calls the two-point splitter
 * directly and checks after each test that no working memory is left. The stops must be set before
 * a blend is made, since the calls pass pointers into the fixture's copy.
 */
#include "builder/kwfa/fill_fixture.h"
#include "revorav/support/geometry.h"

#include <cmath>
#include <vector>

namespace {

using test::colour_of;

class BlendFill : public test::FillFixture {
protected:
    // pointers_ holds addresses of the elements of stops_, so it is rebuilt after the move; the
    // old addresses would refer to the replaced vector's elements.
    void set_stops(std::vector<KWFA_Stop> stops) {
        stops_ = std::move(stops);
        pointers_.clear();
        for (const KWFA_Stop& stop : stops_) pointers_.push_back(&stop);
    }
    // Needs start() to have run. Clearing source_ forgets the previous result without freeing it,
    // so a test that makes several blends holding divisions or working memory must free each
    // before the next call.
    bool linear(GGO_Point p0, GGO_Point p1, const GGO_Xform* transform, uint32_t extend = GOP_EXTEND_PAD,
                bool to_image = false) {
        source_ = {};
        return KWFA_add_multistop_blend_fill(&fills_, nullptr, transform, &box_, &p0, &p1, 0, extend, pointers_.data(),
                                             static_cast<uint32_t>(pointers_.size()), true, &source_, to_image);
    }
    // Start and end are circle centres and the radius belongs to the end circle. needs_image_ is
    // written by the callee and not reset here.
    bool radial(GGO_Point start, GGO_Point end, double radius, const GGO_Xform* transform) {
        source_ = {};
        return KWFA_add_radial_blend_fill(&fills_, nullptr, transform, 0, GOP_EXTEND_PAD, pointers_.data(), start.x,
                                          start.y, end.x, end.y, radius, static_cast<uint32_t>(pointers_.size()),
                                          &source_, &needs_image_);
    }

    std::vector<KWFA_Stop> stops_;
    std::vector<const KWFA_Stop*> pointers_;
    GGO_Box box_{0, 0, 100, 100};
    VELK_FillSource source_{};
    bool needs_image_ = false;
};

TEST_F(BlendFill, StopRecordsCarryTheirSlopesAndChangeMask) {
    struct Case {
        const char* name;
        GBC_Color from, to;
        double from_position, to_position;
        std::vector<double> slopes;
        uint32_t mask;
    };
    // A slope is the colour change divided by the position change: from 0 to 1000 over 0.25 to
    // 0.75 gives 1000 / 0.5 = 2000. Bit i of the mask is set when channel i varies. Equal
    // positions give slope 0 and an empty mask instead of a division by zero. A colour without
    // opacity counts as fully opaque, so 55 to none is (255 - 55) / 1 = 200, in the slot after the
    // grey and therefore mask 0x2.
    const Case cases[] = {
        {"rising", colour_of(16, {0, 500}), colour_of(16, {1000, 500}), 0.25, 0.75, {2000, 0, 0}, 0x1},
        {"equal positions", colour_of(16, {0}), colour_of(16, {9000}), 0.5, 0.5, {0, 0}, 0},
        {"towards no opacity", colour_of(8, {10}, 55), colour_of(8, {10}), 0, 1, {0, 200}, 0x2},
        {"thirds in float", colour_of(16, {0}), colour_of(16, {1}), 0, 0.3, {float(1 / 0.3), 0}, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stop record is followed by its slopes, so its size depends on the channel count; raw
        // bytes with room for three slopes stand in for list memory. They start at zero, and so do
        // the slopes past a colour's last channel.
        alignas(8) uint8_t memory[velk::stop_stride(3)] = {};
        auto* stop = reinterpret_cast<VELK_BlendStop*>(memory);
        ASSERT_TRUE(kwfa_create_new_gradient_stop(stop, c.from_position, c.to_position, &c.from, &c.to));
        EXPECT_EQ(stop->next, nullptr);
        EXPECT_EQ(stop->position, static_cast<double>(static_cast<float>(c.from_position)));
        EXPECT_EQ(stop->varying, c.mask);
        for (size_t i = 0; i < c.slopes.size(); ++i) EXPECT_DOUBLE_EQ(velk::stop_slopes(stop)[i], c.slopes[i]) << i;
    }
}

TEST_F(BlendFill, TheMatrixTakesTheDevicePointsToZeroAndOne) {
    // The identity, a scale with an offset, a quarter turn with unequal scales, and a shear.
    const GGO_Xform transforms[] = {{1, 0, 0, 1, 0, 0}, {2, 0, 0, 2, 7, 3}, {0, 1, -3, 0, 40, 0}, {1, 0.5, 0, 1, 0, 0}};
    const GGO_Point ends[][2] = {{{0, 0}, {10, 0}}, {{5, 5}, {5, 25}}, {{30, 10}, {-20, 60}}};
    set_stops({{0, colour_of(16, {0})}, {0.4, colour_of(16, {100})}, {1, colour_of(16, {200})}});
    start(false);
    for (const GGO_Xform& transform : transforms) {
        for (const auto& end : ends) {
            ASSERT_TRUE(linear(end[0], end[1], &transform));
            const VELK_LinearBlendFill* blend = velk::fill_object<VELK_LinearBlendFill>(source_.handle);
            ASSERT_NE(blend, nullptr);
            // The blend's matrix starts from device space, so the end points are mapped there
            // first. With the second transform, (0, 0) and (10, 0) become (7, 3) and (27, 3), and
            // the blend must take these to x 0 and x 1.
            const GGO_Point d0 = revorav::map_point(transform, end[0]), d1 = revorav::map_point(transform, end[1]);
            EXPECT_NEAR(revorav::map_point(blend->matrix, d0).x, 0, 1e-12);
            EXPECT_NEAR(revorav::map_point(blend->matrix, d1).x, 1, 1e-12);
            // Three stops make two records, because a record describes the interval from its stop
            // to the next one.
            ASSERT_NE(blend->first_stop, nullptr);
            ASSERT_NE(blend->first_stop->next, nullptr);
            EXPECT_EQ(blend->first_stop->next->next, nullptr);
            // The records are linked and also lie stop_stride bytes apart, so both ways of
            // stepping through them must reach the same stop.
            EXPECT_EQ(
                reinterpret_cast<uint8_t*>(blend->first_stop->next) - reinterpret_cast<uint8_t*>(blend->first_stop),
                blend->stop_stride);
        }
    }
    // Along y, the blend is constant along every scanline, exactly.
    const GGO_Xform scale{3, 0, 0, 2, 0, 0};
    ASSERT_TRUE(linear({4, 0}, {4, 9}, &scale));
    EXPECT_EQ(velk::fill_object<VELK_LinearBlendFill>(source_.handle)->matrix.a, 0.0);
    EXPECT_EQ(source_.handle.constant, 1);
    // The counterpart: along x the colour changes within a scanline, so the fill must not be
    // marked constant.
    ASSERT_TRUE(linear({0, 0}, {9, 0}, &scale));
    EXPECT_EQ(source_.handle.constant, 0);
}

TEST_F(BlendFill, StopListsAreValidated) {
    start(false);
    struct Case {
        const char* name;
        std::vector<KWFA_Stop> stops;
        bool valid;
    };
    // A list needs at least two stops, the first at 0 and the last at exactly 1, and the same
    // number of colour channels throughout. Negative zero compares equal to zero and passes.
    // Opacity is left out of the channel comparison, so three channels may be followed by three
    // plus opacity.
    const Case cases[] = {
        {"negative zero first", {{-0.0, colour_of(8, {0})}, {1, colour_of(8, {9})}}, true},
        {"last short of one", {{0, colour_of(8, {0})}, {0.999, colour_of(8, {9})}}, false},
        {"one stop", {{0, colour_of(8, {0})}}, false},
        {"grey then cmyk", {{0, colour_of(8, {0})}, {1, colour_of(8, {1, 2, 3, 4})}}, false},
        {"opacity may differ", {{0, colour_of(8, {0, 0, 0})}, {1, colour_of(8, {1, 2, 3}, 40)}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error record keeps its first message, so without a reset a failed case would leave
        // its code for the next one.
        GER_init(&errors_, nullptr, nullptr);
        set_stops(c.stops);
        EXPECT_EQ(linear({0, 0}, {10, 0}, nullptr), c.valid);
        EXPECT_EQ(radial({0, 0}, {10, 0}, 20, nullptr), c.valid);
        if (!c.valid) {
            EXPECT_EQ(errors_.code, 20100212u) << "the first message is kept";
            EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);
        }
    }
}

// With both points at (3, 3) the blend has no direction, and the result is a flat fill. Its value
// is (0 + 200) / 2 = 100; the middle stop, 77, does not count, or the mean would be about 92.
TEST_F(BlendFill, CoincidentPointsGiveTheAverageOfTheEnds) {
    start(false);
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {77})}, {1, colour_of(8, {200})}});
    ASSERT_TRUE(linear({3, 3}, {3, 3}, nullptr));
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(source_.handle);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->colour.values[0], 100);
}

TEST_F(BlendFill, OpacityOfBlends) {
    start(false);
    set_stops({{0, colour_of(8, {0})}, {1, colour_of(8, {200})}});
    ASSERT_TRUE(linear({0, 0}, {10, 0}, nullptr, GOP_EXTEND_PAD));
    EXPECT_EQ(source_.handle.opaque, 1);
    ASSERT_TRUE(linear({0, 0}, {10, 0}, nullptr, GOP_EXTEND_NONE));
    EXPECT_EQ(source_.handle.opaque, 0) << "outside the stops nothing is painted";
    // One stop a single step below full opacity is enough to make the whole blend not opaque, even
    // when it is padded.
    set_stops({{0, colour_of(8, {0}, 255)}, {1, colour_of(8, {200}, 254)}});
    ASSERT_TRUE(linear({0, 0}, {10, 0}, nullptr, GOP_EXTEND_PAD));
    EXPECT_EQ(source_.handle.opaque, 0);
}

TEST_F(BlendFill, RadialCentresAreMeasuredInBlendSpace) {
    start(false);
    set_stops({{0, colour_of(16, {0})}, {1, colour_of(16, {60000})}});
    const GGO_Xform scale{2, 0, 0, 2, 0, 0};
    // The discriminant is distance² - radius², here 0 - 50² = -2500, and the inverse is 1 / (2 *
    // discriminant) = -1 / 5000. The scale of 2 does not enter: measured in device space the
    // radius would be 100 and the discriminant -10000.
    ASSERT_TRUE(radial({100, 100}, {100, 100}, 50, &scale));
    const VELK_RadialBlendFill* blend = velk::fill_object<VELK_RadialBlendFill>(source_.handle);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(needs_image_, false);
    EXPECT_EQ(blend->distance, 0) << "concentric circles";
    EXPECT_DOUBLE_EQ(blend->discriminant, -2500);
    EXPECT_DOUBLE_EQ(blend->inverse, -1 / 5000.0);
    EXPECT_EQ(source_.handle.constant, 0);
    // Device (200, 200) is the start centre.
    const GGO_Point origin = revorav::map_point(blend->matrix, {200, 200});
    EXPECT_NEAR(origin.x, 0, 1e-12);
    EXPECT_NEAR(origin.y, 0, 1e-12);

    // The centres are 50 apart, from sides 30 and 40, which equals the radius. The discriminant is
    // then 50² - 50² = 0, and the inverse is stored as 0 because it cannot be divided out.
    ASSERT_TRUE(radial({0, 0}, {30, 40}, 50, &scale));
    blend = velk::fill_object<VELK_RadialBlendFill>(source_.handle);
    EXPECT_DOUBLE_EQ(blend->distance, 50);
    EXPECT_EQ(blend->discriminant, 0) << "the start centre on the end circle";
    EXPECT_EQ(blend->inverse, 0);
    // The scale puts the end centre at device (60, 80). The matrix undoes the scale and turns the
    // line between the centres onto the x axis, which gives (50, 0).
    const GGO_Point end = revorav::map_point(blend->matrix, {60, 80});
    EXPECT_NEAR(end.x, 50, 1e-9) << "the end centre lies on the x axis";
    EXPECT_NEAR(end.y, 0, 1e-9);
    // This is the change of -2 * distance * x for one device pixel to the right. Here matrix.a is
    // 0.6 / 2 = 0.3, so the value is -30.
    EXPECT_DOUBLE_EQ(blend->linear, -2 * blend->matrix.a * 50);
}

TEST_F(BlendFill, ASingularRadialIsItsFirstColour) {
    start(true);
    set_stops({{0, colour_of(8, {10})}, {1, colour_of(8, {60})}});
    // The determinant is 1 * 4 - 2 * 2 = 0, so there is no way back from device space to the
    // blend. The fill falls back to the first stop's 10, not to the average, 35, that coincident
    // linear points would give.
    const GGO_Xform singular{1, 2, 2, 4, 0, 0};
    ASSERT_TRUE(radial({0, 0}, {1, 0}, 5, &singular));
    EXPECT_TRUE(needs_image_);
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(source_.handle);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->colour.values[0], 10);
    EXPECT_TRUE(memory_.is_working(flat)) << "a hardware list renders it into an image";
    // The flat fill sits in working memory, so it has to be released through the module once the
    // image has been made.
    ASSERT_TRUE(KWFA_free_convert_to_image_fill(&fills_, &source_));
}

// A hardware list holds no multi-stop blend: its intervals become divisions, laid out from the left (or the top)
// whichever way the blend runs, each a hardware ramp between its two stop colours.
TEST_F(BlendFill, AHardwareListDividesAMultiStopBlendFromTheLeft) {
    set_stops({{0, colour_of(8, {0})}, {0.25, colour_of(8, {100})}, {1, colour_of(8, {200})}});
    box_ = {0, 0, 100, 10};
    struct Case {
        const char* name;
        GGO_Point p0, p1;
        // Division k runs from edges[k] to edges[k + 1]. Two divisions use three entries; the
        // trailing 0 is not read.
        double edges[4];
    };
    // The box ends where the blend ends, so no padding divisions appear. Leftwards, the stop at
    // 0.25 lies at x 100 - 25 = 75, and the division from 0 to 75 comes first although it holds
    // the blend's last interval.
    const Case cases[] = {
        {"rightwards", {0, 5}, {100, 5}, {0, 25, 100, 0}},
        {"leftwards", {100, 5}, {0, 5}, {0, 75, 100, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(true);
        ASSERT_TRUE(linear(c.p0, c.p1, nullptr, GOP_EXTEND_PAD));
        ASSERT_EQ(source_.single, 0);
        ASSERT_EQ(source_.divisions.size(), 2u);
        size_t k = 0;
        for (const VELK_FillDivision& division : source_.divisions) {
            EXPECT_DOUBLE_EQ(division.shape->path->box.x0, c.edges[k]);
            EXPECT_DOUBLE_EQ(division.shape->path->box.x1, c.edges[k + 1]);
            EXPECT_EQ(division.handle.kind, velk::FillKind::ramp);
            ++k;
        }
        // All the divisions share one working block, which lives until the list of divisions is
        // freed.
        EXPECT_EQ(memory_.working_live(), 1u) << "only the division block is left";
        ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &source_.divisions));
        EXPECT_EQ(memory_.working_live(), 0u);
    }
}

// Divisions of a blend through its stop points, each painted as an object of its own.
class BlendDivisions : public BlendFill {
protected:
    // These tests use a software list, so they set their stops and box and call linear without
    // starting a list themselves.
    void SetUp() override { start(false); }
    // Hides the base class's linear and keeps its parameters, but ignores the transform and the
    // to-image flag. A stop becomes a point on the line from p0 to p1: position 0.5 between (0, 0)
    // and (100, 0) is (50, 0).
    bool linear(GGO_Point p0, GGO_Point p1, const GGO_Xform*, uint32_t extend, bool) {
        source_ = {};
        std::vector<GGO_Point> points;
        std::vector<const GGO_Point*> point_list;
        std::vector<const GBC_Color*> colours;
        // point_list takes addresses of elements in points, so the vector must not reallocate
        // while it grows.
        points.reserve(stops_.size());
        for (const KWFA_Stop& stop : stops_) {
            points.push_back(p0 * (1 - stop.position) + p1 * stop.position);
            point_list.push_back(&points.back());
            colours.push_back(&stop.colour);
        }
        return kwfa_get_2pt_blends(&fills_, nullptr, nullptr, point_list.data(), colours.data(), extend, 0,
                                   static_cast<uint32_t>(points.size()), &box_, &source_, false);
    }
    // Frees what the last blend left: a list of divisions, or a single fill object if it lies in
    // working memory. A test that has freed its divisions itself leaves an empty source_ with
    // single set, so the list is not freed again here.
    void TearDown() override {
        if (!source_.single) {
            EXPECT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &source_.divisions));
        } else if (source_.handle.kind == velk::FillKind::object && memory_.is_working(source_.handle.object)) {
            EXPECT_TRUE(KWFA_free_convert_to_image_fill(&fills_, &source_));
        }
        EXPECT_EQ(memory_.working_live(), 0u);
    }
    // The divisions' boxes in order, and the division count.
    std::vector<GGO_Box> boxes() const {
        std::vector<GGO_Box> out;
        for (const VELK_FillDivision& division : source_.divisions) out.push_back(division.shape->path->box);
        return out;
    }
};

TEST_F(BlendDivisions, ABoxInsideOneIntervalIsOneRamp) {
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {100})}, {1, colour_of(8, {200})}});
    // The first interval covers x 0 to 50 and the box lies within it, so nothing needs dividing
    // and the source holds one handle.
    box_ = {10, 0, 40, 10};
    ASSERT_TRUE(linear({0, 0}, {100, 0}, nullptr, GOP_EXTEND_PAD, true));
    EXPECT_EQ(source_.single, 1);
    EXPECT_NE(velk::fill_object<VELK_RampFill>(source_.handle), nullptr);
}

// With digital registration on, a blend is attributed as a blend whatever its one fill turns out to be.
TEST_F(BlendDivisions, AOneFillBlendIsAttributedAsABlend) {
    // The hook below captures nothing, so it counts through a static, which is set back to 0 for
    // every run of the test and every case.
    static uint32_t codes_set;
    codes_set = 0;
    static const KWVL_DigiregTable table{};
    owner_.digireg_table = &table;
    owner_.set_digireg = [](const KWVL_DigiregTable*, VELK_FillHandle* handle, const GBC_Color*, uint32_t code) {
        handle->digireg_code = code;
        ++codes_set;
    };
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {100})}, {1, colour_of(8, {200})}});
    struct Case {
        GGO_Box box;
        bool flat;
    };
    // The first box starts past the blend's end at x 100 and sees only padding, which gives a flat
    // fill. The second lies inside the first interval and gives a ramp. Both must carry the same
    // code.
    for (const Case& c : {Case{{120, 0, 150, 10}, true}, Case{{10, 0, 40, 10}, false}}) {
        box_ = c.box;
        codes_set = 0;
        ASSERT_TRUE(linear({0, 0}, {100, 0}, nullptr, GOP_EXTEND_PAD, true));
        ASSERT_EQ(source_.single, 1);
        EXPECT_EQ(velk::fill_object<VELK_FlatFill>(source_.handle) != nullptr, c.flat);
        EXPECT_EQ(source_.handle.digireg_code, 0x102u);
        EXPECT_EQ(source_.handle.planes_clear, 15);
        EXPECT_GE(codes_set, 1u);
    }
    owner_.digireg_table = nullptr;
    owner_.set_digireg = nullptr;
}

TEST_F(BlendDivisions, UpwardBlendTilesTheBoxFromItsBottom) {
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {100})}, {1, colour_of(8, {200})}});
    box_ = {0, 0, 50, 100};
    // From y 80 up to y 20: the first division starts at the box's y1, padded below the first point.
    ASSERT_TRUE(linear({10, 80}, {10, 20}, nullptr, GOP_EXTEND_PAD, false));
    ASSERT_EQ(source_.single, 0);
    const std::vector<GGO_Box> parts = boxes();
    ASSERT_EQ(parts.size(), 4u);
    // The stops fall at y 80, 50 and 20, and padding reaches the box's sides at 100 and 0: five
    // edges for four divisions. They are listed in the direction of the blend, so y falls along
    // the list and edges[k] is the y1 of part k.
    const double edges[] = {100, 80, 50, 20, 0};
    for (size_t k = 0; k < parts.size(); ++k) {
        EXPECT_DOUBLE_EQ(parts[k].y0, edges[k + 1]) << k;
        EXPECT_DOUBLE_EQ(parts[k].y1, edges[k]) << k;
        EXPECT_DOUBLE_EQ(parts[k].x0, 0);
        EXPECT_DOUBLE_EQ(parts[k].x1, 50);
    }
    const VELK_FlatFill* padding = velk::fill_object<VELK_FlatFill>(source_.divisions.front()->handle);
    ASSERT_NE(padding, nullptr);
    EXPECT_EQ(padding->colour.values[0], 0) << "padded with the end colour";
}

TEST_F(BlendDivisions, ExtendNoneFillsTheOutsideWithTransparency) {
    set_stops({{0, colour_of(8, {0, 0, 0})}, {1, colour_of(8, {200, 0, 0})}});
    box_ = {0, 0, 100, 10};
    // The blend covers x 20 to 80 of a box from 0 to 100, which leaves an outside part on either
    // side of the one ramp.
    ASSERT_TRUE(linear({20, 0}, {80, 0}, nullptr, GOP_EXTEND_NONE, false));
    ASSERT_EQ(source_.divisions.size(), 3u);
    const VELK_FillDivision* outside = source_.divisions.back();
    const VELK_FlatFill* transparent = velk::fill_object<VELK_FlatFill>(outside->handle);
    ASSERT_NE(transparent, nullptr);
    EXPECT_TRUE(transparent->colour.has_opacity);
    // The transparent colour keeps the three colour channels of the stops and adds opacity as a
    // fourth.
    EXPECT_EQ(transparent->colour.channels, 4);
    EXPECT_EQ(transparent->colour.opacity, 0);
    EXPECT_EQ(outside->handle.opaque, 0);
}

TEST_F(BlendDivisions, RepeatAndReflectTileWholePeriods) {
    set_stops({{0, colour_of(8, {0})}, {1, colour_of(8, {200})}});
    box_ = {0, 0, 100, 10};
    for (uint32_t extend : {GOP_EXTEND_REPEAT, GOP_EXTEND_REFLECT}) {
        SCOPED_TRACE(extend);
        // The period from 30 to 50 is repeated both ways, with boundaries at 10, 30, 50, 70 and
        // 90. The box cuts the first and last parts down to 10 wide, which makes six.
        ASSERT_TRUE(linear({30, 0}, {50, 0}, nullptr, extend, false));
        const std::vector<GGO_Box> parts = boxes();
        ASSERT_EQ(parts.size(), 6u) << "x 0 to 10, then periods of 20 up to 100";
        double x = 0;
        for (const GGO_Box& part : parts) {
            EXPECT_DOUBLE_EQ(part.x0, x);
            x = part.x1;
        }
        EXPECT_DOUBLE_EQ(x, 100);
        // The second interval of a reflected blend falls from 200 back to 0.
        const VELK_RampFill* ramp = velk::fill_object<VELK_RampFill>(source_.divisions.front()->link.next->handle);
        ASSERT_NE(ramp, nullptr);
        const double slope = ramp->x_gradient[0];
        // The second part runs from x 10 to 30, just before the original period. Repeated, it
        // rises like the original; reflected, it mirrors it and falls.
        EXPECT_EQ(slope > 0, extend == GOP_EXTEND_REPEAT) << slope;
        EXPECT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &source_.divisions));
    }
    // The divisions were freed inside the loop, so TearDown must find a source without a list.
    source_ = {};
    source_.single = 1;
}

TEST_F(BlendDivisions, SlantedIsoLinesCutParallelograms) {
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {90})}, {1, colour_of(8, {200})}});
    box_ = {0, 0, 100, 100};
    // The blend runs along the diagonal, so lines of equal colour satisfy x + y = constant.
    ASSERT_TRUE(linear({0, 0}, {100, 100}, nullptr, GOP_EXTEND_PAD, false));
    ASSERT_GE(source_.divisions.size(), 2u);
    for (const VELK_FillDivision& division : source_.divisions) {
        const GPA_Subpath& edge = division.shape->path->subpaths[0];
        EXPECT_EQ(edge.count, 3);
        // Each side between two corners of the same iso-line has slope -1.
        const GGO_Point a = edge.start, b = edge.start + edge.points[0];
        EXPECT_NEAR((b.y - a.y) / (b.x - a.x), -1, 1e-12);
    }
}

TEST_F(BlendDivisions, AFailureLeavesNothingBehind) {
    set_stops({{0, colour_of(8, {0})}, {0.5, colour_of(8, {100})}, {1, colour_of(8, {200})}});
    // Fails a later memory request in each round. Once n passes the number of requests a blend
    // makes, the call succeeds, so both outcomes are accepted and both must end with no live
    // working memory.
    for (size_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        memory_.fail_request(n);
        const bool made = linear({0, 0}, {100, 0}, nullptr, GOP_EXTEND_PAD, false);
        memory_.stop_failing();
        if (made) {
            EXPECT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &source_.divisions));
        } else {
            EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
            EXPECT_TRUE(source_.divisions.empty());
        }
        EXPECT_EQ(memory_.working_live(), 0u);
        // Clears the error so that the next round's class check does not see this round's.
        GER_init(&errors_, nullptr, nullptr);
    }
    source_ = {};
    source_.single = 1;
}

}  // namespace
