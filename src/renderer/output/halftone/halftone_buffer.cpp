// Screening of contone lines that the host holds, outside a render: each line is cut into stretches of differing
// pixels and runs of more than 16 equal ones, which the packers screen once a period and copy.
#include <cstring>

#include "renderer/format_code.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/halftone/packer.h"

namespace {

constexpr int32_t kLongestStretchRun = 16;  // equal pixels that still go into an ordinary stretch

struct LineJob {
    SO_Inst* instance;
    SOUT_PackFn packer;
    const uint8_t* colour;  // the line, from column 0
    const uint8_t* tags;    // one a pixel, from column 0
    const uint8_t* digireg;
    SO_OutBufs out;  // a copy whose buffer 0 is `piece`
    SO_OutBufDesc piece;
    uint8_t* output_line;  // column x0
    int32_t x0;
    int32_t samples;
    int32_t pixel_bytes;
    uint32_t output_pixel_bits;

    void pack(int32_t from, int32_t to, bool run) {
        if (to <= from) return;
        piece.data = output_line + (static_cast<uint64_t>(from - x0) * output_pixel_bits) / 8;
        packer(instance, colour + static_cast<ptrdiff_t>(from) * pixel_bytes, to - from, &out,
               tags ? tags + from : nullptr, digireg ? digireg + from : nullptr, from, samples, run, run, run, false);
    }

    bool equal(int32_t a, int32_t b) const {
        return std::memcmp(colour + static_cast<ptrdiff_t>(a) * pixel_bytes,
                           colour + static_cast<ptrdiff_t>(b) * pixel_bytes, static_cast<size_t>(pixel_bytes)) == 0;
    }

    void screen(int32_t x1) {
        if (x1 <= x0) return;
        int32_t pending = x0;  // first column not yet packed
        int32_t run = x0;      // first column of the current run of equal pixels
        for (int32_t i = x0 + 1; i < x1; ++i) {
            if (equal(i, run)) continue;
            if (i - run > kLongestStretchRun) {
                pack(pending, run, false);
                pack(run, i, true);
                pending = i;
            }
            run = i;
        }
        pack(pending, run, false);
        pack(run, x1, true);
    }
};

// Screening reads thresholds in units of the contone samples, a cell of them for each output value.
bool matrices_fit(const SO_RenderTicket& ticket, uint32_t sample_bytes, uint32_t output_bits, int32_t samples) {
    for (int32_t m = 0; m < ticket.dither_set_count; ++m) {
        const SO_DitherMatrix* matrix = ticket.dither_sets[m];
        if (matrix && !velk::output::matrix_fits(*matrix, sample_bytes, output_bits, static_cast<uint32_t>(samples)))
            return false;
    }
    return true;
}

}  // namespace

bool SO_halftone_buffer(SO_Inst* instance, uint16_t input_format, const SO_OutBufs* input, int32_t matrix_count,
                        int32_t x0, int32_t x1, int32_t first_line, int32_t line_count, uint16_t output_format,
                        SO_OutBufs* output) {
    const SO_RenderTicket* ticket = instance->ticket;
    const bool sixteen = (input_format >> 5) == SO_DEPTH_16;
    const uint32_t output_class = (output_format >> 5) & 7;
    const SOUT_PackFn packer = output_class < 8 ? sout_pack_fns[(sixteen ? 8 : 0) + output_class] : nullptr;
    if (!ticket || !packer || !input || !output || output->buffer_count < 1) return false;
    const int32_t samples = (input_format >> 1) & 7;
    const uint32_t bits = SOUT_bits_of_depth_class(static_cast<int32_t>(output_class));
    if (!matrices_fit(*ticket, sixteen ? 2 : 1, bits, samples)) return false;

    LineJob job{};
    job.instance = instance;
    job.packer = packer;
    job.out = *output;
    job.piece = output->buffers[0];
    job.out.buffers = &job.piece;
    job.out.buffer_count = 1;
    job.x0 = x0;
    job.samples = samples;
    job.pixel_bytes = samples * (sixteen ? 2 : 1);
    job.output_pixel_bits = ticket->plane_stride == 0 ? bits * static_cast<uint32_t>(samples) : bits;
    job.colour = input->buffers[0].data;
    job.tags = input->attribute.data;
    job.digireg = input->digireg.data;
    job.output_line = output->buffers[0].data;

    // The instance's band information belongs to the last render; no registration applies here.
    SO_OutInfo* saved_info = instance->out_info;
    instance->out_info = nullptr;
    const int32_t matrices = matrix_count < ticket->dither_set_count ? matrix_count : ticket->dither_set_count;
    for (int32_t l = 0; l < line_count; ++l) {
        const uint32_t line = static_cast<uint32_t>(first_line + l);
        for (int32_t m = 0; m < matrices; ++m) {
            SO_DitherMatrix* matrix = ticket->dither_sets[m];
            for (uint32_t p = 0; matrix && p < matrix->plane_count && p < SO_DITHER_MAX_PLANES; ++p) {
                SOUT_dither_set_row(matrix->planes[p], line, 0);
            }
        }
        job.screen(x1);
        job.colour += input->buffers[0].stride;
        if (job.tags) job.tags += input->attribute.stride;
        job.output_line += output->buffers[0].stride;
    }
    instance->out_info = saved_info;
    return true;
}
