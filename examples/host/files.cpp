// Pages out to files: PNG for grey and RGB, TIFF for CMYK; and dither matrices in from their text files.
#include "host/host.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <memory>

namespace host {

// PNG holds grey and RGB, with or without opacity, at 8 or 16 bits; packed depths are widened to 8 bits.
namespace {

// Samples of one row as PNG wants them: big-endian at 16 bits.
void png_row(const Raster& raster, uint32_t y, uint32_t samples, int depth, uint8_t* line) {
    for (uint32_t x = 0; x < raster.width; ++x)
        for (uint32_t c = 0; c < samples; ++c) {
            const uint32_t v = raster.sample(x, y, c);
            // Samples lie interleaved, depth / 8 bytes each: at 16 bits with three samples, sample
            // 1 of pixel 2 starts at byte (2 * 3 + 1) * 2 = 14.
            const size_t i = (size_t(x) * samples + c) * (depth / 8);
            // The sample is treated as 16 bits wide, so its high byte alone serves at depth 8:
            // 0x1234 gives 0x12 there, and 0x12 then 0x34 at depth 16.
            line[i] = uint8_t(v >> 8);
            if (depth == 16) line[i + 1] = uint8_t(v);
        }
}

// libpng reports failure by longjmp, so this frame holds nothing that needs destroying.
bool encode_png(FILE* file, const Raster& raster, uint32_t dpi, uint8_t* line) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A later libpng error comes back here with setjmp returning nonzero. Testing `info` first
    // keeps png_jmpbuf away from a null `png`, and neither pointer changes after this line, so
    // both still hold their values after the jump.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const bool opacity = raster.format.opacity;
    const int type = raster.format.channels == 1 ? (opacity ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                                                 : (opacity ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    const int depth = raster.format.bits == 16 ? 16 : 8;
    const uint32_t samples = raster.format.channels + (opacity ? 1 : 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, raster.width, raster.height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // PNG counts pixels a metre.
    if (dpi) {
        // Adding 0.5 before the cast rounds to the nearest: 72 dpi is 2834.65 pixels a metre and
        // is stored as 2835.
        const auto per_metre = png_uint_32(dpi / 0.0254 + 0.5);
        png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
    }
    // The header fields and the resolution must be set before this call, which writes them out
    // ahead of the rows.
    png_write_info(png, info);
    for (uint32_t y = 0; y < raster.height; ++y) {
        png_row(raster, y, samples, depth, line);
        png_write_row(png, line);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Checks the page's format before opening the path, so a page that PNG cannot hold leaves an
// existing file untouched. A `dpi` of 0 writes no resolution.
bool write_png(const Raster& raster, const std::string& path, std::string* error, uint32_t dpi) {
    if (raster.format.model == GBC_MODEL_SUBTRACTIVE || (raster.format.channels != 1 && raster.format.channels != 3)) {
        *error = "PNG holds only grey and RGB pages";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = "cannot write " + path;
        return false;
    }
    const uint32_t samples = raster.format.channels + (raster.format.opacity ? 1 : 0);
    // Two bytes a sample is enough for either depth. The buffer lives in this frame, which the
    // longjmp does not unwind, so it is freed normally after a failure too.
    std::vector<uint8_t> line(size_t(raster.width) * samples * 2);
    const bool encoded = encode_png(file, raster, dpi, line.data());
    // The file is closed whether or not encoding worked, and since fclose flushes what is still
    // buffered, its result counts towards success.
    const bool closed = std::fclose(file) == 0;
    if (!encoded) *error = "libpng failed on " + path;
    return encoded && closed;
}

// TIFF takes the rows as they are, at any depth: separated for CMYK, else grey or RGB.
bool write_tiff(const Raster& raster, const std::string& path, std::string* error, uint32_t dpi) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) {
        *error = "cannot write " + path;
        return false;
    }
    const bool cmyk = raster.format.model == GBC_MODEL_SUBTRACTIVE;
    // The sample count includes the opacity and must be set before the extra-samples tag, which
    // libtiff checks against it.
    const uint16_t samples = uint16_t(raster.format.channels + (raster.format.opacity ? 1 : 0));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(raster.format.bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 cmyk                          ? PHOTOMETRIC_SEPARATED
                 : raster.format.channels == 1 ? PHOTOMETRIC_MINISBLACK
                                               : PHOTOMETRIC_RGB);
    if (cmyk) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    if (raster.format.opacity) {
        // Marks the sample after the colours as opacity that has not been multiplied into them.
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Strips are compressed independently: a page of 1000 rows makes 15 strips of 64 and a last
    // one of 40.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
    if (dpi) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(dpi));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(dpi));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    bool ok = true;
    // libtiff takes a non-const buffer and may alter it while encoding, so each row is written
    // from a copy and the raster stays as it was.
    std::vector<uint8_t> line(raster.stride);
    for (uint32_t y = 0; ok && y < raster.height; ++y) {
        std::copy(raster.row(y), raster.row(y) + raster.stride, line.begin());
        ok = TIFFWriteScanline(tiff, line.data(), y, 0) == 1;
    }
    // Reached after a failed row as well, since closing is what frees the handle.
    TIFFClose(tiff);
    if (!ok) *error = "libtiff failed on " + path;
    return ok;
}

SO_DitherMatrix* read_dither_matrix(const std::string& path, int bits, int planes, GMM_Inst* allocator,
                                    std::string* error) {
    // The deleter closes the file on every return once it is open; unique_ptr does not call it for
    // a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) {
        *error = "cannot open the dither matrix " + path;
        return nullptr;
    }
    // Receives the identifier that the reader hands back, which goes no further than this
    // function.
    int32_t id = 0;
    SO_DitherMatrix* matrix = SO_read_dither_matrix(allocator, file.get(), bits, planes, &id);
    if (!matrix)
        *error = path + " holds no dither matrix of " + std::to_string(planes) + " plane(s) for " +
                 std::to_string(bits) + "-bit output";
    return matrix;
}

}  // namespace host
