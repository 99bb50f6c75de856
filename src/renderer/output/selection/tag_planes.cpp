// The attribute plane, whose values pick the dither set of each pixel and which the host keeps, and the
// digital-registration plane, whose values pick the planes that packed output shifts. Every attribute value left in
// the plane is marked in the instance's map of values seen.
#include <cmath>
#include <cstring>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/output.h"
#include "revorav/support/numeric.h"

namespace {

constexpr uint32_t kImageKindData = 1;  // the image's own data is its attribute map

void fill_plane(uint8_t* plane, uint8_t value, int32_t count) {
    if (plane && count > 0) std::memset(plane, value, static_cast<size_t>(count));
}

const uint8_t* attribute_map_of(const VELK_ImageFill& image) {
    const auto kind = static_cast<uint32_t>(image.image_kind);
    if (kind == kImageKindData) {
        return image.compression == velk::ImageCompression::none ? image.data : image.decompression.buffer;
    }
    if (image.image_kind == velk::ImageKind::attributed) {
        return image.attribute_compression == velk::ImageCompression::none ? image.map
                                                                           : image.attribute_decompression.buffer;
    }
    return nullptr;
}

// The position within a tile, taken in 0 to period - 1, mirrored in odd tiles.
int32_t tile_position(int32_t position, int32_t period, bool mirror) {
    int32_t within = position % period;
    if (within < 0) within += period;
    const int64_t tile = (int64_t{position} - within) / period;
    if (mirror && (tile & 1)) within = period - 1 - within;
    return within;
}

int32_t clamp(int32_t value, int32_t last) {
    return value < 0 ? 0 : value > last ? last : value;
}

void write_attribute_map(SO_Inst* instance, VELK_ImageFill& image, const uint8_t* map, uint8_t attribute, int32_t x,
                         int32_t count, uint8_t* plane) {
    const auto width = static_cast<int32_t>(image.width);
    const auto height = static_cast<int32_t>(image.height);
    if (width <= 0 || height <= 0) {
        fill_plane(plane, attribute, count);
        instance->attributes_seen[attribute] = 1;
        return;
    }
    const auto tile_width = static_cast<int32_t>(image.tile_width);
    const auto tile_height = static_cast<int32_t>(image.tile_height);
    // The source pixel of each device pixel is the one the nearest-sample writers take for it.
    velk::output::NearestAxis u(velk::output::row_u_of(image, instance->current_line), image.u_per_x, image.x0, x);
    velk::output::NearestAxis v(velk::output::row_v_of(image, instance->current_line), image.v_per_x, image.x0, x);
    for (int32_t i = 0; i < count; ++i, u.advance(1), v.advance(1)) {
        const int32_t column = u.floor();
        const int32_t row = v.floor();
        uint8_t value = attribute;
        if (tile_width > 0) {
            const int32_t tile_column = tile_position(column, tile_width, image.mirror_x);
            const int32_t tile_row =
                tile_height > 0 ? tile_position(row, tile_height, image.mirror_y) : clamp(row, height - 1);
            if (tile_column < width && tile_row < height)
                value |= map[static_cast<size_t>(tile_row) * width + tile_column];
        } else {
            value |= map[static_cast<size_t>(clamp(row, height - 1)) * width + clamp(column, width - 1)];
        }
        plane[i] = value;
        instance->attributes_seen[value] = 1;
    }
}

}  // namespace

bool SOUT_attr_white(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    const uint8_t white = slot->instance->ticket->white_attribute;
    fill_plane(out->attribute.data, white, count);
    slot->instance->attributes_seen[white] = 1;
    return true;
}

bool SOUT_attr_background(SO_RenderSlot* slot, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    SO_Inst* instance = slot->instance;
    const uint8_t* plane = out->attribute.data;
    if (instance->ticket->background_mode == SO_BACKGROUND_WHITE || !plane) return true;
    for (int32_t i = 0; i < count; ++i) instance->attributes_seen[plane[i]] = 1;
    return true;
}

bool SOUT_attr_level(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    SO_Inst* instance = slot->instance;
    uint8_t* plane = out->attribute.data;
    const uint8_t attribute = level->level ? level->level->attribute : 0;
    if (!plane || count <= 0) return true;
    VELK_ImageFill* image = level->fill ? velk::fill_object<VELK_ImageFill>(*level->fill) : nullptr;
    const uint8_t* map = image ? attribute_map_of(*image) : nullptr;
    if (!map) {
        fill_plane(plane, attribute, count);
        instance->attributes_seen[attribute] = 1;
        return true;
    }
    write_attribute_map(instance, *image, map, attribute, x, count, plane);
    return true;
}

bool SOUT_digireg_attr_level(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    // The planes-clear mask: the packers shift the planes whose bit it leaves clear.
    fill_plane(out->digireg.data, level->fill ? level->fill->planes_clear : 0, count);
    return true;
}

bool SOUT_digireg_attr_white(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    fill_plane(out->digireg.data, 0, count);
    return true;
}
