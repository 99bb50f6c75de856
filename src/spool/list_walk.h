// The one walk of a group-structured display list's object tree, which saving, loading and clearing the spooled
// marks share, so that the bytes written and the bytes read cannot drift apart.
//
// A direction supplies three steps: `record(p, n)` for a record of n bytes at p (with a header on the disk),
// `raw(p, n)` for n bytes without one, and `shared<Shape>(p)` for a level, clip or fill object, which a slot holds
// once however many users it has; of an object met again the walk reads only its shape's head, `kHeadBytes`, which lies
// on its `kAlignment`. The walk reads every pointer it follows from a record after that record's step, so a loading
// direction follows the links it has just restored. Chains are followed by loops; groups by their first link.
#pragma once

#include <cstring>

#include "display_list/edges.h"
#include "display_list/fills.h"
#include "display_list/groups.h"
#include "display_list/levels.h"
#include "spool/spooler.h"

namespace velk::spool {

enum class Visit { failed, skip, walk };

// Levels: their kind decides their size. A two-rop3 level is the builder's own, but it is an object level's size.
struct LevelShape {
    static uint32_t size(const void* record) {
        switch (static_cast<const VELK_Level*>(record)->kind) {
            case LevelKind::clip: return sizeof(VELK_ClipLevel);
            case LevelKind::object:
            case LevelKind::rop3:
            case LevelKind::two_rop3: return sizeof(VELK_ObjectLevel);
            case LevelKind::clipped: return sizeof(VELK_ClippedObjectLevel);
            default: return 0;
        }
    }
    static uint8_t& mark(void* record) { return static_cast<VELK_Level*>(record)->spooled; }
    static constexpr const char* kName = "level";
    static constexpr uint32_t kHeadBytes = sizeof(VELK_Level);
    static constexpr uint32_t kAlignment = alignof(VELK_ClipLevel);
};

struct ClipShape {
    static uint32_t size(const void*) { return sizeof(VELK_Clip); }
    static uint8_t& mark(void* record) { return static_cast<VELK_Clip*>(record)->spooled; }
    static constexpr const char* kName = "clip";
    static constexpr uint32_t kHeadBytes = sizeof(VELK_Clip);
    static constexpr uint32_t kAlignment = alignof(VELK_Clip);
};

struct FillShape {
    static uint32_t size(const void* record) {
        switch (static_cast<const VELK_FillObjectHead*>(record)->type) {
            case FillType::flat: return sizeof(VELK_FlatFill);
            case FillType::ramp: return sizeof(VELK_RampFill);
            case FillType::image: return sizeof(VELK_ImageFill);
            case FillType::radial_blend: return sizeof(VELK_RadialBlendFill);
            case FillType::linear_blend: return sizeof(VELK_LinearBlendFill);
            case FillType::delayed_context: return sizeof(VELK_DelayedContextFill);
            default: return 0;
        }
    }
    static uint8_t& mark(void* record) { return static_cast<VELK_FillObjectHead*>(record)->spooled; }
    static constexpr const char* kName = "fill";
    static constexpr uint32_t kHeadBytes = sizeof(VELK_FillObjectHead);
    static constexpr uint32_t kAlignment = alignof(VELK_FillObjectHead);
};

// The largest record that `shared` may meet.
inline constexpr uint32_t kLargestShared =
    std::max({sizeof(VELK_ClipLevel), sizeof(VELK_ObjectLevel), sizeof(VELK_ClippedObjectLevel), sizeof(VELK_Clip),
              sizeof(VELK_FlatFill), sizeof(VELK_RampFill), sizeof(VELK_ImageFill), sizeof(VELK_RadialBlendFill),
              sizeof(VELK_LinearBlendFill), sizeof(VELK_DelayedContextFill)});

// Stops carry a slope for every colour channel and for opacity behind them; no colour has more channels.
inline constexpr uint32_t kLargestStopStride = stop_stride(GBC_MAX_CHANNELS + 1);

template <class Direction>
class ListWalk {
public:
    explicit ListWalk(Direction& direction) : d_(direction) {}

