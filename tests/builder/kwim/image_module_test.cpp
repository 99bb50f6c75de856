/*
 * Runs host images through the image module and checks the stored strips, the fill records made
 * from them, the grey verdicts, sharing through a cache and the clean-up after failures. Two fake
 * hosts supply the input: HostImage delivers pixels whose bytes tell their own row and column,
 * EncodedHost delivers raw bytes and records how it was prepared. A test typically builds
 * parameters, lets KWIM_add_image prepare, read and finish the host, lets KWIM_write_image turn
 * the fragments into fill handles, and then releases the image. The fixture's owner structure is
 * shared state: grey detection is taken over when KWIM_new runs, so changing it needs another
 * KWIM_new, while the receptor and the cache are picked up from the owner when an image is added.
 */
#include "builder/kwim/image_module.h"
#include "builder/kwfa/fill_fixture.h"
#include "builder/kwim/rgb_image.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A host image of 8-bit RGB read through callbacks; `flat` makes every pixel the same.
struct HostImage {
    // The record points at this object's own header and at the object itself, so a host must stay
    // where it was constructed; a copy would carry pointers to the original.
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    // Calls counted by the callbacks. The tests use them to show that a source is finished once,
    // that a retry does not prepare it again, and that a shared image is never read.
    int prepares = 0, finishes = 0;
    // Starts as the full height. A test lowers it to imitate a host that runs out of rows, while
    // the pixel buffer keeps its full size.
    uint32_t rows_available;
    // Written by the prepare callback when a rescale is asked for and kept from then on, so a host
    // used for a second image still has the earlier factor.
    float scale = 1;
    bool flat;
    bool with_plane = false;  // delivers an attribute plane: 7, or row + 2 x when not flat
    bool finish_ok = true;

    HostImage(uint32_t w, uint32_t h, bool flat_)
        : width(w), height(h), pixels(size_t{w} * h * 3), rows_available(h), flat(flat_) {
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &pixels[(size_t{y} * w + x) * 3];
                // Red holds the row and green the column, so one stored byte reveals which source
                // pixel landed there. Both are cut to a byte, which is exact here because no host
                // in these tests has more than 96 rows or columns. Blue stays 9 even when flat, so
                // a flat pixel is (90, 90, 9) and not grey.
                p[0] = flat ? 90 : static_cast<uint8_t>(y), p[1] = flat ? 90 : static_cast<uint8_t>(x), p[2] = 9;
            }
        }
        header.go_OpType = GOP_OPERAND_IMAGE;
        header.go_ColorInfo = GOP_CLASS_UNKNOWN;
        // A depth index is the power of two of the bits in a sample: 3 stands for 1 << 3 = 8 bits.
        header.depth_index = 3;
        record.operand = &header;
        record.image_context = this;
        // Rescales by the middle of the ratios it is given, sampling the nearest source pixel.
        record.imp_ImagePrepareFn = [](GOP_ImageRecord** r, uint32_t, uint32_t, bool rescale, bool, uint32_t,
                                       float x_high, float x_low, float, float, bool, uint32_t) {
            auto* self = static_cast<HostImage*>((*r)->image_context);
            ++self->prepares;
            // Taking the middle of the two horizontal ratios stays inside whatever range the
            // module allows; the vertical ratios are ignored, so one factor serves both
            // directions.
            if (rescale) self->scale = (x_high + x_low) / 2;
            return true;
        };
        record.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                    size_t stride, size_t* delivered, uint8_t* attribute_buffer, size_t attribute_size,
                                    size_t attribute_stride, size_t* attributes) {
            auto* self = static_cast<HostImage*>(context);
            *attributes = 0;
            // Adding 0.5 before the cast rounds to the nearest whole pixel. At scale 0.5 a row of
            // 64 pixels becomes 32 pixels, or 96 bytes.
            const size_t out_width = static_cast<size_t>(self->width * self->scale + 0.5);
            const size_t row_bytes = out_width * 3;
            // The offset counts bytes of tightly packed rows at the rescaled width, whatever
            // stride the destination has. At 96 bytes a row, offset 960 means that reading goes on
            // at row 10.
            const size_t first = offset / row_bytes;
            const size_t out_rows = static_cast<size_t>(self->rows_available * self->scale + 0.5);
            // Takes as many rows as fit the buffer, but no more than remain. With 50 rows, a start
            // at row 48 and room for 16, two rows are delivered. The comparison before the
            // subtraction keeps a start past the end from wrapping around and gives zero rows
            // instead.
            size_t rows = std::min(size / stride, out_rows > first ? out_rows - first : 0);
            const bool with_attributes = self->with_plane && attribute_buffer;
            // Pixels and attributes must cover the same rows, so the smaller buffer decides for
            // both. The division is done only when a plane is wanted, since otherwise the
            // attribute stride may be zero.
            if (with_attributes) rows = std::min(rows, attribute_size / attribute_stride);
            for (size_t r = 0; r < rows; ++r) {
                // Dividing by the scale goes from an output row back to its source row: at scale
                // 0.5, output row 1 reads source row 2.
                const size_t source_row = static_cast<size_t>((first + r) / self->scale);
                for (size_t x = 0; x < out_width; ++x) {
                    const size_t source_x = static_cast<size_t>(x / self->scale);
                    std::memcpy(buffer + r * stride + 3 * x, &self->pixels[(source_row * self->width + source_x) * 3],
                                3);
                    if (with_attributes) {
                        // The column counts double, so a slip by one column changes the value by 2
                        // and a slip by one row changes it by 1, and the two cannot be mistaken
                        // for each other.
                        attribute_buffer[r * attribute_stride + x] =
                            self->flat ? 7 : static_cast<uint8_t>(source_row + 2 * source_x);
                    }
                }
            }
            *delivered = rows * stride;
            // Both counts include the padding of each row, because they are rows times stride.
            // Running short is not reported as a failure: the callback still returns true, and the
            // count alone tells the module how much arrived.
            if (with_attributes) *attributes = rows * attribute_stride;
            return true;
        };
        record.imp_ImageFinishFn = [](GOP_ImageRecord*, void* context) {
            auto* self = static_cast<HostImage*>(context);
            ++self->finishes;
            return self->finish_ok;
        };
    }

    GOP_Operand header{};
    GOP_ImageRecord record{};
};

// Sets up one module instance on top of the fill fixture, with a page of 1000 by 1000. Image
// memory, error text and the fill module are shared with that fixture, which is why a test can
// compare allocation counts before and after an image.
class ImageModule : public test::FillFixture {
protected:
    void SetUp() override {
        // The base fixture must be started first, because the owner below takes the addresses and
        // the memory interface that it sets up.
        start(false);
        list_.width = list_.height = 1000;
        image_owner_ = {0, &errors_, &list_, memory_.memory(), &fills_, GCD_default_services(), &codec_memory_, 0};
        ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
    }
    KWIM_ImageParams params(uint32_t width, uint32_t height, uint32_t compression) {
        // The matrix keeps the image's size and moves its corner to (10, 20), so source row r lies
        // at page row 20 + r.
        KWIM_ImageParams p = test::rgb_image(width, height, {1, 0, 0, 1, 10, 20});
        // With the colours marked as being in device space the colour ticket is not consulted. The
        // ticket test clears this flag to get the conversion.
        p.device_space = 1;
        p.compression = compression;
        // A preset fragment size of the full width by 16 rows gives strips. An image of 50 rows
        // becomes three of them, starting at rows 0, 16 and 32, with the remaining 18 rows in the
        // last. Tests that want the module to choose for itself set both values to zero.
        p.preconfigured_width = width;
        p.preconfigured_height = 16;
        return p;
    }

