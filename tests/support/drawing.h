// The shapes and operands that the drawing tests paint with: device rectangles, flat colours and plain images,
// each already in the render space so that no host converter is asked for.
#pragma once

#include <revorav/operand.h>
#include <revorav/shape.h>

#include <cstdint>

namespace test {

// A device rectangle of `width` x `height` pixels with its corner at (x, y).
inline GSH_Shape device_rectangle(double x, double y, uint32_t width, uint32_t height) {
    GSH_Shape rectangle{};
    rectangle.kind = GSH_DEVICE_RECTANGLE;
    rectangle.matrix = {1, 0, 0, 1, x, y};
    rectangle.rectangle = {width, height};
    return rectangle;
}

// A path in device space, filled by `winding`; the path itself goes in the shape's holder.
inline GSH_Shape path_shape(uint16_t winding = GSH_NON_ZERO) {
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    shape.matrix = {1, 0, 0, 1, 0, 0};
    shape.winding = winding;
    return shape;
}

// A string placed by `matrix`, its glyphs unturned; the string and its font go in the shape's holder.
inline GSH_Shape text_shape(const GGO_Xform& matrix) {
    GSH_Shape text{};
    text.kind = GSH_TEXT;
    text.matrix = matrix;
    text.string_matrix = {1, 0, 0, 1, 0, 0};
    return text;
}

// An 8-bit grey.
inline GOP_Operand grey_operand(uint16_t value) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.colour.bits = 8;
    op.colour.channels = 1;
    op.colour.values[0] = value;
    return op;
}

// An 8-bit grey with an opacity.
inline GOP_Operand grey_operand(uint16_t value, uint16_t opacity) {
    GOP_Operand op = grey_operand(value);
    op.colour.channels = 2;
    op.colour.has_opacity = true;
    op.colour.opacity = opacity;
    return op;
}

// An 8-bit RGB colour.
inline GOP_Operand rgb_operand(uint16_t red, uint16_t green, uint16_t blue) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.colour.bits = 8;
    op.colour.channels = 3;
    op.colour.values[0] = red;
    op.colour.values[1] = green;
    op.colour.values[2] = blue;
    return op;
}

// An 8-bit RGB colour with an opacity.
inline GOP_Operand rgb_operand(uint16_t red, uint16_t green, uint16_t blue, uint16_t opacity) {
    GOP_Operand op = rgb_operand(red, green, blue);
    op.colour.channels = 4;
    op.colour.has_opacity = true;
    op.colour.opacity = opacity;
    return op;
}

// The description of an image of `width` x `height` pixels of `channels` 8-bit channels, placed by `matrix`, stored
// as it comes unless `qualifier` lets the builder compress it. Its pixels are the caller's to hand over.
inline GOP_Operand image_operand(uint32_t width, uint32_t height, const GGO_Xform& matrix, uint8_t channels = 1,
                                 uint8_t qualifier = GOP_QUAL_NEVER_COMPRESS) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_IMAGE;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.depth_index = GNC_DEPTH_8;
    op.image.channels = channels;
    op.image.qualifier = qualifier;
    op.image.width = width;
    op.image.height = height;
    op.image.matrix = matrix;
    return op;
}

}  // namespace test
