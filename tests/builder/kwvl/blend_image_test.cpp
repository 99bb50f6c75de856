// A blend that a hardware list can only take as an image: made for conversion, rendered by the image-create function
// at a resolution the blend's extend mode decides, and added as an image in its place.
#include "builder/kwim/image_module.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// What the hooks saw during one paint. Structs are copied in, because the test reads them after
// the paint call has returned. The vectors also count the calls, so a second ramp or image shows
// up as a wrong size.
struct Seen {
    std::vector<bool> to_image;
    std::vector<GGO_Xform> blend_transforms;
    std::vector<GGO_Box> image_boxes;
    std::vector<KWIM_ImageParams> images;
    int freed = 0;
};

// The hooks are lambdas without captures, so that they convert to plain function pointers, and
// they reach the record through this pointer instead. It must be set before the host starts, and
// it points at a local of the test's loop body, so it is only good for that iteration.
Seen* seen;
KWIM_ImageStruct image_handle{};

// Every constructor hook hands out the record as its module's instance. The other hooks ignore
// that argument and either write to the record or just report success, so no fill, level or edge
// is really built.
KWVL_ModuleHooks blend_modules() {
    KWVL_ModuleHooks m{};
    m.levels_new = [](KWVL_InstPriv*) -> void* { return seen; };
    m.edges_new = [](KWVL_InstPriv*, const VELK_SystemConfig*, GMM_Inst*) -> void* { return seen; };
    m.fills_new = [](KWVL_InstPriv*) -> void* { return seen; };
    m.images_new = [](KWVL_InstPriv*) -> void* { return seen; };
    m.add_linear_ramp = [](void*, const GGO_Point*, const GBC_Color*, const GGO_Point*, const GBC_Color*,
                           const GGO_Point*, const GBC_Color*, const GGO_Box*, const GGO_Xform*, const GGO_Xform* blend,
                           uint32_t, uint32_t, bool to_image, VELK_FillSource* fill) {
        seen->to_image.push_back(to_image);
        seen->blend_transforms.push_back(*blend);
        fill->single = 1;
        fill->handle.kind = velk::FillKind::object;
        return true;
    };
    // The comma operator counts the release and then yields true as the hook's result.
    m.free_converted_fill = [](void*, VELK_FillSource*) { return ++seen->freed, true; };
    m.add_image = [](void*, KWIM_ImageStruct*, const KWIM_ImageParams* parameters, GOP_ImageRecord*,
                     bool) -> KWIM_ImageStruct* {
        seen->images.push_back(*parameters);
        return &image_handle;
    };
    m.write_image = [](void*, KWIM_ImageStruct*, VELK_FillSource* fill) {
        fill->single = 1;
        return true;
    };
    m.delete_image = [](void*, KWIM_ImageStruct*) {};
    m.add_levels = [](void*, VELK_FillHandle*, VELK_FillHandle*, VELK_FillHandle*, KWVL_ClipInEffect*,
                      const VYM_Operator*, const GGO_Box*, const GGO_Xform*, uint8_t, uint32_t, uint8_t, uint8_t,
                      uint8_t, void** chain) {
        *chain = seen;
        return true;
    };
    m.add_edges = [](void*, void*, const GSH_ShapeHolder*, uint32_t, const GGO_Xform*, const GGO_Xform*, void*) {
        return true;
    };
    return m;
}

// Keeps the box it was asked to render and succeeds without producing pixels. The box alone shows
// which resolution was chosen.
bool create_image(const VELK_FillSource*, const GGO_Box* box, GCM_Ticket*, const VELK_ColourConverterInterface*,
                  GMM_Inst*, const SO_PixelFormat*, GOP_ImageRecord*) {
    seen->image_boxes.push_back(*box);
    return true;
}

