/*
 * Builds display lists by hand in a guarded block of memory and checks, byte by byte, what a load
 * brought back. A test makes a region, lets a sample constructor fill it through Builder, and
 * takes a snapshot. After a save it scribbles over the region, loads, and compares the region with
 * the snapshot. Each allocation carries the band that first uses it, so the check after a partial
 * load knows which bytes should be back and which should still hold the scribble. The list header
 * itself lies outside the region, in the sample object, while its band arrays lie inside.
 */
#include "list_fixture.h"

#include <algorithm>
#include <random>

namespace test {

BlockRegion::BlockRegion(size_t blocks) : blocks_(blocks) {
    // The region sits between a guard of 4096 bytes in front and 8192 bytes behind, the second
    // guard plus the extra block. Two blocks give 20480 bytes in all, with the region at offsets
    // 4096 to 12287.
    memory_.assign(2 * kGuard + (blocks + 1) * kBlockSize, 0x5A);
    // Zeroed memory is what the builders rely on: they set only the fields that differ from zero,
    // and a null link ends every chain they append to.
    std::fill_n(start(), size(), 0);
}

// Hands out memory in call order and never reclaims it. The offset recorded is relative to
// start(), which is also how the snapshot is indexed.
void* BlockRegion::allocate(size_t size, int band) {
    // Rounds the offset up to a multiple of eight, so records may follow byte data of odd length:
    // 13 becomes 20, then 16. The skipped bytes belong to no allocation and are not compared
    // later.
    used_ = (used_ + 7) & ~size_t{7};
    EXPECT_LE(used_ + size, this->size()) << "the region is too small";
    allocations_.push_back({used_, size, band});
    void* at = start() + used_;
    used_ += size;
    return at;
}

// Copies the whole region, so it must run after the last change to the list and before
// expect_loaded, which indexes the copy without checking that it exists.
void BlockRegion::snapshot() {
    saved_.assign(start(), start() + size());
}

void BlockRegion::scribble(uint8_t value) {
    std::fill_n(start(), size(), value);
}

bool BlockRegion::guards_intact() const {
    const uint8_t* before = memory_.data();
    const uint8_t* after = memory_.data() + kGuard + size();
    const auto is_guard = [](uint8_t byte) { return byte == 0x5A; };
    return std::all_of(before, before + kGuard, is_guard) &&
           std::all_of(after, memory_.data() + memory_.size(), is_guard);
}

// Passes over every recorded allocation, including those expected to be absent: a band loaded too
// early fails the test just as a missing one does.
void BlockRegion::expect_loaded(int last_band, uint8_t scribble) const {
    const uint8_t* now = memory_.data() + kGuard;
    for (const Allocation& a : allocations_) {
        // Header allocations carry band -1, so they count as loaded even when last_band is 0.
        const bool loaded = a.band <= last_band;
        for (size_t i = 0; i < a.size; ++i) {
            const uint8_t expected = loaded ? saved_[a.offset + i] : scribble;
            if (now[a.offset + i] != expected) {
                ADD_FAILURE() << "allocation at " << a.offset << " of " << a.size << " bytes, band " << a.band
                              << (loaded ? " was not restored" : " was restored") << " at byte " << i;
                // One report per allocation is enough; the remaining allocations are still
                // compared.
                break;
            }
        }
    }
    EXPECT_TRUE(guards_intact());
}

namespace {

using namespace velk;

// Makes zeroed records in the region and links them into the list. The band arrays must already be
// allocated, since group() writes through them.
struct Builder {
    BlockRegion& region;
    VELK_DisplayList& list;

    VELK_HrGroup* group(int band, HrGroupKind kind) {
        auto* g = region.make<VELK_HrGroup>(band);
        g->kind = kind;
        g->z = band;
        g->clip_bottom = kNoClipBottom;
        g->edge_box = kEmptyEdgeBox;
        g->clip_box = kUnclippedBox;
        // References into the band arrays, so the assignments below update the list itself. The
        // first group of a band becomes both lowest and top; a later one goes on top.
        VELK_HrGroup*& lowest = list.band_lowest[band];
        VELK_HrGroup*& top = list.band_top[band];
        if (!lowest) {
            lowest = g;
        } else {
            top->next = g;
            top->upper = g;
            g->lower = top;
        }
        top = g;
        return g;
    }

