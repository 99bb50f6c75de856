// The nearest-sample writers: one loop for every destination layout and depth, over every source space, depth and
// palette, and the tables that place them.
#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "display_list/errors.h"
#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/nearest/kept_row.h"
#include "renderer/output/nearest/kept_tile_row.h"
#include "renderer/output/nearest/nearest.h"
#include "renderer/output/nearest/row_copy.h"
#include "renderer/output/nearest/walker.h"
#include "renderer/output/store/store.h"

namespace velk::output {
namespace {

// A writer that cannot write says why: the span and the render fail with this on record.
constexpr Error kNoImageFill{ErrorClass::renderer, 702, "The level of an image writer has no image fill."};
constexpr Error kNoStagingLine{ErrorClass::renderer, 703, "The image run has no temp line to be staged in."};

VELK_ImageFill* image_of(SO_ActiveLevel* level) {
    return level && level->fill ? velk::fill_object<VELK_ImageFill>(*level->fill) : nullptr;
}

// The bytes of an image's data that may be read: every row whole but the last, which ends with its last pixel.
uint64_t readable_bytes(const VELK_ImageFill& fill) {
    if (fill.width == 0 || fill.height == 0) return 0;
    const uint64_t row_bytes = fill.row_stride_bits / 8;
    return (fill.height - 1) * row_bytes + (static_cast<uint64_t>(fill.width) * fill.bits_per_pixel + 7) / 8;
}

// The walk of one run through a source in space S read by Source, each pixel converted and put; a gap gets the
// layout's white. The middle of a row run steps its column in fixed point with nothing checked.
//
// A converted pixel depends on its components and the rules alone, never on where it lands, so an enlarged source
// pixel met again at once is put again as it was converted: device pixels that stay in one source column, or listed
// pixels at one offset, read and convert it once.
//
// A tiled row comes in one row segment for each copy of the tile it crosses, and every copy but the first and last
// starts at the same place in the tile: a segment that starts where a segment before it in the run started, on the
// same row and step, and is no longer, is a copy of that segment's pixels. It is copied when a pixel's samples fill
// its step, so that the copy writes no byte that putting the pixels would leave alone.
struct KeptSegment {
    int32_t first = -1;  // the pixel of the run the segment's pixels start at; -1 while none is kept
    int32_t count = 0, row = 0;
    int64_t X = 0, DX = 0;

    bool repeats(const Segment& segment) const {
        return first >= 0 && segment.row == row && segment.X == X && segment.DX == DX && segment.count <= count;
    }
};

// The tiled road's memory: the segment kept within the run, and the key of the row kept along the line. It lives
// out of the plain row road, which most images take and which it would otherwise weigh down; its key is set only
// for a run that can copy.
struct TileCopies {
    KeptSegment kept;
    TileRowKey key;
    SO_RenderSlot* slot;

    // Copies the segment's pixels to pixel i of the run from the run's kept segment or the line's kept row, and
    // keeps the segment otherwise: true when it was copied.
    template <class T>
    [[gnu::noinline]] bool take(const Run<T>& run, const Segment& segment, int32_t i, size_t pixel_bytes) {
        if (kept.repeats(segment)) {
            std::memcpy(run.pixel(i), run.pixel(kept.first), static_cast<size_t>(segment.count) * pixel_bytes);
            return true;
        }
        kept = {i, segment.count, segment.row, segment.X, segment.DX};
        key.row = segment.row;
        key.DX = segment.DX;
        return take_kept_tile_row(slot, key, segment.X, segment.count, static_cast<uint32_t>(pixel_bytes),
                                  run.pixel(i));
    }

