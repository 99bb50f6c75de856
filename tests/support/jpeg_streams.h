// Baseline JPEG streams made with the general encoder, for the pass-through tests and fuzz target: the encoder's
// standard tables at a chosen quality, one block per component per MCU unless subsampled, and the quantisation
// tables it used (in natural order) for the tests that check what the parser unpacks. And the general decoder that
// passed-through fragments are held to.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace test_jpeg {

struct Picture {
    uint32_t width = 0, height = 0;
    int components = 1;  // 1 grey, 3 RGB
    bool subsample = false;
    int restart_rows = 0;
    int quality = 75;
    // Sample `x` (counted in samples, not pixels) of line `y`.
    std::function<uint8_t(size_t x, uint32_t y)> sample = [](size_t x, uint32_t y) {
        return static_cast<uint8_t>(x * 7 + y * 13);
    };
};

struct Stream {
    std::vector<uint8_t> bytes;
    uint16_t quantisation[2][64] = {};
};

inline Stream encode(const Picture& p) {
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = p.width;
    c.image_height = p.height;
    c.input_components = p.components;
    c.in_color_space = p.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, p.quality, TRUE);
    c.restart_in_rows = p.restart_rows;
    if (p.components == 3 && !p.subsample)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> line(size_t{p.width} * static_cast<uint32_t>(p.components));
    for (uint32_t y = 0; y < p.height; ++y) {
        for (size_t x = 0; x < line.size(); ++x) line[x] = p.sample(x, y);
        JSAMPROW rows[1] = {line.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    Stream s;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) s.quantisation[t][i] = c.quant_tbl_ptrs[t] ? c.quant_tbl_ptrs[t]->quantval[i] : 0;
    jpeg_destroy_compress(&c);
    s.bytes.assign(out, out + size);
    std::free(out);
    return s;
}

// A stream as the general decoder gives it: rows of `components` samples a pixel, packed.
struct Decoded {
    uint32_t width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels;
    bool clean = false;  // no warning of damaged data
};

namespace decoding {

struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

inline void leave(j_common_ptr c) {
    std::longjmp(static_cast<Errors*>(c->client_data)->jump, 1);
}
inline void quiet(j_common_ptr) {}

}  // namespace decoding

// Decodes `stream` with the general decoder, in integer arithmetic and without smoothing the upsampling, so that a
// fragment's pixels can be held to its rectangle of the whole. False on an error, or where the image holds more
// than `most_pixels` pixels (it is then not decoded).
inline bool decode(const uint8_t* stream, size_t length, Decoded& image, uint64_t most_pixels = UINT64_MAX) {
    jpeg_decompress_struct d{};
    decoding::Errors errors{};
    d.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = decoding::leave;
    errors.manager.output_message = decoding::quiet;
    d.client_data = &errors;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream, static_cast<unsigned long>(length));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK || uint64_t{d.image_width} * d.image_height > most_pixels) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    d.dct_method = JDCT_ISLOW;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    image.width = d.output_width;
    image.height = d.output_height;
    image.components = static_cast<uint32_t>(d.output_components);
    const size_t line = size_t{image.width} * image.components;
    image.pixels.resize(line * image.height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = image.pixels.data() + d.output_scanline * line;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    image.clean = errors.manager.num_warnings == 0;
    jpeg_destroy_decompress(&d);
    return true;
}

}  // namespace test_jpeg
