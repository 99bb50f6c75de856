/*
 * Tests the JPEG and PackBits coders behind one handle, with plain libjpeg as an independent judge
 * of the JPEG side. An image is made from a fixed seed, compress and decompress turn it into a job
 * and run it, and the bytes are compared with known data, with plain libjpeg's output or with the
 * image itself. A JPEG handle needs a quantisation table installed before it can code, which the
 * Handle helper does. Failure tests cut or damage the data, shorten the destination or make one
 * allocation fail, and then check that only the handle is still allocated.
 */
#include <gtest/gtest.h>
#include <revorav/codec.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "support/test_allocator.h"

// Gives the natural (row by row) index for a zig-zag position. It has C linkage in the library, so
// it must be declared so here to link.
extern "C" const int jpeg_natural_order[];  // the library's own zig-zag table, as an independent oracle

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Plain libjpeg, as the oracle

struct PlainErrors {
    // This must stay the first member: libjpeg hands back a pointer to it, and plain_error_exit
    // casts that to the whole struct to reach jump.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so control leaves by a jump to the setjmp in the
// caller, which then destroys the library object.
void plain_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<PlainErrors*>(cinfo->err)->jump, 1);
}

// The returned pointer is into errors, so errors must live as long as the library object that uses
// it.
jpeg_error_mgr* plain_errors(PlainErrors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = plain_error_exit;
    // Keeps libjpeg's messages off the test output; failures show as empty results.
    errors.manager.output_message = [](j_common_ptr) {};
    return &errors.manager;
}

// Decodes a whole stream; empty on error.
Bytes plain_decode(const Bytes& stream, J_COLOR_SPACE coded, J_COLOR_SPACE pixels, uint32_t* width = nullptr,
                   uint32_t* height = nullptr) {
    // Zeroed so that jpeg_destroy_decompress does nothing if creation fails before the memory
    // manager exists.
    jpeg_decompress_struct cinfo{};
    PlainErrors errors;
    cinfo.err = plain_errors(errors);
    Bytes out;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), stream.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header guesses the colour space from the markers and component ids, and our header
    // says nothing about it. The caller's answer has to be set after that guess and before
    // jpeg_start_decompress; with both spaces equal no conversion takes place.
    cinfo.jpeg_color_space = coded;
    cinfo.out_color_space = pixels;
    // Pixels are later compared byte for byte with the codec's, so the DCT method is fixed here
    // and not left to a default.
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const size_t row = size_t{cinfo.output_width} * cinfo.output_components;
    out.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW pointer = out.data() + cinfo.output_scanline * row;
        jpeg_read_scanlines(&cinfo, &pointer, 1);
    }
    if (width) *width = cinfo.output_width;
    if (height) *height = cinfo.output_height;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

struct HostStream {
    bool subsampled = false;
    bool progressive = false;
    int quality = 90;
};

// A host's complete stream: JFIF YCbCr for three channels.
Bytes plain_encode(const Bytes& pixels, uint32_t width, uint32_t height, int channels, HostStream style) {
    jpeg_compress_struct cinfo{};
    PlainErrors errors;
    cinfo.err = plain_errors(errors);
    // With a null buffer and size 0, jpeg_mem_dest allocates the memory with malloc, and the
    // caller has to free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, style.quality, TRUE);
    // For colour, jpeg_set_defaults halves the chroma in both directions. Factors of 1 throughout
    // keep each component at full size.
    if (!style.subsampled) {
        for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = 1;
        for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (style.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + size_t{cinfo.next_scanline} * width * channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The bytes are copied out before the buffer from jpeg_mem_dest is freed.
    Bytes stream(buffer, buffer + size);
    std::free(buffer);
    return stream;
}

// The header that makes one of our segments a stream, written here from the standard tables as plain libjpeg holds
// them, and the table in zig-zag order.
Bytes header_for(const GCD_QTable& table, uint32_t width, uint32_t height, uint32_t channels) {
    // Nothing is compressed with this object. It is set up only because jpeg_set_defaults fills in
    // the standard Huffman tables, which are read from it below.
    jpeg_compress_struct cinfo{};
    PlainErrors errors;
    cinfo.err = plain_errors(errors);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    const JHUFF_TBL& dc = *cinfo.dc_huff_tbl_ptrs[0];
    const JHUFF_TBL& ac = *cinfo.ac_huff_tbl_ptrs[0];

    // Start of image, then a table segment of length 67: 2 for the length itself, 1 for precision
    // and table number, and 64 entries of one byte. The entries must therefore be at most 255.
    Bytes h = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    for (int k = 0; k < 64; ++k) h.push_back(static_cast<uint8_t>(table.tables[0][k]));
    const auto word = [&](uint32_t v) {
        h.push_back(static_cast<uint8_t>(v >> 8));
        h.push_back(static_cast<uint8_t>(v));
    };
    h.insert(h.end(), {0xFF, 0xC0});
    // The frame length counts itself, five fixed fields and three bytes a component, so three
    // channels give 17. Each component has sampling 1 x 1 (0x11) and uses table 0.
    word(8 + 3 * channels);
    h.push_back(8);
    word(height);
    word(width);
    h.push_back(static_cast<uint8_t>(channels));
    for (uint32_t c = 0; c < channels; ++c) h.insert(h.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
    // The bits array of libjpeg is used from index 1: bits[i] is the number of codes of length i,
    // and their sum is the number of symbols in huffval. With the standard 12 DC symbols the
    // segment length is 2 + 1 + 16 + 12 = 31.
    const auto huffman = [&](uint8_t id, const JHUFF_TBL& t) {
        int count = 0;
        for (int i = 1; i <= 16; ++i) count += t.bits[i];
        h.insert(h.end(), {0xFF, 0xC4});
        word(2 + 1 + 16 + count);
        h.push_back(id);
        h.insert(h.end(), t.bits + 1, t.bits + 17);
        h.insert(h.end(), t.huffval, t.huffval + count);
    };
    huffman(0x00, dc);
    huffman(0x10, ac);
    h.insert(h.end(), {0xFF, 0xDA});
    // The scan header is the last thing written, so coded data can follow at once. All components
    // use Huffman tables 0, and the bytes 0, 63, 0 mark a baseline scan of the full block.
    word(6 + 2 * channels);
    h.push_back(static_cast<uint8_t>(channels));
    for (uint32_t c = 0; c < channels; ++c) h.insert(h.end(), {static_cast<uint8_t>(c + 1), 0x00});
    h.insert(h.end(), {0, 63, 0});
    // Destroyed only now because dc and ac refer to tables that this object owns.
    jpeg_destroy_compress(&cinfo);
    return h;
}

// ---- Images

// Smooth shading with a little noise, as photographs and rendered pages have.
Bytes make_image(uint32_t width, uint32_t height, uint32_t channels, size_t stride, uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-2, 2);
    // The last row has no padding, so the image ends with its last pixel and a read of a full
    // stride there would go past the vector. Padding elsewhere holds 0x5A. The height must be at
    // least 1.
    Bytes image(stride * (height - 1) + width * channels, 0x5A);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                const double wave = std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y - 0.3 * c);
                // The wave moves within 28 to 228 and the noise adds at most 2 either way, so
                // values stay between 26 and 230.
                const int value = 128 + static_cast<int>(100 * wave) + noise(random);
                image[y * stride + x * channels + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return image;
}

// The rows of an image without the padding of its stride.
Bytes packed_rows(const Bytes& image, uint32_t width, uint32_t height, uint32_t channels, size_t stride) {
    Bytes packed;
    for (uint32_t y = 0; y < height; ++y) {
        packed.insert(packed.end(), image.begin() + y * stride, image.begin() + y * stride + width * channels);
    }
    return packed;
}

// Expects two images of the same size that are not empty; the loop runs over a and the sum is
// divided by its size.
double mean_difference(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / a.size();
}

// Inside entropy-coded JPEG data a byte 0xFF is followed by a stuffed 0x00; followed by another
// value it is a marker. A final 0xFF counts as one too, since the byte that comes after the
// segment could complete it.
bool holds_marker(const Bytes& data) {
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0xFF && data[i + 1] != 0x00) return true;
    }
    return !data.empty() && data.back() == 0xFF;
}

