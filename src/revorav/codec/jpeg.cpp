// Our own JPEG, coded by the system's JPEG library. The data are a bare entropy-coded segment: the library writes a
// minimal header and an end marker around it, which we keep apart on writing and make up again on reading. The
// library's memory all comes from the handle's allocator, except the record that its creation allocates itself.
//
// The library reports errors by calling error_exit, which here jumps back to the function that started the job.
// That function and every callback it reaches are plain C-like code without destructors, so the jump skips nothing.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "revorav/codec/compressor.h"
#include "revorav/codec/jpeg_tables.h"
#include "revorav/support/numeric.h"

namespace revorav::codec {
namespace {

// The library's vector code wants this alignment, and works on rows in whole pairs of vectors.
constexpr size_t kSimdAlignment = 32;
constexpr size_t kSampleRowUnit = 2 * kSimdAlignment;

// Rows handed to the library in one call.
constexpr JDIMENSION kRowsPerCall = 16;

// ---- Memory

struct Chunk {
    Chunk* next;
};

// What an allocation asks of the allocator beyond its size: the link, and room to align.
constexpr size_t kChunkOverhead = sizeof(Chunk) + kSimdAlignment - GMM_ALIGNMENT;
static_assert(alignof(Chunk) <= GMM_ALIGNMENT);

// A virtual array lives wholly in memory, so access is just an index.
struct VirtualArray {
    VirtualArray* next;
    JDIMENSION width;  // samples or blocks
    JDIMENSION rows;
    bool pre_zero;
    bool of_blocks;
    JSAMPARRAY samples;
    JBLOCKARRAY blocks;
};

struct Memory {
    GMM_Inst* allocator;
    Chunk* pools[JPOOL_NUMPOOLS];
    VirtualArray* virtual_arrays;  // in the image pool
    void (*library_free_pool)(j_common_ptr, int);
    void (*library_self_destruct)(j_common_ptr);
};

// The state of one job, reached from the library's record through client_data.
struct Run {
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    Memory memory;
    int status;        // the result that error_exit reports
    bool host_stream;  // warnings then decide only where pixels suffer
};

Run& run_of(j_common_ptr cinfo) {
    return *static_cast<Run*>(cinfo->client_data);
}

[[noreturn]] void jump_back(j_common_ptr cinfo);

[[noreturn]] void fail(j_common_ptr cinfo, int status, J_MESSAGE_CODE code) {
    run_of(cinfo).status = status;
    cinfo->err->msg_code = code;
    jump_back(cinfo);
}

size_t checked_product(j_common_ptr cinfo, size_t a, size_t b) {
    if (b != 0 && a > SIZE_MAX / b) fail(cinfo, GCD_NO_MEMORY, JERR_OUT_OF_MEMORY);
    return a * b;
}

void* allocate(j_common_ptr cinfo, int pool, size_t size) {
    Memory& memory = run_of(cinfo).memory;
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) fail(cinfo, GCD_FAILED, JERR_BAD_POOL_ID);
    if (size > SIZE_MAX - kChunkOverhead) fail(cinfo, GCD_NO_MEMORY, JERR_OUT_OF_MEMORY);
    void* raw = GMM_alloc(memory.allocator, size + kChunkOverhead);
    if (!raw) fail(cinfo, GCD_NO_MEMORY, JERR_OUT_OF_MEMORY);
    Chunk* chunk = static_cast<Chunk*>(raw);
    chunk->next = memory.pools[pool];
    memory.pools[pool] = chunk;
    return align_up(reinterpret_cast<char*>(chunk + 1), kSimdAlignment);
}

JSAMPARRAY allocate_sample_rows(j_common_ptr cinfo, int pool, JDIMENSION samples_per_row, JDIMENSION rows) {
    const size_t row_bytes = round_up(size_t{samples_per_row} * sizeof(JSAMPLE), kSampleRowUnit);
    auto* pointers = static_cast<JSAMPARRAY>(allocate(cinfo, pool, checked_product(cinfo, rows, sizeof(JSAMPROW))));
    auto* storage = static_cast<JSAMPLE*>(allocate(cinfo, pool, checked_product(cinfo, rows, row_bytes)));
    for (JDIMENSION row = 0; row < rows; ++row) pointers[row] = storage + row * row_bytes;
    return pointers;
}

JBLOCKARRAY allocate_block_rows(j_common_ptr cinfo, int pool, JDIMENSION blocks_per_row, JDIMENSION rows) {
    const size_t row_bytes = size_t{blocks_per_row} * sizeof(JBLOCK);
    auto* pointers = static_cast<JBLOCKARRAY>(allocate(cinfo, pool, checked_product(cinfo, rows, sizeof(JBLOCKROW))));
    auto* storage = static_cast<char*>(allocate(cinfo, pool, checked_product(cinfo, rows, row_bytes)));
    for (JDIMENSION row = 0; row < rows; ++row) pointers[row] = reinterpret_cast<JBLOCKROW>(storage + row * row_bytes);
    return pointers;
}

VirtualArray* request_virtual(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION width, JDIMENSION rows,
                              bool of_blocks) {
    if (pool != JPOOL_IMAGE) fail(cinfo, GCD_FAILED, JERR_BAD_POOL_ID);
    Memory& memory = run_of(cinfo).memory;
    auto* array = static_cast<VirtualArray*>(allocate(cinfo, JPOOL_IMAGE, sizeof(VirtualArray)));
    *array = {memory.virtual_arrays, width, rows, pre_zero != FALSE, of_blocks, nullptr, nullptr};
    memory.virtual_arrays = array;
    return array;
}

jvirt_sarray_ptr request_virtual_samples(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION samples_per_row,
                                         JDIMENSION rows, JDIMENSION) {
    return reinterpret_cast<jvirt_sarray_ptr>(request_virtual(cinfo, pool, pre_zero, samples_per_row, rows, false));
}

jvirt_barray_ptr request_virtual_blocks(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                        JDIMENSION rows, JDIMENSION) {
    return reinterpret_cast<jvirt_barray_ptr>(request_virtual(cinfo, pool, pre_zero, blocks_per_row, rows, true));
}

void realize_virtual_arrays(j_common_ptr cinfo) {
    for (VirtualArray* array = run_of(cinfo).memory.virtual_arrays; array; array = array->next) {
        if (array->of_blocks && !array->blocks) {
            array->blocks = allocate_block_rows(cinfo, JPOOL_IMAGE, array->width, array->rows);
            for (JDIMENSION row = 0; row < array->rows && array->pre_zero; ++row) {
                std::memset(array->blocks[row], 0, size_t{array->width} * sizeof(JBLOCK));
            }
        } else if (!array->of_blocks && !array->samples) {
            array->samples = allocate_sample_rows(cinfo, JPOOL_IMAGE, array->width, array->rows);
            for (JDIMENSION row = 0; row < array->rows && array->pre_zero; ++row) {
                std::memset(array->samples[row], 0, size_t{array->width} * sizeof(JSAMPLE));
            }
        }
    }
}

void check_access(j_common_ptr cinfo, const VirtualArray& array, bool realized, JDIMENSION start, JDIMENSION rows) {
    if (!realized || start > array.rows || rows > array.rows - start) {
        fail(cinfo, GCD_FAILED, JERR_BAD_VIRTUAL_ACCESS);
    }
}

JSAMPARRAY access_virtual_samples(j_common_ptr cinfo, jvirt_sarray_ptr handle, JDIMENSION start, JDIMENSION rows,
                                  boolean) {
    auto& array = *reinterpret_cast<VirtualArray*>(handle);
    check_access(cinfo, array, array.samples, start, rows);
    return array.samples + start;
}

JBLOCKARRAY access_virtual_blocks(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION start, JDIMENSION rows,
                                  boolean) {
    auto& array = *reinterpret_cast<VirtualArray*>(handle);
    check_access(cinfo, array, array.blocks, start, rows);
    return array.blocks + start;
}

void free_chunks(Memory& memory, int pool) {
    for (Chunk* chunk = memory.pools[pool]; chunk;) {
        Chunk* next = chunk->next;
        GMM_free(memory.allocator, chunk);
        chunk = next;
    }
    memory.pools[pool] = nullptr;
    if (pool == JPOOL_IMAGE) memory.virtual_arrays = nullptr;
}

void free_pool(j_common_ptr cinfo, int pool) {
    Memory& memory = run_of(cinfo).memory;
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) fail(cinfo, GCD_FAILED, JERR_BAD_POOL_ID);
    free_chunks(memory, pool);
    memory.library_free_pool(cinfo, pool);
}