    bool band(const VELK_DisplayList& list, uint32_t band) {
        for (VELK_HrGroup* g = list.band_lowest[band]; g; g = g->next) {
            if (!group(g)) return false;
        }
        return true;
    }

    bool group(VELK_HrGroup* g) {
        if (!record(g, sizeof *g)) return false;
        for (VELK_ClipSet* set = g->clip_sets; set; set = set->next) {
            if (!record(set, sizeof *set)) return false;
            for (VELK_Clip* c : set->clips) {
                if (!c) break;
                if (!clip(c)) return false;
            }
        }
        return scanline_lists(first_scanline(g->lists));
    }

    bool clip(VELK_Clip* c) {
        const Visit visit = d_.template shared<ClipShape>(c);
        if (visit != Visit::walk) return visit == Visit::skip;
        return scanline_lists(first_scanline(c->lists));
    }

    bool scanline_lists(VELK_ScanlineEdgeList* first) {
        for (VELK_ScanlineEdgeList* list = first; list; list = list->next) {
            if (!record(list, sizeof *list)) return false;
            for (VELK_EdgeEntry* e = first_edge(*list); e; e = e->next) {
                if (!edge(e)) return false;
            }
        }
        return true;
    }

    bool edge(VELK_EdgeEntry* e) {
        if (!record(e, sizeof *e)) return false;
        if (e->palette && !d_.raw(e->palette, sizeof *e->palette)) return false;
        if (!edge_data(*e)) return false;
        for (VELK_Level* l = e->levels; l; l = l->next) {
            if (!level(l)) return false;
        }
        return true;
    }

    bool level(VELK_Level* l) {
        const Visit visit = d_.template shared<LevelShape>(l);
        if (visit != Visit::walk) return visit == Visit::skip;
        // A level's head is its first member; the pointer is not followed before its object checks it.
        if (VELK_ClipLevel* c = as_clip_level(l))
            return !c->clipped || level(reinterpret_cast<VELK_Level*>(c->clipped));
        if (VELK_ClippedObjectLevel* c = as_clipped_level(l)) {
            return !c->level || level(reinterpret_cast<VELK_Level*>(c->level));
        }
        auto* object = reinterpret_cast<VELK_ObjectLevel*>(l);
        // The two pixel formats are optional records of their own.
        if (object->source_format &&
            !record(const_cast<SO_PixelFormat*>(object->source_format), sizeof(SO_PixelFormat))) {
            return false;
        }
        if (object->group_format &&
            !record(const_cast<SO_PixelFormat*>(object->group_format), sizeof(SO_PixelFormat))) {
            return false;
        }
        if (object->fill && !fill_handle(object->fill)) return false;
        // Under the microcode operator the second field is the list's microcode, not a handle.
        if (l->kind == LevelKind::object && object->operator_type == OperatorType::microcode) {
            return !object->microcode ||
                   d_.raw(const_cast<SOCO_GpcMicrocode*>(object->microcode), sizeof(SOCO_GpcMicrocode));
        }
        if (object->pattern && !fill_handle(object->pattern)) return false;
        return l->kind != LevelKind::two_rop3 || !object->mask_fill || fill_handle(object->mask_fill);
    }

    bool fill_handle(VELK_FillHandle* h) {
        if (!record(h, sizeof *h)) return false;
        if (h->kind == FillKind::object) return !h->object || fill(h->object);
        if (is_direct(h->kind)) return !h->colour || d_.raw(h->colour, sizeof(GBC_Color));
        // Hardware kinds hold fill-table slots, not pointers: nothing here can be saved.
        return d_.refuse("SOFA cannot spool a fill handle of hardware kind %u", static_cast<uint32_t>(h->kind));
    }