    test::TestAllocator codec_memory_;
    KWIM_Owner image_owner_{};
    KWIM_Instance images_{};
};

TEST_F(ImageModule, AnImageBecomesOneFillPerStrip) {
    HostImage host(64, 50, false);
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(host.prepares, 1);
    EXPECT_EQ(host.finishes, 1);
    ASSERT_EQ(image->fragment_count, 3u);
    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    // A fill source holds either one handle or a list of divisions; several strips need the list.
    ASSERT_EQ(fill.single, 0);
    ASSERT_EQ(fill.divisions.size(), 3u);
    double top = 20;
    for (const VELK_FillDivision& division : fill.divisions) {
        const VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(division.handle);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(division.handle.decompression_patched, 1) << "stored uncompressed";
        // The matrix puts source row 0 at page row 20, so subtracting 20 from the strip's top
        // gives its first source row, which is the red value stored there: a strip at page row 36
        // must begin with 16.
        EXPECT_EQ(record->data[0], record->y0 - 20) << "the first stored row is the strip's own";
        // Green of the last pixel in the first row, at byte 3 * 63 + 1, must be column 63, which
        // shows that the row was stored at its full width.
        EXPECT_EQ(record->data[3 * 63 + 1], 63);
        EXPECT_DOUBLE_EQ(division.outline->box.y0, top) << "the outlines tile the image";
        top = division.outline->box.y1;
    }
    // The last outline ends at 20 + 50 rows, so together with the check inside the loop there is
    // neither a gap nor an overlap.
    EXPECT_DOUBLE_EQ(top, 70);
    KWIM_util_delete_image_inst(&images_, image);
    // The divisions are owned apart from the image and are released on their own; only when both
    // are gone does the working memory count return to zero.
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));
    EXPECT_EQ(memory_.working_live(), 0u) << "nothing is left of the image";
}

TEST_F(ImageModule, CompressedStripsGetTheirBuffersWhenFirstUsed) {
    // A flat image, so that the compressed strips come out shorter than the pixels they stand for.
    HostImage host(64, 50, true);
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_PACKBITS), &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    for (VELK_FillDivision& division : fill.divisions) {
        VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(division.handle);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->compression, velk::ImageCompression::packbits);
        EXPECT_GT(record->compressed_length, 0u);
        EXPECT_LT(record->compressed_length, record->uncompressed_size);
        EXPECT_EQ(memory_.list_bytes(record->data), record->compressed_length) << "the block keeps what was written";
        EXPECT_EQ(division.handle.decompression_patched, 0);
        // The entry is reserved by the write, but the record's buffer pointer is filled in only by
        // the patch call, so the entry is kept here to compare the two afterwards.
        VELK_DecompressionBuffer* entry = record->decompression.entry;
        ASSERT_TRUE(KWIM_util_alloc_and_patch_decomp(&images_, &division.handle));
        EXPECT_EQ(record->decompression.buffer, entry->data);
        // The buffer is required to have at least 32 bytes beyond the decompressed size.
        EXPECT_GE(entry->size, record->uncompressed_size + 32);
        EXPECT_EQ(division.handle.decompression_patched, 1);
    }
    KWIM_util_delete_image_inst(&images_, image);
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));
}

TEST_F(ImageModule, ASingularMatrixPaintsMidGrey) {
    HostImage host(8, 8, false);
    KWIM_ImageParams p = params(8, 8, KWIM_COMP_NEVER);
    // The determinant is 1 * 4 - 2 * 2 = 0, so the matrix squeezes the image onto a line and
    // cannot be inverted to find source pixels.
    p.matrix = {1, 2, 2, 4, 0, 0};
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr);
    // The host is not even prepared, as no pixel of it is needed for the flat fill that replaces
    // the image.
    EXPECT_EQ(host.prepares, 0);
    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(fill.handle);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->colour.values[1], 128);
    KWIM_util_delete_image_inst(&images_, image);
}

TEST_F(ImageModule, LargeStepsAndPagesOutOfReachAreDealtWithBeforeReading) {
    // Each device pixel would step over eight source pixels: the image is read at half its size, four a pixel.
    HostImage host(64, 64, false);
    KWIM_ImageParams p = params(64, 64, KWIM_COMP_NEVER);
    p.matrix = {0.125, 0, 0, 0.125, 10, 20};
    // No preset fragment size, so the module is free to choose the fragments for the rescaled
    // image.
    p.preconfigured_width = p.preconfigured_height = 0;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_TRUE(image->read.rescaled);
    EXPECT_EQ(image->parameters.ip_Width, 32u) << "at most four source pixels a device pixel";
    // Half as many source pixels now cover the same area, so each takes twice the room: 0.125 /
    // 0.5 = 0.25, or four source pixels for each device pixel.
    EXPECT_DOUBLE_EQ(image->parameters.matrix.a, 0.25);
    // A stored row has 32 pixels of 3 bytes, so byte 96 is the red of the second row. At scale 0.5
    // it was sampled from source row 2.
    EXPECT_EQ(image->fragments[0].data[3 * 32 + 0], 2) << "the second stored row is the third source row";
    // Byte 4 is the green of the second pixel, which holds its source column.
    EXPECT_EQ(image->fragments[0].data[3 * 1 + 1], 2) << "the second stored column is the third source column";
    KWIM_util_delete_image_inst(&images_, image);

    p = params(8, 8, KWIM_COMP_NEVER);
    // The page has rows 0 to 999, so a painted box that starts at row 1000 misses it by the
    // smallest possible amount.
    p.painted = {0, 1000, 8, 1008};
    image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr);
    // An image that cannot be seen is turned into a flat colour in place of stored strips.
    EXPECT_EQ(image->flat_colour, 1) << "below the page";
    KWIM_util_delete_image_inst(&images_, image);
}

TEST_F(ImageModule, ALackOfMemoryKeepsTheHandleForAnotherLayer) {
    HostImage host(64, 50, false);
    // Requests are counted from zero starting with this call: 0 is the image handle, 1 the first
    // strip's data, 2 its link and 3 the one that fails.
    memory_.fail_request(3);  // the second strip's data, after the first strip's data and its link
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true);
    memory_.stop_failing();
    ASSERT_NE(image, nullptr);
    // Running out of memory for strip data is the failure that can be retried: the handle comes
    // back unfinished, with the strips read so far, and the error is set all the same.
    EXPECT_EQ(image->done, 0);
    EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
    EXPECT_EQ(host.finishes, 0) << "the source stays open for the retry";
    // Clears the recorded error so that the retry starts from a clean state.
    GER_init(&errors_, nullptr, nullptr);
    // Passing the unfinished handle makes the call go on with it, and the same handle comes back.
    // The host is not prepared a second time, so its read position and scale must still hold.
    ASSERT_EQ(KWIM_add_image(&images_, image, params(64, 50, KWIM_COMP_NEVER), &host.record, true), image);
    EXPECT_EQ(image->done, 1);
    EXPECT_EQ(host.prepares, 1);
    EXPECT_EQ(host.finishes, 1);
    // Red of the third strip's first pixel is its source row, and that strip starts after 2 * 16
    // rows.
    EXPECT_EQ(image->fragments[2].data[0], 32) << "the retry goes on where the reading stopped";
    KWIM_util_delete_image_inst(&images_, image);

    // A strip that cannot be linked could not be taken over by the next list: the image fails for good.
    HostImage unlinked(64, 50, false);
    // The count is compared with a baseline taken here, so that the check concerns the memory of
    // this image alone.
    const size_t handles = memory_.handles_live();
    memory_.fail_request(2);  // the first strip's link
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &unlinked.record, true), nullptr);
    memory_.stop_failing();
    EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
    // A search from the end that may only match at position 0 tests whether the text begins with
    // the given words, so whatever follows them in the message does not matter.
    EXPECT_EQ(std::string(errors_.text).rfind("KWIM: KWVM Failed to link in the image data memory: frag_index = 0", 0),
              0u)
        << errors_.text;
    EXPECT_EQ(unlinked.finishes, 1) << "no retry follows";
    EXPECT_EQ(memory_.handles_live(), handles) << "the strip's memory went with the image";
}

