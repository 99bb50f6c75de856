/*
 * Packs a run of 8-bit or 16-bit samples into fields of 1, 2 or 4 bits, by dropping low bits or by
 * counting the thresholds a sample passes. pack_bits checks the arguments and chooses pack_plain
 * or pack_screened; both write through FieldWriter, which merges partial bytes with what the
 * buffer holds. pack_screened splits the run where the tag or shift mask changes and walks one
 * threshold row per plane for each piece. Where a constant run allows it, only a stretch ending on
 * a byte boundary is made and copy_constant_run repeats its last period. Row shifts are looked up
 * only in a table that SOUT_digireg_table_usable accepts.
 */
#include "renderer/output/halftone/packer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "renderer/output/halftone/screen_bytes.h"
#include "renderer/output/store/replicate.h"
#include "renderer/render_records.h"

namespace {

template <class T>
constexpr unsigned kSampleBits = 8 * sizeof(T);

// Writes fields of Bits bits from a bit position on, a whole byte at a time; only the first and the last byte keep
// the bits around the fields.
template <unsigned Bits>
class FieldWriter {
public:
    // `bit` must be a multiple of Bits: as Bits divides 8, no field then straddles two bytes. With
    // Bits 2 and bit 12, writing starts in byte 1 at position 4.
    FieldWriter(uint8_t* base, uint64_t bit) : byte_(base + bit / 8), position_(bit % 8), start_(position_) {}

    // `field` must be below 2^Bits, since higher bits would spill into the fields before it. With
    // Bits 2 at position 4 the field shifts left by 2 and lands in bits 3 and 2.
    void put(uint32_t field) {
        pending_ |= field << (8 - Bits - position_);
        position_ += Bits;
        if (position_ == 8) {
            // Bits ahead of start_ belong to earlier pixels and stay: a start of 4 gives mask
            // 0x0F. Later bytes start at 0 and are replaced whole.
            const uint32_t mask = 0xFFu >> start_;
            *byte_ = static_cast<uint8_t>((*byte_ & ~mask) | pending_);
            ++byte_;
            position_ = start_ = 0;
            pending_ = 0;
        }
    }

    // At a byte boundary whole bytes go straight in, or are written by the caller from next_byte() on and skipped.
    bool at_byte() const { return position_ == 0; }
    // Valid only while at_byte() holds; otherwise the pending fields would end up in the wrong
    // byte.
    void put_byte(uint32_t byte) { *byte_++ = static_cast<uint8_t>(byte); }
    uint8_t* next_byte() const { return byte_; }
    void skip_bytes(int32_t bytes) { byte_ += bytes; }