// ---- Codec handles

struct Handle {
    // Opens a handle and, for JPEG, makes it ready to code. The allocator is not owned and must
    // outlive the handle, so tests declare it first.
    explicit Handle(GMM_Inst* allocator, uint32_t codec = GCD_JPEG, int quality = 75) {
        EXPECT_EQ(GCD_open_compressor(GCD_default_services(), allocator, &compressor, codec), GCD_OK);
        // PackBits has neither tables nor a matrix, and installing a table in such a handle is
        // refused.
        if (codec != GCD_JPEG) return;
        // The count has to be set first: GCD_generate_qtable fills only as many tables as it says.
        table.table_count = 1;
        EXPECT_EQ(GCD_generate_qtable(quality, &table), GCD_OK);
        EXPECT_EQ(GCD_install_qtable(compressor, &table), GCD_OK);
        GCD_YuvMatrix matrix;
        GCD_get_YUV_to_RGB_matrix(&matrix);
        EXPECT_EQ(GCD_install_yuv_matrix(compressor, &matrix), GCD_OK);
    }
    // The table is kept for header_for; the compressor is closed here, so a test that holds a
    // Handle still sees one live allocation at its end.
    ~Handle() { EXPECT_EQ(GCD_close_compressor(compressor), GCD_OK); }

    GCD_Compressor* compressor = nullptr;
    GCD_QTable table{};
};

struct Image {
    uint32_t width, height, channels;
    size_t stride;  // 0 for packed rows
    bool yuv;
};

// GoogleTest finds this by the argument's type and prints it when a case fails, in place of raw
// bytes.
void PrintTo(const Image& image, std::ostream* out) {
    *out << image.width << "x" << image.height << "x" << image.channels << (image.yuv ? " yuv" : "") << " stride "
         << image.stride;
}

// Test names may hold only letters, digits and underscores and must be unique in the suite, so the
// stride is added only where there is one.
std::string name_of(const testing::TestParamInfo<Image>& param_info) {
    const Image& image = param_info.param;
    return std::to_string(image.width) + "x" + std::to_string(image.height) + "x" + std::to_string(image.channels) +
           (image.yuv ? "_yuv" : "") + (image.stride ? "_stride" + std::to_string(image.stride) : "");
}

GCD_Job job_for(const Image& image) {
    GCD_Job job{};
    job.width = image.width;
    job.height = image.height;
    job.channels = image.channels;
    job.row_stride = image.stride;
    job.use_yuv_matrix = image.yuv;
    return job;
}

size_t pitch_of(const Image& image) {
    return image.stride ? image.stride : size_t{image.width} * image.channels;
}

