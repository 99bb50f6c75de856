/*
 * Tests GOP_image_change_prepare, which turns a caller's copy of an image record into one whose
 * read callback delivers the image at another size, sample depth or colour space. FakeSource plays
 * the underlying image and FakeTicket both the colour ticket and the converter; each counts the
 * calls it gets, so a test can check order and ownership as well as pixels. A test builds a
 * source, makes a Copy of it, prepares the copy, pulls rows through read_all and ends with the
 * finish callback. The rows are compared with expected_rows, a slow and separate model that passes
 * every sample through 16 bits. The last tests cover faulty sources, refused input and failing
 * allocations, where the copy must be left as it was.
 */
#include <gtest/gtest.h>
#include <revorav/operand.h>
#include <support/test_allocator.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The depth index is the base-two logarithm of the bit count, so 8 bits gives 3 and 16 gives 4. A
// depth of 32 takes its own constant, and read_all makes the same exception when it turns an index
// back into bits.
constexpr uint32_t index_of(uint32_t bits) {
    return bits == 32 ? uint32_t{GNC_DEPTH_32} : static_cast<uint32_t>(std::countr_zero(bits));
}

// Rows are padded to whole bytes: 9 samples of 1 bit take (9 + 7) / 8 = 2 bytes. Widening the
// width first keeps the product in size_t.
size_t row_bytes(uint32_t width, uint32_t samples, uint32_t bits) {
    return (size_t{width} * samples * bits + 7) / 8;
}

// Samples as stored: packed from the high bit below 8 bits, machine order at 16, floats at 32.
uint32_t get_raw(const uint8_t* row, size_t index, uint32_t bits) {
    // Copied with memcpy because the row is a plain byte pointer with no promise of alignment for
    // a wider type.
    if (bits == 16) {
        uint16_t value;
        std::memcpy(&value, row + 2 * index, 2);
        return value;
    }
    if (bits == 8) return row[index];
    // With 2-bit samples, index 1 starts at bit 2, so the byte is shifted right by 8 - 2 - 2 = 4
    // and masked with 3. A sample below 8 bits never straddles two bytes, because 1, 2 and 4 all
    // divide 8.
    const size_t bit = index * bits;
    return row[bit / 8] >> (8 - bits - bit % 8) & ((1u << bits) - 1);
}

// The value at 16 bits: an integer sample scaled by exact bit replication, a float held to 0..1 and rounded.
uint32_t get16(const uint8_t* row, size_t index, uint32_t bits) {
    if (bits == 32) {
        float value;
        std::memcpy(&value, row + 4 * index, 4);
        // Clamping comes before rounding, so the source's deliberate -0.25 and 1.5 become 0 and
        // 65535 instead of leaving the 16-bit range.
        return static_cast<uint32_t>(std::lround(std::clamp(double{value}, 0.0, 1.0) * 65535.0));
    }
    // Full scale maps to full scale: the factor is 257 for 8 bits, 21845 for 2 bits and 65535 for
    // 1 bit. The largest product, 65535 * 65535 at 16 bits, still fits in 32 unsigned bits.
    return get_raw(row, index, bits) * 65535u / ((1u << bits) - 1);
}

// Narrows by dropping low bits, into a row that starts cleared.
void put16(uint8_t* row, size_t index, uint32_t bits, uint32_t value) {
    if (bits == 32) {
        const float f = static_cast<float>(value) / 65535.0f;
        std::memcpy(row + 4 * index, &f, 4);
    } else if (bits == 16) {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(row + 2 * index, &v, 2);
    } else if (bits == 8) {
        row[index] = static_cast<uint8_t>(value >> 8);
    } else {
        // Packed samples are OR-ed into place, which is why the row must start at zero. At 2 bits
        // a value of 43690 keeps its top two bits, 2, and for index 1 these are shifted left by 4.
        const size_t bit = index * bits;
        row[bit / 8] |= static_cast<uint8_t>((value >> (16 - bits)) << (8 - bits - bit % 8));
    }
}

// Maps the centre of a target pixel back to the source pixel that holds it. Going from 7 to 3,
// indices 0, 1 and 2 give 1.16, 3.5 and 5.83, so pixels 1, 3 and 5 are taken. As index + 0.5 stays
// below `to`, the result stays below `from`.
uint32_t nearest(uint32_t index, uint32_t from, uint32_t to) {
    return static_cast<uint32_t>(std::floor((index + 0.5) * from / to));
}

// An image source over rows in memory that delivers one row a call, as a delayed context does, and counts what it
// is asked.
struct FakeSource {
    // How read misbehaves: return false, claim one byte more than the buffer holds, claim one byte
    // less than a row, or report the end of the image at half the height.
    enum Fault { none, fails, overruns, partial_row, dry_early };