    // Must follow the last put, or the fields of an unfilled byte are lost. With nothing pending
    // it touches no memory, so a run that ends on a byte boundary does not access the byte after
    // it.
    void finish() {
        if (position_ <= start_) return;
        // Both ends of the byte are kept: start 2 and position 6 give 0x3F & 0xFC = 0x3C, so only
        // the four middle bits change.
        const uint32_t mask = (0xFFu >> start_) & (0xFFu << (8 - position_));
        *byte_ = static_cast<uint8_t>((*byte_ & ~mask) | pending_);
    }

private:
    uint8_t* byte_;
    uint32_t position_;  // from the most significant bit
    uint32_t start_;     // the first bit of this byte that is ours
    uint32_t pending_ = 0;
};

// The number of thresholds that v passes (screened_value), by a binary search of the cell's ascending thresholds.
template <class T, unsigned Bits>
inline uint32_t level_of(const T* cell, T sample) {
    const uint32_t v = velk::output::screened_value(sample);
    if constexpr (Bits == 1) {
        return v > cell[0];
    } else if constexpr (Bits == 2) {
        // Three thresholds make four levels. With 50, 100, 150 and v = 120, cell[1] passes so r is
        // 2, cell[2] fails, and the level is 2.
        const uint32_t r = cell[1] < v ? 2 : 0;
        return r + (cell[r] < v);
    } else {
        // Fifteen thresholds make levels 0 to 15 in four compares. r never exceeds 14 at the last
        // lookup, so the search stays within the cell.
        uint32_t r = cell[7] < v ? 8 : 0;
        if (cell[r + 3] < v) r += 4;
        if (cell[r + 1] < v) r += 2;
        return r + (cell[r] < v);
    }
}

// A run of `total_pixels` equal fields of `pixel_bits` bits whose first `head` pixels are written, the head ending on a
// byte boundary one whole period of bytes after where the copied pattern starts: the rest repeats the byte one
// period back, and the last byte keeps the bits that lie beyond the run.
void copy_constant_run(uint8_t* plane, uint64_t first_bit, int32_t head, int32_t total_pixels, uint32_t pixel_bits,
                       uint32_t period_bytes) {
    // For one-bit pixels with first_bit 3, head 13 and 30 pixels in all, 17 bits remain: they
    // start at byte 2, take 3 bytes, and leave 7 bits beyond the run.
    const uint64_t remaining = static_cast<uint64_t>(total_pixels - head) * pixel_bits;
    // Without this, a run that ended within its head would give bytes = 0 and the code below would
    // access d[-1].
    if (total_pixels <= head || period_bytes == 0) return;
    uint8_t* d = plane + (first_bit + static_cast<uint64_t>(head) * pixel_bits) / 8;
    const uint64_t bytes = (remaining + 7) / 8;
    const uint32_t beyond = static_cast<uint32_t>(8 * bytes - remaining);
    uint8_t* pattern = d - period_bytes;
    // Read before the copy, which overwrites the whole last byte, including bits that belong to
    // the pixels after the run.
    const uint8_t kept = d[bytes - 1];
    // The length counts the source period too, so it is period_bytes more than the bytes being
    // filled.
    velk::output::replicate(pattern, period_bytes, period_bytes + bytes);
    const uint32_t keep_mask = (1u << beyond) - 1;
    d[bytes - 1] = static_cast<uint8_t>((d[bytes - 1] & ~keep_mask) | (kept & keep_mask));
}

// A nonzero stride gives each sample its own plane; a zero stride packs the n samples of a pixel
// side by side, so a pixel is then n * Bits wide. Sample k goes to plane k, and its top Bits bits
// are kept: 0xB7 at 2 bits becomes 2.
template <class T, unsigned Bits>
void pack_plain(uint8_t* base, const T* contone, int32_t count, int32_t n, int32_t x, int32_t stride, bool constant) {
    constexpr unsigned kShift = kSampleBits<T> - Bits;
    const uint32_t column = static_cast<uint32_t>(x);
    const bool planar = stride != 0;
    const uint32_t pixel_bits = planar ? Bits : static_cast<uint32_t>(n) * Bits;
    // base already points at the byte that holds column x, so only the offset inside that byte is
    // needed.
    const uint64_t first_bit = (static_cast<uint64_t>(column) * pixel_bits) % 8;
    int32_t head = count;
    if (constant) {
        int32_t to_boundary = 0;
        while ((static_cast<uint64_t>(column) + to_boundary) * pixel_bits % 8 != 0) ++to_boundary;
        // The fewest pixels that fill whole bytes. Three samples of 2 bits make 6-bit pixels: 4
        // pixels fill 3 bytes. From column 1 the boundary is 3 pixels on, so the head is 7 pixels
        // and ends at bit 48.
        const int32_t period_pixels = static_cast<int32_t>(8 / std::gcd(8u, pixel_bits));
        head = std::min(count, to_boundary + period_pixels);
    }
    const uint32_t period_bytes = std::lcm(8u, pixel_bits) / 8;
    // A step of 0 rereads the first pixel, the only one a constant run has to supply.
    const ptrdiff_t step = constant ? 0 : n;
    if (!planar) {
        FieldWriter<Bits> writer(base, first_bit);
        const T* pixel = contone;
        for (int32_t i = 0; i < head; ++i, pixel += step) {
            for (int32_t k = 0; k < n; ++k) writer.put(pixel[k] >> kShift);
        }
        writer.finish();
        if (constant) copy_constant_run(base, first_bit, head, count, pixel_bits, period_bytes);
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        uint8_t* plane = base + static_cast<ptrdiff_t>(k) * stride;
        FieldWriter<Bits> writer(plane, first_bit);
        const T* sample = contone + k;
        for (int32_t i = 0; i < head; ++i, sample += step) writer.put(*sample >> kShift);
        writer.finish();
        if (constant) copy_constant_run(plane, first_bit, head, count, pixel_bits, period_bytes);
    }
}

// The first index after `from`, below `end`, whose byte differs from bytes[from]; else `end`. Eight bytes at a time.
int32_t end_of_equal_bytes(const uint8_t* bytes, int32_t from, int32_t end) {
    const uint8_t value = bytes[from];
    // The multiplication copies the value into all eight bytes, so the XOR below is zero only
    // where the whole word matches.
    const uint64_t pattern = 0x0101010101010101ull * value;
    int32_t i = from + 1;
    for (; end - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (const uint64_t differ = word ^ pattern) {
            // The lowest address is the low end of a little-endian word and the high end of a
            // big-endian one, so zeros are counted from that end. If the fourth byte is the first
            // to differ, the count is 24 to 31 and divides to 3.
            const int first =
                std::endian::native == std::endian::little ? std::countr_zero(differ) : std::countl_zero(differ);
            return i + first / 8;
        }
    }
    while (i < end && bytes[i] == value) ++i;
    return i;
}

// What screens one sample: its plane and the row that the pixel's line and registration shift select.
template <class T>
struct PlaneWalk {
    const T* row = nullptr;
    const T* row_end = nullptr;
    uint32_t width = 0;
    uint32_t cell_units = 0;

