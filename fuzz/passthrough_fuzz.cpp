// Host JPEG streams passed through to the raster hardware, as the image module takes them: whole, as one fragment,
// and cut into a grid of fragments that are re-encoded one by one from a transcode buffer topped up as they go. Each
// way ends in a refusal or in fragment data that are sound: the stream laid out on its boundary with its tables,
// and every re-encoded fragment a well-formed stream of its own size that, where the whole stream decodes cleanly,
// decodes to its rectangle of the whole.
//
// The first three bytes choose the grid (fragment width, height) and the transcode buffer's size; the rest is the
// stream, or the size and pixels of a valid stream that the encoder makes, so that the transcoder also meets every
// kind of coefficient. At start-up a few valid streams made by the encoder are written into the corpus folder.
#include "builder/kwim/jpeg_passthrough.h"
#include "support/jpeg_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace jpeg = velk::images::jpeg;

[[noreturn]] void unsound(const char* what) {
    std::fprintf(stderr, "pass-through: %s\n", what);
    __builtin_trap();
}

// A refused stream fails its image with a recorded error of the class for what the hardware cannot take.
void expect_refusal(jpeg::Verdict verdict) {
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    if (jpeg::report(&errors, verdict) || errors.level == GER_LEVEL_NONE || errors.error_class != GER_CLASS_UNSUPPORTED)
        unsound("a refusal without its class 2 error");
}

// Parses and checks `stream` as the module does; false, with the refusal recorded, unless it is accepted.
bool accepted(const uint8_t* stream, uint32_t length, bool fragmented, jpeg::ParseRecord& r) {
    uint32_t word = 0;
    jpeg::Verdict verdict = jpeg::parse(stream, length, r);
    if (verdict == jpeg::Verdict::accepted) verdict = jpeg::check(stream, length, r, fragmented, &word);
    if (verdict == jpeg::Verdict::accepted) return true;
    expect_refusal(verdict);
    return false;
}

// The image module's bounds: a fragmented stream's data block and its transcode buffer are at most this.
constexpr uint32_t kFragmentDataLimit = 0x100000;
// Beyond this many pixels the general decoder is not asked: the check would cost more than the run.
constexpr uint32_t kDecodeLimit = 1u << 18;

using Image = test_jpeg::Decoded;

// Decodes `stream` with the general decoder; false on an error or any warning of damaged data.
bool decode_cleanly(const uint8_t* stream, size_t length, Image& image) {
    return test_jpeg::decode(stream, length, image, kDecodeLimit) && image.clean;
}

void expect_placed(const std::vector<uint8_t>& data, uint32_t data_size, const uint8_t* stream, uint32_t length,
                   const jpeg::ParseRecord& r) {
    if (data_size != length + jpeg::kFragmentOverhead || data_size > data.size()) unsound("placed size");
    const uint32_t offset = jpeg::stream_offset(r.ecs_offset);
    if (offset < jpeg::kQuantisationBytes || offset > 543 || (offset + r.ecs_offset) % 32 != 0)
        unsound("scan data off their boundary");
    if (std::memcmp(data.data() + offset, stream, length) != 0) unsound("stream changed in placing");
    uint32_t trailing = 0;
    for (uint32_t i = 0; i < 4; ++i) trailing |= uint32_t{data[offset + length + i]} << (8 * i);
    if (trailing != r.ecs_offset) unsound("ECS offset behind the stream");
    uint16_t tables[4][64] = {};
    jpeg::unpack_quantisation(stream, r, tables);
    for (uint32_t t = 0; t < 4; ++t)
        for (uint32_t i = 0; i < 64; ++i)
            if ((data[t * 128 + 2 * i] | data[t * 128 + 2 * i + 1] << 8) != tables[t][i]) unsound("unpacked tables");
}

// A stream handed over whole and kept as one fragment: accepted and placed, or refused.
void pass_whole(const uint8_t* stream, uint32_t length) {
    std::vector<uint8_t> data(size_t{length} + jpeg::kFragmentOverhead);
    std::memcpy(data.data() + jpeg::kQuantisationBytes, stream, length);
    const uint8_t* read = data.data() + jpeg::kQuantisationBytes;
    jpeg::ParseRecord r;
    if (!accepted(read, length, false, r)) return;
    uint32_t size = 0;
    if (!jpeg::place_stream(data.data(), static_cast<uint32_t>(data.size()), read, length, r, &size))
        unsound("a stream in a block of its size did not fit");
    expect_placed(data, size, stream, length, r);
}

struct Grid {
    uint32_t width, height;                    // of the image, as its operand gives it
    uint32_t fragment_width, fragment_height;  // multiples of 8, as the module cuts a passed-through stream
    uint32_t transcode_capacity;
};