    // Keeps the segment's converted pixels, from pixel `first` of the run, along the line.
    template <class T>
    void keep(const Run<T>& run, const Segment& segment, int32_t first, size_t pixel_bytes) const {
        keep_tile_row(slot, key, segment.X, segment.count, static_cast<uint32_t>(pixel_bytes), run.pixel(first));
    }
};

// One address for each writer, telling apart the rows that writers convert differently.
template <class T, Named L, Space S, class Source>
constexpr char kWriterTag = 0;

template <class T, Named L, Space S, class Source>
void sample_run(Walker& walker, const Source& source, uint64_t row_bits, uint32_t bits_per_pixel, uint64_t data_bytes,
                const ImageRules& rules, const Store<T>& store, SO_RenderSlot* slot, const VELK_ImageFill* fill,
                int32_t x) {
    constexpr auto kGap = image_gap<T, L>();
    constexpr int kNeeded = components_needed<L, S>();
    const Run<T>& run = store.run();
    uint32_t components[kMostImageComponents] = {};
    int32_t i = 0;
    Segment segment;
    const bool copies = walker.copies_of_tile() && run.step == static_cast<int>(kGap.size());
    constexpr size_t kPixelBytes = kGap.size() * sizeof(T);
    TileCopies tiles;
    if (copies) {
        // A converted row of the tile is kept along the line under what it depends on.
        tiles.slot = slot;
        tiles.key = {&kWriterTag<T, L, S, Source>,
                     fill,
                     fill ? fill->data : nullptr,
                     0,
                     0,
                     run.step,
                     run.opacity_at,
                     run.colours,
                     run.opacity,
                     run.zero_padding};
    }
    // Reads and converts the pixels of the row segment into the run from pixel i on.
    auto put_row = [&] {
        const uint64_t row = static_cast<uint64_t>(segment.row) * row_bits;
        if constexpr (std::is_same_v<Source, DirectBytes> && L == Named::rgb && S == Space::rgb) {
            // Whole bytes a pixel and a row, and three bytes a pixel out: the bytes are the pixel.
            if (run.step == 3 && bits_per_pixel % 8 == 0 && row_bits % 8 == 0) {
                const uint64_t start = row / 8;
                const RgbRow from{source.data + start, data_bytes > start ? data_bytes - start : 0, bits_per_pixel / 8};
                copy_rgb_row_kept(slot, fill, x + i, from, segment.X, segment.DX, segment.count,
                                  reinterpret_cast<uint8_t*>(run.pixel(i)));
                i += segment.count;
                return;
            }
        }
        if constexpr (std::is_same_v<Source, DirectBytes> && L == Named::rgba && S == Space::rgb) {
            // Four bytes a pixel in and out, colour then opacity, at full image opacity: the bytes are the pixel.
            if (run.step == 4 && run.opacity_at == 3 && !run.zero_padding && bits_per_pixel == 32 && row % 8 == 0 &&
                rules.colours == 3 && rules.has_opacity && rules.opacity == kFull<T>) {
                const uint8_t* from = source.data + row / 8;
                T* to = run.pixel(i);
                int64_t X = segment.X;
                for (int32_t k = 0; k < segment.count; ++k, X += segment.DX)
                    std::memcpy(to + static_cast<size_t>(k) * 4, from + static_cast<size_t>(X >> 32) * 4, 4);
                i += segment.count;
                return;
            }
        }
        int64_t X = segment.X;
        const int32_t end = i + segment.count;
        // A column whose components repeat the column's before converts as it did: an image drawn at device
        // size repeats the pixels of its flat parts along the row.
        uint32_t last[kMostImageComponents] = {};
        bool converted = false;
        auto pixel = kGap;
        while (i < end) {
            const int64_t column = X >> 32;
            source.template read<T, kNeeded>(row + static_cast<uint64_t>(column) * bits_per_pixel, components);
            if (!converted || !std::equal(components, components + kNeeded, last)) {
                pixel = image_convert<T, L, S>(rules, components);
                std::copy(components, components + kNeeded, last);
                converted = true;
            }
            if constexpr (!has_opacity(L)) {
                // Without opacity a pixel is its samples, at its place and nothing between.
                T* at = run.pixel(i);
                do {
                    std::memcpy(at, pixel.data(), sizeof pixel);
                    at += run.step;
                    ++i;
                    X += segment.DX;
                } while (i < end && X >> 32 == column);
            } else {
                do {
                    run.put(i, pixel);
                    ++i;
                    X += segment.DX;
                } while (i < end && X >> 32 == column);
            }
        }
    };
    while (walker.next(segment)) {
        switch (segment.kind) {
            case Segment::Kind::repeat:
                source.template read<T, kNeeded>(segment.offsets[0], components);
                run.put(0, image_convert<T, L, S>(rules, components));
                store.commit_constant();
                return;
            case Segment::Kind::row: {
                if (!copies) {
                    put_row();
                    break;
                }
                if (tiles.take(run, segment, i, kPixelBytes)) {
                    i += segment.count;
                    break;
                }
                const int32_t first = i;
                put_row();
                tiles.keep(run, segment, first, kPixelBytes);
                break;
            }
            case Segment::Kind::listed: {
                uint64_t last = kGapPixel;
                auto pixel = kGap;
                for (int32_t k = 0; k < segment.count; ++k, ++i) {
                    const uint64_t offset = segment.offsets[k];
                    if (offset != last) {
                        last = offset;
                        if (offset == kGapPixel) {
                            pixel = kGap;
                        } else {
                            source.template read<T, kNeeded>(offset, components);
                            pixel = image_convert<T, L, S>(rules, components);
                        }
                    }
                    run.put(i, pixel);
                }
                break;
            }
        }
    }
    store.commit();
}

template <class T, Named L, class Source>
void sample_space(Walker& walker, const Source& source, const ImageSource& image, uint64_t data_bytes,
                  const ImageRules& rules, const Store<T>& store, SO_RenderSlot* slot, const VELK_ImageFill* fill,
                  int32_t x) {
    const uint64_t row_bits = image.row_bytes * 8;
    const uint32_t bpp = image.bits_per_pixel;
    auto run = [&]<Space S>() {
        sample_run<T, L, S>(walker, source, row_bits, bpp, data_bytes, rules, store, slot, fill, x);
    };
    switch (rules.space) {
        case Space::rgb: return run.template operator()<Space::rgb>();
        case Space::gray: return run.template operator()<Space::gray>();
        case Space::cmyk: return run.template operator()<Space::cmyk>();
        case Space::k: return run.template operator()<Space::k>();
        default: return run.template operator()<Space::none>();
    }
}

// What a run's pieces share: the image, its rules and the walk through it, set up once for a span.
struct NamedRun {
    VELK_ImageFill& fill;
    ImageSource source;
    ImageRules rules;
    uint64_t data_bytes;
    Walker walker;