void self_destruct(j_common_ptr cinfo) {
    Memory& memory = run_of(cinfo).memory;
    for (int pool = JPOOL_NUMPOOLS - 1; pool >= 0; --pool) free_chunks(memory, pool);
    memory.library_self_destruct(cinfo);
}

// From here on everything the library allocates comes from `allocator`.
void take_over_memory(j_common_ptr cinfo, GMM_Inst* allocator) {
    jpeg_memory_mgr& methods = *cinfo->mem;
    run_of(cinfo).memory = {allocator, {}, nullptr, methods.free_pool, methods.self_destruct};
    methods.alloc_small = allocate;
    methods.alloc_large = allocate;
    methods.alloc_sarray = allocate_sample_rows;
    methods.alloc_barray = allocate_block_rows;
    methods.request_virt_sarray = request_virtual_samples;
    methods.request_virt_barray = request_virtual_blocks;
    methods.realize_virt_arrays = realize_virtual_arrays;
    methods.access_virt_sarray = access_virtual_samples;
    methods.access_virt_barray = access_virtual_blocks;
    methods.free_pool = free_pool;
    methods.self_destruct = self_destruct;
}

// ---- Errors

void jump_back(j_common_ptr cinfo) {
    Run& run = run_of(cinfo);
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) run.status = GCD_NO_MEMORY;
    std::longjmp(run.jump, 1);
}