// After a fallback layer the next list takes over the stored strips: each is linked again, and the decompression
// buffers, which went with the rendered list, are found anew when the handle is written into the next list.
TEST_F(ImageModule, ARelinkedImageHoldsItsStripsInTheNextList) {
    HostImage host(64, 50, true);
    // The third strip's data, after the handle and two strips with their compressed copies, each shrunk and linked,
    // and the decompression-buffer array that the first compressed strip takes.
    memory_.fail_request(10);
    // Counted from zero, the handle is one request, two strips take four each (data, compressed
    // copy, shrink, link), and the buffer array is one more: 1 + 2 * 4 + 1 = 10 requests succeed,
    // and the one numbered 10 fails.
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_PACKBITS), &host.record, true);
    memory_.stop_failing();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->done, 0);
    // Only strips that are ready have something to link, so the test first makes sure that it has
    // both kinds: two ready strips and one that is not.
    ASSERT_EQ(image->fragments[1].ready, 1);
    ASSERT_EQ(image->fragments[2].ready, 0);
    GER_init(&errors_, nullptr, nullptr);
    EXPECT_TRUE(KWIM_relink_image(&images_, image)) << "unready strips do not fail the relink";
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(memory_.links(image->fragments[i].compressed), 2u) << "linked when ready, and by the relink";
        // The old entry belonged to the list that was rendered. Clearing it makes the next write
        // ask for an entry again; keeping it would leave the strip pointing into memory of the
        // earlier list.
        EXPECT_EQ(image->fragments[i].decompression.entry, nullptr);
    }
    // With the strips linked into the new list, the unfinished image is continued and the third
    // strip is read now.
    ASSERT_EQ(KWIM_add_image(&images_, image, params(64, 50, KWIM_COMP_PACKBITS), &host.record, true), image);
    ASSERT_EQ(image->done, 1);

    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    ASSERT_EQ(fill.divisions.size(), 3u);
    EXPECT_EQ(memory_.links(image->fragments[0].compressed), 3u) << "linked again by the write";
    // The handles of the first write are given back before the image moves on to yet another list.
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));
    ASSERT_TRUE(KWIM_relink_image(&images_, image));
    // The fill source is emptied so that the second write does not add to the divisions just
    // released.
    fill = {};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    for (VELK_FillDivision& division : fill.divisions) {
        VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(division.handle);
        ASSERT_NE(record->decompression.entry, nullptr) << "a buffer entry of this list";
        // Shows that the new entry can be used, not just that one is there: the patch must find
        // memory behind it.
        ASSERT_TRUE(KWIM_util_alloc_and_patch_decomp(&images_, &division.handle));
        EXPECT_NE(record->decompression.buffer, nullptr);
    }
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));

    // The very next request fails. A relink makes no other request before the first strip's link,
    // which is why the message names index 0.
    memory_.fail_request(0);
    EXPECT_FALSE(KWIM_relink_image(&images_, image));
    memory_.stop_failing();
    EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
    EXPECT_EQ(std::string(errors_.text).rfind("KWIM: KWVM Failed to link in the image data memory: frag_index = 0", 0),
              0u)
        << errors_.text;
    KWIM_util_delete_image_inst(&images_, image);
}

// A host image that arrives encoded: it delivers `bytes` as they are, and on a decode request hands over `decoded`.
struct EncodedHost {
    std::vector<uint8_t> bytes;
    // Kept in call order, so a test can check that decoding was asked for before the pixels, or
    // was not asked for.
    std::vector<uint32_t> modes;  // of each prepare call
    int finishes = 0;
    uint32_t grey_answer = GOP_GREY_NOT_ASKED;
    // The decoded record takes part only once a test has given it an operand; until then a decode
    // request leaves the caller's record as it was.
    GOP_Operand header{}, decoded_header{};
    GOP_ImageRecord record{}, decoded{};

    // Like HostImage, this object is referred to by its own record and must not be moved or
    // copied.
    EncodedHost(uint8_t encoding, std::vector<uint8_t> data) : bytes(std::move(data)) {
        header.go_OpType = GOP_OPERAND_IMAGE;
        header.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_UNKNOWN;
        header.image.encoding = encoding;
        record.operand = &header;
        record.image_context = this;
        // The length is taken from the member, since the parameter has already been moved from.
        record.encoded_length = bytes.size();
        record.imp_ImagePrepareFn = [](GOP_ImageRecord** r, uint32_t, uint32_t mode, bool, bool, uint32_t, float, float,
                                       float, float, bool, uint32_t) {
            auto* self = static_cast<EncodedHost*>((*r)->image_context);
            self->modes.push_back(mode);
            // Swapping the caller's pointer is how a host hands over another record: what follows
            // reads the decoded header and palette in place of the encoded ones.
            if (mode == GOP_PREPARE_DECODE && self->decoded.operand) *r = &self->decoded;
            // The answer is written over the question in the same field, and only when the module
            // has asked. A host with no answer leaves the hint unchanged.
            if (mode == GOP_PREPARE_PIXELS && (*r)->grey_hint == GOP_GREY_ASKED && self->grey_answer) {
                (*r)->grey_hint = self->grey_answer;
            }
            return true;
        };
        record.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                    size_t, size_t* delivered, uint8_t*, size_t, size_t, size_t* attributes) {
            auto* self = static_cast<EncodedHost*>(context);
            *attributes = 0;
            *delivered = std::min(size, self->bytes.size() - std::min<size_t>(offset, self->bytes.size()));
            // Encoded bytes have no rows, so they are copied as one run and the stride is ignored.
            std::memcpy(buffer, self->bytes.data() + offset, *delivered);
            return true;
        };
        record.imp_ImageFinishFn = [](GOP_ImageRecord*, void* context) {
            ++static_cast<EncodedHost*>(context)->finishes;
            return true;
        };
    }
};