    template <class T>
    [[gnu::always_inline]] NamedRun(VELK_ImageFill& image, int32_t line, int32_t x, int32_t count,
                                    std::type_identity<T>)
        : fill(image),
          source(image),
          rules(ImageRules::template of<T>(image)),
          data_bytes(readable_bytes(image)),
          walker(image, line, x, count) {}
};

// Writes the run's next `count` pixels, from column x, at the buffers of `out`.
template <class T, Named L>
bool write_named_piece(SO_RenderSlot* slot, NamedRun& named, int32_t x, int32_t count, const SO_OutBufs* out,
                       const Screen* screen) {
    constexpr bool kOpacity = has_opacity(L);
    Store<T> store(*slot, *out, Layout{samples_of(L) - (kOpacity ? 1 : 0), kOpacity}, x, count, screen);
    if (!store.ok()) return fail(slot->instance->errors, kNoStagingLine);
    named.walker.take(count);
    if constexpr (sizeof(T) == 1) {
        if (DirectBytes::serves(named.source)) {
            sample_space<T, L>(named.walker, DirectBytes(named.source), named.source, named.data_bytes, named.rules,
                               store, slot, &named.fill, x);
            return true;
        }
    }
    sample_space<T, L>(named.walker, named.source, named.source, named.data_bytes, named.rules, store, slot,
                       &named.fill, x);
    return true;
}

template <class T, Named L>
bool write_named(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                 const Screen* screen) {
    VELK_ImageFill* fill = image_of(level);
    if (!fill) return fail(slot->instance->errors, kNoImageFill);
    if (count <= 0) return true;
    NamedRun named(*fill, slot->instance->current_line, x, count, std::type_identity<T>{});
    return write_named_piece<T, L>(slot, named, x, count, out, screen);
}

// A span of any length in pieces of at most kMaxSpan pixels, each written as the writer writes it alone and then
// handed to `done`, which moves the buffers on.
template <class T, Named L>
bool named_span_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t length, const SO_OutBufs* out,
                       const SOUT_PieceDone& done) {
    VELK_ImageFill* fill = image_of(level);
    if (!fill) return fail(slot->instance->errors, kNoImageFill);
    if (length <= 0) return true;
    NamedRun named(*fill, slot->instance->current_line, x, length, std::type_identity<T>{});
    while (length > 0) {
        const int32_t piece = std::min(length, kMaxSpan);
        if (!write_named_piece<T, L>(slot, named, x, piece, out, nullptr)) return false;
        if (!done.done(done.context, x, piece)) return false;
        x += piece;
        length -= piece;
    }
    return true;
}

template <class T, Named L>
bool named_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    return write_named<T, L>(slot, level, x, count, out, nullptr);
}