// Warnings after which the pixels are not what the stream meant.
bool damages_pixels(int code) {
    switch (code) {
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL: return true;
        default: return false;
    }
}

// Our own data were made by us, so any warning means damage; a host's stream may carry harmless oddities.
void on_message(j_common_ptr cinfo, int level) {
    const bool warning = level < 0;
    if (warning && (!run_of(cinfo).host_stream || damages_pixels(cinfo->err->msg_code))) {
        (*cinfo->err->error_exit)(cinfo);
    }
}

void say_nothing(j_common_ptr) {}

jpeg_error_mgr* set_up_errors(Run& run) {
    jpeg_std_error(&run.errors);
    run.errors.error_exit = jump_back;
    run.errors.emit_message = on_message;
    run.errors.output_message = say_nothing;
    run.status = GCD_FAILED;
    return &run.errors;
}

// ---- Colour

// What the samples are on the uncompressed side.
J_COLOR_SPACE pixel_space(uint32_t channels) {
    return channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_RGB : JCS_CMYK;
}

// What the stream codes: the pixels themselves, except three channels with the matrix mark, which are YCbCr.
J_COLOR_SPACE coded_space(const GCD_Job& job) {
    return job.channels == 3 && job.use_yuv_matrix ? JCS_YCbCr : pixel_space(job.channels);
}

bool valid_image(const GCD_Job& job) {
    return (job.channels == 1 || job.channels == 3 || job.channels == 4) && job.width > 0 && job.height > 0 &&
           job.width <= kMaxJpegDimension && job.height <= kMaxJpegDimension && row_pitch(job) != 0;
}

// ---- Compression

// The markers that the library writes in front of our settings' scan: start of image, frame and scan header.
constexpr size_t written_header_length(uint32_t channels) {
    return 2 + (2 + 8 + 3 * channels) + (2 + 6 + 2 * channels);
}
constexpr size_t kMaxWrittenHeader = written_header_length(4);

