// The receptor: it starts every list as a software list on a block provider over a heap arena, and renders what it is
// handed. Off-page lists (tiles, rescaled glyphs) are rendered at once into the memory the context named; a page
// arrives as layers when memory ran short, each laid over the one before, and last as its final list.
#include "host/host.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

GAM_Inst* arena_of(VELK_BlockMemoryOps* ops) {
    return static_cast<GAM_Inst*>(ops->context);
}

// One consecutive run; host and physical addresses are the same in a software list.
uint32_t blocks_alloc(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t, uint32_t,
                      uint32_t, bool* consecutive) {
    GAM_Inst* arena = arena_of(ops);
    void* first = nullptr;
    if (count == 0 || !arena->AllocBlock(arena, &first, count, 0, 0)) return 0;
    const uint64_t size = arena->GetBlockSize(arena);
    for (uint32_t i = 0; i < count; ++i) {
        host[i] = reinterpret_cast<uintptr_t>(first) + i * size;
        if (physical) physical[i] = host[i];
    }
    *consecutive = true;
    return count;
}

// The arena takes back any piece of a run, so blocks go back one at a time in whatever order they come.
bool blocks_free(VELK_BlockMemoryOps* ops, uint32_t, const uint64_t* host, const uint64_t* physical, uint32_t count) {
    GAM_Inst* arena = arena_of(ops);
    const uint64_t* addresses = host ? host : physical;
    for (uint32_t i = 0; addresses && i < count; ++i)
        arena->FreeBlock(arena, reinterpret_cast<void*>(uintptr_t(addresses[i])), 1);
    return true;
}

bool blocks_mark_full(VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) {
    return true;
}

bool blocks_mark_transient(VELK_BlockMemoryOps*, const uint64_t*, uint32_t) {
    return true;
}

uint64_t blocks_size(VELK_BlockMemoryOps* ops) {
    return arena_of(ops)->GetBlockSize(arena_of(ops));
}

bool blocks_inc_ref(VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) {
    return true;
}

bool blocks_register_min(VELK_BlockMemoryOps*, GMM_MinimiseFn, void*) {
    return true;
}

Receptor& self(const VELK_ReceptorInterface* receptor) {
    return *static_cast<Receptor*>(receptor->context);
}

bool document_start(const VELK_ReceptorInterface*, uint32_t, uint8_t* digireg, KWVL_DigiregTable*) {
    *digireg = 0;
    return true;
}

bool document_finish(const VELK_ReceptorInterface*, uint32_t, void*) {
    return true;
}

bool cancel(void*, uint32_t, uint32_t) {
    return true;
}

}  // namespace

Receptor::Receptor(GAM_Inst* list_arena, GAM_Inst* render_arena, const VELK_HostServices* services, GER_Inst* errors)
    : list_arena_(list_arena), arena_(render_arena), services_(services), errors_(errors) {
    blocks_ = {list_arena,  blocks_alloc,   blocks_free,        blocks_mark_full, blocks_mark_transient,
               blocks_size, blocks_inc_ref, blocks_register_min};
    interface_.context = this;
    interface_.document_start = document_start;
    interface_.document_finish = document_finish;
    interface_.cancel = cancel;
    interface_.notify = notify;
    // Pages are software lists unless hardware lists are asked for; off-page lists always are. Later layers get the
    // same operations and arena, which live as long as we do.
    interface_.list_start = [](const VELK_ReceptorInterface* receptor, void**, const VELK_SystemConfig*, uint32_t kind,
                               uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t,
                               void** handle, uint32_t* form, VELK_BlockMemoryOps** blocks, GAM_Inst** second,
                               VELK_ReusableMemory**, const uint8_t** attribute_map, DigiShiftPoint*) {
        Receptor& r = self(receptor);
        *handle = &r;
        *form = r.hardware && kind == VELK_CONTEXT_PAGE ? VELK_LIST_HARDWARE : VELK_LIST_SOFTWARE;
        *blocks = &r.blocks_;
        *second = r.list_arena_;
        *attribute_map = r.attribute_map_;
        return true;
    };
    // Without an image check large images would be stored as lossy JPEG; this host wants exact pixels.
    interface_.image_check = [](uint32_t, void**, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, const GGO_Xform*,
                                uint32_t*, uint32_t) -> uint32_t { return VELK_IMAGE_ACTION_FRAGMENT; };
}

