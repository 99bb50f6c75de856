/*
 * Calls the writers that lay attribute and registration bytes beside a line's pixels, and compares
 * the planes they leave. An ImageLevel supplies a small attribute map; the instance supplies the
 * current line, the ticket's settings and the marks for attribute values seen. Those marks gather
 * over a whole test, so later checks depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"

namespace {

using namespace output_test;

// The members point at one another and into map, so a level must stay where it was built; a copy
// would still point at the first one's parts.
struct ImageLevel {
    VELK_ImageFill image{};
    VELK_FillHandle fill{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};
    std::vector<uint8_t> map;

    // A 2 x 2 attribute map at one source pixel per device pixel, column 0 at device x 0.
    ImageLevel(uint32_t tile) : map{0x10, 0x20, 0x30, 0x40} {
        image.head.type = velk::FillType::image;
        image.image_kind = velk::ImageKind::attributed;
        image.map = map.data();
        image.width = image.height = 2;
        image.tile_width = image.tile_height = tile;
        image.u_per_x = 1;
        image.v_per_y = 1;
        image.cached_line = velk::kNoCachedLine;
        fill.kind = velk::FillKind::object;
        fill.object = &image.head;
        fill.planes_clear = 6;
        // This byte is merged into the map's values: 0x10 in the map comes out as 0x11.
        object.attribute = 1;
        object.fill = &fill;
        level.level = &object;
        level.fill = &fill;
    }
};

TEST(TagPlanes, AttributeMapsTiledAndClamped) {
    Instance instance(format(8, 3, false, GBC_MODEL_ADDITIVE), format(8, 3, false, GBC_MODEL_ADDITIVE));
    std::vector<uint8_t> plane(8);
    SO_OutBufs out{};
    out.attribute.data = plane.data();
    // Untiled: the edge pixels repeat beyond the image.
    ImageLevel clamped(0);
    instance.instance->current_line = 1;
    ASSERT_TRUE(SOUT_attr_level(instance.slot(), &clamped.level, -1, 5, &out));
    EXPECT_EQ(std::vector<uint8_t>(plane.begin(), plane.begin() + 5),
              (std::vector<uint8_t>{0x31, 0x31, 0x41, 0x41, 0x41}));
    // Tiled with a tile larger than the map: the level's byte alone where the map does not reach.
    ImageLevel tiled(3);
    // With a tile of 3, column 5 falls on 5 % 3 = 2, which the two-column map lacks, so it gets
    // 0x01.
    instance.instance->current_line = 0;
    ASSERT_TRUE(SOUT_attr_level(instance.slot(), &tiled.level, 0, 7, &out));
    EXPECT_EQ(std::vector<uint8_t>(plane.begin(), plane.begin() + 7),
              (std::vector<uint8_t>{0x11, 0x21, 0x01, 0x11, 0x21, 0x01, 0x11}));
    EXPECT_EQ(instance.instance->attributes_seen[0x21], 1);
    // Marked by the clamped level above and still set.
    EXPECT_EQ(instance.instance->attributes_seen[0x41], 1);
    // The registration plane takes the fill's planes-clear mask.
    std::vector<uint8_t> digireg(4, 0);
    out.digireg.data = digireg.data();
    ASSERT_TRUE(SOUT_digireg_attr_level(instance.slot(), &tiled.level, 0, 3, &out));
    EXPECT_EQ(digireg, (std::vector<uint8_t>{6, 6, 6, 0}));
}

TEST(TagPlanes, BackgroundAttributes) {
    Instance instance(format(8, 3, false, GBC_MODEL_ADDITIVE), format(8, 3, false, GBC_MODEL_ADDITIVE));
    std::vector<uint8_t> plane = {3, 4, 3};
    SO_OutBufs out{};
    out.attribute.data = plane.data();
    ASSERT_TRUE(SOUT_attr_background(instance.slot(), nullptr, 0, 3, &out));
    EXPECT_EQ(instance.instance->attributes_seen[3], 0);  // a white background marks nothing
    // Keep mode leaves what the plane already holds, so its 3 and 4 must now be marked.
    instance.ticket.background_mode = SO_BACKGROUND_KEEP;
    ASSERT_TRUE(SOUT_attr_background(instance.slot(), nullptr, 0, 3, &out));
    EXPECT_EQ(instance.instance->attributes_seen[3], 1);
    EXPECT_EQ(instance.instance->attributes_seen[4], 1);
    instance.ticket.white_attribute = 9;
    ASSERT_TRUE(SOUT_attr_white(instance.slot(), nullptr, 0, 2, &out));
    EXPECT_EQ(plane, (std::vector<uint8_t>{9, 9, 3}));
}

}  // namespace
