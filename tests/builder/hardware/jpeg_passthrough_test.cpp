// Host JPEG streams for the raster hardware's decoder: accepted with the standard tables, refused otherwise, and
// never read past their end.
#include "builder/kwim/jpeg_passthrough.h"
#include "support/jpeg_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace velk::images::jpeg;

using Encoded = test_jpeg::Stream;

// A baseline stream of the encoder's standard tables.
Encoded encode(int width, int height, int components, int restart_rows = 0, bool subsample = false) {
    test_jpeg::Picture p;
    p.width = static_cast<uint32_t>(width);
    p.height = static_cast<uint32_t>(height);
    p.components = components;
    p.subsample = subsample;
    p.restart_rows = restart_rows;
    return test_jpeg::encode(p);
}

// The offset of the first occurrence of marker FF `code`.
size_t find_marker(const std::vector<uint8_t>& s, uint8_t code) {
    // A plain byte search, not a walk over the segments. An empty stream gives SIZE_MAX too, and
    // callers add offsets to the result without testing it, so ask only for markers the stream is
    // sure to hold.
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == code) return i;
    return SIZE_MAX;
}

// Runs the two stages in order: check() works on the record that parse() fills, so it is reached
// only after an accepted parse, and a refusal by either comes back as the one verdict.
Verdict verdict_of(const std::vector<uint8_t>& s, bool fragmented = false, uint32_t* word = nullptr) {
    ParseRecord r;
    const Verdict v = parse(s.data(), static_cast<uint32_t>(s.size()), r);
    if (v != Verdict::accepted) return v;
    uint32_t w = 0;
    // Without a caller's word, the local one takes the result, so check() has a place to write in
    // either case.
    return check(s.data(), static_cast<uint32_t>(s.size()), r, fragmented, word ? word : &w);
}

TEST(JpegPassThrough, StandardStreamsAreAcceptedWithTheirTablesAndRoles) {
    const Encoded colour = encode(24, 16, 3);
    uint32_t word = 0;
    // The word holds three groups of 2-bit fields, one field per component, at bits 0, 8 and 16:
    // component 1 with table 1 puts its ones at bits 2, 10 and 18.
    ASSERT_EQ(verdict_of(colour.bytes, false, &word), Verdict::accepted);
    // Quantisation 0, 1, 1; luminance roles for component 0, chrominance for 1 and 2.
    EXPECT_EQ(word, (0u | 1u << 2 | 1u << 4) | (1u << 10 | 1u << 12) | (1u << 18 | 1u << 20));

    ParseRecord r;
    ASSERT_EQ(parse(colour.bytes.data(), static_cast<uint32_t>(colour.bytes.size()), r), Verdict::accepted);
    EXPECT_EQ(r.components, 3u);
    EXPECT_EQ(r.ecs_offset + r.ecs_length, r.eoi);
    uint16_t tables[4][64] = {};
    unpack_quantisation(colour.bytes.data(), r, tables);
    // The stream holds each table in zig-zag order; entry i takes the stream's value at zig-zag position zz(i).
    constexpr uint8_t zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // The index goes through zz twice, once for the stream's order and once for the order of the
    // result. For i = 2, zz[2] = 8 and zz[8] = 17, so the entry is the encoder's value 17.
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) ASSERT_EQ(tables[t][i], colour.quantisation[t][zz[zz[i]]]) << t << " " << i;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(tables[2][i] | tables[3][i], 0);

    EXPECT_EQ(verdict_of(encode(8, 8, 1).bytes), Verdict::accepted);
}