bool Receptor::notify(void* handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint*) {
    Receptor& r = *static_cast<Receptor*>(handle);
    if (r.hardware && list->context_kind == VELK_CONTEXT_PAGE) {
        r.hardware(*list);
        ++r.hardware_lists;
        if (!final) r.count_layer();
        r.done(list);
        return true;
    }
    const bool ok = list->context_kind == VELK_CONTEXT_PAGE ? r.render_page_list(list, final != 0)
                                                            : r.render_memory_context(list, final != 0);
    if (!ok && !r.failed) {
        r.failed = true;
        r.failure = r.errors_->level ? r.errors_->text : "a list could not be rendered";
    }
    r.done(list);
    return true;
}

// Tiles in the render-buffer format, glyph masks at 1 bit, into the context's buffer. A glyph mask's ticket outputs
// one channel of 1 bit from colour rendered in RGB or CMYK. A tile's ticket is the page's, which may output screened
// 1-bit CMYK or grey, as a printer's does: its pixels are still read back as render-buffer pixels.
// The tile of a soft mask is drawn in a mask ticket and acts by its opacity, which becomes the luminance of what was
// drawn, as a mask's content does when it is converted as a group.
// A context that ran out of memory arrives in layers, as a page does: each is kept, in the format of the context's
// pixels, under the next, and only the final list fills the context's buffer.
bool Receptor::render_memory_context(VELK_DisplayList* list, bool final) {
    const VELK_MemoryContextWords& words = list->memory_context;
    const SO_PixelFormat& output = list->output_format;
    const bool glyph_mask = output.bits == 1 && output.channels == 1 && list->render_format.channels > 1;
    const SO_PixelFormat format = glyph_mask ? output : list->render_format;
    const auto earlier = context_layers_.find(words.buffer);
    const Raster* under = earlier != context_layers_.end() ? &earlier->second : nullptr;
    Raster raster;
    const bool ok =
        render_list(list, format, 64, nullptr, 0, under, &raster, arena_, services_, errors_, guarded_buffers);
    if (!final) {
        context_layers_[words.buffer] = std::move(raster);
        ++context_layers;
        return ok;
    }
    if (earlier != context_layers_.end()) context_layers_.erase(earlier);
    if (!ok) return false;
    if (is_mask_ticket(list->colour_ticket)) mask_by_luminance(&raster);
    auto* buffer = reinterpret_cast<uint8_t*>(uintptr_t(words.buffer));
    if (buffer) std::memcpy(buffer, raster.pixels.data(), std::min<uint64_t>(words.buffer_bytes, raster.pixels.size()));
    auto* attributes = reinterpret_cast<uint8_t*>(uintptr_t(words.attributes));
    if (attributes) std::memset(attributes, 0, words.attribute_bytes);
    return true;
}

void Receptor::count_layer() {
    ++layers;
    if (open_inexact_groups > 0) ++layers_in_groups;
}

// A layer is kept in the render-buffer format of the page's output, so that the next list can be laid over it.
bool Receptor::render_page_list(VELK_DisplayList* list, bool final) {
    const Raster* under = layers > 0 ? &layer : nullptr;
    if (!final) {
        Raster next;
        const SO_PixelFormat format = render_buffer_format(list->render_format, render.output);
        const bool ok = render_list(list, format, render.band_height, nullptr, render.memory_limit, under, &next,
                                    arena_, services_, errors_, guarded_buffers);
        layer = std::move(next);
        count_layer();
        return ok;
    }
    final_came = true;
    if (render.final_list) return render.final_list(list);
    return render_list(list, render.output, render.band_height, render.dither, render.memory_limit, under, &page,
                       arena_, services_, errors_, guarded_buffers);
}

void Receptor::done(VELK_DisplayList* list) {
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
}

}  // namespace host
