// A render of a display list as a host may ask for it, decided by bytes: the output layout and depth, the render
// format, the band, the ticket's dither sets and plane stride, and the host's band buffers (their sizes, strides and
// offsets). Every host buffer ends at a guard page, so an overrun stops the run where it happens. With `hostile` the
// choices go beyond what a careful host asks: bands off the page, buffers too small for their rows, more lines than
// a buffer holds.
#pragma once

#include <revorav/error.h>
#include <vym_velk/halftone.h>
#include <vym_velk/renderer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/guarded_buffer.h"

namespace fuzz {

// The bytes, read front to back; past their end every read gives 0.
class ChoiceBytes {
public:
    ChoiceBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t below(uint32_t n) { return n ? (byte() | uint32_t{byte()} << 8) % n : 0; }
    int32_t any() {
        return int32_t(uint32_t{byte()} | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct RenderServices {
    GAM_Inst* arena;
    const GCD_Services* codecs;
    const GOS_Services* system;
};

namespace detail {

inline SO_PixelFormat layout(ChoiceBytes& in, bool packed_allowed) {
    constexpr uint32_t kBits[] = {8, 16, 1, 2, 4, 8, 8, 16};
    constexpr uint32_t kChannels[] = {3, 1, 4, 3};
    SO_PixelFormat format{};
    const uint8_t pick = in.byte();
    format.bits = kBits[packed_allowed ? pick % 8 : pick % 2];
    format.channels = kChannels[(pick >> 3) % 4];
    format.opacity = (pick >> 5) & 1;
    format.model = format.channels == 4 || (pick >> 6) & 1 ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    return format;
}

// Matrices made the host's way, from small halftone descriptions whose depth suits the render or, sometimes, not.
class DitherSets {
public:
    DitherSets(ChoiceBytes& in, GMM_Inst* allocator, uint32_t output_bits, uint32_t render_bits)
        : allocator_(allocator) {
        const uint32_t count = in.byte() % 4;
        for (uint32_t m = 0; m < count; ++m) {
            const uint32_t bits = output_bits <= 4 && in.byte() % 8 ? output_bits : 1u << (in.byte() % 3);
            const uint32_t depth = in.byte() % 8 ? render_bits : 8u + 8u * (render_bits == 8);
            const uint32_t planes = 1 + in.byte() % 4;
            const uint32_t per_cell = (1u << bits) - 1, unit = depth > 8 ? 2 : 1;
            SO_HalftonePlane plane[SO_DITHER_MAX_PLANES]{};
            std::vector<uint8_t> values[SO_DITHER_MAX_PLANES];
            for (uint32_t p = 0; p < planes; ++p) {
                plane[p].width = 1 + in.byte() % 9;
                plane[p].height = 1 + in.byte() % 5;
                values[p].resize(size_t{plane[p].width} * plane[p].height * per_cell * unit);
                const uint8_t seed = in.byte();
                for (size_t i = 0; i < values[p].size(); ++i) values[p][i] = uint8_t(seed + i * 37);
                plane[p].thresholds = values[p].data();
            }
            const SO_HalftoneInfo info{plane, 0, uint8_t(planes), uint8_t(depth), uint8_t(bits)};
            SO_DitherMatrix* matrix = nullptr;
            if (SO_convert_halftone_info_to_dither_matrix(allocator_, &info, uint8_t(m), &matrix)) {
                matrices_.push_back(matrix);
            }
        }
    }
    DitherSets(const DitherSets&) = delete;
    DitherSets& operator=(const DitherSets&) = delete;
    ~DitherSets() {
        for (SO_DitherMatrix* matrix : matrices_) SO_free_dither_matrix(allocator_, matrix);
    }
    SO_DitherMatrix* const* sets() const { return matrices_.empty() ? nullptr : matrices_.data(); }
    int32_t count() const { return int32_t(matrices_.size()); }

private:
    GMM_Inst* allocator_;
    std::vector<SO_DitherMatrix*> matrices_;
};

}  // namespace detail

// Renders `list` in bands as `in` says; the face is `width` x `height`. The renderer's memory comes from the
// services' arena through an allocator of its own, the matrices' from `allocator`.
inline void render_list(VELK_DisplayList& list, const RenderServices& services, GMM_Inst* allocator, uint32_t width,
                        uint32_t height, ChoiceBytes& in, bool hostile) {
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = detail::layout(in, true);
    ticket.render_format = in.byte() % 4 ? list.render_format : detail::layout(in, false);
    if (ticket.output_format.bits >= 8 && in.byte() % 4) ticket.render_format.bits = ticket.output_format.bits;
    ticket.attribute_mode = in.byte() % (hostile ? 6 : 5);
    // The render-buffer background, with any layout: the renderer reads only what the buffers hold, or refuses.
    ticket.background_mode = in.byte() % 3;
    ticket.opacity_mode = in.byte() % 3;
    ticket.group_mode = in.byte() % 3;
    ticket.white_attribute = in.byte();

    // A band of the face, at most 64 x 64; a hostile one may be anything.
    const int32_t w = int32_t(std::min(width, 64u)), h = int32_t(std::min(height, 64u));
    // Packed output keeps a pixel's place in its byte, so a careful host starts a band of it on a whole byte.
    const int32_t x_any = int32_t(in.below(uint32_t(std::max(int64_t{width} - w, int64_t{0})) + 1));
    const int32_t x0 = ticket.output_format.bits < 8 && !hostile ? x_any & ~7 : x_any;
    const int32_t y0 = int32_t(in.below(uint32_t(std::max(int64_t{height} - h, int64_t{0})) + 1));
    ticket.band = {x0, y0, x0 + 1 + int32_t(in.below(uint32_t(w))), y0 + 1 + int32_t(in.below(uint32_t(h)))};
    // The page in the render-buffer format stands in the buffers from column 0, as the output does from the band's
    // first column: a band from column 0 is read and written alike.
    if (ticket.background_mode == SO_BACKGROUND_RENDER_BUFFER) ticket.band.x1 -= ticket.band.x0, ticket.band.x0 = 0;
    if (hostile && in.byte() % 8 == 0)
        ticket.band = {in.any() % 4096, in.any() % 4096, in.any() % 4096, in.any() % 4096};

    const uint32_t samples = ticket.output_format.channels + (ticket.output_format.opacity ? 1 : 0);
    const bool planar = ticket.output_format.bits < 8 && in.byte() % 2;
    const int64_t band_width = std::clamp<int64_t>(int64_t{ticket.band.x1} - ticket.band.x0, 1, 4096);
    const int64_t band_height = std::clamp<int64_t>(int64_t{ticket.band.y1} - ticket.band.y0, 1, 4096);
    const int64_t row = (band_width * (planar ? 1 : samples) * ticket.output_format.bits + 7) / 8;
    // Rows may be padded, by whole samples; a hostile host's rows may be a byte short, or out of step with them.
    const int64_t sample_bytes = std::max<int64_t>(ticket.output_format.bits / 8, 1);
    const int64_t padding = in.byte() % 4 == 0 ? (in.byte() % 16) / sample_bytes * sample_bytes : 0;
    const int64_t stride = row + padding - (hostile && in.byte() % 8 == 0 ? 1 : 0);
    const int64_t plane = stride * band_height;
    if (planar) ticket.plane_stride = int32_t(hostile && in.byte() % 8 == 0 ? plane - 1 - in.byte() % 8 : plane);
    const detail::DitherSets dither(in, allocator, ticket.output_format.bits, ticket.render_format.bits);
    ticket.dither_sets = dither.sets();
    ticket.dither_set_count = dither.count();

    // The buffer holds the band and, for a hostile host, perhaps less. Contone output may instead go one channel a
    // buffer, the opacity alone in the last.
    // (The render-buffer background reads the page from the buffers in the render format, which one channel a
    // buffer is not.)
    const bool split = ticket.output_format.bits >= 8 && samples > 1 && !planar && in.byte() % 4 == 0 &&
                       (hostile || ticket.background_mode != SO_BACKGROUND_RENDER_BUFFER);
    const uint32_t buffer_count = split ? samples : 1;
    const int64_t row_bytes = split ? band_width * ticket.output_format.bits / 8 : stride;
    std::vector<std::unique_ptr<host::GuardedBuffer>> colour;
    std::vector<SO_OutBufDesc> descriptors;
    for (uint32_t b = 0; b < buffer_count; ++b) {
        int64_t bytes = planar ? plane * samples : row_bytes * band_height;
        // Short by whole samples, so that the buffer's start keeps its samples' alignment.
        if (hostile && in.byte() % 4 == 0)
            bytes = std::max<int64_t>(bytes - sample_bytes * (1 + in.byte()), sample_bytes);
        colour.push_back(std::make_unique<host::GuardedBuffer>(size_t(std::max<int64_t>(bytes, 1))));
        descriptors.push_back({colour.back()->data(), uint32_t(colour.back()->size()), int32_t(row_bytes),
                               int32_t(split ? 1 : samples), 0});
    }
    host::GuardedBuffer attributes(size_t(band_width * band_height));
    host::GuardedBuffer digireg(size_t(band_width * band_height));
    SO_OutBufs buffers{};
    buffers.buffer_count = int32_t(buffer_count);
    buffers.buffers = descriptors.data();
    if (in.byte() % 4 == 0)
        buffers.attribute = {attributes.data(), uint32_t(attributes.size()), int32_t(band_width), 1, 0};
    if (in.byte() % 8 == 0) buffers.digireg = {digireg.data(), uint32_t(digireg.size()), int32_t(band_width), 1, 0};

    const int32_t lines_per_call =
        hostile && in.byte() % 8 == 0 ? int32_t(band_height) + 1 + in.byte() % 16 : int32_t(1 + in.byte() % 32);
    // FUZZ_SAY=1 tells what a case asks of the renderer, for its report.
    if (std::getenv("FUZZ_SAY")) {
        std::fprintf(stderr,
                     "output %u bits %u channels opacity %d; render %u bits %u channels; band %d %d %d %d; "
                     "stride %lld plane stride %d; buffer %zu bytes, of %u; %d lines a call; %d dither sets\n",
                     ticket.output_format.bits, ticket.output_format.channels, ticket.output_format.opacity,
                     ticket.render_format.bits, ticket.render_format.channels, ticket.band.x0, ticket.band.y0,
                     ticket.band.x1, ticket.band.y1, static_cast<long long>(stride), ticket.plane_stride,
                     colour[0]->size(), buffer_count, lines_per_call, ticket.dither_set_count);
    }
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    const GMM_Config config{services.arena, "fuzz renderer", true};
    GMM_Inst* render_allocator = GMM_new_on_gam(&config);
    if (!render_allocator) return;
    SO_Inst* renderer = SO_new(services.arena, render_allocator, &errors, services.codecs, services.system);
    bool ok = renderer && SO_accept_dl(renderer, &list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    for (int64_t line = 0; ok && line < band_height; line += lines_per_call) {
        const int32_t lines = int32_t(std::min<int64_t>(lines_per_call, hostile ? lines_per_call : band_height - line));
        // Each call starts the host's buffers again at their first row, as a host that renders band by band does.
        for (uint32_t b = 0; b < buffer_count; ++b) descriptors[b].data = colour[b]->data(), descriptors[b].offset = 0;
        if (buffers.attribute.data) buffers.attribute.data = attributes.data(), buffers.attribute.offset = 0;
        if (buffers.digireg.data) buffers.digireg.data = digireg.data(), buffers.digireg.offset = 0;
        ok = SO_render(renderer, lines, &buffers, nullptr) == lines;
    }
    SO_delete(renderer);
    GMM_delete(render_allocator);
}

}  // namespace fuzz