TEST(JpegPassThrough, TablesTheHardwareLacksAreRefused) {
    // Each case spoils its own copy of this one accepted stream, so a refusal can come from that
    // change alone.
    const std::vector<uint8_t> good = encode(16, 16, 3).bytes;
    struct Case {
        const char* name;
        void (*mutate)(std::vector<uint8_t>&);
        Verdict verdict;
    };
    const Case cases[] = {
        {"an AC luminance count changed",
         [](std::vector<uint8_t>& s) {
             // The AC luminance table: class 1, identifier 0, then its counts.
             for (size_t i = 0; i + 2 < s.size(); ++i)
                 if (s[i] == 0x10 && s[i + 1] == 0 && s[i + 2] == 2 && s[i + 3] == 1 && s[i + 4] == 3) {
                     // The counts 3 and 3 become 2 and 4. The total stays the same, so the
                     // segment's length still fits and only the comparison with the standard table
                     // can notice.
                     s[i + 4] = 2, s[i + 5] = 4;  // same total, other codes
                     return;
                 }
             FAIL() << "no AC luminance table";
         },
         Verdict::non_standard_table},
        {"the AC luminance table in a DC slot",
         [](std::vector<uint8_t>& s) {
             for (size_t i = 0; i + 2 < s.size(); ++i)
                 if (s[i] == 0x10 && s[i + 1] == 0 && s[i + 2] == 2) {
                     // The high half of this byte is the class: 0x10 is AC table 0, 0x00 is DC
                     // table 0.
                     s[i] = 0x00;
                     return;
                 }
         },
         Verdict::ac_table_for_dc},
        {"data between the scan and the end",
         [](std::vector<uint8_t>& s) {
             // The end marker is the last two bytes. The comment segment goes in front of it, its
             // length of 4 counting the length field and the two letters.
             const size_t eoi = s.size() - 2;
             const uint8_t comment[] = {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'};
             s.insert(s.begin() + static_cast<long>(eoi), comment, comment + sizeof comment);
         },
         Verdict::ecs_not_to_eoi},
        {"a DQT identifier past the four slots", [](std::vector<uint8_t>& s) { s[find_marker(s, 0xDB) + 4] = 0x07; },
         Verdict::malformed},
        {"a scan selector past the two tables", [](std::vector<uint8_t>& s) { s[find_marker(s, 0xDA) + 6] = 0x22; },
         Verdict::malformed},
        {"no frame header", [](std::vector<uint8_t>& s) { s[find_marker(s, 0xC0) + 1] = 0xC2; }, Verdict::malformed},
        {"a segment length past the stream", [](std::vector<uint8_t>& s) { s[find_marker(s, 0xC4) + 2] = 0xF0; },
         Verdict::malformed},
        {"a scan whose components are not in the frame's order",
         [](std::vector<uint8_t>& s) {
             // Behind the marker, the length and the component count, the first component's
             // identifier is at 5 and its table selectors at 6; the next pair starts at 7. Only
             // the identifiers are swapped.
             const size_t sos = find_marker(s, 0xDA);
             std::swap(s[sos + 5], s[sos + 7]);
         },
         Verdict::malformed},
        {"tables after the scan of a stream without its end",
         [](std::vector<uint8_t>& s) {
             // The copied piece is 4 + 65 = 69 bytes: marker and length, then the identifier and
             // 64 values. Taking off the end marker before appending puts it straight behind the
             // scan data.
             const size_t dqt = find_marker(s, 0xDB);
             const std::vector<uint8_t> table(s.begin() + static_cast<long>(dqt),
                                              s.begin() + static_cast<long>(dqt + 4 + 65));
             s.resize(s.size() - 2);
             s.insert(s.end(), table.begin(), table.end());
         },
         Verdict::ecs_not_to_eoi},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = good;
        c.mutate(s);
        EXPECT_EQ(verdict_of(s), c.verdict) << c.name;
    }
}

TEST(JpegPassThrough, WhatFollowsTheEndOfTheImageIsNotTheImages) {
    const Encoded e = encode(16, 16, 1);
    std::vector<uint8_t> s = e.bytes;
    // Another luminance table behind the end of the image.
    const uint8_t other[] = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    // The length 0x43 is 67: itself, the identifier and 64 values. The segment is thus well formed
    // and names table 0, so a parser that went on past the end would take 0x77 for the first
    // entry.
    s.insert(s.end(), other, other + sizeof other);
    s.insert(s.end(), 64, 0x77);
    ParseRecord r;
    ASSERT_EQ(parse(s.data(), static_cast<uint32_t>(s.size()), r), Verdict::accepted);
    uint32_t word = 0;
    EXPECT_EQ(check(s.data(), static_cast<uint32_t>(s.size()), r, false, &word), Verdict::accepted);
    EXPECT_LT(r.dqt[0].offset, r.ecs_offset);
    uint16_t tables[4][64] = {};
    unpack_quantisation(s.data(), r, tables);
    EXPECT_EQ(tables[0][0], e.quantisation[0][0]);
}

TEST(JpegPassThrough, RestartsAndSubsamplingAreRefusedOnlyWhenFragmenting) {
    const std::vector<uint8_t> s = encode(16, 32, 1, 1).bytes;
    EXPECT_EQ(verdict_of(s, false), Verdict::accepted);
    EXPECT_EQ(verdict_of(s, true), Verdict::restart_when_fragmented);
    const std::vector<uint8_t> subsampled = encode(32, 32, 3, 0, true).bytes;
    EXPECT_EQ(verdict_of(subsampled, false), Verdict::accepted);
    EXPECT_EQ(verdict_of(subsampled, true), Verdict::subsampled_when_fragmented);
}

TEST(JpegPassThrough, TruncatedAndMutatedStreamsAreNeverReadPastTheirEnd) {
    const std::vector<uint8_t> good = encode(16, 16, 3).bytes;
    ParseRecord whole;
    ASSERT_EQ(parse(good.data(), static_cast<uint32_t>(good.size()), whole), Verdict::accepted);
    // Every prefix is tried, the empty one included. A cut ahead of the scan data must be refused;
    // from there on either outcome will do, because only the reading is under test.
    for (size_t length = 0; length < good.size(); ++length) {
        // An exact copy, so that a read past the end shows.
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
        const Verdict v = verdict_of(cut);
        if (length < whole.ecs_offset) {
            EXPECT_NE(v, Verdict::accepted) << length;
        }
    }
    std::mt19937 random(3);
    // Up to three bytes change per round, none beyond the first byte of the scan data, which aims
    // the damage at the segments. The verdict is ignored, since a change may leave the stream
    // acceptable.
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> s = good;
        for (int k = 0; k < 3; ++k)
            s[std::uniform_int_distribution<size_t>(0, whole.ecs_offset)(random)] = static_cast<uint8_t>(random());
        (void)verdict_of(s);
    }
}