// The output has exactly the capacity offered, so a write beyond it leaves the vector. Afterwards
// it is cut to the coded size, or to nothing on failure, so stale bytes cannot pass for a result.
int compress(GCD_Compressor* compressor, const Image& image, const Bytes& pixels, Bytes& out, size_t capacity) {
    GCD_Job job = job_for(image);
    job.source = pixels.data();
    job.source_size = pixels.size();
    out.assign(capacity, 0);
    job.destination = out.data();
    job.destination_size = capacity;
    size_t size = 0;
    const int status = GCD_start_sync_compress(compressor, &job, &size);
    out.resize(status == GCD_OK ? size : 0);
    return status;
}

// The size of out is the destination size, so the caller must size it beforehand. With whole set,
// the data are a complete stream with its own headers; otherwise they are a bare segment described
// by the job alone.
int decompress(GCD_Compressor* compressor, const Image& image, const Bytes& data, Bytes& out, bool whole = false) {
    GCD_Job job = job_for(image);
    job.source = data.data();
    job.source_size = data.size();
    job.destination = out.data();
    job.destination_size = out.size();
    job.complete_stream = whole;
    return GCD_start_sync_decompress(compressor, &job);
}

J_COLOR_SPACE pixel_space(uint32_t channels) {
    return channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_RGB : JCS_CMYK;
}

J_COLOR_SPACE coded_space(const Image& image) {
    // Only three-channel images are turned into YCbCr. The flag has no effect on the coded space
    // of one or four channels.
    return image.channels == 3 && image.yuv ? JCS_YCbCr : pixel_space(image.channels);
}

// ---- Tables

TEST(QuantisationTable, ScalesTheStandardTablesAsLibjpegDoes) {
    // The libjpeg scale formula changes at 50: below it the scale is 5000 / quality, from there on
    // 200 - 2 * quality. The values on both sides of 50 and at the ends catch a slip there;
    // quality 100 gives a scale of 0, which is raised to entries of 1.
    for (int quality : {1, 10, 25, 49, 50, 51, 60, 75, 90, 99, 100}) {
        GCD_QTable table{};
        table.table_count = 3;
        ASSERT_EQ(GCD_generate_qtable(quality, &table), GCD_OK);
        EXPECT_EQ(table.table_count, 3u);
        EXPECT_EQ(table.hardware_form, 0u);

        jpeg_compress_struct cinfo{};
        PlainErrors errors;
        cinfo.err = plain_errors(errors);
        jpeg_create_compress(&cinfo);
        cinfo.in_color_space = JCS_RGB;
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        for (int k = 0; k < 64; ++k) {
            // Our tables are in zig-zag order and libjpeg's in natural order, so entry k is
            // compared with quantval at the natural index of k.
            const int natural = jpeg_natural_order[k];
            EXPECT_EQ(table.tables[0][k], cinfo.quant_tbl_ptrs[0]->quantval[natural]) << quality << " " << k;
            EXPECT_EQ(table.tables[1][k], cinfo.quant_tbl_ptrs[1]->quantval[natural]) << quality << " " << k;
            // The third table repeats the second, the chroma one.
            EXPECT_EQ(table.tables[2][k], table.tables[1][k]);
        }
        jpeg_destroy_compress(&cinfo);
    }
}

TEST(QuantisationTable, RefusesQualitiesOutOfRangeAndFillsOnlyTheTablesCounted) {
    GCD_QTable table{};
    table.table_count = 1;
    EXPECT_EQ(GCD_generate_qtable(0, &table), GCD_FAILED);
    EXPECT_EQ(GCD_generate_qtable(101, &table), GCD_FAILED);
    // The fill makes it visible that tables beyond the count are set to zero and not just left
    // alone.
    std::memset(table.tables, 0x77, sizeof table.tables);
    ASSERT_EQ(GCD_generate_qtable(60, &table), GCD_OK);
    EXPECT_EQ(table.tables[1][0], 0);
    EXPECT_EQ(table.tables[2][63], 0);
    for (uint16_t entry : table.tables[0]) EXPECT_TRUE(entry >= 1 && entry <= 255);
}

TEST(QuantisationTable, HardwareFormTakesEachEntryFromTheZigzagPosition) {
    GCD_QTable table{};
    table.table_count = 3;
    for (int t = 0; t < 3; ++t) {
        // The values differ in all positions of all tables, 0 to 63, 100 to 163 and 200 to 263, so
        // an entry taken from the wrong place or table shows.
        for (int k = 0; k < 64; ++k) table.tables[t][k] = static_cast<uint16_t>(100 * t + k);
    }
    GCD_QTable hardware{};
    ASSERT_EQ(GCD_convert_qtable(&table, &hardware), GCD_OK);
    EXPECT_EQ(hardware.hardware_form, 1u);
    EXPECT_EQ(hardware.table_count, 3u);
    // Entry i is the one at position zz(i): 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5 ...
    const uint16_t start[] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(hardware.tables[0][i], start[i]);
    for (int t = 0; t < 3; ++t) {
        // For example, entry 3 of table 2 must be 200 + 16 = 216.
        for (int i = 0; i < 64; ++i) EXPECT_EQ(hardware.tables[t][i], 100 * t + jpeg_natural_order[i]);
    }
    uint16_t single[64];
    // Reordering one table by itself must give the same 64 entries as converting the full set.
    GCD_reorder_for_hardware(table.tables[1], single);
    EXPECT_EQ(std::memcmp(single, hardware.tables[1], sizeof single), 0);
    EXPECT_EQ(GCD_convert_qtable(&hardware, &table), GCD_FAILED) << "already in hardware form";
}