    GOP_Operand operand{};
    GOP_ImageRecord record{};
    // The layout that row, read and expected_rows go by. It is kept apart from the operand, so a
    // test that makes the image indexed must also set samples to 1 and recompute stride.
    uint32_t bits = 8, samples = 3;
    Bytes pixels, attributes, palette;
    size_t stride = 0;
    // The next row to deliver. Reading only moves forward and the offset passed to the read
    // callback is ignored, so the copy has to keep track of rows by itself.
    uint32_t next = 0;
    Fault fault = none;
    int prepares = 0, reads = 0, finishes = 0;
    // What the finish callback returns; set to false to see whether the copy passes the result on.
    bool finish_result = true;

    // Fills the operand, random pixels and the callbacks. The seed is fixed by default, so a
    // failing case shows the same pixels on every run.
    FakeSource(uint32_t width, uint32_t height, uint32_t depth, uint32_t channels, bool opacity, bool with_attributes,
               uint32_t seed = 1) {
        operand.go_OpType = GOP_OPERAND_IMAGE;
        operand.go_ColorInfo = GOP_COLOR_BY_SPACE_ID;
        operand.depth_index = static_cast<uint16_t>(index_of(depth));
        operand.image.channels = static_cast<uint8_t>(channels);
        operand.image.flags = static_cast<uint16_t>(GOP_IMAGE_INTERLEAVED | (opacity ? GOP_IMAGE_HAS_OPACITY : 0) |
                                                    (with_attributes ? GOP_IMAGE_HAS_ATTRIBUTES : 0));
        operand.image.width = width;
        operand.image.height = height;
        bits = depth;
        // Opacity is stored as one more sample after the colour channels, so 3 channels with
        // opacity make 4 samples per pixel.
        samples = channels + opacity;
        stride = row_bytes(width, samples, depth);
        std::mt19937 random(seed);
        pixels.resize(stride * height);
        if (depth == 32) {
            for (size_t i = 0; i < pixels.size() / 4; ++i) {
                // Picks from 65536 to 69999, about one in sixteen, become values outside 0..1,
                // -0.25 when odd and 1.5 when even, so that clamping is exercised. The rest spread
                // evenly over 0..1.
                const uint32_t pick = random() % 70000;
                const float value = pick >= 65536 ? (pick % 2 ? -0.25f : 1.5f) : pick / 65535.0f;
                std::memcpy(&pixels[4 * i], &value, 4);
            }
        } else {
            // Every byte is random, including the unused bits at the end of a packed row, so a
            // reader that runs past the last sample picks up noise.
            for (auto& byte : pixels) byte = static_cast<uint8_t>(random());
        }
        if (with_attributes) {
            attributes.resize(size_t{width} * height);
            for (auto& byte : attributes) byte = static_cast<uint8_t>(random());
        }
        record.operand = &operand;
        // The id and the direct pixel pointer are non-zero so that the tests can see the copy drop
        // them: both describe the unchanged image.
        record.image_id = 77;
        record.imp_DirectImage.pixels = pixels.data();
        record.imp_DirectImage.stride = static_cast<uint32_t>(stride);
        // Counts only. The copy is made from an image that counts as prepared already, and the
        // first test checks that this is never called.
        record.imp_ImagePrepareFn = [](GOP_ImageRecord** r, uint32_t, uint32_t, bool, bool, uint32_t, float, float,
                                       float, float, bool, uint32_t) {
            ++static_cast<FakeSource*>((*r)->image_context)->prepares;
            return true;
        };
        record.imp_ImageReadFn = [](GOP_ImageRecord* r, void* context, uint64_t, uint8_t* buffer, size_t size,
                                    size_t row_stride, size_t* delivered, uint8_t* attr, size_t attr_size,
                                    size_t attr_stride, size_t* attr_delivered) {
            auto* self = static_cast<FakeSource*>(context);
            // The copy must call the source with the source's own record. Handing over the copy's
            // record would show up here.
            EXPECT_EQ(r, &self->record);
            return self->read(buffer, size, row_stride, delivered, attr, attr_size, attr_stride, attr_delivered);
        };
        record.imp_ImageFinishFn = [](GOP_ImageRecord* r, void* context) {
            auto* self = static_cast<FakeSource*>(context);
            EXPECT_EQ(r, &self->record);
            ++self->finishes;
            return self->finish_result;
        };
        // The record points back at this object and at its operand and pixels, so a copied
        // FakeSource would refer to the wrong one; the copy constructor is deleted for that
        // reason.
        record.image_context = this;
    }

    FakeSource(const FakeSource&) = delete;

    uint32_t height() const { return operand.image.height; }
    uint32_t width() const { return operand.image.width; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + y * stride; }