// A fragment's stream as the transcoder wrote it: the stream's headers with the fragment's size, entropy-coded data
// in which every FF is stuffed, the end of the image, and nothing the parser would refuse.
void expect_fragment_stream(const uint8_t* out, uint32_t written, const uint8_t* headers, const jpeg::ParseRecord& r,
                            uint32_t width, uint32_t height) {
    if (written < r.ecs_offset + 2) unsound("fragment shorter than its headers");
    const uint32_t sof = r.sof0.offset;
    for (uint32_t i = 0; i < r.ecs_offset; ++i)
        if (out[i] != headers[i] && (i < sof + 5 || i > sof + 8)) unsound("headers changed");
    if (out[written - 2] != 0xFF || out[written - 1] != 0xD9) unsound("fragment does not end the image");
    for (uint32_t i = r.ecs_offset; i + 2 < written; ++i)
        if (out[i] == 0xFF && out[++i] != 0x00) unsound("marker inside the written data");
    jpeg::ParseRecord own;
    uint32_t word = 0;
    if (jpeg::parse(out, written, own) != jpeg::Verdict::accepted ||
        jpeg::check(out, written, own, true, &word) != jpeg::Verdict::accepted)
        unsound("fragment refused by its own parser");
    if (own.width != width || own.height != height || own.ecs_offset != r.ecs_offset || own.eoi != written - 2)
        unsound("fragment's frame or scan");
}

void expect_rectangle(const uint8_t* out, uint32_t written, const Image& whole, uint32_t x, uint32_t y) {
    Image part;
    if (!decode_cleanly(out, written, part)) unsound("fragment of a clean stream does not decode cleanly");
    if (part.components != whole.components || x + part.width > whole.width || y + part.height > whole.height)
        unsound("fragment's decoded size");
    const size_t line = size_t{part.width} * part.components;
    for (uint32_t row = 0; row < part.height; ++row) {
        const uint8_t* expected = whole.pixels.data() + ((size_t{y} + row) * whole.width + x) * whole.components;
        if (std::memcmp(part.pixels.data() + row * line, expected, line) != 0)
            unsound("fragment decodes to other pixels than the whole");
    }
}

// The stream cut into the grid's fragments, row by row and each row left to right. Before each fragment the
// transcode buffer takes as much more of the stream as it has room for; the buffer is parsed and checked as it
// stands, and the fragment's share re-encoded into a data block of the module's size. The first refusal ends the
// image, as it fails the image in the module.
void pass_fragmented(const uint8_t* stream, uint32_t length, const Grid& g, const Image* whole) {
    const uint32_t columns = (g.width + g.fragment_width - 1) / g.fragment_width;
    const uint32_t rows = (g.height + g.fragment_height - 1) / g.fragment_height;
    std::vector<uint8_t> buffer(g.transcode_capacity);
    uint32_t fill = 0, read = 0;
    jpeg::Transcoder t{};
    bool ready = false;
    const uint32_t data_size = std::min(length + jpeg::kFragmentOverhead, kFragmentDataLimit);
    std::vector<uint8_t> data(data_size);
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            const uint32_t x = column * g.fragment_width, y = row * g.fragment_height;
            const uint32_t width = std::min(g.fragment_width, g.width - x);
            const uint32_t height = std::min(g.fragment_height, g.height - y);
            const uint32_t more = std::min(g.transcode_capacity - fill, length - read);
            std::memcpy(buffer.data() + fill, stream + read, more);
            fill += more, read += more;

            jpeg::ParseRecord r;
            if (!accepted(buffer.data(), fill, true, r)) return;
            if (r.width != g.width || r.height != g.height) return;
            if (!ready && !jpeg::transcoder_setup(buffer.data(), fill, r, t)) return;
            ready = true;
            t.data = buffer.data();
            t.length = r.ecs_offset + r.ecs_length;
            const uint32_t room = data_size - jpeg::kFragmentOverhead;
            const jpeg::BlockSpan span{x / 8, (width + 7) / 8, (height + 7) / 8, (g.width + 7) / 8};
            uint8_t* out = data.data() + jpeg::kQuantisationBytes;
            uint32_t written = 0;
            const jpeg::Transcoded outcome =
                jpeg::write_fragment(buffer.data(), r, t, width, height, span, out, room, &written);
            if (outcome != jpeg::Transcoded::written) return;
            if (written > room) unsound("fragment written past its block");
            expect_fragment_stream(out, written, buffer.data(), r, width, height);
            if (whole) expect_rectangle(out, written, *whole, x, y);
            if (span.ends_row()) fill = jpeg::drop_consumed(buffer.data(), fill, r, t);
            if (fill > g.transcode_capacity) unsound("transcode buffer over-full");

            // The module lays the fragment out in place, its stream already at the tables' end.
            const std::vector<uint8_t> copy(out, out + written);
            uint32_t size = 0;
            if (!jpeg::place_stream(data.data(), data_size, out, written, r, &size))
                unsound("a written fragment did not fit its block");
            expect_placed(data, size, copy.data(), written, r);
        }
    }
}