TEST(YuvMatrix, InvertsTheJfifConversion) {
    // RGB to YCbCr of JFIF, written independently of the matrix.
    const double forward[3][3] = {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}};
    GCD_YuvMatrix matrix;
    GCD_get_YUV_to_RGB_matrix(&matrix);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            double product = 0;
            // The matrix is in fixed point with 16384 for 1.0, row by row. Multiplied by the
            // forward conversion it must give the identity, within what rounding to 1/16384
            // allows.
            for (int k = 0; k < 3; ++k) product += matrix.coefficients[row * 3 + k] / 16384.0 * forward[k][column];
            EXPECT_NEAR(product, row == column ? 1.0 : 0.0, 2e-4) << row << " " << column;
        }
    }
    for (int16_t spare : matrix.spare) EXPECT_EQ(spare, 0);
}

// ---- Handles

TEST(Compressor, OpensOnlyWhatItHasAndKeepsJustAHandle) {
    test::TestAllocator allocator;
    // A pointer that is not null on entry shows that a failed open sets it to null.
    GCD_Compressor* compressor = reinterpret_cast<GCD_Compressor*>(1);
    EXPECT_NE(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_HOST_ONLY), GCD_OK);
    EXPECT_EQ(compressor, nullptr);
    EXPECT_NE(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, 7), GCD_OK);
    EXPECT_EQ(GCD_open_compressor(nullptr, &allocator, &compressor, GCD_JPEG), GCD_FAILED);

    // Request 0 is the next one, the handle itself, and its failure is reported apart from other
    // errors.
    allocator.fail_request(0);
    EXPECT_EQ(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_JPEG), GCD_NO_MEMORY);
    allocator.stop_failing();

    ASSERT_EQ(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_PACKBITS), GCD_OK);
    // Opening costs one allocation, the handle. Later tests rely on this when they expect one live
    // allocation after a job.
    EXPECT_EQ(allocator.live_allocations(), 1u);
    GCD_QTable table{};
    table.table_count = 1;
    ASSERT_EQ(GCD_generate_qtable(50, &table), GCD_OK);
    EXPECT_EQ(GCD_install_qtable(compressor, &table), GCD_UNSUPPORTED);
    EXPECT_EQ(GCD_close_compressor(compressor), GCD_OK);
    EXPECT_EQ(allocator.live_allocations(), 0u);
}

TEST(Compressor, InstallsOnlyTablesAndMatricesItCanCodeWith) {
    test::TestAllocator allocator;
    GCD_Compressor* compressor = nullptr;
    ASSERT_EQ(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_JPEG), GCD_OK);
    GCD_QTable table{};
    table.table_count = 1;
    ASSERT_EQ(GCD_generate_qtable(50, &table), GCD_OK);
    GCD_QTable hardware;
    ASSERT_EQ(GCD_convert_qtable(&table, &hardware), GCD_OK);
    // The coder takes tables in zig-zag order only, so one already converted is refused.
    EXPECT_EQ(GCD_install_qtable(compressor, &hardware), GCD_FAILED);
    // Entries must be from 1 to 255: 0 cannot divide a coefficient, and 256 does not fit a byte.
    // Both calls fail, so the handle still has no table when the job further down is tried.
    table.tables[0][5] = 0;
    EXPECT_EQ(GCD_install_qtable(compressor, &table), GCD_FAILED);
    table.tables[0][5] = 256;
    EXPECT_EQ(GCD_install_qtable(compressor, &table), GCD_FAILED);

    GCD_YuvMatrix matrix;
    GCD_get_YUV_to_RGB_matrix(&matrix);
    // One unit off in a single coefficient is enough for refusal, so the matrix is checked by its
    // values.
    matrix.coefficients[2] += 1;
    EXPECT_EQ(GCD_install_yuv_matrix(compressor, &matrix), GCD_UNSUPPORTED);

    // Without a table there is nothing to code with.
    const Image image{16, 8, 3, 0, false};
    const Bytes pixels = make_image(16, 8, 3, 48);
    Bytes out;
    EXPECT_EQ(compress(compressor, image, pixels, out, 4096), GCD_FAILED);
    EXPECT_EQ(GCD_close_compressor(compressor), GCD_OK);
}

// ---- JPEG

class OurJpeg : public testing::TestWithParam<Image> {};

TEST_P(OurJpeg, IsABareSegmentThatPlainLibjpegDecodesBehindAHeader) {
    const Image image = GetParam();
    const size_t pitch = pitch_of(image);
    const Bytes pixels = make_image(image.width, image.height, image.channels, pitch);
    const Bytes original = packed_rows(pixels, image.width, image.height, image.channels, pitch);
    test::TestAllocator allocator;
    Handle handle(&allocator);

    Bytes segment;
    // Twice the size of the pixels leaves room for tiny images such as 1 x 1, whose coded form may
    // be larger than the image.
    ASSERT_EQ(compress(handle.compressor, image, pixels, segment, pixels.size() * 2), GCD_OK);
    EXPECT_FALSE(holds_marker(segment));
    EXPECT_EQ(allocator.live_allocations(), 1u) << "only the handle stays";

    // The segment has no headers and no end marker. Built from the same table, the header and the
    // closing 0xFF 0xD9 make it a stream that plain libjpeg can read.
    Bytes stream = header_for(handle.table, image.width, image.height, image.channels);
    stream.insert(stream.end(), segment.begin(), segment.end());
    stream.insert(stream.end(), {0xFF, 0xD9});
    const Bytes plain = plain_decode(stream, coded_space(image), pixel_space(image.channels));
    ASSERT_EQ(plain.size(), original.size());
    // Quality 75 loses detail, so the pixels are only near the original. An average of 2.5 levels
    // leaves room for that but not for swapped channels or a wrong colour space.
    EXPECT_LT(mean_difference(plain, original), 2.5);

    // Our decoder gives the plain decoder's pixels exactly, at the job's stride, and leaves the padding alone.
    Bytes ours(pixels.size(), 0xEE);
    ASSERT_EQ(decompress(handle.compressor, image, segment, ours), GCD_OK);
    EXPECT_EQ(packed_rows(ours, image.width, image.height, image.channels, pitch), plain);
    // The last row is left out because the buffer ends with its pixels and has no padding there.
    for (uint32_t y = 0; y + 1 < image.height; ++y) {
        for (size_t x = size_t{image.width} * image.channels; x < pitch; ++x) ASSERT_EQ(ours[y * pitch + x], 0xEE);
    }
}