    // Delivers at most one row per call however large the buffer is, so a caller that wants
    // several rows has to call repeatedly. Success with zero bytes delivered means the end of the
    // image.
    bool read(uint8_t* buffer, size_t size, size_t row_stride, size_t* delivered, uint8_t* attr, size_t attr_size,
              size_t attr_stride, size_t* attr_delivered) {
        ++reads;
        *delivered = 0;
        *attr_delivered = 0;
        if (fault == fails) return false;
        if (next == height() || (fault == dry_early && next == height() / 2)) return true;
        // The caller's stride may be larger than the row but not smaller, and the buffer must take
        // at least one full stride.
        if (size < row_stride || row_stride < stride) return false;
        // Only the packed bytes are written, while a good read reports the full padded stride as
        // delivered. Attributes follow the same pattern with one byte per pixel.
        std::memcpy(buffer, row(next), stride);
        *delivered = fault == overruns ? size + 1 : fault == partial_row ? row_stride - 1 : row_stride;
        if (attr && !attributes.empty()) {
            EXPECT_GE(attr_size, width());
            std::memcpy(attr, attributes.data() + size_t{next} * width(), width());
            *attr_delivered = attr_stride;
        }
        ++next;
        return true;
    }
};

// The render space of a ticket, and a converter into it: RGB to CMYK with K = R / 2, opacity carried through.
struct FakeTicket {
    // The format reported as the render space, by default 8 bits and 4 subtractive channels. The
    // identity test changes it to 3 additive channels to match its source.
    GBC_PixelFormat render{8, false, false, 4, GBC_MODEL_SUBTRACTIVE};
    // Reported by both create callbacks to say that the conversion would change nothing.
    bool identity = false;
    int created = 0, destroyed = 0, runs = 0;
    // What the latest create call was given, kept for the tests to check. `format` is set only by
    // create_from_format, which shows that this route was taken.
    uint32_t intent = 0, space_id = 0, bits = 0, render_bits = 0;
    const GCM_ColourFormat* format = nullptr;
    bool opacity = false;
    uint32_t pixels_per_run = 0;

    // Both the fake converter and the expected rows go through this one formula. Full red, 65535 0
    // 0, becomes 0 65535 65535 32767. Having K depend on R alone makes swapped channels visible.
    static std::vector<uint32_t> convert(const uint32_t* rgb, bool with_opacity) {
        std::vector<uint32_t> out{65535 - rgb[0], 65535 - rgb[1], 65535 - rgb[2], rgb[0] / 2};
        if (with_opacity) out.push_back(rgb[3]);
        return out;
    }
};

// Undoes the cast in change_on: the opaque ticket pointer handed to the code under test is really
// a FakeTicket.
FakeTicket& ticket_of(GCM_Ticket* ticket) {
    return *reinterpret_cast<FakeTicket*>(ticket);
}

const GCM_TicketInterface kTickets = [] {
    GCM_TicketInterface tickets{};
    tickets.render_space_info = [](GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions*) {
        *format = ticket_of(ticket).render;
        return true;
    };
    return tickets;
}();

// The converter is the ticket itself.
const GCM_ConverterInterface kConverters = [] {
    GCM_ConverterInterface converters{};
    converters.create_from_space = [](GCM_Ticket* ticket, uint32_t intent, uint32_t space_id, uint32_t, uint32_t bits,
                                      bool opacity, bool, uint32_t render_bits, uint32_t, uint32_t, bool* identity,
                                      GCM_Converter** converter) {
        // Records the arguments and hands the ticket back as the converter, so created and
        // destroyed can be compared to find a leaked or doubly destroyed converter.
        FakeTicket& t = ticket_of(ticket);
        ++t.created;
        t.intent = intent, t.space_id = space_id, t.bits = bits, t.render_bits = render_bits, t.opacity = opacity;
        *identity = t.identity;
        *converter = reinterpret_cast<GCM_Converter*>(ticket);
        return true;
    };
    converters.create_from_format = [](GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t intent,
                                       uint32_t bits, bool opacity, bool, uint32_t render_bits, uint32_t, uint32_t,
                                       uint32_t, uint32_t, bool* identity, GCM_Converter** converter) {
        FakeTicket& t = ticket_of(ticket);
        ++t.created;
        t.intent = intent, t.format = format, t.bits = bits, t.render_bits = render_bits, t.opacity = opacity;
        *identity = t.identity;
        *converter = reinterpret_cast<GCM_Converter*>(ticket);
        return true;
    };
    converters.destroy = [](GCM_Ticket* ticket, GCM_Converter* converter) {
        // Holds because a converter is the ticket it came from; a destroy that pairs a converter
        // with another ticket fails here.
        EXPECT_EQ(reinterpret_cast<void*>(ticket), reinterpret_cast<void*>(converter));
        ++ticket_of(ticket).destroyed;
    };
    converters.convert_run = [](GCM_Converter* converter, const void* source, void* destination, size_t source_bytes,
                                size_t destination_bytes, size_t, size_t, uint32_t, uint32_t count, uint32_t rows,
                                uint32_t) {
        FakeTicket& t = *reinterpret_cast<FakeTicket*>(converter);
        ++t.runs;
        t.pixels_per_run = count;
        // Runs hold interleaved 16-bit samples, three in and four out, plus one on each side with
        // opacity. Four pixels with opacity are 4 * 4 * 2 = 32 bytes in and 4 * 5 * 2 = 40 out,
        // and the byte counts must match exactly.
        const uint32_t in = 3 + t.opacity, out = 4 + t.opacity;
        EXPECT_EQ(rows, 1u);
        EXPECT_EQ(source_bytes, size_t{count} * in * 2);
        EXPECT_EQ(destination_bytes, size_t{count} * out * 2);
        const auto* from = static_cast<const uint16_t*>(source);
        auto* to = static_cast<uint16_t*>(destination);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t rgb[4] = {from[i * in], from[i * in + 1], from[i * in + 2],
                                     t.opacity ? uint32_t{from[i * in + 3]} : 0u};
            const auto cmyk = FakeTicket::convert(rgb, t.opacity);
            for (uint32_t s = 0; s < out; ++s) to[i * out + s] = static_cast<uint16_t>(cmyk[s]);
        }
        return true;
    };
    return converters;
}();