TEST_F(ImageModule, EncodedDataInTheRenderSpacePassesThroughAsItCame) {
    image_owner_.grey_detection = 1;
    // SetUp created the instance with grey detection off, and a new one is needed for the changed
    // setting to take effect.
    ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
    std::vector<uint8_t> stream(100);
    // The values need not be a valid JPEG stream: nothing here decodes them, and the pattern only
    // has to be recognisable when it comes back.
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7);
    EncodedHost host(GOP_IE_JPEG, stream);
    host.grey_answer = GOP_GREY_YES;
    // Only an image kept in one fragment passes through: the receptor asks for no fragments.
    static VELK_ReceptorInterface receptor{};
    receptor.image_check = [](uint32_t, void**, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, const GGO_Xform*,
                              uint32_t*, uint32_t) { return uint32_t{VELK_IMAGE_ACTION_ALLOW_COMPRESSION}; };
    image_owner_.receptor = &receptor;
    KWIM_ImageParams p = params(16, 8, KWIM_COMP_AUTO);
    p.encoding = GOP_IE_JPEG;
    p.preconfigured_width = p.preconfigured_height = 0;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(image->pass_through, 1);
    EXPECT_EQ(host.modes, std::vector<uint32_t>{GOP_PREPARE_PIXELS}) << "the host is not asked to decode";
    EXPECT_EQ(host.finishes, 1);
    ASSERT_EQ(image->fragment_count, 1u);
    const KWIM_FragDesc& fragment = image->fragments[0];
    // The size of the stored data is that of the stream and not of 16 * 8 pixels, since the stream
    // is kept undecoded.
    ASSERT_EQ(fragment.data_size, stream.size());
    EXPECT_EQ(std::vector<uint8_t>(fragment.data, fragment.data + stream.size()), stream)
        << "neither extruded nor compressed";
    // State 1 means grey, 0 not grey and 2 undecided. With no pixels to test, the host's word is
    // the one source for a verdict.
    EXPECT_EQ(image->grey_state, 1u) << "the host's grey answer counts";

    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    const VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(fill.handle);
    ASSERT_NE(record, nullptr);
    // The record names the host's encoding as its compression, so decoding is left until the fill
    // is used.
    EXPECT_EQ(record->compression, velk::ImageCompression::host_jpeg);
    EXPECT_EQ(record->compressed_length, stream.size());
    // One byte for each of 3 channels in 16 * 8 pixels gives 384 bytes.
    EXPECT_EQ(record->uncompressed_size, 16u * 3 * 8) << "the decoder's bound";
    KWIM_util_delete_image_inst(&images_, image);

    // Without the host's answer nothing is tested: there are no pixels.
    EncodedHost unanswered(GOP_IE_JPEG, stream);
    image = KWIM_add_image(&images_, nullptr, p, &unanswered.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(image->grey_state, 2u);
    KWIM_util_delete_image_inst(&images_, image);
}

// A bilevel image that the host decodes to an indexed one, after its mode was chosen: its strips hold the palette in
// front of the indices, and are stored uncompressed.
TEST_F(ImageModule, ADecodedBilevelImageMayComeBackIndexed) {
    std::vector<uint8_t> indices(2 * 16, 0xA5);  // 16 rows of 16 1-bit indices
    EncodedHost host(GOP_IE_BILEVEL, indices);
    host.header.go_ColorInfo = GOP_COLOR_BY_SPACE_ID;  // converted: not passed through
    // Two entries of three bytes, black and white, are what a 1-bit index can reach.
    static const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
    // The copy brings the callbacks and the context along, so the decoded record still reads
    // through this same host. Its operand must be replaced afterwards, or it would describe the
    // encoded image again.
    host.decoded = host.record;
    host.decoded.operand = &host.decoded_header;
    host.decoded_header = host.header;
    host.decoded_header.image.flags = GOP_IMAGE_INDEXED;
    // The depth of the palette's colours, not of the indices: 3 means 8 bits a channel, while the
    // indices keep the 1-bit depth of the copied header.
    host.decoded_header.image.index_depth = 3;
    host.decoded.IndexColorTable = palette;
    KWIM_ImageParams p = params(16, 16, KWIM_COMP_AUTO);
    p.encoding = GOP_IE_BILEVEL;
    // Depth index 0 means 1 << 0 = 1 bit a sample, so a row of 16 pixels takes 2 bytes.
    p.depth_index = 0;
    p.channels = 3;
    p.preconfigured_width = p.preconfigured_height = 0;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(image->pass_through, 0);
    // The decode request comes first because it may exchange the record, and the pixels are then
    // prepared from the one that it left.
    EXPECT_EQ(host.modes, (std::vector<uint32_t>{GOP_PREPARE_DECODE, GOP_PREPARE_PIXELS}));
    EXPECT_EQ(host.finishes, 1);
    EXPECT_EQ(image->parameters.indexed, 1);
    // The copied header still names the bilevel encoding, but once the host has decoded the image
    // the parameters must no longer say so.
    EXPECT_EQ(image->parameters.encoding, uint32_t{GOP_IE_NONE});
    const KWIM_FragDesc& fragment = image->fragments[0];
    EXPECT_EQ(fragment.colour_mode, uint32_t{KWIM_COMP_NEVER});
    ASSERT_EQ(kwim_util_palette_size(image->parameters), sizeof palette);
    EXPECT_EQ(std::memcmp(fragment.data, palette, sizeof palette), 0) << "the palette in front";
    EXPECT_EQ(fragment.data[sizeof palette], 0xA5) << "then the indices";
    // The last of the 32 index bytes lies at 6 + 32 - 1, which shows that the palette moved the
    // indices back and did not overwrite or cut them.
    EXPECT_EQ(fragment.data[sizeof palette + indices.size() - 1], 0xA5);
    KWIM_util_delete_image_inst(&images_, image);
}

TEST_F(ImageModule, AHostWhoseFinishFailsLeavesNoImage) {
    // Reading succeeds here and only the closing call fails, so strips that were already stored
    // have to be given back.
    HostImage host(64, 50, false);
    host.finish_ok = false;
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true), nullptr);
    EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(message().rfind("KWIM: GOP_ImageFinishFn returned failure.", 0), 0u);
    // A finish that failed is not tried again during the clean-up.
    EXPECT_EQ(host.finishes, 1);
    EXPECT_EQ(memory_.list_allocations(velk::MemoryType::images), 0u) << "the strips' data went back";
}

TEST_F(ImageModule, AShortHostFinishesTheSourceAndLeavesNothing) {
    HostImage host(64, 50, false);
    // The first two strips take rows 0 to 31. The third wants 18 rows and the host has 8 left, so
    // the shortage shows only after data has been stored.
    host.rows_available = 40;
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true), nullptr);
    EXPECT_EQ(errors_.error_class, GER_CLASS_COMPONENT);
    EXPECT_EQ(host.finishes, 1);
    EXPECT_EQ(memory_.working_live(), 0u);
    EXPECT_EQ(memory_.list_allocations(velk::MemoryType::images), 0u) << "the strips' data went back";
}

}  // namespace

namespace {

// Adds a fragment cache to the fixture. It is attached to the owner after the instance was made,
// and images added from then on use it.
class CachedImages : public ImageModule {
protected:
    void SetUp() override {
        ImageModule::SetUp();
        arena_ = GAM_new_heap(4096, 0);
        cache_ = KWIC_new(arena_, GOS_default_services(), nullptr, &errors_, nullptr);
        ASSERT_NE(cache_, nullptr);
        ASSERT_TRUE(KWIC_dl_begin(cache_, &errors_, 1, 1, &image_owner_.cache_record));
        image_owner_.cache = cache_;
        image_owner_.cache_scope = VELK_IMAGE_CACHE_ON;
    }
    void TearDown() override {
        // The cache was created in this arena, so it has to go before the arena does.
        KWIC_delete(cache_);
        arena_->Delete(arena_);
    }
    GAM_Inst* arena_ = nullptr;
    KWIC_Instance* cache_ = nullptr;
};

TEST_F(CachedImages, ARepeatedImageSharesItsStoredStrips) {
    HostImage host(64, 50, false);
    // Sharing depends on a host id that is not zero: an image without one gets the key 0, and so
    // cannot be told from others.
    host.record.image_id = 5;
    KWIM_ImageStruct* first = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true);
    ASSERT_NE(first, nullptr);
    const size_t stored = memory_.list_allocations(velk::MemoryType::images);
    // The same host and equal parameters give equal keys for each strip, so the strips are found
    // and the source is left alone.
    KWIM_ImageStruct* second = KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(memory_.list_allocations(velk::MemoryType::images), stored) << "nothing stored twice";
    EXPECT_EQ(host.prepares, 1) << "the second image was never read";
    for (uint32_t i = 0; i < first->fragment_count; ++i) EXPECT_EQ(second->fragments[i].data, first->fragments[i].data);