// Sizes that are not multiples of 8, strides wider than the row, a single pixel and four channels
// with the matrix flag set are all among the cases.
INSTANTIATE_TEST_SUITE_P(Layouts, OurJpeg,
                         testing::Values(Image{64, 32, 1, 0, false}, Image{37, 21, 1, 40, false},
                                         Image{40, 19, 3, 0, true}, Image{33, 8, 3, 0, false},
                                         Image{29, 13, 3, 100, true}, Image{24, 17, 4, 0, false},
                                         Image{1, 1, 4, 0, false}, Image{300, 3, 4, 1300, true}),
                         name_of);

TEST(OurJpegLimits, ReportsWhenTheDataDoNotFit) {
    const Image image{48, 24, 3, 0, true};
    const Bytes pixels = make_image(48, 24, 3, 144);
    test::TestAllocator allocator;
    Handle handle(&allocator);
    Bytes whole;
    ASSERT_EQ(compress(handle.compressor, image, pixels, whole, pixels.size()), GCD_OK);

    Bytes out;
    // From no room at all to one byte too few. The next call, with exactly the size of the data,
    // must succeed with the same bytes, so the coder needs no spare room.
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{10}, whole.size() - 2, whole.size() - 1}) {
        EXPECT_EQ(compress(handle.compressor, image, pixels, out, capacity), GCD_DOES_NOT_FIT) << capacity;
    }
    ASSERT_EQ(compress(handle.compressor, image, pixels, out, whole.size()), GCD_OK);
    EXPECT_EQ(out, whole);

    // One byte short of the pixels: the destination must hold the full image.
    Bytes small(pixels.size() - 1);
    EXPECT_EQ(decompress(handle.compressor, image, whole, small), GCD_DOES_NOT_FIT);
    EXPECT_EQ(allocator.live_allocations(), 1u);
}

TEST(OurJpegLimits, RefusesJobsItCannotCode) {
    test::TestAllocator allocator;
    Handle handle(&allocator);
    const Bytes pixels = make_image(16, 16, 4, 64);
    Bytes out;
    // In turn: two channels, which no coded form here has; a zero width; a zero height; a stride
    // of 63 for rows of 64 bytes; and a width above the 65535 that a JPEG header can state.
    for (const Image& image : {Image{16, 16, 2, 0, false}, Image{0, 16, 3, 0, false}, Image{16, 0, 1, 0, false},
                               Image{16, 16, 4, 63, false}, Image{70000, 1, 1, 0, false}}) {
        EXPECT_EQ(compress(handle.compressor, image, pixels, out, 8192), GCD_FAILED) << image.channels;
    }
    // The source must hold every row.
    EXPECT_EQ(compress(handle.compressor, Image{16, 17, 4, 0, false}, pixels, out, 8192), GCD_FAILED);
}

TEST(OurJpegLimits, DamagedDataFailCleanly) {
    const Image image{40, 24, 3, 0, true};
    const Bytes pixels = make_image(40, 24, 3, 120);
    test::TestAllocator allocator;
    Handle handle(&allocator);
    Bytes segment;
    ASSERT_EQ(compress(handle.compressor, image, pixels, segment, pixels.size()), GCD_OK);

    Bytes out(pixels.size());
    // Each proper prefix is tried, the empty one included. A segment cut short must be reported
    // and not filled up with invented pixels.
    for (size_t length = 0; length < segment.size(); ++length) {
        const Bytes truncated(segment.begin(), segment.begin() + length);
        EXPECT_EQ(decompress(handle.compressor, image, truncated, out), GCD_FAILED) << length;
    }
    Bytes oversized = segment;
    // Bytes left after the last block are an error as well, so the data must match the job's size
    // exactly.
    oversized.insert(oversized.end(), 16, 0x00);
    EXPECT_EQ(decompress(handle.compressor, image, oversized, out), GCD_FAILED);

    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes damaged = segment;
        for (int i = 0; i < 4; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        const int status = decompress(handle.compressor, image, damaged, out);
        // Changed bytes can still form valid codes, so success is allowed and the pixels are not
        // checked. What counts is that the call returns one of these two results and leaks
        // nothing.
        EXPECT_TRUE(status == GCD_OK || status == GCD_FAILED);
    }
    EXPECT_EQ(allocator.live_allocations(), 1u);
}