// Fragment sizes in 8 × 8 blocks, or the image's width for strips; columns are bounded because every fragment of
// a row reads the row again from its start.
Grid choose_grid(const uint8_t* choice, const jpeg::ParseRecord& frame) {
    constexpr uint32_t kCapacities[] = {kFragmentDataLimit, 256, 1024, 4096};
    constexpr uint32_t kMostColumns = 64, kMostRows = 256;
    Grid g{frame.width, frame.height, 0, 0, kCapacities[choice[2] & 3]};
    const auto blocks = [](uint32_t pixels) { return (pixels + 7) / 8 * 8; };
    g.fragment_width = choice[0] & 0x80 ? blocks(g.width) : (choice[0] % 16 + 1) * 8;
    g.fragment_height = (choice[1] % 16 + 1) * 8;
    g.fragment_width = std::max(g.fragment_width, blocks((g.width + kMostColumns - 1) / kMostColumns));
    g.fragment_height = std::max(g.fragment_height, blocks((g.height + kMostRows - 1) / kMostRows));
    return g;
}

using test_jpeg::Picture;

// A stream of the encoder's standard tables, one block per component per MCU unless subsampled; the pixels are
// taken over and over, or a pattern when there are none.
std::vector<uint8_t> stream_of(Picture p, const uint8_t* pixels = nullptr, size_t pixel_count = 0) {
    size_t next = 0;
    p.sample = [&](size_t x, uint32_t y) {
        return pixel_count ? pixels[next++ % pixel_count] : static_cast<uint8_t>((x * 11) ^ (y * 7));
    };
    return test_jpeg::encode(p).bytes;
}

// A valid stream made from the input: its size, components and quality from three bytes, its pixels from the rest.
std::vector<uint8_t> made_stream(const uint8_t* data, size_t size) {
    Picture p{data[0] % 64u + 1, data[1] % 64u + 1, data[2] & 1 ? 3 : 1, false, 0, (data[2] >> 1) % 100 + 1};
    return stream_of(p, data + 3, size - 3);
}

void write_file(const std::string& path, const uint8_t* bytes, size_t size) {
    if (std::FILE* existing = std::fopen(path.c_str(), "rb")) {
        std::fclose(existing);
        return;
    }
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes, 1, size, f);
        std::fclose(f);
    }
}

void write_seeds(const char* folder) {
    struct Seed {
        const char* name;
        uint8_t grid[3];
        Picture picture;
    } const seeds[] = {
        {"grey-strips", {0x80, 1, 0}, {24, 40, 1, false, 0, 60}},
        {"colour-side-by-side", {1, 1, 0}, {40, 24, 3, false, 0, 60}},
        {"colour-small-buffer", {0, 0, 1}, {37, 21, 3, false, 0, 95}},
        {"colour-subsampled", {0x80, 1, 0}, {32, 32, 3, true, 0, 60}},
        {"grey-restarts", {0x80, 0, 0}, {16, 24, 1, false, 1, 60}},
    };
    // And two that the target makes itself from a few bytes of pixels.
    const uint8_t made[][12] = {{8, 0x80, 0x80, 39, 17, 3 | 90 << 1, 0, 255, 0, 255, 17, 200},
                                {0x80, 2, 0x82, 63, 40, 1 | 40 << 1, 1, 2, 3, 250, 128, 9}};
    for (const Seed& s : seeds) {
        const std::string path = std::string(folder) + "/seed-" + s.name;
        std::vector<uint8_t> input(s.grid, s.grid + 3);
        const std::vector<uint8_t> stream = stream_of(s.picture);
        input.insert(input.end(), stream.begin(), stream.end());
        write_file(path, input.data(), input.size());
    }
    for (size_t i = 0; i < std::size(made); ++i)
        write_file(std::string(folder) + "/seed-made-" + std::to_string(i), made[i], sizeof made[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The corpus folder is the first argument that is not an option.
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i][0] != '-') {
            write_seeds((*argv)[i]);
            break;
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (size_t{1} << 20)) return 0;
    // With the grid's top bit of its third byte the rest makes a valid stream, else it is the stream. An exact copy
    // either way, so that a read past the stream's end shows.
    const bool made = data[2] & 0x80;
    if (made && size < 6) return 0;
    const std::vector<uint8_t> exact =
        made ? made_stream(data + 3, size - 3) : std::vector<uint8_t>(data + 3, data + size);
    const auto length = static_cast<uint32_t>(exact.size());
    pass_whole(exact.data(), length);

    jpeg::ParseRecord frame;
    if (jpeg::parse(exact.data(), length, frame) != jpeg::Verdict::accepted || frame.width == 0 || frame.height == 0)
        return 0;
    Image whole;
    const bool clean =
        decode_cleanly(exact.data(), length, whole) && whole.width == frame.width && whole.height == frame.height;
    pass_fragmented(exact.data(), length, choose_grid(data, frame), clean ? &whole : nullptr);
    return 0;
}
