/*
 * Checks the code that packs 8- or 16-bit contone samples into fields of 1, 2 or 4 bits, either by
 * dropping low bits or by screening against a dither matrix. The main path builds random matrices,
 * tags, registration masks and samples, works out each field with a slow oracle, and compares
 * whole buffers, so that stray writes show as well as wrong fields. The instance's ticket carries
 * the dither sets and the plane stride, and has to be filled in before a pack call. Smaller tests
 * compare constant runs with pixel-by-pixel packing and pin worked thresholds, kept neighbouring
 * bits and the registration table's intervals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "output_fixture.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/halftone/packer.h"
#include "support/test_allocator.h"

namespace {

using namespace output_test;

// Size of a plane in cells, not thresholds: at 2 output bits an 8 by 3 plane holds 24 cells of 3
// thresholds, 72 values.
struct PlaneSpec {
    uint32_t width, height;
};

// A matrix of random ascending cells, whose thresholds may reach the full value.
SO_DitherMatrix* random_matrix(test::TestAllocator& allocator, std::mt19937& random, uint32_t output_bits,
                               uint32_t bit_depth, const std::vector<PlaneSpec>& planes,
                               std::vector<std::vector<uint16_t>>& storage) {
    // One threshold fewer than there are levels: 1, 3 or 15 for 1, 2 or 4 bits, so that counting
    // the passed ones gives 0 up to the largest field value.
    const uint32_t per_cell = (1u << output_bits) - 1;
    std::vector<SO_HalftonePlane> described(planes.size());
    storage.clear();
    for (size_t p = 0; p < planes.size(); ++p) {
        std::vector<uint16_t> values;
        const uint32_t top = (1u << bit_depth) - 1;
        for (uint32_t cell = 0; cell < planes[p].width * planes[p].height; ++cell) {
            std::vector<uint16_t> thresholds(per_cell);
            // The remainder is taken by top + 1, so 0 and the full value both occur, and a cell
            // may hold the same threshold twice.
            for (auto& t : thresholds) t = static_cast<uint16_t>(random() % (top + 1));
            // Ascending within the cell, which a search that stops at the first threshold not
            // passed depends on. The oracle counts them all and would not mind the order.
            std::sort(thresholds.begin(), thresholds.end());
            values.insert(values.end(), thresholds.begin(), thresholds.end());
        }
        storage.push_back(values);
        described[p].width = planes[p].width;
        described[p].height = planes[p].height;
    }
    // Bytes at depths up to 8, words above.
    std::vector<std::vector<uint8_t>> bytes(planes.size());
    // The byte vectors end with this function and `storage` is cleared by the next call, so the
    // matrix must not depend on either once the conversion returns.
    for (size_t p = 0; p < planes.size(); ++p) {
        if (bit_depth <= 8) {
            bytes[p].assign(storage[p].begin(), storage[p].end());
            described[p].thresholds = bytes[p].data();
        } else {
            described[p].thresholds = storage[p].data();
        }
    }
    SO_HalftoneInfo info{};
    info.planes = described.data();
    info.plane_count = static_cast<uint8_t>(planes.size());
    info.bit_depth = static_cast<uint8_t>(bit_depth);
    info.output_bits = static_cast<uint8_t>(output_bits);
    SO_DitherMatrix* matrix = nullptr;
    EXPECT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 1, &matrix));
    return matrix;
}

// One combination to test. `n` is the samples per pixel. `planar` puts each component in its own
// plane, `plane_stride` bytes after the last; otherwise a pixel's fields lie side by side.
// `constant` repeats one pixel, tag and digireg byte over the run. `registration` moves the
// threshold row per component and so matters only when screening.
struct PackCase {
    int sample_bytes;  // 1 or 2
    uint32_t bits;
    int n;
    bool planar;
    bool screened;
    bool constant;
    bool registration;
};

// What one sample of one pixel becomes, found without the packers' cursors: the thresholds below it, and all of them
// when it is full.
template <class T>
uint32_t oracle_level(const SO_DitherMatrix* matrix, int n, int c, uint32_t column, uint32_t row_line, uint32_t v) {
    // Planes are numbered in reverse of the components: with n = 4, component 0 uses planes[3] and
    // component 3 uses planes[0].
    const SO_DitherPlane* plane = matrix->planes[n - 1 - c];
    const T* cell = reinterpret_cast<const T*>(plane->thresholds) +
                    static_cast<size_t>(row_line % plane->height) * plane->width * plane->thresholds_per_cell +
                    static_cast<size_t>(column % plane->width) * plane->thresholds_per_cell;
    uint32_t level = 0;
    // Strictly below means that a full sample could never pass a threshold at the full value, so
    // it is made to pass them all. A zero sample passes none. With thresholds 64, 128 and 192, a
    // sample of 64 gives 0 and 130 gives 2.
    const bool full = v == std::numeric_limits<T>::max();
    for (uint32_t t = 0; t < plane->thresholds_per_cell; ++t) level += cell[t] < v || full;
    return level;
}

// Writes one field, counting bits from the top of each byte, and keeps the other bits. With bits =
// 2 and bit = 10 it goes to the second byte, shift 4, mask 0x30. The field must not cross a byte,
// which holds because bits is 1, 2 or 4 and bit is a multiple of it.
void put_field(std::vector<uint8_t>& bytes, size_t offset, uint64_t bit, uint32_t bits, uint32_t value) {
    uint8_t& byte = bytes[offset + bit / 8];
    const uint32_t shift = 8 - bits - bit % 8;
    const uint32_t mask = ((1u << bits) - 1) << shift;
    byte = static_cast<uint8_t>((byte & ~mask) | (value << shift));
}

class PackerTest : public ::testing::TestWithParam<PackCase> {};

// Packs 40 random runs on one line and compares them with the oracle. T is the contone sample
// type, and the matrices are built at the same depth, so that samples and thresholds compare
// directly.
template <class T>
void run_case(const PackCase& pc, uint32_t seed) {
    std::mt19937 random(seed);
    test::TestAllocator allocator;
    Instance instance(format(pc.bits, static_cast<uint32_t>(pc.n), false, GBC_MODEL_SUBTRACTIVE),
                      format(sizeof(T) * 8, static_cast<uint32_t>(pc.n), false, GBC_MODEL_SUBTRACTIVE));
    std::vector<std::vector<uint16_t>> storage;
    std::vector<SO_DitherMatrix*> matrices;
    const uint32_t depth = sizeof(T) == 1 ? 8 : 16;
    // The position in `matrices` is the tag that selects the matrix. Here the four planes differ
    // in size, so that using the wrong plane for a component is likely to show.
    matrices.push_back(random_matrix(allocator, random, pc.bits, depth, {{8, 3}, {16, 2}, {8, 5}, {24, 1}}, storage));
    matrices.push_back(random_matrix(allocator, random, pc.bits, depth, {{5, 3}}, storage));  // one plane, odd width
    matrices.push_back(random_matrix(allocator, random, pc.bits, depth, {{8, 4}}, storage));  // one plane, whole bytes
    const int32_t line = 37;
    instance.instance->current_line = line;
    for (SO_DitherMatrix* m : matrices) {
        for (uint32_t p = 0; p < m->plane_count; ++p) SOUT_dither_set_row(m->planes[p], line, 0);
    }
    // Without dither sets on the ticket the packers take the plain path, which keeps only the top
    // bits of each sample.
    if (pc.screened) {
        instance.ticket.dither_sets = matrices.data();
        instance.ticket.dither_set_count = static_cast<int32_t>(matrices.size());
    }
    // 512 bytes leave ample room: the longest planar run, 90 pixels of 4 bits, takes 45 bytes and
    // at most one more for its starting bit.
    const int32_t stride = pc.planar ? 512 : 0;
    instance.ticket.plane_stride = stride;
    DigiShiftPoint table{};
    SO_OutInfo info{};
    if (pc.registration) {
        // The intervals cover columns 3 to 37, while runs start at 0 to 22 and may reach column
        // 111, so columns before the first interval and after the last one are met too.
        table.interval_width = 7;
        table.interval_count = 5;
        table.start_x = 3;
        for (auto& plane : table.shifts) {
            for (auto& s : plane) s = static_cast<uint8_t>(random() % 9);
        }
        info.digireg_table = &table;
        instance.instance->out_info = &info;
    }

    for (int trial = 0; trial < 40; ++trial) {
        const int32_t x = static_cast<int32_t>(random() % 23);
        const int32_t count = 1 + static_cast<int32_t>(random() % 90);
        std::vector<T> contone(static_cast<size_t>(count) * pc.n);
        for (auto& v : contone) v = static_cast<T>(random());
        if (pc.constant) {
            for (int32_t i = 1; i < count; ++i) std::copy_n(contone.begin(), pc.n, contone.begin() + i * pc.n);
        }
        std::vector<uint8_t> tags(count), digireg(count);
        const bool one = pc.constant;
        const uint8_t tag0 = static_cast<uint8_t>(random() % 4);  // 3 lies beyond the array: matrix 0
        const uint8_t mask0 = static_cast<uint8_t>(random() % 16);
        for (int32_t i = 0; i < count; ++i) {
            // Mostly repeats the byte before, so that tags and masks come in stretches of varying
            // length with changes inside a run; a constant run keeps its first value throughout.
            tags[i] = one || random() % 4 ? (i ? tags[i - 1] : tag0) : static_cast<uint8_t>(random() % 4);
            digireg[i] = one || random() % 5 ? (i ? digireg[i - 1] : mask0) : static_cast<uint8_t>(random() % 16);
        }
        // Both buffers start from the same random bytes, so a packer that disturbs a bit outside
        // its fields fails the comparison.
        std::vector<uint8_t> expected(4 * 512, 0), actual;
        for (auto& b : expected) b = static_cast<uint8_t>(random());
        actual = expected;

        // The oracle, pixel by pixel.
        const uint32_t b = pc.bits;
        // Screening needs one sample per pixel or separate planes. For several samples side by
        // side the oracle leaves the buffer as it was.
        const bool screened = pc.screened && (pc.n == 1 || pc.planar);
        if (pc.screened && !screened) {
            // Several samples screened without planes: nothing is written.
        } else {
            int32_t shifts[4] = {};
            // No 4-bit mask equals 99, so the first pixel always looks its shifts up.
            uint32_t last_mask = 99;
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t column = static_cast<uint32_t>(x + i);
                // A clear digireg bit asks for a shift, hence the inversion: a byte of 15 gives
                // mask 0 and shifts nothing.
                const uint32_t mask = ~digireg[i] & 0xFu;
                if (pc.registration && screened && mask != last_mask) {
                    // The lookup writes only the entries whose mask bits are set, so the others
                    // must be cleared or they would keep the shifts of the mask before. Shifts are
                    // looked up where the mask changes and then held, even when the run goes on
                    // into another interval.
                    std::fill(std::begin(shifts), std::end(shifts), 0);
                    SOUT_digireg_get_cur_gap(x + i, &table, mask, shifts);
                    last_mask = mask;
                }
                const SO_DitherMatrix* matrix = tags[i] < matrices.size() ? matrices[tags[i]] : matrices[0];
                for (int c = 0; c < pc.n; ++c) {
                    const uint32_t v = contone[static_cast<size_t>(i) * pc.n + c];
                    uint32_t field;
                    if (screened) {
                        // Shifts follow the order of the planes, not of the components, and move
                        // the row down before the remainder by the plane's height is taken.
                        const uint32_t shift = pc.registration ? static_cast<uint32_t>(shifts[pc.n - 1 - c]) : 0;
                        field = oracle_level<T>(matrix, pc.n, c, column, static_cast<uint32_t>(line) + shift, v);
                    } else {
                        // Keeps the top b bits: an 8-bit 200 at 2 bits is 200 >> 6 = 3.
                        field = v >> (8 * sizeof(T) - b);
                    }
                    if (pc.planar) {
                        // The buffer begins at the byte that holds column x, so only the bit
                        // within that byte is added: x = 5 at 2 bits starts at bit 10 % 8 = 2.
                        put_field(expected, static_cast<size_t>(c) * stride, (uint64_t(x) * b) % 8 + uint64_t(i) * b, b,
                                  field);
                    } else {
                        // Here a pixel takes n * b bits, so x = 3 with three 1-bit samples starts
                        // at bit 9 % 8 = 1.
                        put_field(expected, 0, (uint64_t(x) * pc.n * b) % 8 + (uint64_t(i) * pc.n + c) * b, b, field);
                    }
                }
            }
        }

        // One descriptor serves planar output too: the further planes are found from its address
        // by the ticket's `plane_stride`.
        SO_OutBufDesc desc{};
        desc.data = actual.data();
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &desc;
        velk::output::pack<T>(instance.get(), contone.data(), count, out, tags.data(), digireg.data(), x, pc.n,
                              pc.constant, one, one, false);
        ASSERT_EQ(actual, expected) << "trial " << trial << " x " << x << " count " << count;

        // Any split of a stretch gives the same bytes. Registration shifts are taken where the digireg byte changes,
        // and the band loop cuts spans at interval boundaries, so a split is only neutral without them.
        if (!pc.constant && !pc.registration && count > 2) {
            std::vector<uint8_t> split = expected;
            // From 1 to count - 1, so neither piece is empty.
            const int32_t cut = 1 + static_cast<int32_t>(random() % (count - 1));
            const uint32_t pixel_bits = pc.planar ? b : b * pc.n;
            for (auto [from, to] : {std::pair{0, cut}, std::pair{cut, count}}) {
                SO_OutBufDesc piece{};
                // Each piece is handed the byte that holds its first pixel, and the packer finds
                // the bit from the column. With 1-bit planes, x = 5 and from = 6 give byte 11 / 8
                // = 1, and column 11 gives bit 3 in it.
                piece.data = split.data() + (uint64_t(x) * pixel_bits % 8 + uint64_t(from) * pixel_bits) / 8;
                SO_OutBufs piece_out{};
                piece_out.buffer_count = 1;
                piece_out.buffers = &piece;
                velk::output::pack<T>(instance.get(), contone.data() + static_cast<size_t>(from) * pc.n, to - from,
                                      piece_out, tags.data() + from, digireg.data() + from, x + from, pc.n, false,
                                      false, false, false);
            }
            ASSERT_EQ(split, expected) << "split at " << cut;
        }
    }
    for (SO_DitherMatrix* m : matrices) SO_free_dither_matrix(&allocator, m);
}

// Seeds are fixed, so a failing trial can be repeated exactly.
TEST_P(PackerTest, MatchesPixelByPixelOracle) {
    const PackCase pc = GetParam();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        if (pc.sample_bytes == 1) {
            run_case<uint8_t>(pc, seed);
        } else {
            run_case<uint16_t>(pc, seed);
        }
    }
}

// Planar output is tried only for several samples, and registration only with screening, as the
// shifts do nothing but choose threshold rows.
std::vector<PackCase> pack_cases() {
    std::vector<PackCase> cases;
    for (int bytes : {1, 2}) {
        for (uint32_t bits : {1u, 2u, 4u}) {
            for (int n : {1, 3, 4}) {
                for (bool screened : {false, true}) {
                    for (bool constant : {false, true}) {
                        cases.push_back({bytes, bits, n, n > 1, screened, constant, false});
                        if (screened) cases.push_back({bytes, bits, n, n > 1, screened, constant, true});
                    }
                }
                if (n > 1) cases.push_back({bytes, bits, n, false, false, false, false});  // plain chunky
                if (n > 1) cases.push_back({bytes, bits, n, false, true, false, false});   // screened without planes
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllPackers, PackerTest, ::testing::ValuesIn(pack_cases()));

// A constant run of 1-bit output from bytes, on planes of whole-byte widths, gives the bytes that screening each of
// its pixels gives, with and without registration, from any column and over runs much longer than a period, for
// every sample value, blank and full ones included.
TEST(Packer, ConstantRunsMatchTheirPixelsScreenedOneByOne) {
    std::mt19937 random(1616);
    test::TestAllocator allocator;
    std::vector<std::vector<uint16_t>> storage;
    // Every width is a multiple of 8, so at 1 bit per pixel each row of the screen repeats after
    // whole bytes.
    SO_DitherMatrix* matrices[] = {
        random_matrix(allocator, random, 1, 8, {{8, 3}, {16, 2}, {24, 5}, {64, 1}}, storage),
        random_matrix(allocator, random, 1, 8, {{8, 8}}, storage),
    };
    DigiShiftPoint table{};
    table.interval_width = 16;
    table.interval_count = 4;
    for (auto& plane : table.shifts)
        for (auto& shift : plane) shift = static_cast<uint8_t>(random() % 9);
    SO_OutInfo info{};
    info.digireg_table = &table;
    for (int trial = 0; trial < 600; ++trial) {
        const int32_t n = trial % 2 ? 4 : 1;
        Instance instance(format(1, static_cast<uint32_t>(n), false, GBC_MODEL_SUBTRACTIVE),
                          format(8, static_cast<uint32_t>(n), false, GBC_MODEL_SUBTRACTIVE));
        instance.instance->current_line = static_cast<int32_t>(random() % 100);
        instance.ticket.dither_sets = matrices;
        instance.ticket.dither_set_count = 2;
        instance.ticket.plane_stride = 128;
        if (trial % 3 == 0) instance.instance->out_info = &info;
        const int32_t x = static_cast<int32_t>(random() % 64);
        // Up to 700 pixels, many times the widest plane's 64 columns, in every fourth trial. Those
        // trials have n = 1, and the runs still fit the 128 bytes of a plane.
        const int32_t count = 1 + static_cast<int32_t>(trial % 4 == 0 ? random() % 700 : random() % 40);
        const uint8_t tag = static_cast<uint8_t>(random() % 2), digireg = static_cast<uint8_t>(random() % 16);
        std::vector<uint8_t> pixel(n), samples(size_t(count) * n), tags(count, tag), digiregs(count, digireg);
        // Blank and full samples, which set every bit alike whatever the thresholds, among the rest.
        const uint8_t uniform[] = {0, 0xFF};
        for (auto& v : pixel) v = random() % 3 ? static_cast<uint8_t>(random()) : uniform[random() % 2];
        for (int32_t i = 0; i < count; ++i) std::copy(pixel.begin(), pixel.end(), samples.begin() + i * n);
        std::vector<uint8_t> want(4 * 128);
        for (auto& b : want) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> got = want;
        // Packs the same samples either way. The flag only says that the pixel, tag and digireg
        // byte hold for the whole run; the arrays are filled in full, so both calls have valid
        // input.
        auto pack_into = [&](std::vector<uint8_t>& bytes, bool constant) {
            SO_OutBufDesc desc{};
            desc.data = bytes.data();
            SO_OutBufs out{};
            out.buffer_count = 1;
            out.buffers = &desc;
            velk::output::pack<uint8_t>(instance.get(), samples.data(), count, out, tags.data(), digiregs.data(), x, n,
                                        constant, constant, constant, false);
        };
        pack_into(want, false);
        pack_into(got, true);
        ASSERT_EQ(got, want) << "trial " << trial << " x " << x << " count " << count << " n " << n;
    }
    for (SO_DitherMatrix* m : matrices) SO_free_dither_matrix(&allocator, m);
}

// The search of a cell, on worked thresholds.
TEST(Packer, LevelsOfWorkedCells) {
    test::TestAllocator allocator;
    Instance instance(format(2, 1, false, GBC_MODEL_SUBTRACTIVE), format(8, 1, false, GBC_MODEL_SUBTRACTIVE));
    const uint8_t two_bit[] = {64, 128, 192};
    SO_HalftonePlane plane{};
    plane.width = plane.height = 1;
    plane.thresholds = two_bit;
    SO_HalftoneInfo info{&plane, 0, 1, 8, 2};
    SO_DitherMatrix* matrix = nullptr;
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 0, &matrix));
    instance.ticket.dither_sets = &matrix;
    instance.ticket.dither_set_count = 1;
    // 64 equals the first threshold and so does not pass it, while 65 does. 200 passes all three
    // and lands in the top two bits of the second byte.
    const uint8_t values[] = {50, 64, 65, 130, 200};
    uint8_t out_byte[2] = {};
    SO_OutBufDesc desc{};
    desc.data = out_byte;
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &desc;
    // One byte each for five pixels, which is why the calls below pass the two flags after
    // `constant` as true. A digireg of 15 asks for no shift.
    const uint8_t tag = 0, digireg = 15;
    sout_pack_8_to_2bpp_and_insert(instance.get(), values, 5, &out, &tag, &digireg, 0, 1, false, true, true, false);
    EXPECT_EQ(out_byte[0], 0b00000110);  // 0, 0, 1, 2
    EXPECT_EQ(out_byte[1] >> 6, 3);
    SO_free_dither_matrix(&allocator, matrix);

    uint8_t four_bit[15];
    // Thresholds 16, 32 and so on to 240: 100 passes the six up to 96, and 255 passes all fifteen,
    // which makes 0x6F.
    for (int i = 0; i < 15; ++i) four_bit[i] = static_cast<uint8_t>(16 * (i + 1));
    plane.thresholds = four_bit;
    info.output_bits = 4;
    // The ticket points at the variable `matrix`, not at the matrix itself, so the new one takes
    // effect without setting the ticket again. The old one had to be freed first, before its
    // pointer is overwritten.
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 0, &matrix));
    instance.ticket.output_format.bits = 4;
    const uint8_t more[] = {100, 255};
    out_byte[0] = 0;
    sout_pack_8_to_4bpp_and_insert(instance.get(), more, 2, &out, &tag, &digireg, 0, 1, false, true, true, false);
    EXPECT_EQ(out_byte[0], 0x6F);
    SO_free_dither_matrix(&allocator, matrix);
}

// A full sample passes a threshold at the full value, so that white screens to every bit set, while the sample just
// below it does not; at either contone depth. The cell is the last one of the shipped 2-bit screen.
template <class T>
uint8_t screened_byte(const T (&thresholds)[3], const T (&values)[3]) {
    // Screens three samples on a single cell at column 0 and returns the byte. The fields fill it
    // from the top, and the last two bits stay at their starting 0.
    test::TestAllocator allocator;
    constexpr uint32_t kDepth = 8 * sizeof(T);
    Instance instance(format(2, 1, false, GBC_MODEL_ADDITIVE), format(kDepth, 1, false, GBC_MODEL_ADDITIVE));
    SO_HalftonePlane plane{};
    plane.width = plane.height = 1;
    plane.thresholds = thresholds;
    const SO_HalftoneInfo info{&plane, 0, 1, static_cast<uint8_t>(kDepth), 2};
    SO_DitherMatrix* matrix = nullptr;
    EXPECT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 0, &matrix));
    instance.ticket.dither_sets = &matrix;
    instance.ticket.dither_set_count = 1;
    uint8_t byte = 0;
    SO_OutBufDesc desc{};
    desc.data = &byte;
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &desc;
    const uint8_t tag = 0, digireg = 15;
    velk::output::pack<T>(instance.get(), values, 3, out, &tag, &digireg, 0, 1, false, true, true, false);
    SO_free_dither_matrix(&allocator, matrix);
    return byte;
}

TEST(Packer, FullSamplesPassThresholdsAtTheFullValue) {
    // 170 passes only 84, since it equals the second threshold; 254 passes two; 255 passes the
    // third only by the rule for full samples. The 16-bit thresholds are these times 257.
    EXPECT_EQ(screened_byte<uint8_t>({84, 170, 255}, {170, 254, 255}), 0b0110'1100);  // 1, 2, 3
    EXPECT_EQ(screened_byte<uint16_t>({21588, 43690, 65535}, {43690, 65534, 65535}), 0b0110'1100);
}

TEST(Packer, PlainKeepsNeighbouringBits) {
    Instance instance(format(1, 1, false, GBC_MODEL_SUBTRACTIVE), format(8, 1, false, GBC_MODEL_SUBTRACTIVE));
    const uint8_t values[] = {200, 100};
    uint8_t byte = 0xA5;  // 1010 0101
    SO_OutBufDesc desc{};
    desc.data = &byte;
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &desc;
    // Starting at column 3 puts the two pixels at bits 0x10 and 0x08. With no dither sets the top
    // bit of each sample decides, so 200 gives 1 and 100 gives 0, and no tags or digireg bytes are
    // needed to choose a matrix or a shift.
    sout_pack_8_to_1bpp_and_insert(instance.get(), values, 2, &out, nullptr, nullptr, 3, 1, false, true, true, true);
    EXPECT_EQ(byte, 0xB5);  // bit 0x10 set, bit 0x08 clear, the others kept
}

TEST(Packer, RegistrationTableGaps) {
    DigiShiftPoint table{};
    table.interval_width = 10;
    table.interval_count = 3;
    table.start_x = 5;
    for (int i = 0; i < 3; ++i) table.shifts[0][i] = static_cast<uint8_t>(i + 1);
    int32_t shifts[4] = {-1, -1, -1, -1};
    // Column 2 lies before the table's start at 5 and takes the first interval. Mask 8 selects the
    // first plane alone.
    EXPECT_EQ(SOUT_digireg_get_cur_gap(2, &table, 8, shifts), 0);
    EXPECT_EQ(shifts[0], 1);
    EXPECT_EQ(shifts[1], -1);  // mask bit clear: not written
    // (15 - 5) / 10 = 1: a column on a boundary belongs to the interval that begins there. Column
    // 1000, past the end, stays in the last interval, 2.
    EXPECT_EQ(SOUT_digireg_get_cur_gap(15, &table, 8, shifts), 1);
    EXPECT_EQ(SOUT_digireg_get_cur_gap(1000, &table, 8, shifts), 2);
    // With no intervals there is nothing to look up, so the table must be reported as unusable.
    table.interval_count = 0;
    EXPECT_FALSE(SOUT_digireg_table_usable(&table));
}

}  // namespace