TEST(OurJpegLimits, EveryFailedAllocationFailsCleanly) {
    const Image image{64, 24, 3, 0, true};
    const Bytes pixels = make_image(64, 24, 3, 192);
    test::TestAllocator allocator;
    Handle handle(&allocator);
    Bytes expected;
    ASSERT_EQ(compress(handle.compressor, image, pixels, expected, pixels.size()), GCD_OK);
    Bytes expected_pixels(pixels.size());
    ASSERT_EQ(decompress(handle.compressor, image, expected, expected_pixels), GCD_OK);

    for (bool decoding : {false, true}) {
        // Makes request n fail, for n = 0, 1, 2 and so on, until a run ends without reaching
        // request n. By then each allocation of the operation has failed once. The limit of 1000
        // stops the loop if that never happens.
        for (size_t n = 0;; ++n) {
            ASSERT_LT(n, 1000u);
            allocator.fail_request(n);
            Bytes out(pixels.size());
            const int status = decoding ? decompress(handle.compressor, image, expected, out)
                                        : compress(handle.compressor, image, pixels, out, pixels.size());
            EXPECT_EQ(allocator.live_allocations(), 1u) << n;
            if (!allocator.has_failed()) {
                // The run that met no failure must give the normal result, so the failures before
                // it left no damage in the handle.
                ASSERT_EQ(status, GCD_OK);
                EXPECT_EQ(out, decoding ? expected_pixels : expected);
                EXPECT_GT(n, 3u) << "the library works from the allocator";
                break;
            }
            EXPECT_EQ(status, GCD_NO_MEMORY) << n;
        }
    }
    // The last failure armed was never reached, so it is disarmed before anything else uses the
    // allocator.
    allocator.stop_failing();
}

// Counts what is asked of an allocator.
class CountingAllocator : public GMM_Inst {
public:
    // The base holds a pointer to the operations below; the object is then passed wherever a
    // GMM_Inst is wanted, and self casts it back.
    CountingAllocator() : GMM_Inst{&kOperations} {}
    size_t requested = 0;

private:
    static CountingAllocator& self(GMM_Inst* a) { return *static_cast<CountingAllocator*>(a); }
    test::TestAllocator backing;
    static const GMM_Operations kOperations;
};

// Memory comes from the backing allocator, so it must go back there too. Only alloc adds to the
// count and free takes nothing off, so requested is a running total and not the amount in use.
inline const GMM_Operations CountingAllocator::kOperations{
    .alloc =
        [](GMM_Inst* a, size_t size) {
            self(a).requested += size;
            return GMM_alloc(&self(a).backing, size);
        },
    .realloc = [](GMM_Inst* a, void* memory, size_t size) { return GMM_realloc(&self(a).backing, memory, size); },
    .free = [](GMM_Inst* a, void* memory) { GMM_free(&self(a).backing, memory); },
    .free_all = [](GMM_Inst*) {},
    .destroy = [](GMM_Inst*) {},
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return true; },
};

TEST(OurJpegLimits, WorkingBytesCoverWhatDecompressionAsks) {
    for (const uint32_t width : {8u, 333u, 1200u, 4960u}) {
        for (const uint32_t channels : {1u, 3u, 4u}) {
            const Image image{width, 16, channels, 0, channels == 3};
            const Bytes pixels = make_image(width, 16, channels, size_t{width} * channels);
            CountingAllocator allocator;
            Handle handle(&allocator);
            Bytes segment;
            ASSERT_EQ(compress(handle.compressor, image, pixels, segment, pixels.size() * 2), GCD_OK);
            // This total covers opening the handle and also the compression just done, so the
            // difference taken later is what decompression alone asked for.
            const size_t handle_bytes = allocator.requested;
            Bytes out(pixels.size());
            ASSERT_EQ(decompress(handle.compressor, image, segment, out), GCD_OK);
            const size_t used = allocator.requested - handle_bytes;
            EXPECT_LE(used, GCD_jpeg_working_bytes(width, channels)) << width << " x " << channels;
            // The estimate may be at most twice what was used: 60 KB asked for allows an estimate
            // up to 120 KB.
            EXPECT_GE(used * 2, GCD_jpeg_working_bytes(width, channels)) << "a useful bound";
            allocator.requested = handle_bytes;
        }
    }
}

// ---- A host's complete stream

TEST(HostJpeg, DecodesSubsampledAndProgressiveStreamsAtTheCodedWidth) {
    // The image size rounded up to whole blocks of 8: 37 becomes 40 and 21 becomes 24.
    constexpr uint32_t kWidth = 37, kHeight = 21, kCodedWidth = 40, kCodedHeight = 24;
    const Bytes pixels = make_image(kWidth, kHeight, 3, kWidth * 3);
    test::TestAllocator allocator;
    Handle handle(&allocator);
    for (const HostStream style : {HostStream{true, false}, HostStream{false, true}, HostStream{true, true}}) {
        const Bytes stream = plain_encode(pixels, kWidth, kHeight, 3, style);
        // The stream carries its own tables and sampling, so plain libjpeg can decode it as it is
        // and serve as the reference.
        const Bytes plain = plain_decode(stream, JCS_YCbCr, JCS_RGB);
        ASSERT_FALSE(plain.empty());

        const Image coded{kCodedWidth, kCodedHeight, 3, 0, true};
        Bytes out(size_t{kCodedWidth} * kCodedHeight * 3, 0xEE);
        ASSERT_EQ(decompress(handle.compressor, coded, stream, out, true), GCD_OK);
        for (uint32_t y = 0; y < kHeight; ++y) {
            // Our rows are 120 bytes apart and the reference's 111. The first 111 bytes must
            // agree, and byte 111 of each row must keep the fill.
            ASSERT_EQ(std::memcmp(&out[y * kCodedWidth * 3], &plain[y * kWidth * 3], kWidth * 3), 0) << y;
            ASSERT_EQ(out[y * kCodedWidth * 3 + kWidth * 3], 0xEE) << "columns past the stream stay as they were";
        }
        EXPECT_EQ(allocator.live_allocations(), 1u);
    }
}