    bool fill(VELK_FillObjectHead* f) {
        const Visit visit = d_.template shared<FillShape>(f);
        if (visit != Visit::walk) return visit == Visit::skip;
        switch (f->type) {
            case FillType::image: return image(reinterpret_cast<VELK_ImageFill*>(f));
            case FillType::radial_blend: return stops(*reinterpret_cast<VELK_RadialBlendFill*>(f));
            case FillType::linear_blend: return stops(*reinterpret_cast<VELK_LinearBlendFill*>(f));
            default: return true;
        }
    }

private:
    // The walk reads a record's links in place, so a loading direction must not take one off its type's alignment.
    template <class T>
    bool record(T* p, uint32_t n = sizeof(T)) {
        const auto address = reinterpret_cast<uintptr_t>(p);
        if (address % alignof(T) != 0) {
            return d_.refuse("SOFA found a record off its alignment at 0x%llx",
                             static_cast<unsigned long long>(address));
        }
        return d_.record(p, n);
    }

    bool edge_data(const VELK_EdgeEntry& e) {
        if (e.type == EdgeType::segments) {
            const VELK_EdgeSegments& s = e.segments;
            // A reversed edge's pointer names the last byte of its data.
            const uint8_t* start = s.reversed && s.data ? s.data + 1 - s.length : s.data;
            return d_.raw(const_cast<uint8_t*>(start), s.length);
        }
        if (e.type == EdgeType::bitmap) {
            const VELK_EdgeBitmap& b = e.bitmap;
            const size_t row = (size_t{b.width} + 7) / 8;
            const size_t rows_before = b.rows_reversed && b.height > 0 ? b.height - 1u : 0u;
            const uint8_t* start = b.rows ? b.rows - rows_before * row : nullptr;
            return d_.raw(const_cast<uint8_t*>(start), row * b.height);
        }
        return true;
    }

    template <class Blend>
    bool stops(const Blend& blend) {
        if (blend.stop_stride < sizeof(VELK_BlendStop) || blend.stop_stride > kLargestStopStride) {
            return d_.refuse("SOFA cannot spool blend stops of %u bytes", blend.stop_stride);
        }
        for (VELK_BlendStop* stop = blend.first_stop; stop; stop = stop->next) {
            if (!record(stop, blend.stop_stride)) return false;
        }
        return true;
    }

    static bool compressed(ImageCompression compression) {
        return compression == ImageCompression::host_jpeg || compression == ImageCompression::jpeg ||
               compression == ImageCompression::host_codec || compression == ImageCompression::packbits;
    }

    bool image(VELK_ImageFill* f) {
        if (f->qtable && !d_.raw(const_cast<GCD_QTable*>(f->qtable), sizeof(GCD_QTable))) return false;
        // A three-component JPEG image decodes through its matrix, so the matrix goes with it.
        if (f->yuv_matrix && !d_.raw(const_cast<GCD_YuvMatrix*>(f->yuv_matrix), sizeof(GCD_YuvMatrix))) {
            return false;
        }
        const uint64_t data_length = compressed(f->compression) ? f->compressed_length : f->uncompressed_size;
        if (!d_.raw(f->data, data_length)) return false;
        if (!f->map) return true;
        uint64_t map_length = data_length;
        if (f->image_kind == ImageKind::attributed) {
            map_length = f->attribute_compression != ImageCompression::none ? f->attribute_compressed_length
                                                                            : uint64_t{f->width} * f->height;
        } else if (f->image_kind == ImageKind::indexed) {
            if (f->depth_code > 3) return d_.refuse("SOFA cannot spool a palette of depth code %u", f->depth_code);
            const uint64_t entries = uint64_t{1} << (1u << f->depth_code);
            map_length = (uint64_t{f->channels} + (f->has_opacity ? 1 : 0)) * entries * (1 + f->palette_16bit);
        }
        return d_.raw(f->map, map_length);
    }

    Direction& d_;
};

}  // namespace velk::spool