    // Another viewport or depth of the same host image is another fragment.
    const KWIM_ImageParams p = params(64, 50, KWIM_COMP_NEVER);
    // The fields are spelled out for one 64 by 16 strip of this image, so that single values can
    // be changed to see whether the key follows.
    KWIM_FragmentKeyInput key{5, 0, 0, 64, 50, 64, 16, KWIM_COMP_NEVER, 0, 0};
    const uint64_t base = kwim_cache_calc_frag_unique_id(p, key, false);
    key.viewport_x0 = 8;
    EXPECT_NE(kwim_cache_calc_frag_unique_id(p, key, false), base);
    key.viewport_x0 = 0;
    KWIM_ImageParams deeper = p;
    deeper.depth_index = 4;
    EXPECT_NE(kwim_cache_calc_frag_unique_id(deeper, key, false), base);
    // The host id fills the upper 32 bits, so fragments of images with different ids cannot
    // collide, whatever the lower half holds.
    EXPECT_EQ(base >> 32, 5u);
    EXPECT_EQ(kwim_cache_calc_frag_unique_id(p, {0, 0, 0, 64, 50, 64, 16, 1, 0, 0}, false), 0u) << "no host id";
    KWIM_util_delete_image_inst(&images_, first);
    KWIM_util_delete_image_inst(&images_, second);
}

// A taller image of the same id shares the strips it has in common with a shorter one and reads the rest: the
// read position must come out in step after the shared strips, overlap and viewport included.
TEST_F(CachedImages, StripsTakenFromTheCacheKeepTheReadPositionInStep) {
    struct Case {
        uint8_t overlap;
        bool viewport;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{0, true}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << "overlap " << int{c.overlap} << (c.viewport ? " viewport" : ""));
        // Viewports of 50 of 60 and 80 of 96 rows keep the ratio that the key holds.
        HostImage shorter(64, c.viewport ? 60 : 50, false), taller(64, c.viewport ? 96 : 80, false);
        const GGO_IntBox short_view{2, 4, 62, 54}, tall_view{2, 4, 62, 84};
        const auto add = [&](HostImage& host, const GGO_IntBox& view) {
            host.record.image_id = 5;
            KWIM_ImageParams p = params(64, host.height, KWIM_COMP_NEVER);
            p.overlap = c.overlap;
            if (c.viewport) {
                // The flag and the pointer belong together. The boxes are declared outside the
                // lambda because the record keeps only the address.
                host.header.image.flags |= GOP_IMAGE_HAS_VIEWPORT;
                host.record.viewport = &view;
            }
            return KWIM_add_image(&images_, nullptr, p, &host.record, true);
        };
        KWIM_ImageStruct* first = add(shorter, short_view);
        ASSERT_NE(first, nullptr) << errors_.text;
        KWIM_ImageStruct* second = add(taller, tall_view);
        ASSERT_NE(second, nullptr) << errors_.text;
        ASSERT_TRUE(second->caching);
        // 80 rows in strips of 16 make at least five, so strips are still to be read after the two
        // that are shared.
        ASSERT_GE(second->fragment_count, 5u);
        EXPECT_EQ(second->fragments[0].data, first->fragments[0].data) << "the first strip is shared";
        EXPECT_EQ(second->fragments[1].data, first->fragments[1].data);
        // Without overlap the shorter image's third strip runs from row 32 to its end at 50, while
        // that of the taller image stops at 48. Their keys differ, and this is the first strip
        // read after the skipped ones.
        EXPECT_EQ(second->fragments[2].shared, 0) << "a strip of another height is read";
        const uint32_t dx = c.viewport ? 2 : 0, dy = c.viewport ? 4 : 0;
        for (uint32_t i = 0; i < second->fragment_count; ++i) {
            const KWIM_FragDesc& fragment = second->fragments[i];
            const uint64_t line = uint64_t{fragment.place.width} * 3;
            for (uint32_t r = 0; r < fragment.place.height; ++r) {
                // Red is the host's own row: the viewport's top, the strip's offset within the
                // viewport and the row within the strip. A read position that is off by one row
                // after the shared strips would show as a difference of 1.
                ASSERT_EQ(fragment.data[r * line], dy + fragment.place.y_offset + r) << "strip " << i << " row " << r;
                // Green of the first pixel must be the viewport's left edge, so that the columns
                // cut off on the left were skipped in each row.
                ASSERT_EQ(fragment.data[r * line + 1], dx) << "strip " << i << " row " << r;
            }
        }
        EXPECT_EQ(taller.finishes, 1);
        KWIM_util_delete_image_inst(&images_, first);
        KWIM_util_delete_image_inst(&images_, second);
    }
}

// The attribute plane comes with the pixels, row for row, also where strips share rows or a viewport cuts both.
TEST_F(ImageModule, AnAttributePlaneIsReadBesideThePixels) {
    struct Case {
        uint8_t overlap;
        bool viewport;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(testing::Message() << "overlap " << int{c.overlap} << (c.viewport ? " viewport" : ""));
        HostImage host(64, 60, false);
        host.with_plane = true;
        const GGO_IntBox view{2, 4, 62, 54};
        KWIM_ImageParams p = params(64, 60, KWIM_COMP_NEVER);
        p.attribute_plane = 1;
        p.overlap = c.overlap;
        if (c.viewport) {
            host.header.image.flags |= GOP_IMAGE_HAS_VIEWPORT;
            host.record.viewport = &view;
        }
        KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
        ASSERT_NE(image, nullptr) << errors_.text;
        ASSERT_GE(image->fragment_count, 3u);
        const uint32_t dx = c.viewport ? 2 : 0, dy = c.viewport ? 4 : 0;
        for (uint32_t i = 0; i < image->fragment_count; ++i) {
            const KWIM_FragDesc& fragment = image->fragments[i];
            ASSERT_NE(fragment.attributes, nullptr);
            const uint32_t w = fragment.place.width;
            for (uint32_t r = 0; r < fragment.place.height; ++r) {
                // Steps of 13 test columns 0, 13, 26, 39 and 52, which is enough to see a shifted
                // or wrongly spaced row.
                for (uint32_t x = 0; x < w; x += 13) {
                    // The plane has one byte a pixel and no padding, so its stride is the strip's
                    // width. In the viewport case, row 0 and column 13 of the first strip come
                    // from source row 4 and column 15, which gives 4 + 2 * 15 = 34.
                    ASSERT_EQ(fragment.attributes[r * w + x],
                              static_cast<uint8_t>(dy + fragment.place.y_offset + r + 2 * (dx + x)))
                        << "strip " << i << " row " << r << " column " << x;
                }
            }
        }
        VELK_FillSource fill{};
        ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
        const VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(fill.divisions.front()->handle);
        EXPECT_EQ(record->image_kind, velk::ImageKind::attributed);
        // The record refers to the fragment's own plane and not to a copy of it.
        EXPECT_EQ(record->map, image->fragments[0].attributes);
        EXPECT_EQ(record->attribute_compression, velk::ImageCompression::none);
        ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));
        KWIM_util_delete_image_inst(&images_, image);
    }
}