TEST(HostJpeg, ChecksTheStreamAgainstTheJob) {
    const Bytes pixels = make_image(37, 21, 3, 37 * 3);
    const Bytes stream = plain_encode(pixels, 37, 21, 3, HostStream{true, false});
    test::TestAllocator allocator;
    Handle handle(&allocator);
    // Large enough for the four-channel job, so the refusals below come from the channel count,
    // the width of 36 and the height of 20, not from lack of room.
    Bytes out(40 * 24 * 4);
    EXPECT_EQ(decompress(handle.compressor, Image{40, 24, 4, 0, false}, stream, out, true), GCD_FAILED);
    EXPECT_EQ(decompress(handle.compressor, Image{36, 24, 3, 0, true}, stream, out, true), GCD_FAILED);
    EXPECT_EQ(decompress(handle.compressor, Image{40, 20, 3, 0, true}, stream, out, true), GCD_FAILED);
    Bytes small(40 * 24 * 3 - 1);
    EXPECT_EQ(decompress(handle.compressor, Image{40, 24, 3, 0, true}, stream, small, true), GCD_DOES_NOT_FIT);

    // Cut anywhere, the stream fails without touching memory it does not own.
    Bytes fits(40 * 24 * 3);
    for (size_t length = 0; length < stream.size(); length += 7) {
        const Bytes truncated(stream.begin(), stream.begin() + length);
        EXPECT_EQ(decompress(handle.compressor, Image{40, 24, 3, 0, true}, truncated, fits, true), GCD_FAILED)
            << length;
    }
    EXPECT_EQ(allocator.live_allocations(), 1u);
}

TEST(HostJpeg, EveryFailedAllocationFailsCleanly) {
    const Bytes pixels = make_image(30, 20, 3, 90);
    // A progressive stream makes libjpeg keep the coefficients of the full image, so this case has
    // allocations that a baseline one lacks.
    const Bytes stream = plain_encode(pixels, 30, 20, 3, HostStream{true, true});
    test::TestAllocator allocator;
    Handle handle(&allocator);
    for (size_t n = 0;; ++n) {
        ASSERT_LT(n, 1000u);
        allocator.fail_request(n);
        Bytes out(32 * 24 * 3);
        const int status = decompress(handle.compressor, Image{32, 24, 3, 0, true}, stream, out, true);
        EXPECT_EQ(allocator.live_allocations(), 1u) << n;
        // Ends at the first n beyond the last request of a successful decode; with smaller n the
        // call must report that memory ran out.
        if (!allocator.has_failed()) {
            EXPECT_EQ(status, GCD_OK);
            break;
        }
        EXPECT_EQ(status, GCD_NO_MEMORY) << n;
    }
    allocator.stop_failing();
}

// ---- PackBits

struct PackedCase {
    const char* name;
    uint32_t width, height, channels;
    Bytes pixels;
    Bytes packed;
};

void PrintTo(const PackedCase& c, std::ostream* out) {
    *out << c.name;
}

class KnownPackBits : public testing::TestWithParam<PackedCase> {};

// Decoding starts from the expected bytes and not from our own output, so a mistake shared by the
// coder and the decoder cannot cancel out.
TEST_P(KnownPackBits, EncodesAndDecodesExactly) {
    const PackedCase& c = GetParam();
    test::TestAllocator allocator;
    Handle handle(&allocator, GCD_PACKBITS);
    const Image image{c.width, c.height, c.channels, 0, false};
    Bytes packed;
    ASSERT_EQ(compress(handle.compressor, image, c.pixels, packed, 1024), GCD_OK);
    EXPECT_EQ(packed, c.packed);
    Bytes pixels(c.pixels.size());
    ASSERT_EQ(decompress(handle.compressor, image, c.packed, pixels), GCD_OK);
    EXPECT_EQ(pixels, c.pixels);
}