// Packed output: the run at the render buffer's depth in the temp line, then screened (or, for an image that asks
// for it, cut to its top bits) into the output's bits.
template <Named L>
bool packed_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    VELK_ImageFill* fill = image_of(level);
    if (!fill || !level->level) return fail(slot->instance->errors, kNoImageFill);
    const Screen screen{&level->level->attribute, &level->fill->planes_clear, true, true, fill->no_dither != 0};
    if (slot->instance->ticket->render_format.bits > 8)
        return write_named<uint16_t, L>(slot, level, x, count, out, &screen);
    return write_named<uint8_t, L>(slot, level, x, count, out, &screen);
}

// An n-channel layout takes the image's colour components in order, 0 where the image has fewer, and its opacity
// from the destination's format: the image's own opacity component scaled by the image opacity (unscaled when the
// pixel is dealt over several buffers), or the image opacity alone. Gaps are all zero. Every pixel comes from a
// listed segment.
template <class T, bool Opacity>
bool nchannel_member(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    VELK_ImageFill* fill = image_of(level);
    if (!fill) return fail(slot->instance->errors, kNoImageFill);
    Walker walker(*fill, slot->instance->current_line, x, count, false, false);
    const int components = buffer_components(*out);
    const int colours = components - (Opacity ? 1 : 0);
    if (count <= 0 || colours < 0 || components > kMostImageComponents) return true;
    Store<T> store(*slot, *out, Layout{colours, Opacity}, x, count, nullptr, true);
    if (!store.ok()) return fail(slot->instance->errors, kNoStagingLine);
    const ImageSource source(*fill);
    const int image_colours = static_cast<int>(fill->channels);
    const bool image_opacity = fill->channels == 0 || fill->has_opacity;
    const uint32_t opacity = sizeof(T) == 1 ? static_cast<uint32_t>(fill->opacity >> 8) : fill->opacity;
    // Spread over several buffers, the image's opacity component is a sample like the others and is not scaled.
    const bool scaled = !store.staged();
    const int opacity_at = image_colours < source.components ? image_colours : source.components - 1;
    uint32_t read[kMostImageComponents] = {};
    T pixel[kMostImageComponents];
    int32_t i = 0;
    Segment segment;
    while (walker.next(segment)) {
        for (int32_t k = 0; k < segment.count; ++k, ++i) {
            const uint64_t offset = segment.offsets[k];
            if (offset == kGapPixel) {
                std::memset(pixel, 0, sizeof pixel);
            } else {
                source.read<T>(offset, read);
                for (int c = 0; c < colours; ++c) pixel[c] = static_cast<T>(c < image_colours ? read[c] : 0);
                if (Opacity) {
                    const uint32_t own = read[opacity_at];
                    pixel[colours] = static_cast<T>(!image_opacity ? opacity : scaled ? mul<T>(opacity, own) : own);
                }
            }
            store.run().put_samples(i, pixel);
        }
    }
    store.commit();
    return true;
}

// ---- Tables -------------------------------------------------------------------------------------------------------

constexpr int kNamedSlots = 15;  // rgb, gray, cmyk, k and none at each depth class
constexpr int kFirstNchannelSlot = 15;
constexpr int kNchannelSlots = 3;

constexpr SOUT_BitmapTable named_table(SOUT_OutputFn writer) {
    SOUT_BitmapTable table{};
    for (int s = 0; s < kNamedSlots; ++s) table[s] = writer;
    return table;
}

constexpr SOUT_BitmapTable nchannel_table(SOUT_OutputFn writer) {
    SOUT_BitmapTable table{};
    for (int s = 0; s < kNchannelSlots; ++s) table[kFirstNchannelSlot + s] = writer;
    return table;
}

// The named writers and their span forms.
template <class T, Named L>
constexpr SOUT_SpanForm span_form() {
    return {&named_member<T, L>, &named_span_member<T, L>};
}

template <class T>
constexpr auto kSpanForms = std::to_array<SOUT_SpanForm>({span_form<T, Named::alpha>(), span_form<T, Named::l>(),
                                                          span_form<T, Named::la>(), span_form<T, Named::rgb>(),
                                                          span_form<T, Named::rgba>(), span_form<T, Named::d>(),
                                                          span_form<T, Named::cmyk>(), span_form<T, Named::cmyka>()});

}  // namespace
}  // namespace velk::output