// Cuts `stream` into fragments of `fw` x `fh` pixels, row by row and left to right as the image module visits them,
// and holds each fragment's decoded pixels to the same rectangle of the whole stream's.
void expect_fragments_decode_to_the_whole(const std::vector<uint8_t>& stream, int fw, int fh) {
    SCOPED_TRACE(testing::Message() << "fragments of " << fw << " x " << fh);
    test_jpeg::Decoded decoded;
    ASSERT_TRUE(test_jpeg::decode(stream.data(), stream.size(), decoded));
    const int width = static_cast<int>(decoded.width), height = static_cast<int>(decoded.height);
    const int channels = static_cast<int>(decoded.components);
    const std::vector<uint8_t>& whole = decoded.pixels;
    ParseRecord r;
    ASSERT_EQ(parse(stream.data(), static_cast<uint32_t>(stream.size()), r), Verdict::accepted);
    uint32_t word = 0;
    ASSERT_EQ(check(stream.data(), static_cast<uint32_t>(stream.size()), r, true, &word), Verdict::accepted);
    // One transcoder serves all the fragments. Neither the span nor the other arguments say which
    // row of the image is wanted, so that position can only come from the calls before: a skipped
    // or reordered fragment would yield other pixels.
    Transcoder t;
    ASSERT_TRUE(transcoder_setup(stream.data(), static_cast<uint32_t>(stream.size()), r, t));
    const uint32_t image_columns = static_cast<uint32_t>(width + 7) / 8;
    for (int y = 0; y < height; y += fh) {
        for (int x = 0; x < width; x += fw) {
            SCOPED_TRACE(testing::Message() << "fragment at " << x << ", " << y);
            // Fragments at the right and lower edges are cut to the image: 40 pixels in steps of
            // 16 leave 8 for the last column.
            const int w = std::min(fw, width - x), h = std::min(fh, height - y);
            // A fragment has to start on a block boundary, so x / 8 is exact only for fragment
            // widths that are multiples of 8. Sizes are rounded up: 4 remaining lines take one row
            // of blocks.
            const BlockSpan span{static_cast<uint32_t>(x / 8), static_cast<uint32_t>(w + 7) / 8,
                                 static_cast<uint32_t>(h + 7) / 8, image_columns};
            std::vector<uint8_t> fragment(stream.size() + 64);
            uint32_t written = 0;
            ASSERT_EQ(write_fragment(stream.data(), r, t, static_cast<uint32_t>(w), static_cast<uint32_t>(h), span,
                                     fragment.data(), static_cast<uint32_t>(fragment.size()), &written),
                      Transcoded::written);
            fragment.resize(written);
            test_jpeg::Decoded part;
            ASSERT_TRUE(test_jpeg::decode(fragment.data(), fragment.size(), part));
            ASSERT_EQ(static_cast<int>(part.width), w);
            ASSERT_EQ(static_cast<int>(part.height), h);
            const std::vector<uint8_t>& pixels = part.pixels;
            for (int row = 0; row < h; ++row) {
                // Rows of the whole picture are as long as the image, those of the fragment only w
                // pixels. With 40 pixels and 3 channels, the fragment at 16, 16 starts at (16 * 40
                // + 16) * 3 = 1968.
                const auto from = whole.begin() + static_cast<long>(((y + row) * width + x) * channels);
                ASSERT_TRUE(std::equal(from, from + w * channels, pixels.begin() + row * w * channels))
                    << "row " << row;
            }
        }
    }
}

