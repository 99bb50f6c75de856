/*
 * Turns an image's stored fragments into the fill a display list uses. A flat-coloured image
 * becomes a flat fill, an undivided image one image fill, and a divided image a list of divisions,
 * each pairing a fill handle with the outline it covers. Writing a fill links the addresses of the
 * fragments' data and reserves decompression room. Where that room is shared, the fill holds a
 * shared entry until it is first used, and KWIM_util_alloc_and_patch_decomp then puts the real
 * buffer in its place.
 */
#include "builder/kwim/image_parts.h"

#include "builder/kwim/hardware_link.h"

#include "display_list/errors.h"

#include <cmath>
#include <cstring>

namespace velk::images::parts {

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoSoftwareBuffer{ErrorClass::no_memory, 13500200,
                                  "KWIM: Unable reserve a SW decompression buffer: buffer_size = %i.", GER_LEVEL_ERROR,
                                  kUtilities};

constexpr Error kNoDivisions{ErrorClass::no_memory, 13400200,
                             "KWIM: KWVM Failed to allocate a fill division handle list: fdhl_size = %i.",
                             GER_LEVEL_ERROR, kAdd};

// Mirroring does not matter, as magnitudes are compared. Rounding up makes slight enlargement
// count: a scale of 1.0 stays 1 and gives false, 1.01 becomes 2 and gives true, 0.3 becomes 1 and
// gives false. A matrix that cannot be decomposed counts as not enlarged.
bool scaled_up(const GGO_Xform& matrix) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&matrix, &parts)) return false;
    return std::ceil(std::abs(parts.scale_x)) > 1 || std::ceil(std::abs(parts.scale_y)) > 1;
}

}  // namespace

}  // namespace velk::images::parts

using namespace velk::images::parts;

// Apart from the flat case, `fill` is written only on success, so a failed call leaves it as it
// was.
bool KWIM_write_image(KWIM_Instance* instance, KWIM_ImageStruct* image, VELK_FillSource* fill) {
    const KWIM_Owner& owner = *instance->owner;
    const KWIM_ImageParams& p = image->parameters;
    if (image->flat_colour) {
        fill->single = 1;
        return KWFA_add_flat_fill(owner.fills, &image->colour, &fill->handle, false);
    }
    const uint32_t count = image->fragment_count;
    struct DivisionOutline {
        GPA_Path path;
        GPA_Subpath subpath;
        GGO_Point points[4];
    };
    VELK_FillDivision* nodes = nullptr;
    DivisionOutline* outlines = nullptr;
    if (image->divided) {
        // One block holds both arrays, the divisions first and the outlines behind them: for 3
        // fragments, 3 nodes and then 3 outlines. The outlines therefore live exactly as long as
        // the nodes and are not freed separately.
        const uint64_t bytes = uint64_t{count} * (sizeof(VELK_FillDivision) + sizeof(DivisionOutline));
        void* block = velk::working_alloc(memory_of(*instance), bytes, velk::kWorkingFace);
        if (!block) return velk::fail(owner.errors, kNoDivisions, static_cast<int>(bytes));
        std::memset(block, 0, bytes);
        nodes = static_cast<VELK_FillDivision*>(block);
        outlines = reinterpret_cast<DivisionOutline*>(nodes + count);
    }
    VELK_FillDivisionList divisions{};
    const bool up = scaled_up(p.matrix);
    for (uint32_t i = 0; i < count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        VELK_FillHandle handle{};
        VELK_ImageFill* record = nullptr;
        bool gap = false;
        // The chain stops at the first failure. Linking comes first so that the fragment's
        // addresses are current when its fill entry is made. The decompression call returns at
        // once for places that process_fragment already reserved.
        bool made = fragment.ready && kwim_link_fragment_memory(instance, fragment, i) &&
                    kwim_cmpress_setup_decomp_buffer(instance, *image, fragment);
        if (owner.hardware) {
            made = made && kwim_link_write_hw_fill(instance, *image, fragment, &handle);
            gap = handle.kind == static_cast<velk::FillKind>(27);
        } else {
            made = made && KWFA_allocate_image_fill(owner.fills, sizeof(VELK_ImageFill), &handle);
            record = made ? velk::fill_object<VELK_ImageFill>(handle) : nullptr;
            const uint64_t palette = kwim_util_palette_size(p);
            KWIM_SoftwareFragment sf{};
            sf.place = fragment.place;
            sf.x_base = fragment.x_base;
            sf.y_base = fragment.y_base;
            sf.colour_mode = fragment.colour_mode;
            // A compressed copy takes the place of the pixels. Otherwise the pixels start behind
            // the palette, whose size is 0 for an image without one.
            sf.data = fragment.compressed ? fragment.compressed : fragment.data + palette;
            sf.pass_through = image->pass_through;
            sf.compressed_length = image->pass_through ? fragment.data_size : fragment.compressed_length;
            // The map has one slot for three sources: the palette at the front of the data comes
            // first, then the compressed attributes, then the attributes as read.
            sf.map = palette                          ? fragment.data
                     : fragment.compressed_attributes ? fragment.compressed_attributes
                                                      : fragment.attributes;
            sf.attribute_mode = fragment.attribute_mode;
            sf.attribute_compressed_length = fragment.compressed_attribute_length;
            sf.qtable = instance->qtable;
            sf.yuv_matrix = instance->yuv_matrix;
            sf.colour_model = p.colour_model;
            sf.tile_width = p.ip_TileWidth;
            sf.tile_height = p.ip_TileHeight;
            made = made && kwim_link_write_sw_fill_table_entry(p, sf, up, record, &handle, &gap);
        }
        if (!made) {
            // Once a division is in the list, cleaning up goes through the list's own function.
            // The block is freed directly only while the list is still empty.
            if (!divisions.empty())
                (void)KWFA_free_fill_division_handle_list(owner.fills, &divisions);
            else if (nodes)
                velk::working_free(memory_of(*instance), nodes, velk::kWorkingFace);
            return false;
        }
        image->gap_tiling = gap;
        const KWFA_Owner& fills = *owner.fills->owner;
        if (image->digireg.code && fills.digireg_table && fills.set_digireg)
            fills.set_digireg(fills.digireg_table, &handle, &image->digireg.colour, image->digireg.code);
        if (owner.hardware) {
            // With neither buffer set there is nothing to attach later, so the handle is marked
            // now and KWIM_util_alloc_and_patch_decomp returns at once for it.
            if (!handle.patch.buffer && !handle.aux.buffer) handle.decompression_patched = 1;
        } else {
            // A shared entry waits for the fill's first use; every other buffer is in place now.
            bool waiting = false;
            if (fragment.colour_mode != KWIM_COMP_NEVER) {
                if (fragment.decompression.entry)
                    record->decompression.entry = fragment.decompression.entry, waiting = true;
                else
                    record->decompression.buffer = fragment.decompression.buffer;
            }
            if (fragment.attribute_mode != KWIM_COMP_NEVER) {
                if (fragment.attribute_decompression.entry)
                    record->attribute_decompression.entry = fragment.attribute_decompression.entry, waiting = true;
                else
                    record->attribute_decompression.buffer = fragment.attribute_decompression.buffer;
            }
            if (!waiting) handle.decompression_patched = 1;
        }
        // An undivided image hands over its first fragment's handle and leaves the loop here; the
        // steps below serve divided images.
        if (!image->divided) {
            fill->single = 1;
            fill->handle = handle;
            return true;
        }
        DivisionOutline& outline = outlines[i];
        outline.path = fragment.outline;
        outline.subpath = fragment.outline_subpath;
        std::memcpy(outline.points, fragment.outline_points, sizeof outline.points);
        // The copied path and subpath still point into the fragment, so both pointers are aimed at
        // the copies in the block. Without this the division would depend on the fragment's
        // lifetime.
        outline.subpath.points = outline.points;
        outline.path.subpaths = &outline.subpath;
        nodes[i].handle = handle;
        nodes[i].outline = &outline.path;
        divisions.push_back(&nodes[i]);
    }
    fill->single = 0;
    fill->divisions = divisions;
    return true;
}