Bytes repeated(size_t count, std::initializer_list<uint8_t> pixel) {
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), pixel);
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// The values wrap after 255; the 130 used here are all different, so they hold no run.
Bytes counted(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// A first byte n from 0 to 127 is followed by n + 1 literal pixels; from 0x81 to 0xFF it repeats
// the next pixel 257 - n times. So 0xFE means 3, 0xF7 means 10 and 0x81 means 128. A run of 130 is
// therefore 0x81 for 128 and 0xFF for the other 2.
INSTANTIATE_TEST_SUITE_P(Cases, KnownPackBits,
                         testing::Values(
                             // The usual example of TIFF PackBits.
                             PackedCase{"tiff",
                                        24,
                                        1,
                                        1,
                                        {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00,
                                         0x2A, 0x22, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
                                        {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22,
                                         0xF7, 0xAA}},
                             // A pair inside a literal stays in it; a pair on its own is a run.
                             PackedCase{"pairs", 5, 1, 1, {1, 2, 2, 3, 3}, {0x04, 1, 2, 2, 3, 3}},
                             PackedCase{"pair first", 3, 1, 1, {2, 2, 3}, {0xFF, 2, 0x00, 3}},
                             // Runs end with the row.
                             PackedCase{"rows", 2, 2, 1, {7, 7, 7, 7}, {0xFF, 7, 0xFF, 7}},
                             // Runs and literals count whole pixels.
                             PackedCase{"pixels",
                                        5,
                                        1,
                                        3,
                                        {9, 8, 7, 9, 8, 7, 1, 2, 3, 4, 5, 6, 4, 5, 6},
                                        {0xFF, 9, 8, 7, 0x00, 1, 2, 3, 0xFF, 4, 5, 6}},
                             PackedCase{"not a run", 2, 1, 2, {1, 2, 1, 3}, {0x01, 1, 2, 1, 3}},
                             // The longest run and literal are 128 pixels.
                             PackedCase{"long run", 130, 1, 1, repeated(130, {5}), {0x81, 5, 0xFF, 5}},
                             PackedCase{"long literal", 130, 1, 1, counted(130),
                                        joined({Bytes{0x7F}, counted(128), Bytes{0x01, 128, 129}})}),
                         [](const testing::TestParamInfo<PackedCase>& param_info) {
                             std::string name = param_info.param.name;
                             // GoogleTest does not accept spaces in test names.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(PackBits, RoundTripsRowsAtAnyStride) {
    std::mt19937 random(3);
    test::TestAllocator allocator;
    Handle handle(&allocator, GCD_PACKBITS);
    for (uint32_t channels = 1; channels <= 5; ++channels) {
        // The widths sit around 128, the longest run and literal, where a packet must be split.
        for (const uint32_t width : {1u, 2u, 127u, 128u, 129u, 300u}) {
            const uint32_t height = 7;
            // The padding is 0, 1 or 2 bytes: a width of 127 gets 1, 128 gets 2 and 129 gets none.
            const size_t stride = size_t{width} * channels + (width % 3);
            Bytes pixels(stride * height);
            // Runs of random length, some single pixels and some long.
            for (size_t i = 0; i < pixels.size();) {
                // One time in four a run is up to 299 pixels long, otherwise a single pixel. A
                // length of 0 adds nothing and the loop draws again; the inner loop stops at the
                // end of the buffer.
                const size_t run =
                    std::min<size_t>(random() % 4 == 0 ? random() % 300 : 1, pixels.size() - i) * channels;
                const Bytes pixel = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random())};
                for (size_t j = 0; j < run && i < pixels.size(); ++j, ++i) pixels[i] = pixel[j % channels];
            }
            const Image image{width, height, channels, stride, false};
            Bytes packed;
            ASSERT_EQ(compress(handle.compressor, image, pixels, packed, pixels.size() * 2), GCD_OK);
            // Decoding yields rows without padding even though the job names a stride, so the
            // destination has room for the pixels alone.
            Bytes out(size_t{width} * height * channels);
            ASSERT_EQ(decompress(handle.compressor, image, packed, out), GCD_OK);
            EXPECT_EQ(out, packed_rows(pixels, width, height, channels, stride)) << channels << " " << width;

            Bytes too_small;
            // Packed data need their exact size; with one byte less the coder must say so and not
            // cut the data.
            EXPECT_EQ(compress(handle.compressor, image, pixels, too_small, packed.size() - 1), GCD_DOES_NOT_FIT);
        }
    }
}

TEST(PackBits, DecompressionFillsExactlyTheDestination) {
    test::TestAllocator allocator;
    Handle handle(&allocator, GCD_PACKBITS);
    // Width and height are 0 because the decoder goes by the size of the destination. Only the
    // channel count matters, giving pixels of 2 bytes here and three of them in 6 bytes.
    const Image image{0, 0, 2, 0, false};
    Bytes out(6);
    // A no-operation byte is skipped.
    ASSERT_EQ(decompress(handle.compressor, image, {0x80, 0xFE, 1, 2}, out), GCD_OK);
    EXPECT_EQ(out, (Bytes{1, 2, 1, 2, 1, 2}));

    const Bytes damaged[] = {
        {},                        // nothing
        {0xFF, 1, 2},              // short of the destination
        {0xFD, 1, 2},              // a run past its end
        {0x03, 1, 2, 3, 4, 5, 6},  // a literal past its end and past the input
        {0xFE, 1},                 // a run without its whole pixel
        {0xFE, 1, 2, 0x80},        // data left over
        {0x02, 1, 2, 3, 4, 5},     // a literal without its last pixel
    };
    for (const Bytes& data : damaged) {
        // Cleared between cases so that each starts from the same destination.
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(decompress(handle.compressor, image, data, out), GCD_FAILED) << data.size();
    }

    // Every cut of a real stream fails, and ASan sees no read past it.
    const Bytes pixels = make_image(50, 4, 1, 50);
    Bytes packed;
    ASSERT_EQ(compress(handle.compressor, Image{50, 4, 1, 0, false}, pixels, packed, 1024), GCD_OK);
    Bytes whole(pixels.size());
    // The cuts include the empty input and cuts inside a packet; the destination stays at full
    // size, so a shorter input can never fill it.
    for (size_t length = 0; length < packed.size(); ++length) {
        const Bytes truncated(packed.begin(), packed.begin() + length);
        EXPECT_EQ(decompress(handle.compressor, Image{0, 0, 1, 0, false}, truncated, whole), GCD_FAILED);
    }
}

TEST(PackBits, AnalysisTellsFlatFromNoise) {
    const uint32_t width = 200, height = 300, channels = 3;
    Bytes flat(size_t{width} * height * channels, 0x80);
    // One byte in 997 differs, 181 of 180000, so long runs remain and packing still pays.
    for (size_t i = 0; i < flat.size(); i += 997) flat[i] = 0x10;
    EXPECT_TRUE(GCD_packbits_analyse(flat.data(), width, height, channels, width * channels, 1 << 16));

    std::mt19937 random(11);
    Bytes noise(flat.size());
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    EXPECT_FALSE(GCD_packbits_analyse(noise.data(), width, height, channels, width * channels, 1 << 16));
    // The flat image again, with a stride of 599 for rows of 600 bytes: too short a stride gives
    // false whatever the pixels are.
    EXPECT_FALSE(GCD_packbits_analyse(flat.data(), width, height, channels, width * channels - 1, 1 << 16));
}

}  // namespace