TEST(JpegPassThrough, TranscodedFragmentsDecodeToTheirRectanglesOfTheWholeStream) {
    struct Case {
        int width, height, components, fragment_width, fragment_height;
    } const cases[] = {
        {24, 32, 1, 24, 8},                        // strips the width of the image
        {24, 32, 3, 24, 8},  {40, 32, 1, 16, 16},  // side by side, the last column narrower
        {40, 36, 3, 16, 16},                       // and the last row shorter, not a whole block high
        {37, 20, 3, 8, 8},                         // single blocks, the image's last block column partly outside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " in " << c.fragment_width << " x "
                                        << c.fragment_height << ", " << c.components << " components");
        expect_fragments_decode_to_the_whole(encode(c.width, c.height, c.components).bytes, c.fragment_width,
                                             c.fragment_height);
    }
}

TEST(JpegPassThrough, AFragmentThatCannotBeWrittenWhollyIsRefused) {
    const std::vector<uint8_t> stream = encode(24, 32, 3).bytes;
    ParseRecord r;
    ASSERT_EQ(parse(stream.data(), static_cast<uint32_t>(stream.size()), r), Verdict::accepted);
    // One strip of the 24 x 32 image: from block column 0, 3 columns by 1 row, in an image 3
    // columns wide.
    const BlockSpan strip{0, 3, 1, 3};
    uint32_t written = 0;
    {
        // A block too small for the data: refused, not overrun.
        std::vector<uint8_t> small(r.ecs_offset + 4);
        Transcoder t;
        ASSERT_TRUE(transcoder_setup(stream.data(), static_cast<uint32_t>(stream.size()), r, t));
        EXPECT_EQ(write_fragment(stream.data(), r, t, 24, 8, strip, small.data(), static_cast<uint32_t>(small.size()),
                                 &written),
                  Transcoded::no_room);
    }
    std::vector<uint8_t> out(stream.size() + 64);
    {
        // Data at hand that end within the fragment's blocks.
        Transcoder t;
        ASSERT_TRUE(transcoder_setup(stream.data(), r.ecs_offset + 20, r, t));
        // Only 20 bytes of scan data are admitted, while the fragment asks for all 3 x 4 blocks of
        // three components, 36 in all. The buffer holds the whole stream, so the stop has to come
        // from the length and not from the memory.
        t.length = r.ecs_offset + 20;
        EXPECT_EQ(write_fragment(stream.data(), r, t, 24, 32, {0, 3, 4, 3}, out.data(),
                                 static_cast<uint32_t>(out.size()), &written),
                  Transcoded::out_of_data);
    }
    {
        // A marker inside the entropy-coded data stops the reader.
        std::vector<uint8_t> marked = stream;
        // 0xFF 0xD3 is a restart marker, and this stream was encoded without restarts. The record
        // was parsed from the unchanged stream, so the marker is met by the transcoder alone.
        marked[r.ecs_offset + 4] = 0xFF, marked[r.ecs_offset + 5] = 0xD3;
        Transcoder t;
        ASSERT_TRUE(transcoder_setup(marked.data(), static_cast<uint32_t>(marked.size()), r, t));
        EXPECT_EQ(write_fragment(marked.data(), r, t, 24, 32, {0, 3, 4, 3}, out.data(),
                                 static_cast<uint32_t>(out.size()), &written),
                  Transcoded::damaged);
    }
}