// The copy and its header as a caller sets them up: a copy of the source that points at a copy of its operand.
struct Copy {
    GOP_Operand header;
    GOP_ImageRecord record;

    // The source must be fully set up first, since later changes to it do not reach the header or
    // record copied here. Until the prepare call, the record still carries the source's callbacks
    // and context.
    Copy(const FakeSource& source, uint32_t width, uint32_t height, uint32_t bits) {
        header = source.operand;
        header.image.width = width;
        header.image.height = height;
        header.depth_index = static_cast<uint16_t>(index_of(bits));
        record = source.record;
        // The record points into this same object, so Copy must stay where it is and cannot be
        // copied.
        record.operand = &header;
    }
    Copy(const Copy&) = delete;
};

// The source resampled at pixel centres, every sample through 16 bits, colour through `convert` when given.
Bytes expected_rows(const FakeSource& source, uint32_t width, uint32_t height, uint32_t bits, uint32_t out_samples,
                    const std::function<std::vector<uint32_t>(const uint32_t*)>& convert = nullptr) {
    const size_t bytes = row_bytes(width, out_samples, bits);
    // Starts at zero, as put16 needs for packed samples, which also makes the unused bits at the
    // end of each row zero in the expected result.
    Bytes out(bytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* from = source.row(nearest(y, source.height(), height));
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t sx = nearest(x, source.width(), width);
            std::vector<uint32_t> pixel(source.samples);
            for (uint32_t s = 0; s < source.samples; ++s)
                pixel[s] = get16(from, size_t{sx} * source.samples + s, source.bits);
            // Colour is converted after the pixel is chosen and before the depth is narrowed. The
            // conversion may change the number of samples, which is why out_samples is given
            // separately.
            if (convert) pixel = convert(pixel.data());
            for (uint32_t s = 0; s < out_samples; ++s)
                put16(out.data() + y * bytes, size_t{x} * out_samples + s, bits, pixel[s]);
        }
    }
    return out;
}

Bytes expected_attributes(const FakeSource& source, uint32_t width, uint32_t height) {
    Bytes out;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            out.push_back(source.attributes[size_t{nearest(y, source.height(), height)} * source.width() +
                                            nearest(x, source.width(), width)]);
    return out;
}

// Rows and attributes gathered with the padding removed, so they compare directly with the
// expected bytes. When ok is false they hold what came before the failing call.
struct Reading {
    Bytes rows, attributes;
    bool ok = true;
};

// Reads the copy as the image module does, `rows_per_call` rows at a time at a padded stride, from `first_row`.
// With `advance` the offset follows the position; without, every call repeats the first offset.
Reading read_all(GOP_ImageRecord& copy, uint32_t first_row, uint32_t rows_per_call, size_t padding,
                 bool advance = true) {
    // The layout comes from the copy's header, so this works only after the prepare call has
    // settled size, channels and depth. An indexed pixel is one sample whatever the channel count
    // says.
    const GOP_Image& image = copy.operand->image;
    const uint32_t samples =
        (image.flags & GOP_IMAGE_INDEXED) ? 1 : image.channels + ((image.flags & GOP_IMAGE_HAS_OPACITY) ? 1 : 0);
    const size_t bytes = row_bytes(image.width, samples,
                                   (copy.operand->depth_index == GNC_DEPTH_32) ? 32 : 1u << copy.operand->depth_index);
    const bool attributes = image.flags & GOP_IMAGE_HAS_ATTRIBUTES;
    const size_t stride = bytes + padding, attribute_stride = image.width + padding;
    Reading result;
    std::vector<uint8_t> buffer(stride * rows_per_call), attribute_buffer(attribute_stride * rows_per_call);
    // Offsets count padded strides, the way the caller lays out its buffer, not packed rows.
    uint64_t position = uint64_t{first_row} * stride;
    for (uint32_t row = first_row; row < image.height;) {
        // Both counts start at a non-zero value, so a read that forgets to set them is not taken
        // for the end of the image.
        size_t delivered = 1, attributes_delivered = 1;
        const uint64_t offset = advance ? position : uint64_t{first_row} * stride;
        if (!copy.imp_ImageReadFn(&copy, copy.image_context, offset, buffer.data(), buffer.size(), stride, &delivered,
                                  attributes ? attribute_buffer.data() : nullptr, attribute_buffer.size(),
                                  attribute_stride, &attributes_delivered)) {
            result.ok = false;
            return result;
        }
        if (delivered == 0) break;
        // Whole rows only: a delivery that is not a multiple of the stride would shift every later
        // row.
        EXPECT_EQ(delivered % stride, 0u);
        const size_t rows = delivered / stride;
        for (size_t r = 0; r < rows; ++r) {
            // Takes the packed part of each row and leaves the padding behind, whose content
            // nobody promises.
            result.rows.insert(result.rows.end(), buffer.begin() + r * stride, buffer.begin() + r * stride + bytes);
            if (attributes) {
                const auto at = attribute_buffer.begin() + r * attribute_stride;
                result.attributes.insert(result.attributes.end(), at, at + image.width);
            }
        }
        if (attributes) {
            EXPECT_EQ(attributes_delivered, rows * attribute_stride);
        }
        position += delivered;
        row += static_cast<uint32_t>(rows);
    }
    return result;
}