struct CompressRun : Run {
    jpeg_compress_struct cinfo;
    jpeg_destination_mgr destination;
    const GCD_Job* job;
    const GCD_Compressor* compressor;
    // The library writes first into `header`, then into the job's destination, and once that is full into `tail`,
    // where only the end marker may go.
    enum class Stage { header, body, tail } stage;
    size_t header_length;
    uint8_t header[kMaxWrittenHeader];
    uint8_t tail[16];
    size_t segment_length;
};

CompressRun& compress_run_of(j_compress_ptr cinfo) {
    return static_cast<CompressRun&>(run_of(reinterpret_cast<j_common_ptr>(cinfo)));
}

bool is_written_header(const CompressRun& run) {
    const uint8_t* h = run.header;
    const size_t scan = 2 + 2 + 8 + 3 * run.job->channels;
    return h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF && h[3] == 0xC0 && h[scan] == 0xFF && h[scan + 1] == 0xDA;
}

void start_destination(j_compress_ptr cinfo) {
    CompressRun& run = compress_run_of(cinfo);
    run.stage = CompressRun::Stage::header;
    run.destination.next_output_byte = run.header;
    run.destination.free_in_buffer = run.header_length;
}

void use_tail(CompressRun& run) {
    run.stage = CompressRun::Stage::tail;
    run.destination.next_output_byte = run.tail;
    run.destination.free_in_buffer = sizeof run.tail;
}

boolean next_destination(j_compress_ptr cinfo) {
    CompressRun& run = compress_run_of(cinfo);
    const auto common = reinterpret_cast<j_common_ptr>(cinfo);
    switch (run.stage) {
        case CompressRun::Stage::header:
            if (!is_written_header(run)) fail(common, GCD_FAILED, JERR_BAD_STATE);
            run.stage = CompressRun::Stage::body;
            if (run.job->destination_size == 0) {
                use_tail(run);
            } else {
                run.destination.next_output_byte = run.job->destination;
                run.destination.free_in_buffer = run.job->destination_size;
            }
            break;
        case CompressRun::Stage::body: use_tail(run); break;
        case CompressRun::Stage::tail: fail(common, GCD_DOES_NOT_FIT, JERR_BUFFER_SIZE);
    }
    return TRUE;
}

// The stream ends with the two bytes of the end marker, which may have spilled into the tail.
void finish_destination(j_compress_ptr cinfo) {
    CompressRun& run = compress_run_of(cinfo);
    const auto common = reinterpret_cast<j_common_ptr>(cinfo);
    const size_t capacity = run.job->destination_size;
    size_t written = 0;
    switch (run.stage) {
        case CompressRun::Stage::header: fail(common, GCD_FAILED, JERR_BAD_STATE);
        case CompressRun::Stage::body: written = capacity - run.destination.free_in_buffer; break;
        case CompressRun::Stage::tail: written = capacity + sizeof run.tail - run.destination.free_in_buffer; break;
    }
    if (written < 2) fail(common, GCD_FAILED, JERR_BAD_STATE);
    if (written - 2 > capacity) fail(common, GCD_DOES_NOT_FIT, JERR_BUFFER_SIZE);
    run.segment_length = written - 2;
}

void configure_compression(CompressRun& run) {
    jpeg_compress_struct& cinfo = run.cinfo;
    const GCD_Job& job = *run.job;
    cinfo.image_width = job.width;
    cinfo.image_height = job.height;
    cinfo.input_components = static_cast<int>(job.channels);
    cinfo.in_color_space = pixel_space(job.channels);
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, coded_space(job));
    for (int c = 0; c < cinfo.num_components; ++c) {
        jpeg_component_info& component = cinfo.comp_info[c];
        component.h_samp_factor = component.v_samp_factor = 1;
        component.quant_tbl_no = component.dc_tbl_no = component.ac_tbl_no = 0;
    }
    cinfo.write_JFIF_header = FALSE;
    cinfo.write_Adobe_marker = FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = 0;

    unsigned int natural[64];
    for (int k = 0; k < 64; ++k) natural[kZigzagToNatural[k]] = run.compressor->qtable[k];
    jpeg_add_quant_table(&cinfo, 0, natural, 100, TRUE);
    // Marked as sent, the tables stay out of the stream.
    jpeg_suppress_tables(&cinfo, TRUE);
}