TEST(JpegPassThrough, StreamIsPlacedSoThatItsScanDataAreAligned) {
    // 0 and 32 need no shift from 512, while 31 and 607 need one byte. 600 needs 8, for 520 + 600
    // = 1120 = 35 * 32.
    for (uint32_t ecs : {0u, 31u, 32u, 600u, 607u}) {
        const uint32_t offset = stream_offset(ecs);
        EXPECT_GE(offset, 512u);
        EXPECT_LE(offset, 543u);
        EXPECT_EQ((offset + ecs) % 32, 0u) << ecs;
    }
    EXPECT_EQ(stream_offset(600), 520u);

    // A stream read into its fragment at the table offset moves to its aligned place, the ECS offset behind it.
    const std::vector<uint8_t> stream = encode(16, 16, 3).bytes;
    ParseRecord r;
    ASSERT_EQ(parse(stream.data(), static_cast<uint32_t>(stream.size()), r), Verdict::accepted);
    const auto length = static_cast<uint32_t>(stream.size());
    std::vector<uint8_t> data(length + kFragmentOverhead, 0xEE);
    // The stream already lies in the buffer it is to be moved within, so source and target overlap
    // and the move has to allow for it.
    std::copy(stream.begin(), stream.end(), data.begin() + kQuantisationBytes);
    uint32_t size = 0;
    ASSERT_TRUE(place_stream(data.data(), static_cast<uint32_t>(data.size()), data.data() + kQuantisationBytes, length,
                             r, &size));
    // 547 is the largest stream offset, 543, plus 4 bytes, so the size does not depend on how far
    // this stream was shifted.
    EXPECT_EQ(size, length + 547);
    const uint32_t offset = stream_offset(r.ecs_offset);
    EXPECT_EQ((offset + r.ecs_offset) % 32, 0u);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), data.begin() + offset));
    EXPECT_EQ(data[offset + length] | data[offset + length + 1] << 8, static_cast<int>(r.ecs_offset));
    uint16_t tables[4][64] = {};
    unpack_quantisation(stream.data(), r, tables);
    // Each table takes 64 * 2 = 128 bytes, so table 1 starts at byte 128, low byte first.
    EXPECT_EQ(data[128] | data[129] << 8, tables[1][0]);
    // One byte less than the size reported above must be refused. The source is now the moved
    // stream, at its aligned offset.
    EXPECT_FALSE(place_stream(data.data(), length + 546, data.data() + offset, length, r, &size)) << "no room";
}

}  // namespace