TEST(BlendImage, AHardwareListTakesABlendInItsOwnFormatAsAnImageAtTheResolutionItsExtendAsks) {
    struct Case {
        double resolution;
        uint32_t extend;
        double scale;  // of the image against the device
    };
    // The scale is the expected result, not an input. At 1200 with extend 1 the image has 1200 /
    // 16 = 75 pixels per user unit; at 600 with extend 0 it keeps the device's 600.
    for (const Case c : {Case{1200, 1, 0.0625}, Case{600, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.resolution << " dpi, extend " << c.extend);
        Seen record;
        seen = &record;
        test::Host host(blend_modules());
        host.form = VELK_LIST_HARDWARE;
        host.configuration.memory_size = 1u << 24;
        host.configuration.glyph_edges = 1;
        host.create_image = create_image;
        ASSERT_TRUE(host.start()) << host.errors.text;
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table, 4000, 3000)) << host.errors.text;
        auto* context = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context);
        // The context exists only once the face call has filled the table. One user unit becomes
        // c.resolution device pixels, so the unit square placed at (1, 1) covers 1200 to 2400, or
        // 600 to 1200, on both axes, inside the 4000 by 3000 page.
        context->transform = {c.resolution, 0, 0, c.resolution, 0, 0};

        revorav::QuadPath area{GGO_Box{0, 0, 1, 1}};
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 1, 1};  // (1, 1)-(2, 2) in user space
        const GSH_ShapeHolder holder{&shape, {&area.path()}, nullptr};
        GCM_ColourFormat own{};
        own.family = GCM_FAMILY_DEVICE;
        own.sub_code = GNC_GREY;
        own.channels = 1;
        GBC_Color from{}, to{};
        from.bits = to.bits = 8;
        from.channels = to.channels = 1;
        to.values[0] = 255;
        GOP_Operand blend{};
        blend.go_OpType = GOP_OPERAND_LINEAR_BLEND;
        blend.go_ColorInfo = GOP_COLOR_IN_OWN_FORMAT;
        blend.linear.options.interpolate_in_source = 1;
        blend.linear.options.extend = static_cast<uint8_t>(c.extend);
        blend.linear.matrix = {1, 0, 0, 1, 0, 0};
        // The ramp runs along x from 1 to 2, exactly the width of the painted square.
        blend.linear.points[0] = {1, 1};
        blend.linear.points[1] = {2, 1};
        VYM_Operand operand{};
        operand.operand = &blend;
        operand.colour_format = &own;
        operand.colours[0] = &from;
        operand.colours[1] = &to;
        ASSERT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr))
            << host.errors.text;

        // Stops here on a wrong count, since element 0 is read next. A size of 1 also means that
        // no second ramp was made for the list itself.
        ASSERT_EQ(record.to_image.size(), 1u);
        EXPECT_TRUE(record.to_image[0]) << "made for conversion";
        // The blend is set up in image pixels, not device pixels: 75 per user unit in the reduced
        // case, 600 in the other.
        EXPECT_DOUBLE_EQ(record.blend_transforms[0].a, c.resolution * c.scale);
        ASSERT_EQ(record.image_boxes.size(), 1u);
        // The device box (1200, 1200)-(2400, 2400) at 1/16, whole pixels outward.
        const double side = c.resolution * c.scale;
        EXPECT_EQ(record.image_boxes[0].x0, std::floor(side));
        // The far edge gains a pixel even when it falls on a whole one: 2 * 75 = 150 gives 151,
        // and 1200 gives 1201.
        EXPECT_EQ(record.image_boxes[0].x1, std::floor(2 * side) + 1);
        ASSERT_EQ(record.images.size(), 1u);
        const KWIM_ImageParams& image = record.images[0];
        // Width is the difference of the rounded edges: 151 - 75 = 76, and 1201 - 600 = 601.
        EXPECT_EQ(image.ip_Width, uint32_t(std::floor(2 * side) + 1 - std::floor(side)));
        EXPECT_DOUBLE_EQ(image.matrix.a, 1 / c.scale) << "image pixels to the device";
        // The origin is the rounded image edge taken back to the device: 75 / 0.0625 = 1200, and
        // 600 / 1 = 600.
        EXPECT_DOUBLE_EQ(image.matrix.e, std::floor(side) / c.scale);
        const bool reduced = c.scale < 1;
        // Only an image that is enlarged on the device, here 16 times, is smoothed and kept from
        // compression.
        EXPECT_EQ(image.interpolation, reduced ? KWIM_INTERPOLATE_BILINEAR : KWIM_INTERPOLATE_NONE);
        EXPECT_EQ(image.compression, reduced ? KWIM_COMP_NEVER : KWIM_COMP_AUTO);
        EXPECT_EQ(record.freed, 1) << "the blend goes once its image is made";
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
    }
}

}  // namespace