TEST_F(ImageModule, ACompressedAttributePlaneGetsItsBufferWhenFirstUsed) {
    HostImage host(64, 50, true);
    host.with_plane = true;
    KWIM_ImageParams p = params(64, 50, KWIM_COMP_PACKBITS);
    p.attribute_plane = 1;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    for (VELK_FillDivision& division : fill.divisions) {
        VELK_ImageFill* record = velk::fill_object<VELK_ImageFill>(division.handle);
        EXPECT_EQ(record->attribute_compression, velk::ImageCompression::packbits);
        EXPECT_GT(record->attribute_compressed_length, 0u);
        // Uncompressed, the plane of a 16-row strip takes 64 * 16 = 1024 bytes, one for each
        // pixel. The last strip has 18 rows and must stay below the same limit.
        EXPECT_LT(record->attribute_compressed_length, 64u * 16);
        VELK_DecompressionBuffer* entry = record->attribute_decompression.entry;
        ASSERT_NE(entry, nullptr);
        // An attribute plane that still needs its buffer keeps the handle unpatched, just as
        // compressed pixels do.
        EXPECT_EQ(division.handle.decompression_patched, 0);
        ASSERT_TRUE(KWIM_util_alloc_and_patch_decomp(&images_, &division.handle));
        EXPECT_EQ(record->attribute_decompression.buffer, entry->data);
        EXPECT_NE(entry->data, nullptr);
    }
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &fill.divisions));
    KWIM_util_delete_image_inst(&images_, image);
}

// The second key names equal pixels under another id: a fragment that misses by its key finds them by it.
TEST_F(CachedImages, AFragmentIsFoundByItsSecondKey) {
    HostImage host(64, 16, false);
    host.record.image_id = 5;
    KWIM_ImageParams p = params(64, 16, KWIM_COMP_NEVER);
    KWIM_ImageStruct* first = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->fragment_count, 1u);
    // Both keys are replaced by hand, and the fragment is added under them again, so that the
    // lookup below can hit or miss at will.
    first->fragments[0].key = 77, first->fragments[0].key2 = 9;
    ASSERT_TRUE(kwim_cache_add_fragment(&images_, first->fragments[0]));

    HostImage other(64, 16, false);
    other.record.image_id = 6;
    KWIM_ImageStruct* second = KWIM_add_image(&images_, nullptr, p, &other.record, true);
    ASSERT_NE(second, nullptr);
    KWIM_FragDesc& fragment = second->fragments[0];
    // A hit replaces the data pointer with the cached one, so the fragment's own pointer is kept
    // to be put back.
    uint8_t* own = fragment.data;
    // The image has already been added with a key of its own. These values take the fragment back
    // to the state before a lookup, with a first key that nobody has and a second that the cache
    // knows.
    fragment.shared = 0, fragment.key = 78, fragment.key2 = 9;
    second->read.consumed = 0;
    bool found = false;
    ASSERT_TRUE(kwim_cache_get_fragment(&images_, second, 0, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(fragment.data, first->fragments[0].data);
    // A hit must count as if the strip had been read: 16 rows of 64 pixels at 3 bytes are 3072
    // bytes, and the next strip would start from there.
    EXPECT_EQ(second->read.consumed, 16u * 64 * 3) << "the read position moved past it";
    fragment.key2 = 10;
    fragment.data = own;
    // The flag still says true from the lookup before, so the call has to clear it on a miss. A
    // miss is no failure either: the return value stays true.
    ASSERT_TRUE(kwim_cache_get_fragment(&images_, second, 0, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(fragment.data, own);
    fragment.data = own;
    KWIM_util_delete_image_inst(&images_, first);
    KWIM_util_delete_image_inst(&images_, second);
}

}  // namespace

namespace {

TEST_F(ImageModule, GreyImagesKeepThePageGrey) {
    image_owner_.grey_detection = 1;
    // A tolerance of 0.02 of the full range is 0.02 * 255 = 5.1, so channels of one pixel may
    // differ by up to 5 levels.
    image_owner_.grey_tolerance_rgb = 0.02f;
    ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
    list_.page_is_grey = 1;
    HostImage grey(16, 16, true);
    // The host's blue of 9 would make the image coloured; 93 lies 3 levels from the other two
    // channels.
    for (size_t i = 0; i < grey.pixels.size(); i += 3) grey.pixels[i + 2] = 93;  // within 5 of 90
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, params(16, 16, KWIM_COMP_NEVER), &grey.record, true);
    ASSERT_NE(image, nullptr);
    // The hint still holds the question, as this host never answers it. The verdict therefore
    // comes from the module's own test of the pixels.
    EXPECT_EQ(grey.record.grey_hint, uint32_t{GOP_GREY_ASKED});
    EXPECT_EQ(image->grey_state, 1u);
    EXPECT_EQ(list_.page_is_grey, 1);
    KWIM_util_delete_image_inst(&images_, image);

    HostImage colour(16, 16, false);
    image = KWIM_add_image(&images_, nullptr, params(16, 16, KWIM_COMP_NEVER), &colour.record, true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->grey_state, 0u);
    // One coloured image settles the page for good, so the grey image has to come first in this
    // test.
    EXPECT_EQ(list_.page_is_grey, 0);
    EXPECT_EQ(images_.grey_detection, 0) << "no further image is tested";
    KWIM_util_delete_image_inst(&images_, image);
}

// Every depth, colour space and opacity layout goes to the grey test made for it: grey pixels keep the page grey,
// one tinted pixel does not, and sub-byte pixels with opacity are left undecided.
TEST_F(ImageModule, GreyIsJudgedInEveryPixelLayout) {
    image_owner_.grey_detection = 1;
    image_owner_.grey_tolerance_rgb = image_owner_.grey_tolerance_cmyk = 0.02f;
    struct Case {
        const char* name;
        uint32_t colour_space, depth_index;
        bool opacity;
        // The state expected without and with the tinted pixel: 1 is grey, 0 is not, 2 is
        // undecided.
        uint32_t grey, tinted;  // grey states
    };
    const Case cases[] = {
        {"rgb 2-bit", KWIM_CS_RGB, 1, false, 1, 0},
        {"cmyk 4-bit", KWIM_CS_CMYK, 2, false, 1, 0},
        {"rgb 4-bit with opacity", KWIM_CS_RGB, 2, true, 2, 2},
        {"rgba 8-bit", KWIM_CS_RGB, 3, true, 1, 0},
        {"cmyka 8-bit", KWIM_CS_CMYK, 3, true, 1, 0},
        {"rgb 16-bit", KWIM_CS_RGB, 4, false, 1, 0},
        {"cmyka 16-bit", KWIM_CS_CMYK, 4, true, 1, 0},
        {"rgb float", KWIM_CS_RGB, 5, false, 1, 0},
        {"cmyka float", KWIM_CS_CMYK, 5, true, 1, 0},
    };
    constexpr uint32_t kWidth = 5, kHeight = 3;
    for (const Case& c : cases) {
        for (const bool tinted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tinted ? ", tinted" : ", grey"));
            // A tinted image switches detection off in the instance, so each round needs a fresh
            // one as well as a page marked grey again.
            ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
            list_.page_is_grey = 1;
            const uint32_t bits = 1u << c.depth_index, colours = c.colour_space == KWIM_CS_RGB ? 3 : 4;
            const uint32_t components = colours + c.opacity;
            // Rows are filled up to whole bytes: 5 pixels of 3 components at 2 bits are 30 bits,
            // which take 4 bytes.
            const uint32_t row_bytes = (kWidth * components * bits + 7) / 8;
            std::vector<uint8_t> pixels(size_t{row_bytes} * kHeight);
            const double full = bits == 32 ? 1.0 : double((1u << std::min(bits, 16u)) - 1);
            const auto put = [&](uint32_t x, uint32_t y, uint32_t component, double value) {
                uint8_t* row = pixels.data() + size_t{y} * row_bytes;
                const uint64_t sample = uint64_t{x} * components + component;
                if (bits < 8) {
                    const uint64_t bit = sample * bits;
                    // Samples are packed from the high bits down. With 2 bits, sample 5 starts at
                    // bit 10, so it lies in byte 1 with a shift of 8 - 2 - 2 = 4.
                    const uint32_t shift = static_cast<uint32_t>(8 - bits - bit % 8), mask = (1u << bits) - 1;
                    // The old bits are cleared first because the tint writes a second time over
                    // samples that already hold a level.
                    row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~(mask << shift)) |
                                                        (static_cast<uint32_t>(value) << shift));
                } else if (bits == 8) {
                    row[sample] = static_cast<uint8_t>(value);
                } else if (bits == 16) {
                    const auto v = static_cast<uint16_t>(value);
                    // Copying the bytes avoids writing a wider type through a byte pointer, which
                    // need not be aligned for it.
                    std::memcpy(row + 2 * sample, &v, 2);
                } else {
                    const auto v = static_cast<float>(value);
                    std::memcpy(row + 4 * sample, &v, 4);
                }
            };
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    // The levels vary over the image and wrap at what the depth can hold: with 2
                    // bits, 6 becomes 6 % 4 = 2. For floats the largest is 6 / 8 = 0.75, which
                    // stays within 1.
                    const double level = bits == 32 ? (x + y) / 8.0 : double((x + y) % (1u << std::min(bits, 8u)));
                    for (uint32_t i = 0; i < colours; ++i) {
                        // Grey is R = G = B, or ink in K alone.
                        const double value = c.colour_space == KWIM_CS_RGB ? level : (i == 3 ? level : 0);
                        put(x, y, i, value);
                    }
                    // Full opacity is far from the small levels beside it, so a test that took it
                    // for a colour channel would call the grey pixels tinted.
                    if (c.opacity) put(x, y, colours, full);
                }
            }
            if (tinted) {
                // Full red beside the grey, or full cyan.
                const uint32_t x = kWidth - 1, y = kHeight - 1;
                put(x, y, 0, full);
                if (c.colour_space == KWIM_CS_RGB) put(x, y, 1, 0), put(x, y, 2, 0);
            }
            GOP_Operand header{};
            header.go_OpType = GOP_OPERAND_IMAGE;
            header.go_ColorInfo = GOP_CLASS_UNKNOWN;
            header.depth_index = c.depth_index;
            GOP_ImageRecord record{};
            record.operand = &header;
            // Here the record gives the pixels directly, with their address and row stride, and
            // has no callbacks.
            record.imp_DirectImage = {pixels.data(), row_bytes, 0};
            KWIM_ImageParams p = params(kWidth, kHeight, KWIM_COMP_NEVER);
            p.colour_space = c.colour_space;
            // The channel count leaves out opacity, which has a flag of its own.
            p.channels = static_cast<uint8_t>(colours);
            p.opacity_channel = c.opacity;
            p.depth_index = c.depth_index;
            KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &record, true);
            ASSERT_NE(image, nullptr) << errors_.text;
            EXPECT_EQ(image->grey_state, tinted ? c.tinted : c.grey);
            // An undecided image counts against the page just as a coloured one does: only state 1
            // leaves it grey.
            EXPECT_EQ(list_.page_is_grey, (tinted ? c.tinted : c.grey) == 1 ? 1 : 0);
            KWIM_util_delete_image_inst(&images_, image);
        }
    }
}

