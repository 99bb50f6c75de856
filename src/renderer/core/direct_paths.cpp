#include "renderer/core/direct_paths.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "display_list/display_list.h"
#include "display_list/edges.h"
#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/core/group_renderer.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/nearest/row_copy.h"
#include "renderer/output/output.h"
#include "renderer/output/store/store.h"
#include "revorav/support/geometry.h"
#include "revorav/support/numeric.h"

namespace velk {

namespace {

constexpr uint32_t kPackedBits = 7;
constexpr int32_t kMaxPixelBytes = 10;

struct Pixel {
    uint8_t bytes[kMaxPixelBytes];
    int32_t length;
};

// The first level of an entry when it is an object level whose span weight matches the pass, else null.
VELK_ObjectLevel* drawn_level(const SO_Inst& instance, const VELK_EdgeEntry& entry) {
    VELK_Level* level = entry.levels;
    if (!level) return nullptr;
    const VELK_LevelRenderState* state = render_state(level);
    if (!state || state->pass_weight != instance.pass_value) return nullptr;
    return as_object_level(level);
}

bool pass_skips(const SO_Inst& instance, const VELK_EdgeEntry& entry) {
    const VELK_LevelRenderState* state = entry.levels ? render_state(entry.levels) : nullptr;
    return state && state->pass_weight != instance.pass_value;
}

void put_sample(uint8_t*& out, uint32_t value, uint32_t bits) {
    if (bits == 8) {
        *out++ = static_cast<uint8_t>(value);
    } else {
        *out++ = static_cast<uint8_t>(value);
        *out++ = static_cast<uint8_t>(value >> 8);
    }
}

// The pixel a flat colour level writes in the output format; false declines.
bool colour_to_pixel(const SO_Inst& instance, const VELK_ObjectLevel& level, Pixel& pixel) {
    const SO_RenderTicket& ticket = *instance.ticket;
    const SO_PixelFormat& o = ticket.output_format;
    if (instance.out->buffer_count != 1 || o.model == GBC_MODEL_OTHER || o.model != ticket.render_format.model) {
        return false;
    }
    if (level.head.kind != LevelKind::object && level.head.kind != LevelKind::rop3) return false;
    const GBC_Color* source = level.fill ? flat_colour(*level.fill) : nullptr;
    if (!source || (o.bits != 8 && o.bits != 16)) return false;
    // A colour under an identity converter keeps the depth it was given in.
    GBC_Color colour = *source;
    if (colour.bits != o.bits) GBC_color_scale_bit_depth(&colour, o.bits);
    uint32_t values[4] = {};
    const uint32_t colour_channels = colour.channels - (colour.has_opacity ? 1 : 0);
    if (colour_channels == 1 && o.model == GBC_MODEL_ADDITIVE && o.channels == 3) {
        values[0] = values[1] = values[2] = colour.values[0];
    } else if (colour_channels == 1 && o.model == GBC_MODEL_SUBTRACTIVE && o.channels == 4) {
        values[3] = colour.values[0];
    } else {
        for (uint32_t i = 0; i < std::min<uint32_t>(colour_channels, 4); ++i) values[i] = colour.values[i];
    }
    const uint32_t opacity = colour.has_opacity ? colour.opacity : (1u << colour.bits) - 1;
    uint8_t* out = pixel.bytes;
    if (o.channels == 3 || o.channels == 4) {
        for (uint32_t i = 0; i < o.channels; ++i) put_sample(out, values[i], o.bits);
        if (o.opacity) put_sample(out, opacity, o.bits);
    } else if (o.channels == 1 && !o.opacity && o.bits == 8) {
        if (ticket.render_format.channels == 1) {
            *out++ = static_cast<uint8_t>(colour.values[0]);
        } else {
            const uint32_t s = 54 * values[0] + 182 * values[1] + 19 * values[2];
            const uint32_t t = s + 128;
            const uint32_t g = s > 64'897 ? 255 : (t + (t >> 8)) >> 8;
            if (o.model == GBC_MODEL_ADDITIVE) {
                *out++ = static_cast<uint8_t>(g);
            } else {
                *out++ = static_cast<uint8_t>(std::min<uint32_t>(255, values[3] + g));
            }
        }
    } else {
        return false;
    }
    pixel.length = static_cast<int32_t>(out - pixel.bytes);
    return true;
}

// Copies the pixel once and doubles the copied bytes until `count` pixels are written.
void fill_pixels(uint8_t* row, const Pixel& pixel, int32_t count) {
    if (count <= 0) return;
    std::memcpy(row, pixel.bytes, pixel.length);
    const size_t total = size_t(count) * pixel.length;
    size_t done = pixel.length;
    while (done < total) {
        const size_t n = std::min(done, total - done);
        std::memcpy(row + done, row, n);
        done += n;
    }
}

// The first byte of the first colour buffer's row for `line`, addressed from the call's own first row.
uint8_t* colour_row(const SO_Inst& instance, const GGO_IntBox& band, int32_t line) {
    const SO_OutBufDesc& buffer = instance.out->buffers[0];
    return instance.colour_starts[0] + instance.hr->call_offsets[0] + int64_t{line - band.y0} * buffer.stride;
}

uint8_t* attribute_at(const SO_Inst& instance, const GGO_IntBox& band, int32_t line, int32_t x) {
    if (!instance.attribute_start) return nullptr;
    return instance.attribute_start + instance.hr->call_attribute_offset +
           int64_t{line - band.y0} * instance.out->attribute.stride + (x - band.x0);
}

int32_t start_column(const VELK_EdgeEntry& entry) {
    return entry.key / 16;  // toward zero
}

// The part of a rectangle edge starting on `line` that lies in the group's clip and the band; empty when none does.
GGO_IntBox rectangle_in_band(const VELK_EdgeEntry& entry, int32_t line, const GGO_IntBox& clip,
                             const GGO_IntBox& band) {
    int32_t x0 = start_column(entry);
    int32_t x1 = x0 + entry.rectangle.width;
    if (x1 < x0) std::swap(x0, x1);
    return {std::max({clip.x0, band.x0, x0}), std::max({band.y0, line, clip.y0}), std::min({band.x1, clip.x1, x1}),
            std::min({band.y1, clip.y1, line + entry.rectangle.height})};
}

// ---- Glyphs --------------------------------------------------------------------------------------------------------

bool mask_bit(const VELK_EdgeBitmap& mask, int32_t row, int32_t column) {
    const uint8_t* bytes = mask.rows + size_t(row) * ((mask.width + 7u) / 8);
    return (bytes[column / 8] >> (7 - column % 8)) & 1;
}

// 1-bit output of one channel, or the K plane of planar 1-bit CMYK: painted bits clear additive output and set
// subtractive output.
void render_black_text(SO_Inst& instance, int32_t x, int32_t top, const VELK_EdgeBitmap& mask, const GGO_IntBox& box,
                       const GGO_IntBox& band) {
    const GGO_IntBox area = revorav::intersection(box, band);
    if (area.x1 <= area.x0 || area.y1 <= area.y0) return;
    const SO_RenderTicket& ticket = *instance.ticket;
    const bool subtractive = ticket.output_format.model == GBC_MODEL_SUBTRACTIVE;
    const int64_t plane = ticket.output_format.channels == 4 ? 3 * int64_t{ticket.plane_stride} : 0;
    const int32_t first_byte = band.x0 >> 3;
    const bool set_bits_paint = mask.polarity != 0;
    for (int32_t line = area.y0; line < area.y1; ++line) {
        uint8_t* row = colour_row(instance, band, line) + plane;
        for (int32_t c = area.x0; c < area.x1; ++c) {
            if (mask_bit(mask, line - top, c - x) != set_bits_paint) continue;
            uint8_t& byte = row[(c >> 3) - first_byte];
            const uint8_t bit = static_cast<uint8_t>(0x80u >> (c & 7));
            byte = subtractive ? (byte | bit) : (byte & ~bit);
        }
    }
}

// Eight bytes of mask rows, the first byte's bits most significant.
uint64_t mask_word(const uint8_t* bytes) {
    uint64_t bits = 0;
    std::memcpy(&bits, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    return bits;
}

// Up to 57 mask bits of a row from `column` on, most significant first. `readable` is the bytes from the row's start
// to the mask's end: the bits may run on into the next row, which the caller masks off, and past the mask's last byte
// they are clear.
uint64_t mask_bits(const uint8_t* row, size_t readable, int32_t column) {
    const uint32_t byte = static_cast<uint32_t>(column) >> 3;
    uint64_t bits = 0;
    if (byte + 8 <= readable) {
        bits = mask_word(row + byte);
    } else {
        for (uint32_t k = 0; k < 8; ++k) bits = (bits << 8) | (byte + k < readable ? row[byte + k] : 0);
    }
    return bits << (static_cast<uint32_t>(column) & 7);
}

// The contone writer of one pixel size: `Length` bytes a pixel, a constant so that a run is a few stores.
template <size_t Length>
struct TextPixels {
    static constexpr int32_t kChunk = 56;  // columns taken from the mask at a time, whatever their bit alignment

    // The painted columns of the area's rows, run by run; with an attribute plane, true when any was painted.
    static bool area(SO_Inst& instance, int32_t x, int32_t top, const VELK_EdgeBitmap& mask, const GGO_IntBox& area,
                     const GGO_IntBox& band, uint8_t attribute, const uint8_t* bytes) {
        return instance.attribute_start ? rows<true>(instance, x, top, mask, area, band, attribute, bytes)
                                        : rows<false>(instance, x, top, mask, area, band, attribute, bytes);
    }

    // The areas and their fields are copied into locals: the pixels' stores could otherwise alias them.
    template <bool kAttributes>
    static bool rows(SO_Inst& instance, int32_t x, int32_t top, const VELK_EdgeBitmap& mask, const GGO_IntBox& area,
                     const GGO_IntBox& band, uint8_t attribute, const uint8_t* bytes) {
        std::array<uint8_t, Length> pixel;
        std::memcpy(pixel.data(), bytes, Length);
        const int32_t x0 = area.x0, x1 = area.x1, y0 = area.y0, y1 = area.y1;
        const uint32_t row_bytes = (mask.width + 7u) / 8;
        const uint64_t flip = mask.polarity != 0 ? 0 : ~uint64_t{0};
        const int64_t stride = instance.out->buffers[0].stride;
        const int64_t attribute_stride = instance.out->attribute.stride;
        auto* row = reinterpret_cast<std::byte*>(colour_row(instance, band, y0)) + size_t(x0 - band.x0) * Length;
        uint8_t* attributes = kAttributes ? attribute_at(instance, band, y0, x0) : nullptr;
        const uint8_t* bits = mask.rows + size_t(y0 - top) * row_bytes;
        size_t readable = size_t(mask.height - (y0 - top)) * row_bytes;
        bool painted = false;
        const auto next_row = [&] {
            row += stride;
            bits += row_bytes;
            readable -= row_bytes;
            if constexpr (kAttributes) attributes += attribute_stride;
        };
        if (x1 - x0 <= kChunk) {
            // The common glyph: one word of mask bits a row, from the same column of each, read whole on the rows
            // whose eight bytes from there lie in the mask.
            const uint32_t column = static_cast<uint32_t>(x0 - x);
            const uint32_t byte = column >> 3, shift = column & 7;
            const uint64_t kept = ~uint64_t{0} << (64 - (x1 - x0));
            const int32_t lines = y1 - y0;
            const int32_t whole = readable < byte + 8
                                      ? 0
                                      : int32_t(std::min<size_t>(size_t(lines), (readable - byte - 8) / row_bytes + 1));
            for (int32_t i = 0; i < whole; ++i, next_row()) {
                const uint64_t m = ((mask_word(bits + byte) << shift) ^ flip) & kept;
                painted |= runs<kAttributes>(row, attributes, m, 0, pixel, attribute);
            }
            for (int32_t i = whole; i < lines; ++i, next_row()) {
                const uint64_t m = (mask_bits(bits, readable, int32_t(column)) ^ flip) & kept;
                painted |= runs<kAttributes>(row, attributes, m, 0, pixel, attribute);
            }
            return painted;
        }
        for (int32_t line = y0; line < y1; ++line, next_row()) {
            for (int32_t c = x0; c < x1; c += kChunk) {
                const int32_t count = std::min(kChunk, x1 - c);
                const uint64_t m = (mask_bits(bits, readable, c - x) ^ flip) & (~uint64_t{0} << (64 - count));
                painted |= runs<kAttributes>(row, attributes, m, c - x0, pixel, attribute);
            }
        }
        return painted;
    }

    // Writes each run of painted columns in `m`, whose most significant bit is column `at` of the row and whose
    // lowest eight bits are clear, so that every run ends within the word; with attributes, true when any was painted.
    template <bool kAttributes>
    [[gnu::always_inline]] static bool runs(std::byte* row, uint8_t* attributes, uint64_t m, int32_t at,
                                            const std::array<uint8_t, Length>& pixel, uint8_t attribute) {
        const bool painted = kAttributes && m != 0;
        while (m != 0) {
            const int32_t clear = std::countl_zero(m);
            m <<= clear;
            at += clear;
            const int32_t run = __builtin_clzll(~m);  // ~m is not zero: its low bits are set
            m <<= run;
            output::fill_pixels(row + size_t(at) * Length, pixel, size_t(run));
            if constexpr (kAttributes) std::memset(attributes + at, attribute, size_t(run));
            at += run;
        }
        return painted;
    }
};

using TextAreaFn = bool (*)(SO_Inst&, int32_t, int32_t, const VELK_EdgeBitmap&, const GGO_IntBox&, const GGO_IntBox&,
                            uint8_t, const uint8_t*);

// The writers by pixel size, from 1 to kMaxPixelBytes bytes.
constexpr auto kTextWriters = []<size_t... L>(std::index_sequence<L...>) {
    return std::array<TextAreaFn, sizeof...(L)>{&TextPixels<L + 1>::area...};
}
(std::make_index_sequence<kMaxPixelBytes>{});

void render_contone_text(SO_Inst& instance, int32_t x, int32_t top, const VELK_EdgeBitmap& mask, const GGO_IntBox& box,
                         const GGO_IntBox& band, uint8_t attribute, const Pixel& pixel) {
    const GGO_IntBox area = revorav::intersection(box, band);
    if (area.x1 <= area.x0 || area.y1 <= area.y0) return;
    const TextAreaFn write = kTextWriters[size_t(pixel.length) - 1];
    if (write(instance, x, top, mask, area, band, attribute, pixel.bytes) && instance.attribute_start) {
        instance.attributes_seen[attribute] = 1;
    }
}

// Black text reaches 1-bit output of one channel without opacity, or the K plane of planar CMYK.
bool black_text_output(const SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    const SO_PixelFormat& o = ticket.output_format;
    if (o.bits != 1 || o.opacity || instance.out->buffer_count != 1) return false;
    if (o.channels == 1) return true;
    return o.channels == 4 && o.model == GBC_MODEL_SUBTRACTIVE && ticket.plane_stride != 0;
}

// ---- Images --------------------------------------------------------------------------------------------------------

// How an axis-aligned image maps onto the device: which source coordinate runs along an output row.
struct Rotation {
    bool along_u;  // u changes along an output row (rotations 0 and 180), else v (90 and 270)
    double along;  // absolute source steps: along an output row, and from row to row
    double across;
};

bool find_rotation(const VELK_ImageFill& image, Rotation& rotation) {
    const double a = image.u_per_x, b = image.v_per_x, c = image.u_per_y, d = image.v_per_y;
    if (b == 0 && c == 0 && a > 0 && d > 0)
        rotation = {true, a, d};
    else if (b == 0 && c == 0 && a < 0 && d < 0)
        rotation = {true, -a, -d};
    else if (a == 0 && d == 0 && b > 0 && c < 0)
        rotation = {false, b, -c};
    else if (a == 0 && d == 0 && b < 0 && c > 0)
        rotation = {false, -b, c};
    else
        return false;
    return true;
}

int32_t clamp_to(int32_t value, int32_t last) {
    return value < 0 ? 0 : value > last ? last : value;
}

// A row of 8-bit RGB source pixels along u into packed RGB, by the row copy of the image writers, when every column
// the row reaches lies inside the image, so that none needs its clamp; false where one may.
bool copy_unclamped_row(const VELK_ImageFill& image, const velk::output::NearestAxis& u, int32_t row, int32_t n,
                        uint8_t* out) {
    int64_t X = 0, DX = 0;
    if (!u.fixed(&X, &DX) || row < 0 || row >= static_cast<int32_t>(image.height)) return false;
    // Columns move one way, so the ends of the row bound them all.
    __extension__ typedef __int128 Wide;
    const Wide last_X = static_cast<Wide>(X) + static_cast<Wide>(n - 1) * DX;
    const Wide end = static_cast<Wide>(image.width) << 32;
    if (X < 0 || last_X < 0 || X >= end || last_X >= end) return false;
    constexpr size_t kSampleBytes = 3;
    const size_t stride = size_t(image.stored_width) * kSampleBytes;
    const size_t start = size_t(row) * stride;
    const size_t readable = size_t(image.height - 1) * stride + size_t(image.width) * kSampleBytes;
    velk::output::copy_rgb_row({image.data + start, readable - start, kSampleBytes}, X, DX, n, out);
    return true;
}

// An enlarged, upright 8-bit RGB image sampled at the nearest pixel, as the image writers sample it.
bool partially_render_bitmap(SO_Inst& instance, VELK_ImageFill& image, uint8_t attribute, const GGO_IntBox& band,
                             const GGO_IntBox& box) {
    Rotation rotation;
    if (!find_rotation(image, rotation)) return false;
    if (box.x0 >= band.x1 || box.x1 < band.x0) return true;
    const int32_t first = std::max(box.x0, band.x0);
    const int32_t n = std::min(box.x1, band.x1) - first;
    if (n <= 0) return true;
    if (rotation.along >= 1 || rotation.across >= 1) return false;
    const SO_RenderTicket& ticket = *instance.ticket;
    const SO_PixelFormat& o = ticket.output_format;
    // Several buffers would split the channels; only chunky RGB takes the copied samples.
    if (o.bits != 8 || instance.out->buffer_count != 1 || o.channels != 3 || o.model != GBC_MODEL_ADDITIVE ||
        ticket.render_format.model != GBC_MODEL_ADDITIVE) {
        return false;
    }
    if (image.channels != 3 || image.has_opacity || image.depth_code != GNC_DEPTH_8 ||
        image.image_kind == ImageKind::indexed || image.compression != ImageCompression::none ||
        image.tile_width != 0 || image.width == 0 || image.height == 0 || !image.data) {
        return false;
    }
    constexpr size_t kSampleBytes = 3;
    const size_t pixel_bytes = kSampleBytes + (o.opacity ? 1 : 0);
    // Rows lie the stored width apart, which may exceed the fragment's width.
    const size_t source_stride = size_t(image.stored_width) * kSampleBytes;
    const int32_t last_column = static_cast<int32_t>(image.width) - 1;
    const int32_t last_row = static_cast<int32_t>(image.height) - 1;
    int32_t previous_line = INT32_MIN;
    uint8_t* previous = nullptr;
    for (int32_t y = box.y0; y < box.y1; ++y) {
        uint8_t* out = colour_row(instance, band, y) + size_t(first - band.x0) * pixel_bytes;
        // The positions of the image writers, pixel for pixel, so that a page drawn this way is the page they draw.
        velk::output::NearestAxis u(velk::output::row_u_of(image, y), image.u_per_x, image.x0, first);
        velk::output::NearestAxis v(velk::output::row_v_of(image, y), image.v_per_x, image.x0, first);
        const int32_t line = rotation.along_u ? v.floor() : u.floor();
        if (previous && line == previous_line) {
            // memmove: a host may lay its rows closer than the band is wide.
            std::memmove(out, previous, size_t(n) * pixel_bytes);
        } else if (!rotation.along_u || o.opacity || !copy_unclamped_row(image, u, v.floor(), n, out)) {
            for (int32_t i = 0; i < n; ++i, u.advance(1), v.advance(1)) {
                const int32_t column = clamp_to(u.floor(), last_column);
                const int32_t row = clamp_to(v.floor(), last_row);
                const uint8_t* sample = image.data + size_t(row) * source_stride + size_t(column) * kSampleBytes;
                uint8_t* pixel = out + size_t(i) * pixel_bytes;
                std::memcpy(pixel, sample, kSampleBytes);
                if (o.opacity) pixel[kSampleBytes] = 0xFF;
            }
        }
        previous = out;
        previous_line = line;
        if (uint8_t* attributes = attribute_at(instance, band, y, first)) {
            std::memset(attributes, attribute, n);
            instance.attributes_seen[attribute] = 1;
        }
    }
    return true;
}

}  // namespace

void SOIC_Touched::grow(const GGO_IntBox& object) {
    const bool object_empty = object.x1 < object.x0 || object.y1 < object.y0;
    if (empty()) {
        box = object;
    } else if (!object_empty) {
        box = {std::min(box.x0, object.x0), std::min(box.y0, object.y0), std::max(box.x1, object.x1),
               std::max(box.y1, object.y1)};
    }
}

bool soic_tamble_1bpp_bitmap_glyph(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band,
                                   SOIC_Touched& touched) {
    SOIC_HrState& hr = *instance.hr;
    const uint32_t bits = instance.ticket->output_format.bits;
    if (bits > 1 && bits <= kPackedBits) return false;
    if (bits == 1 && !black_text_output(instance)) return false;
    const GGO_IntBox& clip = group.clip_box;
    Pixel pixel;
    const VELK_ObjectLevel* pixel_level = nullptr;  // the level whose pixel `pixel` holds
    for (VELK_ScanlineEdgeList* list = first_scanline(group.lists); list; list = list->next) {
        for (VELK_EdgeEntry* entry = first_edge(*list); entry; entry = entry->next) {
            if (entry->type != EdgeType::bitmap || pass_skips(instance, *entry)) continue;
            const VELK_EdgeBitmap& mask = entry->bitmap;
            const int32_t x = start_column(*entry);
            const int32_t top = list->key + 1;
            const GGO_IntBox box{std::max(x, clip.x0), std::max(top, clip.y0), std::min(clip.x1, x + mask.width),
                                 std::min(clip.y1, top + mask.height)};
            touched.grow(box);
            if (box.x1 <= box.x0 || box.y1 <= box.y0) continue;
            if (bits == 1) {
                render_black_text(instance, x, top, mask, box, band);
                continue;
            }
            VELK_ObjectLevel* level = drawn_level(instance, *entry);
            if (!level) return false;
            const bool cached = group.kind == HrGroupKind::black_glyphs && hr.glyph_pixel_valid;
            if (cached) {
                std::memcpy(pixel.bytes, hr.glyph_pixel, sizeof pixel.bytes);
                pixel.length = hr.glyph_pixel_length;
                pixel_level = nullptr;
            } else if (level != pixel_level) {
                // A string's glyphs mostly share their level, whose pixel is then made once.
                if (!colour_to_pixel(instance, *level, pixel)) return false;
                pixel_level = level;
                if (group.kind == HrGroupKind::black_glyphs) {
                    std::memcpy(hr.glyph_pixel, pixel.bytes, sizeof pixel.bytes);
                    hr.glyph_pixel_length = pixel.length;
                    hr.glyph_pixel_valid = true;
                }
            }
            render_contone_text(instance, x, top, mask, box, band, level->attribute, pixel);
        }
    }
    if (!touched.empty()) touched.box = revorav::intersection(touched.box, band);
    return true;
}

bool soic_tamble_rectangle_edge(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band, SOIC_Touched& touched) {
    const GGO_IntBox& clip = group.clip_box;
    const int32_t last_line = std::min(band.y1, clip.y1);
    for (VELK_ScanlineEdgeList* list = first_scanline(group.lists); list && list->key <= last_line; list = list->next) {
        for (VELK_EdgeEntry* entry = first_edge(*list); entry; entry = entry->next) {
            if (entry->type != EdgeType::rectangle || pass_skips(instance, *entry)) continue;
            VELK_ObjectLevel* level = drawn_level(instance, *entry);
            Pixel pixel;
            if (!level || !colour_to_pixel(instance, *level, pixel)) return false;
            const GGO_IntBox box = rectangle_in_band(*entry, list->key, clip, band);
            touched.grow(box);
            if (box.x1 <= box.x0 || box.y1 <= box.y0) continue;
            if (uint8_t* attributes = attribute_at(instance, band, box.y0, box.x0)) {
                SO_ActiveLevel record{};
                record.level = level;
                record.fill = level->fill;
                SO_OutBufs out = *instance.out;
                for (int32_t y = box.y0; y < box.y1; ++y) {
                    out.attribute.data = attributes + int64_t{y - box.y0} * out.attribute.stride;
                    if (!SOUT_attr_level(&instance.slot, &record, box.x0, box.x1 - box.x0, &out)) break;
                }
            }
            const int32_t stride = instance.out->buffers[0].stride;
            uint8_t* first = colour_row(instance, band, box.y0) + size_t(box.x0 - band.x0) * pixel.length;
            fill_pixels(first, pixel, box.x1 - box.x0);
            // Rows the host lays closer than the band is wide overlap the first: memmove, row after row.
            for (int32_t y = box.y0 + 1; y < box.y1; ++y) {
                std::memmove(first + int64_t{y - box.y0} * stride, first, size_t(box.x1 - box.x0) * pixel.length);
            }
        }
    }
    return true;
}

bool soic_direct_cover(const SO_Inst& instance, const VELK_HrGroup& group, const GGO_IntBox& band, GGO_IntBox& cover) {
    if (group.kind != HrGroupKind::rectangle && group.kind != HrGroupKind::simple_image) return false;
    const VELK_ScanlineEdgeList* list = first_scanline(group.lists);
    if (!list || list->next || list->key > std::min(band.y1, group.clip_box.y1)) return false;
    const VELK_EdgeEntry* entry = first_edge(*list);
    if (!entry || entry->next || entry->type != EdgeType::rectangle || pass_skips(instance, *entry)) return false;
    cover = rectangle_in_band(*entry, list->key, group.clip_box, band);
    return cover.x0 < cover.x1 && cover.y0 < cover.y1;
}

bool soic_tamble_image_edge(SO_Inst& instance, VELK_HrGroup& group, const GGO_IntBox& band, SOIC_Touched& touched) {
    const GGO_IntBox& clip = group.clip_box;
    const int32_t last_line = std::min(band.y1, clip.y1);
    for (VELK_ScanlineEdgeList* list = first_scanline(group.lists); list && list->key <= last_line; list = list->next) {
        for (VELK_EdgeEntry* entry = first_edge(*list); entry; entry = entry->next) {
            if (entry->type != EdgeType::rectangle || pass_skips(instance, *entry)) continue;
            const GGO_IntBox box = rectangle_in_band(*entry, list->key, clip, band);
            touched.grow(box);
            if (box.x1 <= box.x0 || box.y1 <= box.y0) continue;
            VELK_ObjectLevel* level = drawn_level(instance, *entry);
            if (!level || level->head.kind != LevelKind::object || !level->fill) return false;
            VELK_ImageFill* image = fill_object<VELK_ImageFill>(*level->fill);
            if (!image || !partially_render_bitmap(instance, *image, level->attribute, band, box)) return false;
        }
    }
    return true;
}

}  // namespace velk
