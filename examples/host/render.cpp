// Rendering a finished display list into a raster, band by band, with the renderer's memory on the host's arena.
#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/guarded_buffer.h"

namespace host {

Raster::Raster(uint32_t w, uint32_t h, const SO_PixelFormat& f)
    : width(w), height(h), format(f), stride(bytes_per_row(f, w)), pixels(size_t(stride) * h, 0) {}

uint32_t Raster::sample(uint32_t x, uint32_t y, uint32_t c) const {
    const uint32_t samples = format.channels + (format.opacity ? 1 : 0);
    const uint64_t bit = (uint64_t(x) * samples + c) * format.bits;
    const uint8_t* line = row(y);
    if (format.bits == 16) {
        uint16_t value;
        std::memcpy(&value, line + bit / 8, 2);
        return value;
    }
    if (format.bits == 8) return line[bit / 8] * 257u;
    const uint32_t shift = 8 - format.bits - bit % 8;
    const uint32_t value = (line[bit / 8] >> shift) & ((1u << format.bits) - 1);
    return value * 65535u / ((1u << format.bits) - 1);
}

namespace {

// The renderer's allocator, ended with the render.
struct Allocator {
    GMM_Inst* inst;
    explicit Allocator(GAM_Inst* arena) {
        const GMM_Config config{arena, "host renderer", true};
        inst = GMM_new_on_gam(&config);
    }
    ~Allocator() {
        if (inst) GMM_delete(inst);
    }
};

// Packs planar lines of `bits`-bit samples, `plane_stride` bytes apart, into the raster's chunky pixels.
void interleave_planes(const Raster& planes, uint32_t plane_stride, uint32_t samples, Raster* raster) {
    const uint32_t bits = raster->format.bits;
    const uint32_t mask = (1u << bits) - 1;
    for (uint32_t y = 0; y < raster->height; ++y) {
        const uint8_t* in = planes.row(y);
        uint8_t* out = raster->row(y);
        std::memset(out, 0, raster->stride);
        for (uint32_t x = 0; x < raster->width; ++x)
            for (uint32_t c = 0; c < samples; ++c) {
                const uint64_t from = uint64_t(x) * bits;
                const uint32_t value = (in[c * plane_stride + from / 8] >> (8 - bits - from % 8)) & mask;
                const uint64_t to = (uint64_t(x) * samples + c) * bits;
                out[to / 8] |= uint8_t(value << (8 - bits - to % 8));
            }
    }
}

// Zeroes the bits after each row's last pixel, which a render in place leaves as they were in the render buffer.
void clear_row_padding(Raster* raster) {
    const SO_PixelFormat& f = raster->format;
    const uint64_t used = uint64_t(raster->width) * (f.channels + (f.opacity ? 1 : 0)) * f.bits;
    if (used % 8 == 0 && used / 8 == raster->stride) return;
    for (uint32_t y = 0; y < raster->height; ++y) {
        uint8_t* row = raster->row(y);
        if (used % 8) row[used / 8] &= uint8_t(0xFF00u >> (used % 8));
        std::memset(row + (used + 7) / 8, 0, raster->stride - (used + 7) / 8);
    }
}

// Renders the next `lines` lines into the rows of `target` from `line` on. A guarded band is rendered into a buffer
// of exactly those rows that starts as their copy, for they may hold a background, and is copied back.
bool render_band(SO_Inst* renderer, Raster* target, uint32_t line, uint32_t lines, SO_OutBufs* buffers, bool guarded) {
    SO_OutBufDesc& buffer = buffers->buffers[0];
    const size_t bytes = size_t(lines) * target->stride;
    std::optional<GuardedBuffer> band;
    if (guarded) {
        band.emplace(bytes);
        std::memcpy(band->data(), target->row(line), bytes);
    }
    buffer.data = guarded ? band->data() : target->row(line);
    buffer.size = uint32_t(bytes);
    buffer.offset = 0;
    if (SO_render(renderer, int32_t(lines), buffers, nullptr) != int32_t(lines)) return false;
    if (guarded) std::memcpy(target->row(line), band->data(), bytes);
    return true;
}

}  // namespace

SO_PixelFormat render_buffer_format(const SO_PixelFormat& render, const SO_PixelFormat& output) {
    SO_PixelFormat format = render;
    // The stack writers read composited pixels at the output's depth.
    if (output.bits >= 8) format.bits = output.bits;
    return format;
}

bool render_list(VELK_DisplayList* list, const SO_PixelFormat& output, uint32_t band_height, SO_DitherMatrix* dither,
                 uint64_t memory_limit, const Raster* background, Raster* raster, GAM_Inst* arena,
                 const VELK_HostServices* services, GER_Inst* errors, bool guarded) {
    const uint32_t width = list->width, height = list->height;
    *raster = Raster(width, height, output);
    const SO_PixelFormat render = render_buffer_format(list->render_format, output);

    // Screened output of several channels comes in planes: each line holds one row of every channel, plane_stride
    // apart, and is interleaved into the raster afterwards.
    const uint32_t samples = output.channels + (output.opacity ? 1 : 0);
    const bool planar = dither && output.bits < 8 && samples > 1;
    const uint32_t plane_bytes = (width * output.bits + 7) / 8;
    // Over a background the band buffers hold render-buffer pixels, which the renderer turns into output in place;
    // planes then lie a whole background row apart, so that none is written over pixels not yet read.
    const uint32_t plane_stride = planar && background ? std::max(background->stride, plane_bytes) : plane_bytes;
    Raster work;
    if (planar || background) {
        const uint32_t stride = planar ? plane_stride * samples : std::max(background->stride, raster->stride);
        work.width = width, work.height = height, work.format = output, work.stride = stride;
        work.pixels.assign(size_t(stride) * height, 0);
        if (background)
            for (uint32_t y = 0; y < height; ++y) std::memcpy(work.row(y), background->row(y), background->stride);
    }
    Raster& target = planar || background ? work : *raster;

    Allocator allocator(arena);
    if (!allocator.inst) {
        GER_error_set(errors, 1, GER_CLASS_NO_MEMORY, 1, "host: no memory for the renderer's allocator");
        return false;
    }
    SO_DitherMatrix* const dithers[1] = {dither};
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = render;
    ticket.background_mode = background ? SO_BACKGROUND_RENDER_BUFFER : SO_BACKGROUND_WHITE;
    ticket.band = {0, 0, int32_t(width), int32_t(height)};
    ticket.dither_sets = dither ? dithers : nullptr;
    ticket.dither_set_count = dither ? 1 : 0;
    ticket.opacity_mode = SO_OPACITY_FULL;
    ticket.memory_limit = memory_limit;
    ticket.plane_stride = planar ? int32_t(plane_stride) : 0;

    SO_Inst* renderer = SO_new(arena, allocator.inst, errors, services->codecs, services->os);
    bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    SO_OutBufDesc buffer{};
    buffer.stride = int32_t(target.stride);
    buffer.channels = int32_t(output.channels + (output.opacity ? 1 : 0));
    SO_OutBufs buffers{};
    buffers.buffer_count = 1;
    buffers.buffers = &buffer;
    for (uint32_t line = 0; ok && line < height; line += band_height)
        ok = render_band(renderer, &target, line, std::min(band_height, height - line), &buffers, guarded);
    SO_delete(renderer);
    if (ok && planar)
        interleave_planes(work, plane_stride, samples, raster);
    else if (ok && background) {
        for (uint32_t y = 0; y < height; ++y) std::memcpy(raster->row(y), work.row(y), raster->stride);
        clear_row_padding(raster);
    }
    return ok;
}

}  // namespace host
