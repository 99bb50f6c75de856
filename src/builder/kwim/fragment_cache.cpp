/*
 * Connects an image's fragments with the fragment cache: it tells which images may take part,
 * looks a fragment up before it is read, and stores a record of it afterwards. A hit points the
 * fragment at list memory that is already filled and moves the host's read position past the rows
 * that were not read, so that the next fragment still starts at the right place. Lookup and
 * storing both work with the keys already set in the fragment.
 */
#include "builder/kwim/image_parts.h"

namespace velk::images::parts {

bool kwim_cache_image_disabled(const KWIM_Owner& owner, const KWIM_ImageStruct& image) {
    const KWIM_ImageParams& p = image.parameters;
    const KWIM_Grid& grid = image.grid;
    // kwim_frgment_skip_rows takes twice the shared rows off a fragment's height at the top and
    // again at the bottom, hence the factor 4: with an overlap of 2 a single column needs
    // fragments of at least 8 rows.
    const bool strips_step = grid.columns == 1 && grid.fragment.height >= 4 * grid.overlap;
    const bool in_step = (grid.overlap == 0 && !image.read.viewport) || strips_step;
    return !(owner.cache && owner.cache_record && owner.cache_scope != VELK_IMAGE_CACHE_OFF && image.read.record &&
             image.read.record->image_id != 0 && !p.transfer.context && !p.attribute_plane && in_step);
}

}  // namespace velk::images::parts

using namespace velk::images::parts;

// False means that the search itself failed, and the error is cleared so that the caller can carry
// on without the cache. A miss, or a fragment whose key is 0, returns true with `*found` false.
bool kwim_cache_get_fragment(KWIM_Instance* instance, KWIM_ImageStruct* image, uint32_t index, bool* found) {
    const KWIM_Owner& owner = *instance->owner;
    KWIM_FragDesc& fragment = image->fragments[index];
    *found = false;
    if (fragment.key == 0) return true;
    void* handle = nullptr;
    bool owned = false, by_second_key = false;
    bool searched = KWIC_search_key1(owner.cache, owner.cache_record, owner.errors, fragment.key, &handle, &owned);
    if (searched && !handle && fragment.key2) {
        searched = KWIC_search_key2(owner.cache, owner.cache_record, owner.errors, fragment.key2, &handle, &owned);
        by_second_key = true;
    }
    if (!searched) {
        GER_error_clear(owner.errors);
        return false;
    }
    if (!handle) return true;
    const auto* cached = static_cast<const KWIM_CachedFragment*>(handle);
    *found = true;
    fragment.shared = 1;
    // The second key names the pixels, not how they were stored: the fragment keeps its own mode then.
    if (!by_second_key) fragment.colour_mode = cached->compression_mode;
    // The branch follows the mode settled just above. A compressed hit leaves `data` null, as the
    // uncompressed bytes do not exist here.
    if (fragment.colour_mode == KWIM_COMP_NEVER) {
        fragment.data = cached->data;
        fragment.data_handle = cached->handle;
        fragment.data_size = cached->size;
    } else {
        fragment.data = nullptr;
        fragment.compressed = cached->data;
        fragment.compressed_handle = cached->handle;
        fragment.compressed_length = cached->compressed_length;
    }
    const KWIM_ImageParams& p = image->parameters;
    const uint64_t line_bytes = kwim_util_bytes_per_line(p, fragment.place.width, image->modes.mcu_mode, false);
    // The row is the index divided by the columns: fragment 5 of a grid 3 wide lies in row 1.
    kwim_frgment_skip_rows(p, &image->read, fragment.place, index / image->grid.columns, line_bytes);
    return true;
}

bool kwim_cache_add_fragment(KWIM_Instance* instance, const KWIM_FragDesc& fragment) {
    const KWIM_Owner& owner = *instance->owner;
    auto* cached = static_cast<KWIM_CachedFragment*>(
        velk::working_alloc(memory_of(*instance), sizeof(KWIM_CachedFragment), velk::kWorkingFill));
    if (!cached) return false;
    const bool compressed = fragment.colour_mode != KWIM_COMP_NEVER;
    *cached = {compressed ? fragment.compressed : fragment.data,
               compressed ? fragment.compressed_handle : fragment.data_handle, fragment.data_size, fragment.colour_mode,
               fragment.compressed_length};
    // Once added, the record must outlive this call, because a later search returns this very
    // pointer. If the cache refuses it nobody else holds it, so it is freed here.
    if (!KWIC_add(owner.cache, owner.cache_record, cached, owner.errors, fragment.key, fragment.key2, true)) {
        velk::working_free(memory_of(*instance), cached, velk::kWorkingFill);
        return false;
    }
    return true;
}