// An indexed image is as grey as its palette: the indices say nothing of colour.
TEST_F(ImageModule, AnIndexedImageIsJudgedGreyByItsPalette) {
    image_owner_.grey_detection = 1;
    image_owner_.grey_tolerance_rgb = 0.02f;
    ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
    std::vector<uint8_t> indices(16 * 16);
    // The 256 pixels use each palette entry once, so the tinted entry is one that the image really
    // shows.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i);
    // The grey round must come first: the instance is made once for both, and a tinted image
    // switches its detection off.
    for (const bool tinted : {false, true}) {
        SCOPED_TRACE(tinted ? "one tinted entry" : "grey entries");
        list_.page_is_grey = 1;
        std::vector<uint8_t> palette(256 * 3);
        for (size_t e = 0; e < 256; ++e) {
            palette[3 * e] = palette[3 * e + 1] = static_cast<uint8_t>(e);
            // Adding 5 stays just inside the tolerance of 5.1 levels. The entries from 250 up are
            // left as they are, which keeps the sum from passing 255 and wrapping round.
            palette[3 * e + 2] = static_cast<uint8_t>(e < 250 ? e + 5 : e);  // within 5 of grey
        }
        // Entry 200 becomes (200, 200, 0), one colour among 255 that pass as grey.
        if (tinted) palette[3 * 200 + 2] = 0;
        GOP_Operand header{};
        header.go_OpType = GOP_OPERAND_IMAGE;
        header.go_ColorInfo = GOP_CLASS_UNKNOWN;
        header.depth_index = 3;
        GOP_ImageRecord record{};
        record.operand = &header;
        record.IndexColorTable = palette.data();
        record.imp_DirectImage = {indices.data(), 16, 0};
        KWIM_ImageParams p = params(16, 16, KWIM_COMP_NEVER);
        p.indexed = 1;
        // The depth of the palette's colours, with 3 for 8 bits; the indices have their own depth.
        p.ifmt_IndexColorDepth = 3;
        KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &record, true);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->grey_state, tinted ? 0u : 1u);
        EXPECT_EQ(list_.page_is_grey, tinted ? 0 : 1);
        KWIM_util_delete_image_inst(&images_, image);
    }
}

TEST_F(ImageModule, TheColourTicketGivesGreyDetectionAndItsId) {
    struct Answers {
        bool grey_ok = true, id_ok = true, space_ok = true;
    };
    // The callbacks are plain function pointers and cannot capture, so what they answer has to be
    // static. It is reset because it would otherwise outlast one run of the test.
    static Answers answers;
    answers = {};
    static VELK_ColourTicketInterface tickets{};
    tickets.grey_detection = [](GCM_Ticket*, uint8_t* mode, float* rgb, float* cmyk) {
        *mode = GCM_GREY_DETECTION_ON, *rgb = 0.25f, *cmyk = 0.5f;
        return answers.grey_ok;
    };
    tickets.identifier = [](GCM_Ticket*, uint32_t* id) {
        *id = 4321;
        return answers.id_ok;
    };
    // A CMYK render space: the converted image arrives in it.
    tickets.render_space_info = [](GCM_Ticket*, GBC_PixelFormat* format, GCM_RenderOptions*) {
        *format = {8, false, false, 4, GBC_MODEL_SUBTRACTIVE};
        return answers.space_ok;
    };
    // The interface is asked for grey detection as the instance is created, which is why KWIM_new
    // has to run again after this line.
    image_owner_.tickets = &tickets;
    ASSERT_TRUE(KWIM_new(&image_owner_, &images_));
    EXPECT_EQ(images_.grey_detection, 1);
    EXPECT_FLOAT_EQ(images_.grey_tolerance_rgb, 0.25f);
    EXPECT_FLOAT_EQ(images_.grey_tolerance_cmyk, 0.5f);

    // The ticket's id is fetched only for an image whose colours it converts.
    HostImage host(16, 16, false);
    KWIM_ImageParams p = params(16, 16, KWIM_COMP_NEVER);
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(image->ticket_id, 0u);
    KWIM_util_delete_image_inst(&images_, image);
    // From here on the image's colours have to be converted, which brings in the ticket's id and
    // its render space. The parameters given say three channels, and those kept with the image say
    // four.
    p.device_space = 0;
    image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr) << errors_.text;
    EXPECT_EQ(image->ticket_id, 4321u);
    EXPECT_EQ(image->parameters.colour_space, uint32_t{KWIM_CS_CMYK});
    EXPECT_EQ(image->parameters.channels, 4);
    EXPECT_EQ(image->parameters.colour_model, uint32_t{GBC_MODEL_SUBTRACTIVE});
    KWIM_util_delete_image_inst(&images_, image);
    answers.space_ok = false;
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, p, &host.record, true), nullptr);
    EXPECT_EQ(std::string(errors_.text).rfind("KWIM: GCM was unable to determine the colour space parameters.", 0), 0u);
    answers.space_ok = true;
    GER_init(&errors_, nullptr, nullptr);
    answers.id_ok = false;
    // Measured after the earlier images were deleted, so the failed call must return to exactly
    // this level.
    const size_t live = memory_.working_live();
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, p, &host.record, true), nullptr);
    EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(std::string(errors_.text).rfind("KWIM: GCM was unable to determine the color ticket id.", 0), 0u);
    EXPECT_EQ(memory_.working_live(), live) << "the handle went back";

    GER_init(&errors_, nullptr, nullptr);
    // This comes last because it leaves the instance unusable for further images.
    answers.grey_ok = false;
    EXPECT_FALSE(KWIM_new(&image_owner_, &images_));
    EXPECT_EQ(errors_.error_class, GER_CLASS_COMPONENT);
    EXPECT_EQ(images_.initialised, 0) << "the instance is left cleared";
}