int run_compression(CompressRun* run) {
    jpeg_compress_struct* cinfo = &run->cinfo;
    cinfo->err = set_up_errors(*run);
    cinfo->client_data = static_cast<Run*>(run);
    if (setjmp(run->jump)) {
        jpeg_destroy_compress(cinfo);
        return run->status;
    }
    jpeg_create_compress(cinfo);
    take_over_memory(reinterpret_cast<j_common_ptr>(cinfo), run->compressor->allocator);
    run->destination.init_destination = start_destination;
    run->destination.empty_output_buffer = next_destination;
    run->destination.term_destination = finish_destination;
    cinfo->dest = &run->destination;
    configure_compression(*run);
    jpeg_start_compress(cinfo, FALSE);

    const GCD_Job& job = *run->job;
    const size_t pitch = row_pitch(job);
    JSAMPROW rows[kRowsPerCall];
    while (cinfo->next_scanline < cinfo->image_height) {
        const JDIMENSION count = std::min(kRowsPerCall, cinfo->image_height - cinfo->next_scanline);
        for (JDIMENSION i = 0; i < count; ++i) {
            // The library only reads the rows it is given.
            rows[i] = const_cast<JSAMPLE*>(job.source + (cinfo->next_scanline + i) * pitch);
        }
        jpeg_write_scanlines(cinfo, rows, count);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return GCD_OK;
}

// ---- Decompression

struct Piece {
    const uint8_t* data;
    size_t size;
};

struct DecompressRun : Run {
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr source;
    const GCD_Job* job;
    const GCD_Compressor* compressor;
    // The stream in pieces: for our own data a made-up header, the segment and an end marker.
    Piece pieces[3];
    int piece_count;
    int next_piece;
    uint8_t header[kMaxStreamHeader];
    uint8_t end_of_image[2];
};

DecompressRun& decompress_run_of(j_decompress_ptr cinfo) {
    return static_cast<DecompressRun&>(run_of(reinterpret_cast<j_common_ptr>(cinfo)));
}

void start_source(j_decompress_ptr cinfo) {
    DecompressRun& run = decompress_run_of(cinfo);
    run.next_piece = 0;
    run.source.next_input_byte = nullptr;
    run.source.bytes_in_buffer = 0;
}

// Running out of data is damage: the stream is not completed with a made-up end marker.
boolean next_source(j_decompress_ptr cinfo) {
    DecompressRun& run = decompress_run_of(cinfo);
    while (run.next_piece < run.piece_count && run.pieces[run.next_piece].size == 0) ++run.next_piece;
    if (run.next_piece == run.piece_count) fail(reinterpret_cast<j_common_ptr>(cinfo), GCD_FAILED, JERR_INPUT_EOF);
    const Piece& piece = run.pieces[run.next_piece++];
    run.source.next_input_byte = piece.data;
    run.source.bytes_in_buffer = piece.size;
    return TRUE;
}

void skip_source(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr& source = decompress_run_of(cinfo).source;
    size_t remaining = static_cast<size_t>(count);
    while (remaining > source.bytes_in_buffer) {
        remaining -= source.bytes_in_buffer;
        next_source(cinfo);
    }
    source.next_input_byte += remaining;
    source.bytes_in_buffer -= remaining;
}

void end_source(j_decompress_ptr) {}

void set_up_source(DecompressRun& run) {
    const GCD_Job& job = *run.job;
    if (job.complete_stream) {
        run.pieces[0] = {job.source, job.source_size};
        run.piece_count = 1;
    } else {
        const size_t header =
            write_stream_header(run.header, run.compressor->qtable, job.width, job.height, job.channels);
        run.end_of_image[0] = 0xFF;
        run.end_of_image[1] = 0xD9;
        run.pieces[0] = {run.header, header};
        run.pieces[1] = {job.source, job.source_size};
        run.pieces[2] = {run.end_of_image, sizeof run.end_of_image};
        run.piece_count = 3;
    }
    run.source.init_source = start_source;
    run.source.fill_input_buffer = next_source;
    run.source.skip_input_data = skip_source;
    run.source.resync_to_restart = jpeg_resync_to_restart;
    run.source.term_source = end_source;
}

// A host's stream may be smaller than the job, whose width is rounded up to whole blocks, but never larger.
bool stream_matches_job(const jpeg_decompress_struct& cinfo, const GCD_Job& job) {
    return cinfo.num_components == static_cast<int>(job.channels) && cinfo.image_width <= job.width &&
           cinfo.image_height <= job.height && cinfo.image_width > 0 && cinfo.image_height > 0;
}

int run_decompression(DecompressRun* run) {
    jpeg_decompress_struct* cinfo = &run->cinfo;
    const auto common = reinterpret_cast<j_common_ptr>(cinfo);
    cinfo->err = set_up_errors(*run);
    cinfo->client_data = static_cast<Run*>(run);
    if (setjmp(run->jump)) {
        jpeg_destroy_decompress(cinfo);
        return run->status;
    }
    jpeg_create_decompress(cinfo);
    take_over_memory(common, run->compressor->allocator);
    set_up_source(*run);
    cinfo->src = &run->source;

    const GCD_Job& job = *run->job;
    jpeg_read_header(cinfo, TRUE);
    if (!stream_matches_job(*cinfo, job)) fail(common, GCD_FAILED, JERR_IMAGE_TOO_BIG);
    cinfo->jpeg_color_space = coded_space(job);
    cinfo->out_color_space = pixel_space(job.channels);
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != static_cast<int>(job.channels) || cinfo->output_width != cinfo->image_width) {
        fail(common, GCD_FAILED, JERR_BAD_STATE);
    }

    const size_t pitch = row_pitch(job);
    JSAMPROW rows[kRowsPerCall];
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION count = std::min(kRowsPerCall, cinfo->output_height - cinfo->output_scanline);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = job.destination + (cinfo->output_scanline + i) * pitch;
        jpeg_read_scanlines(cinfo, rows, count);
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    return GCD_OK;
}

}  // namespace