    bool usable() const { return row != nullptr; }
    // The row repeats across the page from column 0, so runs that start at different columns stay
    // in phase with each other.
    const T* cell_at(uint32_t column) const { return row + (column % width) * cell_units; }
};

// With registration the row is worked out from the line and shift, wrapped by the height; without
// it the plane's own row_start is used, or the first row if that is null. row_bytes is a byte
// offset, so it is applied before the cast to T.
template <class T>
PlaneWalk<T> walk_of(const SO_DitherPlane* plane, bool registered, uint32_t line, uint32_t shift) {
    PlaneWalk<T> walk;
    if (!plane || !plane->thresholds || plane->width == 0 || plane->height == 0) return walk;
    const uint8_t* row = plane->row_start ? plane->row_start : plane->thresholds;
    if (registered) row = plane->thresholds + static_cast<size_t>((line + shift) % plane->height) * plane->row_bytes;
    walk.row = reinterpret_cast<const T*>(row);
    walk.width = plane->width;
    walk.cell_units = plane->thresholds_per_cell;
    walk.row_end = walk.row + static_cast<size_t>(plane->width) * plane->thresholds_per_cell;
    return walk;
}

// A constant run of 1-bit output from 8-bit samples, on planes whose widths are whole bytes: each plane's pattern
// bytes are made once and copied, which gives the bytes that screening a period and copying it back gives.
struct ConstantScreen {
    const SO_DitherMatrix& matrix;
    bool registered;
    uint32_t line;
    const int32_t* shifts;