TEST_F(ImageModule, TheReceptorDecidesFragmentsAndOverlap) {
    // Static, because the callback cannot capture it; changing it between calls changes what the
    // receptor says to the next image.
    static uint32_t answer = 0;
    static VELK_ReceptorInterface receptor{};
    receptor.image_check = [](uint32_t, void**, uint64_t bytes, uint32_t width, uint32_t height, uint32_t components,
                              uint32_t, const GGO_Xform*, uint32_t*, uint32_t) {
        // The receptor is told the size of the unpacked image: 64 * 50 * 3 = 9600 bytes at one
        // byte a component.
        EXPECT_EQ(bytes, uint64_t{width} * height * components);
        return answer;
    };
    image_owner_.receptor = &receptor;
    HostImage host(64, 50, false);
    KWIM_ImageParams p = params(64, 50, KWIM_COMP_NEVER);
    p.preconfigured_width = p.preconfigured_height = 0;
    // A mode that the module does not offer is refused with an error and no image, not ignored.
    answer = VELK_IMAGE_ACTION_SIMPLIFY_COMPOSITING;
    EXPECT_EQ(KWIM_add_image(&images_, nullptr, p, &host.record, true), nullptr);
    EXPECT_EQ(std::string(errors_.text).rfind("KWIM: Image processing mode not supported", 0), 0u);
    // The answer sets the overlap and the interpolation together: one shared row for bilinear, two
    // for the filter below.
    answer = VELK_IMAGE_ACTION_FRAGMENT | VELK_IMAGE_ACTION_BILINEAR_OVERLAP;
    p.preconfigured_width = 64, p.preconfigured_height = 16;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->parameters.overlap, 1);
    EXPECT_EQ(image->parameters.interpolation, uint32_t{KWIM_INTERPOLATE_BILINEAR});
    EXPECT_EQ(image->parameters.compression, uint32_t{KWIM_COMP_NEVER}) << "compression was not allowed";
    EXPECT_GT(image->fragment_count, 1u);
    KWIM_util_delete_image_inst(&images_, image);
    answer = VELK_IMAGE_ACTION_FILTER_OVERLAP | VELK_IMAGE_ACTION_ALLOW_COMPRESSION;
    image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->parameters.overlap, 2);
    EXPECT_EQ(image->parameters.interpolation, uint32_t{KWIM_INTERPOLATE_FILTER});
    // The parameters asked for no compression, so the receptor's permission replaces the caller's
    // choice.
    EXPECT_EQ(image->parameters.compression, uint32_t{KWIM_COMP_AUTO}) << "compression was allowed";
    KWIM_util_delete_image_inst(&images_, image);
}

TEST_F(ImageModule, AViewportMustLieInsideTheImage) {
    // Each box breaks one rule for a 64 by 50 image: it starts left of it, reaches column 65, has
    // no width, has no height, or reaches row 51.
    const GGO_IntBox viewports[] = {{-1, 0, 8, 8}, {0, 0, 65, 8}, {4, 0, 4, 8}, {0, 9, 8, 9}, {0, 0, 8, 51}};
    for (const GGO_IntBox& viewport : viewports) {
        HostImage host(64, 50, false);
        host.header.image.flags = GOP_IMAGE_HAS_VIEWPORT;
        host.record.viewport = &viewport;
        // Clears the message of the round before, which would otherwise satisfy the checks below
        // even if this round set none.
        GER_init(&errors_, nullptr, nullptr);
        EXPECT_EQ(KWIM_add_image(&images_, nullptr, params(64, 50, KWIM_COMP_NEVER), &host.record, true), nullptr)
            << viewport.x0 << " " << viewport.y0 << " " << viewport.x1 << " " << viewport.y1;
        EXPECT_EQ(message().rfind("KWIM: Invalid viewport specified", 0), 0u);
        EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);
    }
    EXPECT_EQ(memory_.working_live(), 0u) << "nothing is left of the refused images";
}

}  // namespace

namespace {

TEST_F(ImageModule, AOneColourImageCarriesItsRegistrationClass) {
    static KWVL_DigiregTable table{};
    struct Seen {
        uint32_t code = 0;
        uint16_t red = 0;
    };
    // Records what the callback was given. It is static for the sake of the plain function
    // pointer, and cleared so that values of an earlier run cannot pass for new ones.
    static Seen seen;
    seen = {};
    // The table and the callback go to the fill module's owner, while the image module has its own
    // pointer to the same table, which is set below.
    owner_.digireg_table = &table;
    owner_.set_digireg = [](const KWVL_DigiregTable*, VELK_FillHandle* handle, const GBC_Color* colour, uint32_t code) {
        seen.code = code;
        // The colour may be absent, and 0 then stands for it. That differs from the 90 expected
        // below, so a missing colour is noticed.
        seen.red = colour ? colour->values[0] : 0;
        handle->digireg_code = code;
    };
    image_owner_.digireg_table = &table;
    HostImage host(8, 8, true);
    KWIM_ImageParams p = params(8, 8, KWIM_COMP_NEVER);
    p.preconfigured_width = p.preconfigured_height = 0;
    KWIM_ImageStruct* image = KWIM_add_image(&images_, nullptr, p, &host.record, true);
    ASSERT_NE(image, nullptr);
    // The class is already known once the image has been read, before any fill is written.
    EXPECT_EQ(image->digireg.code, uint32_t{VELK_DIGIREG_FILL});
    VELK_FillSource fill{};
    ASSERT_TRUE(KWIM_write_image(&images_, image, &fill));
    EXPECT_EQ(fill.handle.digireg_code, uint32_t{VELK_DIGIREG_FILL});
    // The host's flat red reaches the callback as the image's one colour, which shows that the
    // pixels were found to be equal.
    EXPECT_EQ(seen.red, 90);
    KWIM_util_delete_image_inst(&images_, image);
}

}  // namespace