int jpeg_compress(const GCD_Compressor& compressor, const GCD_Job& job, size_t* compressed_size) {
    if (!valid_image(job) || !job.source || (!job.destination && job.destination_size) || !compressor.has_qtable) {
        return GCD_FAILED;
    }
    if (coded_space(job) == JCS_YCbCr && !compressor.has_matrix) return GCD_FAILED;
    if (!rows_fit(row_pitch(job), size_t{job.width} * job.channels, job.height, job.source_size)) return GCD_FAILED;

    CompressRun run{};
    run.job = &job;
    run.compressor = &compressor;
    run.host_stream = false;
    run.header_length = written_header_length(job.channels);
    const int status = run_compression(&run);
    if (status == GCD_OK) *compressed_size = run.segment_length;
    return status;
}

int jpeg_decompress(const GCD_Compressor& compressor, const GCD_Job& job) {
    if (!valid_image(job) || !job.source || !job.destination) return GCD_FAILED;
    if (!job.complete_stream && !compressor.has_qtable) return GCD_FAILED;
    if (coded_space(job) == JCS_YCbCr && !compressor.has_matrix) return GCD_FAILED;
    if (!rows_fit(row_pitch(job), size_t{job.width} * job.channels, job.height, job.destination_size)) {
        return GCD_DOES_NOT_FIT;
    }

    DecompressRun run{};
    run.job = &job;
    run.compressor = &compressor;
    run.host_stream = job.complete_stream;
    return run_decompression(&run);
}

}  // namespace revorav::codec

size_t GCD_jpeg_working_bytes(uint32_t width, uint32_t channels) {
    // Eight rows of each component, each rounded for the vector code, then the records and the tables of the
    // library's modules and of the colour conversion; the constants are measured with room to spare. This holds for
    // our own streams: a host's stream, subsampled or progressive, may ask more.
    constexpr size_t kFixed = 12 * 1024, kPerChannel = 2 * 1024;
    return 8 * revorav::round_up(size_t{width}, size_t{64}) * channels + kFixed + kPerChannel * channels;
}