    // False, with nothing written, unless every plane that the samples meet has a row of one-byte thresholds.
    bool write(const uint8_t* samples, int32_t count, uint32_t column, int32_t n, uint8_t* base, int32_t stride) const {
        // All planes are checked before the first is written, so that after a false return the
        // caller can screen the run the general way from untouched output.
        if (matrix.value_bytes != 1) return false;
        PlaneWalk<uint8_t> walks[SO_DITHER_MAX_PLANES];
        for (int32_t c = 0; c < n; ++c) {
            // Samples and matrix planes run in opposite orders: with n = 4, sample 0 uses plane 3
            // and its shift. Output planes follow the sample order.
            const int32_t plane = n - 1 - c;
            walks[c] = walk_of<uint8_t>(matrix.planes[plane], registered, line, static_cast<uint32_t>(shifts[plane]));
            if (!walks[c].usable() || walks[c].cell_units != 1) return false;
        }
        for (int32_t c = 0; c < n; ++c) {
            velk::output::screen_constant_run(samples[c], walks[c].row, walks[c].width, column, count,
                                              base + static_cast<ptrdiff_t>(c) * stride);
        }
        return true;
    }
};

template <class T, unsigned Bits>
void pack_screened(SO_Inst* instance, uint8_t* base, const T* contone, int32_t count, const uint8_t* tags,
                   const uint8_t* digireg, int32_t x, int32_t n, bool constant, bool one_tag, bool one_digireg) {
    const SO_RenderTicket& ticket = *instance->ticket;
    const int32_t stride = ticket.plane_stride;
    if (n > 1 && stride == 0) return;  // several samples screened need planes
    // The shift and walk arrays have room for this many planes only.
    if (n > SO_DITHER_MAX_PLANES) return;

    const DigiShiftPoint* table = instance->out_info ? instance->out_info->digireg_table : nullptr;
    const bool registered = SOUT_digireg_table_usable(table) && digireg;
    const uint32_t line = static_cast<uint32_t>(instance->current_line);
    const uint32_t column = static_cast<uint32_t>(x);
    const uint64_t first_bit = (static_cast<uint64_t>(column) * Bits) % 8;
    const ptrdiff_t step = constant ? 0 : n;

    // A tag outside the table or with an empty slot falls back to set 0. That slot may be null as
    // well, so callers test the result.
    auto matrix_of = [&](uint8_t tag) -> const SO_DitherMatrix* {
        const SO_DitherMatrix* matrix = tag < ticket.dither_set_count ? ticket.dither_sets[tag] : nullptr;
        return matrix ? matrix : ticket.dither_sets[0];
    };
    auto tag_at = [&](int32_t i) { return one_tag ? tags[0] : tags[i]; };
    // A clear bit in the digireg byte asks for a shift: 0x0D inverts to 2, which shifts plane 2
    // alone.
    auto mask_at = [&](int32_t i) { return ~static_cast<uint32_t>(one_digireg ? digireg[0] : digireg[i]) & 0xFu; };

    int32_t end = count;
    const SO_DitherMatrix* constant_matrix = nullptr;
    if (constant && one_tag && one_digireg) {
        constant_matrix = matrix_of(tags[0]);
        // Repeating bytes needs one matrix and one mask for the whole run and plane widths that
        // are multiples of 8. Failing any of these, constant_matrix goes back to null and every
        // pixel is screened.
        bool whole_bytes = constant_matrix && constant_matrix->period > 0;
        for (int32_t c = 0; whole_bytes && c < n; ++c) {
            const SO_DitherPlane* plane = constant_matrix->planes[n - 1 - c];
            whole_bytes = plane && plane->width % 8 == 0;
        }
        if (whole_bytes) {
            const uint32_t per_byte = 8 / Bits;
            const uint32_t to_boundary = (per_byte - column % per_byte) % per_byte;
            // At 2 bits from column 5 with a period of 16, the boundary is 3 pixels on, so end is
            // 19 and falls at column 24, a byte boundary. The 64-bit sum keeps a large period from
            // wrapping.
            end = static_cast<int32_t>(std::min<uint64_t>(count, to_boundary + uint64_t{constant_matrix->period}));
        } else {
            constant_matrix = nullptr;
        }
    }

    if constexpr (sizeof(T) == 1 && Bits == 1) {
        if (constant_matrix) {
            int32_t run_shifts[SO_DITHER_MAX_PLANES] = {};
            if (registered) SOUT_digireg_get_cur_gap(x, table, mask_at(0), run_shifts);
            const ConstantScreen screen{*constant_matrix, registered, line, run_shifts};
            if (screen.write(contone, count, column, n, base, stride)) return;
        }
    }

    int32_t shifts[SO_DITHER_MAX_PLANES] = {};
    // Masks are at most 15, so 16 matches none and the first registered piece loads its shifts.
    uint32_t last_mask = 16;  // no mask yet
    for (int32_t start = 0; start < end;) {
        const uint8_t tag = tag_at(start);
        // digireg may be null when registration is off, so the mask is read only when it is on.
        const uint32_t mask = registered ? mask_at(start) : 0;
        int32_t stop = start + 1;
        if (!registered) {
            stop = one_tag ? end : end_of_equal_bytes(tags, start, end);
        } else {
            while (stop < end && tag_at(stop) == tag && mask_at(stop) == mask) ++stop;
        }
        if (registered && mask != last_mask) {
            // The lookup stores only the planes in the mask; without clearing, a plane that has
            // left the mask would keep its old shift.
            std::memset(shifts, 0, sizeof shifts);
            SOUT_digireg_get_cur_gap(x + start, table, mask, shifts);
            last_mask = mask;
        }
        const SO_DitherMatrix* matrix = matrix_of(tag);
        // Thresholds are read as T, so the matrix must store values of the same size as the
        // samples.
        if (matrix && matrix->value_bytes == sizeof(T)) {
            for (int32_t c = 0; c < n; ++c) {
                const int32_t plane_index = n - 1 - c;
                const PlaneWalk<T> walk = walk_of<T>(matrix->planes[plane_index], registered, line,
                                                     static_cast<uint32_t>(shifts[plane_index]));
                if (!walk.usable()) continue;
                const T* cell = walk.cell_at(column + static_cast<uint32_t>(start));
                // Two pieces can meet inside one byte. Each starts a new writer at its own bit,
                // and the masks keep the fields that the piece before put there.
                FieldWriter<Bits> writer(base + static_cast<ptrdiff_t>(c) * stride,
                                         first_bit + static_cast<uint64_t>(start) * Bits);
                const T* sample = contone + static_cast<ptrdiff_t>(start) * step + c;
                // Must be called exactly once per pixel, in order, as it advances both the sample
                // and the cell and wraps the cell at the row's end.
                auto next_level = [&] {
                    const uint32_t level = level_of<T, Bits>(cell, *sample);
                    sample += step;
                    cell += walk.cell_units;
                    if (cell >= walk.row_end) cell = walk.row;
                    return level;
                };
                constexpr int32_t kPerByte = 8 / Bits;
                int32_t i = start;
                // Single fields go first, up to a byte boundary, because the whole-byte paths
                // below bypass the pending bits.
                for (; i < stop && !writer.at_byte(); ++i) writer.put(next_level());
                if constexpr (sizeof(T) == 1 && Bits == 1) {
                    // Whole bytes of one-threshold cells from stepping samples: a chunk at a time.
                    const int32_t bytes = (stop - i) / kPerByte;
                    if (bytes > 0 && step != 0 && walk.cell_units == 1) {
                        const uint32_t phase = static_cast<uint32_t>(cell - walk.row);
                        velk::output::screen_bytes({sample, static_cast<int32_t>(step), walk.row, walk.width, phase,
                                                    writer.next_byte(), bytes});
                        writer.skip_bytes(bytes);
                        const int32_t pixels = bytes * kPerByte;
                        sample += static_cast<ptrdiff_t>(pixels) * step;
                        // The block call moves none of these local positions, so they are advanced
                        // here. From phase 7 in a row of 10 cells, 16 pixels lead to cell 23 % 10
                        // = 3.
                        cell = walk.row + (phase + static_cast<uint32_t>(pixels)) % walk.width;
                        i += pixels;
                    }
                }
                for (; stop - i >= kPerByte; i += kPerByte) {
                    uint32_t byte = 0;
                    // Earlier pixels move up as later ones enter, which leaves the first in the
                    // most significant bits.
                    for (int32_t k = 0; k < kPerByte; ++k) byte = (byte << Bits) | next_level();
                    writer.put_byte(byte);
                }
                for (; i < stop; ++i) writer.put(next_level());
                writer.finish();
            }
        }
        start = stop;
    }
    // Runs after the screening loop because it copies the last period written there. If end
    // already equals count, the copy returns at once.
    if (constant_matrix) {
        for (int32_t c = 0; c < n; ++c) {
            copy_constant_run(base + static_cast<ptrdiff_t>(c) * stride, first_bit, end, count, Bits,
                              constant_matrix->period * Bits / 8);
        }
    }
}

}  // namespace