GOP_ImageChange change_on(GMM_Inst* allocator, FakeTicket* ticket = nullptr) {
    GOP_ImageChange change{};
    // Any distinct value will do; the colour test checks that it reaches the converter as the
    // intent.
    change.format = 3;
    // Passing a ticket is what turns colour conversion on; without one only size and depth change.
    change.convert_colour = ticket != nullptr;
    change.ticket = reinterpret_cast<GCM_Ticket*>(ticket);
    change.converters = &kConverters;
    change.tickets = &kTickets;
    change.allocator = allocator;
    return change;
}

TEST(ImageChange, ResamplesAndRescalesDepthAgainstAModel) {
    struct Case {
        uint32_t width, height, bits, channels;
        bool opacity, attributes;
        uint32_t to_width, to_height, to_bits;
        // Where reading starts and how many rows the buffer holds. A count above the height, such
        // as 100 for 11 rows, checks that reading stops at the end of the image.
        uint32_t first_row, rows_per_call;
        size_t padding;
        bool advance;
    };
    // Each row gives the source's width, height, bits and channels, opacity and attributes, then
    // the target size and depth, then how it is read. In the second, 7 pixels become 3 while 5
    // rows become 9, so columns are skipped and rows repeated in the same image.
    const Case cases[] = {
        {5, 4, 8, 3, false, false, 5, 4, 8, 0, 1, 0, true},      // unchanged
        {7, 5, 8, 3, false, false, 3, 9, 8, 0, 4, 3, true},      // narrower and taller, several rows a call
        {9, 3, 1, 1, false, false, 20, 7, 1, 0, 2, 0, true},     // packed samples, enlarged
        {6, 6, 4, 4, false, false, 4, 3, 16, 0, 1, 1, true},     // widened
        {10, 8, 16, 3, true, true, 3, 3, 2, 0, 1, 2, true},      // narrowed, with opacity and attributes
        {5, 5, 2, 1, false, false, 5, 5, 8, 2, 1, 0, true},      // starting at an offset
        {8, 9, 8, 3, false, true, 4, 6, 4, 3, 2, 1, false},      // a repeated offset does not go back
        {4, 4, 32, 3, false, false, 3, 5, 8, 0, 1, 0, true},     // floats held to 0..1
        {4, 3, 8, 1, true, false, 6, 2, 32, 0, 3, 0, true},      // to floats
        {3, 3, 8, 3, false, true, 0, 0, 8, 0, 1, 0, true},       // an empty size becomes 1
        {1, 1, 4, 2, false, false, 13, 11, 8, 0, 100, 0, true},  // one pixel everywhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits << " to " << c.to_width << "x"
                                        << c.to_height << "x" << c.to_bits << " from row " << c.first_row);
        test::TestAllocator allocator;
        FakeSource source(c.width, c.height, c.bits, c.channels, c.opacity, c.attributes);
        Copy copy(source, c.to_width, c.to_height, c.to_bits);
        const GOP_ImageChange change = change_on(&allocator);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));

        // The prepare call must raise an empty size to 1 and write it back to the header, because
        // read_all and any other reader take the size from there.
        const uint32_t width = std::max(c.to_width, 1u), height = std::max(c.to_height, 1u);
        EXPECT_EQ(copy.header.image.width, width);
        EXPECT_EQ(copy.header.image.height, height);
        EXPECT_EQ(copy.record.image_id, 0u);
        EXPECT_EQ(copy.record.imp_DirectImage.pixels, nullptr);
        const Reading reading = read_all(copy.record, c.first_row, c.rows_per_call, c.padding, c.advance);
        ASSERT_TRUE(reading.ok);

        const Bytes all = expected_rows(source, width, height, c.to_bits, source.samples);
        const size_t bytes = all.size() / height;
        // Starting at row 2 must give the model's rows from 2 onward. The source can only go
        // forward, so the copy has to read past the rows before it.
        EXPECT_EQ(reading.rows, Bytes(all.begin() + c.first_row * bytes, all.end()));
        if (c.attributes) {
            const Bytes attributes = expected_attributes(source, width, height);
            EXPECT_EQ(reading.attributes, Bytes(attributes.begin() + c.first_row * width, attributes.end()));
        }
        EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        // Finish is passed on to the source exactly once, but the source is not prepared a second
        // time.
        EXPECT_EQ(source.prepares, 0);
        EXPECT_EQ(source.finishes, 1);
    }
}