    // Lists are chained in call order, not sorted by row, so the caller adds rows in ascending
    // order where that matters.
    VELK_ScanlineEdgeList* scanline(int band, GUT_SkipList& chain, int32_t row, VELK_HrGroup* owner) {
        auto* l = region.make<VELK_ScanlineEdgeList>(band);
        l->key = row;
        l->height = 1;
        l->group = owner;
        // Append at the end of the chain.
        void** link = &chain.links[0];
        while (*link) link = reinterpret_cast<void**>(&static_cast<VELK_ScanlineEdgeList*>(*link)->next);
        *link = l;
        return l;
    }

    // Appends in call order like scanline(), and gives each edge a palette entry of its own.
    // Several edges may be given the same level.
    VELK_EdgeEntry* edge(int band, VELK_ScanlineEdgeList* l, int32_t x, EdgeType type, VELK_Level* level) {
        auto* e = region.make<VELK_EdgeEntry>(band);
        e->key = x;
        e->height = 1;
        e->type = type;
        e->levels = level;
        e->palette = palette(band);
        void** link = &l->edges.links[0];
        while (*link) link = reinterpret_cast<void**>(&static_cast<VELK_EdgeEntry*>(*link)->next);
        *link = e;
        return e;
    }

    VELK_EdgeTypePaletteEntry* palette(int band) {
        auto* p = region.make<VELK_EdgeTypePaletteEntry>(band);
        p->family = EdgeFamily::pixel_centres;
        p->row_values[0] = 3;
        p->row_type = PaletteRowType::vector;
        return p;
    }

    // Repeatable bytes for a given seed. Setting the lowest bit keeps every byte odd, so none is
    // zero and cleared memory cannot pass for restored data.
    uint8_t* pattern(size_t size, int band, uint32_t seed) {
        uint8_t* bytes = region.bytes(size, band);
        std::mt19937 random(seed);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(random() | 1);
        return bytes;
    }

    void segments(int band, VELK_EdgeEntry* e, uint32_t length, bool reversed, uint32_t seed) {
        uint8_t* data = pattern(length, band, seed);
        e->segments.length = length;
        e->segments.reversed = reversed;
        // A reversed edge points at the last byte of its data, not the first: with length 10 the
        // pointer is data + 9. The length must therefore not be zero when reversed.
        e->segments.data = reversed ? data + length - 1 : data;
    }

    VELK_ObjectLevel* object_level(int band, int32_t number, LevelKind kind = LevelKind::object) {
        auto* l = region.make<VELK_ObjectLevel>(band);
        l->head.number = number;
        l->head.kind = kind;
        l->winding = 1;
        l->valid = 1;
        l->state.direct_output = 1;
        return l;
    }

    // Makes a new handle on each call, so an object shared between bands is reached through a
    // separate handle in each of them.
    VELK_FillHandle* handle_to(int band, VELK_FillObjectHead* object) {
        auto* h = region.make<VELK_FillHandle>(band);
        h->kind = FillKind::object;
        h->opaque = 1;
        h->object = object;
        return h;
    }

    GBC_Color* colour(int band, uint16_t channels) {
        auto* c = region.make<GBC_Color>(band);
        c->channels = channels;
        c->bits = 16;
        c->has_opacity = true;
        // Values differ by channel and band: four channels in band 1 get 1, 1001, 2001 and 3001.
        for (uint16_t i = 0; i < channels; ++i) c->values[i] = static_cast<uint16_t>(1000 * i + band);
        return c;
    }