namespace velk::output {

template <class T, unsigned Bits>
void pack_bits(SO_Inst* instance, const void* contone, int32_t count, const SO_OutBufs* out, const uint8_t* tags,
               const uint8_t* digireg, int32_t x, int32_t n, bool constant, bool one_tag, bool one_digireg,
               bool plain) {
    // Bad or empty arguments leave the output untouched. Only the first buffer is used, with
    // planes found by stride inside it.
    if (count <= 0 || n <= 0 || !out || out->buffer_count < 1 || !out->buffers[0].data) return;
    const SO_RenderTicket* ticket = instance->ticket;
    const T* samples = static_cast<const T*>(contone);
    // Screening needs a ticket, at least one dither set and tags; if one is absent the run is
    // packed plainly. With no ticket the stride is taken as 0, so samples are interleaved.
    const bool screened = !plain && ticket && ticket->dither_set_count > 0 && ticket->dither_sets && tags;
    if (!screened) {
        pack_plain<T, Bits>(out->buffers[0].data, samples, count, n, x, ticket ? ticket->plane_stride : 0, constant);
    } else {
        pack_screened<T, Bits>(instance, out->buffers[0].data, samples, count, tags, digireg, x, n, constant, one_tag,
                               one_digireg);
    }
}

// The header only declares the template while its packer constants take these addresses, so each
// pairing used there has to be instantiated here.
template void pack_bits<uint8_t, 1>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                    int32_t, int32_t, bool, bool, bool, bool);
template void pack_bits<uint8_t, 2>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                    int32_t, int32_t, bool, bool, bool, bool);
template void pack_bits<uint8_t, 4>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                    int32_t, int32_t, bool, bool, bool, bool);
template void pack_bits<uint16_t, 1>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                     int32_t, int32_t, bool, bool, bool, bool);
template void pack_bits<uint16_t, 2>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                     int32_t, int32_t, bool, bool, bool, bool);
template void pack_bits<uint16_t, 4>(SO_Inst*, const void*, int32_t, const SO_OutBufs*, const uint8_t*, const uint8_t*,
                                     int32_t, int32_t, bool, bool, bool, bool);

}  // namespace velk::output