SOUT_SpanForm SOUT_nearest_span_form_of(uint16_t code) {
    using velk::output::kSpanForms;
    const SOUT_OutputFn* table = SOUT_nearest_table_of(code);
    // The first slot is a colour slot, which every named table fills and no n-channel table does.
    const SOUT_OutputFn writer = table ? table[0] : nullptr;
    for (const auto& form : kSpanForms<uint8_t>) {
        if (form.writer == writer) return form;
    }
    for (const auto& form : kSpanForms<uint16_t>) {
        if (form.writer == writer) return form;
    }
    return {};
}

using velk::output::Named;
using velk::output::named_member;
using velk::output::named_table;
using velk::output::nchannel_member;
using velk::output::nchannel_table;
using velk::output::packed_member;

constexpr SOUT_BitmapTable SOUT_alpha8_from_bitmap = named_table(&named_member<uint8_t, Named::alpha>);
constexpr SOUT_BitmapTable SOUT_l8_from_bitmap = named_table(&named_member<uint8_t, Named::l>);
constexpr SOUT_BitmapTable SOUT_la8_from_bitmap = named_table(&named_member<uint8_t, Named::la>);
constexpr SOUT_BitmapTable SOUT_rgb8_from_bitmap = named_table(&named_member<uint8_t, Named::rgb>);
constexpr SOUT_BitmapTable SOUT_rgba8_from_bitmap = named_table(&named_member<uint8_t, Named::rgba>);
constexpr SOUT_BitmapTable SOUT_d8_from_bitmap = named_table(&named_member<uint8_t, Named::d>);
constexpr SOUT_BitmapTable SOUT_cmyk8_from_bitmap = named_table(&named_member<uint8_t, Named::cmyk>);
constexpr SOUT_BitmapTable SOUT_cmyka8_from_bitmap = named_table(&named_member<uint8_t, Named::cmyka>);
constexpr SOUT_BitmapTable SOUT_nchannel8_from_bitmap = nchannel_table(&nchannel_member<uint8_t, false>);
constexpr SOUT_BitmapTable SOUT_nchannela8_from_bitmap = nchannel_table(&nchannel_member<uint8_t, true>);

constexpr SOUT_BitmapTable SOUT_alpha16_from_bitmap = named_table(&named_member<uint16_t, Named::alpha>);
constexpr SOUT_BitmapTable SOUT_l16_from_bitmap = named_table(&named_member<uint16_t, Named::l>);
constexpr SOUT_BitmapTable SOUT_la16_from_bitmap = named_table(&named_member<uint16_t, Named::la>);
constexpr SOUT_BitmapTable SOUT_rgb16_from_bitmap = named_table(&named_member<uint16_t, Named::rgb>);
constexpr SOUT_BitmapTable SOUT_rgba16_from_bitmap = named_table(&named_member<uint16_t, Named::rgba>);
constexpr SOUT_BitmapTable SOUT_d16_from_bitmap = named_table(&named_member<uint16_t, Named::d>);
constexpr SOUT_BitmapTable SOUT_cmyk16_from_bitmap = named_table(&named_member<uint16_t, Named::cmyk>);
constexpr SOUT_BitmapTable SOUT_cmyka16_from_bitmap = named_table(&named_member<uint16_t, Named::cmyka>);
constexpr SOUT_BitmapTable SOUT_nchannel16_from_bitmap = nchannel_table(&nchannel_member<uint16_t, false>);
constexpr SOUT_BitmapTable SOUT_nchannela16_from_bitmap = nchannel_table(&nchannel_member<uint16_t, true>);

// The packed tables serve the same slots; the depth of the packing comes from the ticket's output format.
constexpr SOUT_BitmapTable SOUT_l1_from_bitmap = named_table(&packed_member<Named::l>);
constexpr SOUT_BitmapTable SOUT_l2_from_bitmap = SOUT_l1_from_bitmap;
constexpr SOUT_BitmapTable SOUT_l4_from_bitmap = SOUT_l1_from_bitmap;
constexpr SOUT_BitmapTable SOUT_d1_from_bitmap = named_table(&packed_member<Named::d>);
constexpr SOUT_BitmapTable SOUT_d2_from_bitmap = SOUT_d1_from_bitmap;
constexpr SOUT_BitmapTable SOUT_d4_from_bitmap = SOUT_d1_from_bitmap;
constexpr SOUT_BitmapTable SOUT_cmyk1_from_bitmap = named_table(&packed_member<Named::cmyk>);
constexpr SOUT_BitmapTable SOUT_cmyk2_from_bitmap = SOUT_cmyk1_from_bitmap;
constexpr SOUT_BitmapTable SOUT_cmyk4_from_bitmap = SOUT_cmyk1_from_bitmap;