TEST(ImageChange, ConvertsColourIntoTheRenderSpace) {
    GCM_ColourFormat own{GCM_FAMILY_DEVICE, 3, 0, {}, GNC_RGB};
    // The two ways a source names its colours: the space id must lead to create_from_space and the
    // own format to create_from_format.
    for (const uint8_t flag : {GOP_COLOR_BY_SPACE_ID, GOP_COLOR_IN_OWN_FORMAT}) {
        SCOPED_TRACE(int{flag});
        test::TestAllocator allocator;
        FakeTicket ticket;
        FakeSource source(5, 3, 8, 3, true, false);
        // The class bit shares the field with the way the colour is given. It must survive when
        // the latter changes to the render space, as checked below.
        source.operand.go_ColorInfo = flag | GOP_CLASS_COLOUR;
        source.operand.colour_space_id = GCM_SPACE_RGB;
        source.record.colour_format = &own;
        source.record.colour_format_id = 9;
        Copy copy(source, 4, 2, 8);
        const GOP_ImageChange change = change_on(&allocator, &ticket);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));

        EXPECT_EQ(ticket.created, 1);
        EXPECT_EQ(ticket.intent, change.format);
        EXPECT_TRUE(ticket.opacity);
        if (flag == GOP_COLOR_IN_OWN_FORMAT) {
            EXPECT_EQ(ticket.format, &own);
        }
        EXPECT_EQ(copy.header.go_ColorInfo, GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR);
        EXPECT_EQ(copy.header.image.channels, 4);
        EXPECT_EQ(copy.header.colour_space_id, GCM_SPACE_CMYK);
        // The source's own format no longer describes the converted samples, so pointer and id
        // must both be cleared.
        EXPECT_EQ(copy.record.colour_format, nullptr);
        EXPECT_EQ(copy.record.colour_format_id, 0u);

        const Reading reading = read_all(copy.record, 0, 1, 0);
        ASSERT_TRUE(reading.ok);
        const auto convert = [](const uint32_t* pixel) { return FakeTicket::convert(pixel, true); };
        EXPECT_EQ(reading.rows, expected_rows(source, 4, 2, 8, 5, convert));
        // Runs are 4 pixels wide, the target width, not the source's 5: resampling comes first, so
        // only pixels that are delivered get converted.
        EXPECT_EQ(ticket.pixels_per_run, 4u);
        // The converter is needed for as long as rows may be read, so it lives until finish and is
        // destroyed there once.
        EXPECT_EQ(ticket.destroyed, 0);
        EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        EXPECT_EQ(ticket.destroyed, 1);
    }
}

TEST(ImageChange, SkipsConverterThatIsIdentityOrColourAlreadyInRenderSpace) {
    for (const bool in_render_space : {false, true}) {
        test::TestAllocator allocator;
        FakeTicket ticket;
        // An identity converter must be destroyed before the prepare call returns, since nothing
        // will use it; colour already in the render space must not create one at all.
        ticket.identity = true;
        ticket.render.channels = 3;
        ticket.render.model = GBC_MODEL_ADDITIVE;
        FakeSource source(6, 4, 8, 3, false, false);
        if (in_render_space) source.operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
        Copy copy(source, 3, 4, 8);
        const GOP_ImageChange change = change_on(&allocator, &ticket);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));
        EXPECT_EQ(ticket.created, in_render_space ? 0 : 1);
        EXPECT_EQ(ticket.destroyed, ticket.created);
        const Reading reading = read_all(copy.record, 0, 2, 0);
        EXPECT_EQ(reading.rows, expected_rows(source, 3, 4, 8, 3));
        EXPECT_EQ(ticket.runs, 0);
        EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
    }
}