// The count limit keeps interval indexes inside the table's shift arrays, and a positive width
// keeps the division in SOUT_digireg_get_cur_gap from dividing by zero.
bool SOUT_digireg_table_usable(const DigiShiftPoint* table) {
    return table && table->interval_width > 0 && table->interval_width <= INT32_MAX && table->interval_count >= 1 &&
           table->interval_count <= DIGISHIFT_INTERVALS;
}

int32_t SOUT_digireg_get_cur_gap(int32_t x, const DigiShiftPoint* table, uint32_t mask, int32_t shifts[4]) {
    int32_t index = 0;
    // Columns left of start_x use interval 0 and those past the end use the last. With start 100,
    // width 50 and 4 intervals, x = 210 gives 2 and x = 400 gives 6, held to 3.
    if (x >= table->start_x && table->interval_width > 0) {
        // Worked out in 64 bits, since the difference of two 32-bit columns may not fit in 32.
        const int64_t interval = (int64_t{x} - table->start_x) / int64_t{table->interval_width};
        const int64_t last = int64_t{table->interval_count} - 1;
        index = static_cast<int32_t>(interval < last ? interval : (last < 0 ? 0 : last));
    }
    // Guards the array lookup below even when interval_count is larger than the table's arrays.
    if (index >= DIGISHIFT_INTERVALS) index = DIGISHIFT_INTERVALS - 1;
    for (int p = 0; p < DIGISHIFT_PLANES; ++p) {
        if (mask & (8u >> p)) shifts[p] = table->shifts[p][index];
    }
    return index;
}

// Slots 1 to 3 take 8-bit samples and 9 to 11 take 16-bit ones: 16-bit samples at depth class 2
// use slot 10. Callers must test for null; pack() sends classes of 8 and above to slot 0 or 8, so
// both must stay null.
const SOUT_PackFn sout_pack_fns[16] = {
    nullptr,
    sout_pack_8_to_1bpp_and_insert,
    sout_pack_8_to_2bpp_and_insert,
    sout_pack_8_to_4bpp_and_insert,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    sout_pack_16_to_1bpp_and_insert,
    sout_pack_16_to_2bpp_and_insert,
    sout_pack_16_to_4bpp_and_insert,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