    template <class Blend>
    Blend* blend(int band, FillType type, uint32_t stops, uint16_t channels) {
        const uint32_t stride = stop_stride(channels);
        // The fill and its stops share one allocation, with the stops spaced by a stride that
        // depends on the channel count. The whole is recorded as one piece under one band.
        auto* b = region.make<Blend>(band, sizeof(Blend) + stops * stride);
        b->head.type = type;
        b->stop_stride = stride;
        VELK_BlendStop* stop = stops_after(b);
        b->first_stop = stop;
        for (uint32_t i = 0; i < stops; ++i) {
            // Four channels carry an opacity that changes from stop to stop.
            stop->colour.channels = channels;
            stop->colour.has_opacity = channels == 4;
            // Three stops get 65535, 45535 and 25535. From the fifth stop on the subtraction would
            // wrap.
            stop->colour.opacity = static_cast<uint16_t>(channels == 4 ? 65535 - i * 20000 : 65535);
            stop->colour.values[0] = static_cast<uint16_t>(i * 30000);
            stop->position = i;
            // Slopes are kept per stop, one for each channel, so the stride has to leave room for
            // them.
            for (uint32_t k = 0; k < channels; ++k) stop_slopes(stop)[k] = 0.25 * (k + 1);
            auto* next = reinterpret_cast<VELK_BlendStop*>(reinterpret_cast<uint8_t*>(stop) + stride);
            stop->next = i + 1 < stops ? next : nullptr;
            stop = next;
        }
        return b;
    }
};

// The three band arrays are the first allocations, and their null entries mean empty bands. With
// four bands and eight-byte pointers they take offsets 0, 32 and 64.
VELK_DisplayList make_header(BlockRegion& region, uint32_t bands) {
    VELK_DisplayList list{};
    list.magic = VELK_DISPLAY_LIST_MAGIC;
    list.width = 300;
    list.height = 100 * bands;
    list.group_structured = 1;
    list.band_count = bands;
    list.generation = 1;
    list.band_lowest = region.make<VELK_HrGroup*>(BlockRegion::kHeaderPart, bands * sizeof(void*));
    list.band_top = region.make<VELK_HrGroup*>(BlockRegion::kHeaderPart, bands * sizeof(void*));
    list.band_last_sweep = region.make<VELK_HrGroup*>(BlockRegion::kHeaderPart, bands * sizeof(void*));
    // These rows suit the four-band page; a shorter list has to replace the box.
    list.statistics.content_box = {0, 120, 300, 399};
    std::strcpy(list.name, "sample");
    return list;
}

}  // namespace

// Band 0 gets no group, so its array entries stay null. The whole list has to fit in seven blocks,
// the smallest region a test builds it in.
SampleList::SampleList(BlockRegion& region) : list(make_header(region, 4)) {
    Builder b{region, list};
    auto* extension = region.make<VELK_DisplayListExtension>(BlockRegion::kHeaderPart, 144);
    list.extensions = extension;
    reinterpret_cast<uint8_t*>(extension)[100] = 77;

    // Band 1: two groups under one clip, one fill shared.
    shared_fill = region.make<VELK_FlatFill>(1);
    shared_fill->head.type = FillType::flat;
    shared_fill->colour.channels = 4;
    shared_fill->colour.values[0] = 0x1234;

    shared_clip = region.make<VELK_Clip>(1);
    shared_clip->kind = ClipKind::inside;
    {
        // The clip has scanline lists of its own, which no group owns, hence the null owner.
        VELK_ScanlineEdgeList* l = b.scanline(1, shared_clip->lists, 110, nullptr);
        auto* clip_level = region.make<VELK_ClipLevel>(1);
        clip_level->head.kind = LevelKind::clip;
        clip_level->sense = ClipSense::inside;
        // Levels are gathered here so that a test can check that a save left no spooled mark on
        // them.
        levels.push_back(&clip_level->head);
        VELK_EdgeEntry* e = b.edge(1, l, 16 * 20, EdgeType::rectangle, &clip_level->head);
        e->rectangle = {50, 60};
    }
    VELK_HrGroup* first = b.group(1, HrGroupKind::plain);
    VELK_HrGroup* second = b.group(1, HrGroupKind::black_glyphs);
    for (VELK_HrGroup* g : {first, second}) {
        // Each group has its own clip set, but both sets point at the same clip, so a save meets
        // that clip twice.
        auto* set = region.make<VELK_ClipSet>(1);
        set->clips[0] = shared_clip;
        g->clip_sets = set;
        g->inside_clips = 1;
        g->clip_key = 9;
    }
    {
        VELK_ObjectLevel* level = b.object_level(1, 1);
        level->fill = b.handle_to(1, &shared_fill->head);
        level->source_format = region.make<SO_PixelFormat>(1);
        levels.push_back(&level->head);
        VELK_ScanlineEdgeList* l = b.scanline(1, first->lists, 120, first);
        VELK_EdgeEntry* forward = b.edge(1, l, 16 * 30, EdgeType::segments, &level->head);
        b.segments(1, forward, 10, false, 1);
        VELK_EdgeEntry* reversed = b.edge(1, l, 16 * 80, EdgeType::segments, &level->head);
        b.segments(1, reversed, 10, true, 2);
        reversed->direction = 1;
        // An edge with no data of its own.
        b.edge(1, l, 16 * 90, EdgeType::segments, &level->head)->segments = {nullptr, 0, 0};
    }
    {
        VELK_ObjectLevel* level = b.object_level(1, 2);
        level->operator_type = OperatorType::microcode;
        auto* microcode = region.make<SOCO_GpcMicrocode>(1);
        microcode->programs[4][0] = 0x55;
        level->microcode = microcode;
        // This handle carries its colour directly and leads to no fill object, unlike those from
        // handle_to().
        auto* direct = region.make<VELK_FillHandle>(1);
        direct->kind = FillKind::direct16;
        direct->colour = b.colour(1, 4);
        level->fill = direct;
        levels.push_back(&level->head);
        VELK_ScanlineEdgeList* l = b.scanline(1, second->lists, 150, second);
        VELK_EdgeEntry* glyph = b.edge(1, l, 16 * 40, EdgeType::bitmap, &level->head);
        glyph->bitmap.width = 13;
        glyph->bitmap.height = 5;
        glyph->bitmap.polarity = 1;
        // A row of 13 one-bit pixels takes two bytes, so five rows need 10.
        glyph->bitmap.rows = b.pattern(2 * 5, 1, 3);
    }

    // Band 2: images under a rop3 level whose pattern is absent.
    {
        VELK_HrGroup* g = b.group(2, HrGroupKind::image);
        auto* jpeg = region.make<VELK_ImageFill>(2);
        jpeg->head.type = FillType::image;
        jpeg->compression = ImageCompression::jpeg;
        jpeg->channels = 3;
        jpeg->width = jpeg->height = 16;
        jpeg->compressed_length = 300;
        jpeg->uncompressed_size = 768;
        // Arbitrary bytes, not a decodable JPEG stream. The uncompressed size above is 16 * 16 * 3
        // = 768, but only the 300 compressed bytes exist.
        jpeg->data = b.pattern(300, 2, 4);
        auto* qtable = region.make<GCD_QTable>(2);
        qtable->table_count = 1;
        qtable->tables[0][0] = 16;
        jpeg->qtable = qtable;
        auto* matrix = region.make<GCD_YuvMatrix>(2);
        GCD_get_YUV_to_RGB_matrix(matrix);
        jpeg->yuv_matrix = matrix;

        auto* indexed = region.make<VELK_ImageFill>(2);
        indexed->head.type = FillType::image;
        indexed->image_kind = ImageKind::indexed;
        indexed->channels = 3;
        indexed->depth_code = 2;  // 4 bits: 16 entries
        indexed->width = indexed->height = 8;
        indexed->uncompressed_size = 32;
        // 8 * 8 pixels at 4 bits make 32 bytes; the map below has 16 entries of three channels, 48
        // bytes.
        indexed->data = b.pattern(32, 2, 5);
        indexed->map = b.pattern(3 * 16, 2, 6);

        VELK_ObjectLevel* rop3 = b.object_level(2, 3, LevelKind::rop3);
        rop3->rop3 = 0xCA;
        rop3->fill = b.handle_to(2, &jpeg->head);
        levels.push_back(&rop3->head);
        VELK_ObjectLevel* plain = b.object_level(2, 4);
        plain->fill = b.handle_to(2, &indexed->head);
        plain->group_format = region.make<SO_PixelFormat>(2);
        levels.push_back(&plain->head);
        // The edge below names only the first level; the second is reached through this link.
        rop3->head.next = &plain->head;
        VELK_ScanlineEdgeList* l = b.scanline(2, g->lists, 210, g);
        b.edge(2, l, 16 * 10, EdgeType::rectangle, &rop3->head)->rectangle = {16, 16};
    }

    // Band 3: blends, a clip level with a clipped level, and the shared fill again.
    {
        VELK_HrGroup* g = b.group(3, HrGroupKind::sweep);
        auto* radial = b.blend<VELK_RadialBlendFill>(3, FillType::radial_blend, 3, 4);
        radial->distance = 2.5;
        auto* linear = b.blend<VELK_LinearBlendFill>(3, FillType::linear_blend, 2, 3);
        VELK_ObjectLevel* under = b.object_level(3, 5);
        under->fill = b.handle_to(3, &radial->head);
        auto* clip_level = region.make<VELK_ClipLevel>(3);
        clip_level->head.kind = LevelKind::clip;
        // This level and the clipped one each lead to an object level through a pointer of their
        // own, outside the next chain. From the single edge the chain runs clip, clipped, flat,
        // with two more levels hanging off the side.
        clip_level->clipped = under;
        VELK_ObjectLevel* also = b.object_level(3, 6);
        also->fill = b.handle_to(3, &linear->head);
        auto* clipped = region.make<VELK_ClippedObjectLevel>(3);
        clipped->head.kind = LevelKind::clipped;
        clipped->level = also;
        clip_level->head.next = &clipped->head;
        VELK_ObjectLevel* flat = b.object_level(3, 7);
        flat->fill = b.handle_to(3, &shared_fill->head);
        clipped->head.next = &flat->head;
        // Includes the two levels outside the chain. The flat level must stay last: a test takes
        // the final entry as an object level and changes the kind of its fill handle.
        levels.insert(levels.end(), {&under->head, &clip_level->head, &also->head, &clipped->head, &flat->head});
        VELK_ScanlineEdgeList* l = b.scanline(3, g->lists, 300, g);
        VELK_EdgeEntry* e = b.edge(3, l, 16 * 5, EdgeType::segments, &clip_level->head);
        b.segments(3, e, 7, false, 7);
        b.scanline(3, g->lists, 350, g);  // a list without edges
    }
    // Only band 3 has a last sweep, and it is that band's one group. This must follow group(),
    // which fills band_top.
    list.band_last_sweep[3] = list.band_top[3];
}

// Keep the records as they are, or adjust the damage tests: they expect exactly seven record
// headers in the slot and two edges.
SmallList::SmallList(BlockRegion& region) : list(make_header(region, 1)) {
    Builder b{region, list};
    list.height = 100;
    list.statistics.content_box = {0, 10, 50, 60};
    VELK_HrGroup* g = b.group(0, HrGroupKind::plain);
    auto* fill = region.make<VELK_FlatFill>(0);
    fill->head.type = FillType::flat;
    VELK_ObjectLevel* level = b.object_level(0, 0);
    level->fill = b.handle_to(0, &fill->head);
    VELK_ScanlineEdgeList* l = b.scanline(0, g->lists, 10, g);
    // Both edges share one level, so a load meets it a second time; one has forward data and the
    // other reversed.
    b.segments(0, b.edge(0, l, 16, EdgeType::segments, &level->head), 5, false, 8);
    b.segments(0, b.edge(0, l, 32, EdgeType::segments, &level->head), 5, true, 9);
}

}  // namespace test