// Indices are resampled as they are; the palette takes the new depth and the render space.
TEST(ImageChange, ChangesThePaletteOfAnIndexedImage) {
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        test::TestAllocator allocator;
        FakeTicket ticket;
        FakeSource source(5, 3, 2, 3, false, false);
        source.operand.image.flags |= GOP_IMAGE_INDEXED;
        source.operand.image.index_depth = GNC_DEPTH_8;
        // The pixels now hold one 2-bit index each, so a row of 5 takes 2 bytes instead of 4. The
        // channel count stays 3 and describes the palette entries.
        source.samples = 1;
        source.stride = row_bytes(5, 1, 2);
        // Four entries of three 8-bit samples, one for each value that a 2-bit index can take.
        source.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 255, 0, 128};
        source.record.IndexColorTable = source.palette.data();
        Copy copy(source, 9, 2, 2);
        // index_depth is the depth of the palette and is separate from depth_index, the depth of
        // the indices, which stays at 2 bits here.
        copy.header.image.index_depth = GNC_DEPTH_16;
        const GOP_ImageChange change = change_on(&allocator, convert ? &ticket : nullptr);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));

        const uint32_t channels = convert ? 4 : 3;
        EXPECT_EQ(copy.header.image.channels, channels);
        std::vector<uint16_t> palette(4 * channels);
        std::memcpy(palette.data(), copy.record.IndexColorTable, palette.size() * 2);
        for (uint32_t entry = 0; entry < 4; ++entry) {
            std::vector<uint32_t> colour;
            // Widening 8 to 16 bits multiplies by 257, so the first entry's 10 becomes 2570; with
            // conversion its K is 2570 / 2 = 1285.
            for (uint32_t s = 0; s < 3; ++s) colour.push_back(source.palette[entry * 3 + s] * 257u);
            if (convert) colour = FakeTicket::convert(colour.data(), false);
            for (uint32_t s = 0; s < channels; ++s) EXPECT_EQ(palette[entry * channels + s], colour[s]) << entry;
        }
        const Reading reading = read_all(copy.record, 0, 1, 0);
        // At an unchanged depth the model returns each index as it was: 2 becomes 43690 at 16
        // bits, and its top two bits are 2 again.
        EXPECT_EQ(reading.rows, expected_rows(source, 9, 2, 2, 1));
        EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        EXPECT_EQ(ticket.destroyed, ticket.created);
    }
}

TEST(ImageChange, ForwardsFinishOnceWithTheSourcesResult) {
    for (const bool read_first : {false, true}) {
        test::TestAllocator allocator;
        FakeSource source(4, 4, 8, 1, false, false);
        // A failing source makes forwarding visible, as a copy that always reported success would
        // pass unnoticed otherwise.
        source.finish_result = false;
        Copy copy(source, 2, 2, 8);
        const GOP_ImageChange change = change_on(&allocator);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));
        if (read_first) {
            ASSERT_TRUE(read_all(copy.record, 0, 1, 0).ok);
        }
        EXPECT_FALSE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        EXPECT_EQ(source.finishes, 1);
        // Finish gives up the context and clears the pointer. That lets the second call fail on
        // its own without reaching the source or freeing anything twice.
        EXPECT_EQ(copy.record.image_context, nullptr);
        EXPECT_FALSE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        EXPECT_EQ(source.finishes, 1);
        EXPECT_EQ(allocator.live_allocations(), 0u);
    }
}

TEST(ImageChange, ReportsFaultySourcesAndShortBuffers) {
    struct Case {
        const char* what;
        FakeSource::Fault fault;
        // Bytes taken off the 12 that a row needs, to offer a stride of 11.
        size_t stride_shortfall;
        bool ok;
        uint32_t rows;
    };
    const Case cases[] = {
        {"the source fails", FakeSource::fails, 0, false, 0},
        {"the source overruns", FakeSource::overruns, 0, false, 0},
        {"the source gives part of a row", FakeSource::partial_row, 0, false, 0},
        {"the source ends early", FakeSource::dry_early, 0, true, 3},
        {"the caller's rows are too short", FakeSource::none, 1, false, 0},
    };
    for (const Case& c : cases) {
        test::TestAllocator allocator;
        FakeSource source(4, 6, 8, 3, false, false);
        source.fault = c.fault;
        Copy copy(source, 4, 6, 8);
        const GOP_ImageChange change = change_on(&allocator);
        ASSERT_TRUE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change));
        Bytes buffer(12 * 6);
        // Both counts start at 99, above the buffer's 72 bytes, so the check below also fails if a
        // refused read leaves delivered unset.
        size_t delivered = 99, attributes_delivered = 99;
        const bool ok =
            copy.record.imp_ImageReadFn(&copy.record, copy.record.image_context, 0, buffer.data(), buffer.size(),
                                        12 - c.stride_shortfall, &delivered, nullptr, 0, 0, &attributes_delivered);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) {
            // One read of the copy collects many reads of the source. When the source ends after 6
            // / 2 = 3 rows, the call still succeeds and reports 3 * 12 = 36 bytes.
            EXPECT_EQ(delivered, c.rows * 12u) << c.what;
        }
        EXPECT_LE(delivered, buffer.size()) << c.what;
        // A failed read does not end the image: the caller still has to finish it, and the source
        // must still hear of it once.
        EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
        EXPECT_EQ(source.finishes, 1) << c.what;
    }
}