// Forgets the decompression places as well as renewing the addresses, because
// kwim_cmpress_setup_decomp_buffer skips a place that is already set and would keep the old one.
// Fragments that are not ready are passed over.
bool KWIM_relink_image(KWIM_Instance* instance, KWIM_ImageStruct* image, const velk::FillMemory* into) {
    for (uint32_t i = 0; i < image->fragment_count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        if (!fragment.ready) continue;
        fragment.decompression = {};
        fragment.attribute_decompression = {};
        if (!kwim_link_fragment_memory(instance, fragment, i, into)) return false;
    }
    return true;
}

bool KWIM_util_alloc_and_patch_decomp(KWIM_Instance* instance, VELK_FillHandle* handle) {
    if (handle->decompression_patched) return true;
    if (instance->owner->hardware) {
        if (velk::is_hardware_image(handle->kind) && !kwim_link_patch_hw_decomp(instance, handle)) return false;
        handle->decompression_patched = 1;
        return true;
    }
    // Until then a fill of a divided image holds shared entries in both fields, the colour's and the attributes'.
    const auto attach = [&](VELK_DecompressionBuffer* entry, uint8_t** buffer) -> bool {
        if (!entry) return true;
        // The first fill to need a shared entry allocates its data, and later fills find it there
        // and take the same pointer, so one buffer serves them all.
        if (!entry->data) {
            entry->data =
                static_cast<uint8_t*>(velk::list_alloc(memory_of(*instance), velk::MemoryType::dl_heap, entry->size));
            if (!entry->data) {
                return velk::fail(instance->owner->errors, kNoSoftwareBuffer, static_cast<int>(entry->size));
            }
        }
        *buffer = entry->data;
        return true;
    };
    if (VELK_ImageFill* fill = velk::fill_object<VELK_ImageFill>(*handle)) {
        if (!attach(fill->decompression.entry, &fill->decompression.buffer) ||
            !attach(fill->attribute_decompression.entry, &fill->attribute_decompression.buffer)) {
            return false;
        }
    }
    handle->decompression_patched = 1;
    return true;
}