TEST(ImageChange, RefusesWhatItCannotDeliver) {
    struct Case {
        const char* what;
        // Breaks one thing in an otherwise valid setup. It runs after the Copy is made, so a
        // change to the source's operand leaves the copy's header valid and the source alone is at
        // fault.
        std::function<void(FakeSource&, Copy&, GOP_ImageChange&)> spoil;
    };
    const Case cases[] = {
        {"no read callback", [](FakeSource& s, Copy&, GOP_ImageChange&) { s.record.imp_ImageReadFn = nullptr; }},
        {"an empty source", [](FakeSource& s, Copy&, GOP_ImageChange&) { s.operand.image.height = 0; }},
        {"no such depth", [](FakeSource&, Copy& c, GOP_ImageChange&) { c.header.depth_index = 6; }},
        {"not an image", [](FakeSource& s, Copy&, GOP_ImageChange&) { s.operand.go_OpType = GOP_OPERAND_COLOR; }},
        {"no channels", [](FakeSource& s, Copy&, GOP_ImageChange&) { s.operand.image.channels = 0; }},
        {"an indexed image without palette",
         [](FakeSource& s, Copy&, GOP_ImageChange&) { s.operand.image.flags |= GOP_IMAGE_INDEXED; }},
        {"a conversion without a ticket",
         [](FakeSource&, Copy&, GOP_ImageChange& change) { change.convert_colour = true; }},
        {"no allocator", [](FakeSource&, Copy&, GOP_ImageChange& change) { change.allocator = nullptr; }},
    };
    for (const Case& c : cases) {
        test::TestAllocator allocator;
        FakeSource source(4, 4, 8, 3, false, false);
        Copy copy(source, 2, 2, 8);
        GOP_ImageChange change = change_on(&allocator);
        c.spoil(source, copy, change);
        const GOP_ImageRecord record = copy.record;
        EXPECT_FALSE(GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change)) << c.what;
        // A refusal must leave the record byte for byte as it was, so the caller can go on using
        // it with the source's callbacks.
        EXPECT_EQ(std::memcmp(&record, &copy.record, sizeof record), 0) << c.what;
        EXPECT_EQ(allocator.live_allocations(), 0u) << c.what;
    }
}

// Every allocation in turn fails: the prepare fails, gives everything back, leaves both records and the source as
// they were, and ends every converter it made.
TEST(ImageChange, FailsCleanlyWhenAnyAllocationFails) {
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        bool succeeded = false;
        // Moves the failing request one further each time until the prepare call no longer reaches
        // it and succeeds. The limit of 100 ends the loop if that never happens, and the check
        // after it then reports the failure.
        for (size_t n = 0; !succeeded && n < 100; ++n) {
            test::TestAllocator allocator;
            FakeTicket ticket;
            // The indexed pass covers the allocations for a converted palette, the other one those
            // for opacity and attributes. Both are given a ticket, so a converter may already
            // exist when a request fails.
            FakeSource source(6, 5, indexed ? 4 : 8, 3, !indexed, !indexed);
            source.operand.image.index_depth = GNC_DEPTH_8;
            if (indexed) {
                source.operand.image.flags |= GOP_IMAGE_INDEXED;
                source.samples = 1;
                source.stride = row_bytes(6, 1, 4);
                source.palette.resize(16 * 3, 0x44);
                source.record.IndexColorTable = source.palette.data();
            }
            Copy copy(source, 9, 3, indexed ? 4 : 16);
            copy.header.image.index_depth = GNC_DEPTH_16;
            const GOP_ImageRecord record = copy.record;
            const GOP_Operand header = copy.header;
            const GOP_ImageChange change = change_on(&allocator, &ticket);
            allocator.fail_request(n);
            succeeded = GOP_image_change_prepare(&copy.record, &copy.header, &source.record, &change);
            // Success and a failed request must exclude each other: a prepare call may neither
            // ignore a failed allocation nor fail without one.
            EXPECT_EQ(succeeded, !allocator.has_failed()) << n;
            if (succeeded) {
                EXPECT_TRUE(read_all(copy.record, 0, 1, 0).ok);
                EXPECT_TRUE(copy.record.imp_ImageFinishFn(&copy.record, copy.record.image_context));
            } else {
                EXPECT_EQ(std::memcmp(&record, &copy.record, sizeof record), 0) << n;
                EXPECT_EQ(std::memcmp(&header, &copy.header, sizeof header), 0) << n;
                // The counters only go up, so a sum of zero means that the source was not called
                // at all. It can still be read from its first row after the failure.
                EXPECT_EQ(source.reads + source.finishes + source.prepares, 0) << n;
            }
            // Holds on both paths: finish destroys the converter after a success, and the prepare
            // call has to do so itself when it fails.
            EXPECT_EQ(ticket.destroyed, ticket.created) << n;
            EXPECT_EQ(allocator.live_allocations(), 0u) << n;
        }
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace
