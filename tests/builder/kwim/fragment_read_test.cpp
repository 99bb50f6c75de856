/*
 * Reads image fragments from host images made up here and checks the stored bytes, the error
 * messages and the calls the host receives. Each pixel of a coded image holds its own position, so
 * a wrong offset shows in the value. A read goes from the image parameters to a grid, from the
 * grid to the place of one fragment, and then through the host's prepare, read and finish
 * callbacks or straight from a pixel pointer. One KWIM_ImageRead is kept for all fragments of an
 * image, as it carries the state from one to the next. The last tests cover bit copying, JPEG
 * padding and the transfer callback.
 */
#include "builder/kwim/fragment_read.h"
#include "builder/kwim/rgb_image.h"
#include "builder/utilities/test_fill_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A source whose every pixel says where it is: (row, column, 7).
struct CodedImage {
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    // The source row after the last one delivered. Each read sets it anew from its byte offset, so
    // the reader may go back to earlier rows.
    uint32_t next_row = 0;
    // Fewer rows than the fragments here need, so the reader has to call again until the fragment
    // is full.
    uint32_t rows_per_call = 3;
    int prepares = 0, finishes = 0;

    // Positions are stored in single bytes, so they are unique only while width and height stay at
    // or below 256, as they do here.
    CodedImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 3) {
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &pixels[(size_t{y} * w + x) * 3];
                p[0] = static_cast<uint8_t>(y), p[1] = static_cast<uint8_t>(x), p[2] = 7;
            }
        }
    }

    // The record keeps a plain pointer to this object, which must therefore stay in place and
    // outlive the record's use. The callbacks have no captures and find their image through that
    // pointer.
    void attach(GOP_ImageRecord& record) {
        record.image_context = this;
        record.imp_ImagePrepareFn = [](GOP_ImageRecord** r, uint32_t, uint32_t, bool, bool, uint32_t, float, float,
                                       float, float, bool, uint32_t) {
            ++static_cast<CodedImage*>((*r)->image_context)->prepares;
            return true;
        };
        // Rows from the byte offset asked for, a few at a time.
        record.imp_ImageReadFn = [](GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                    size_t stride, size_t* delivered, uint8_t*, size_t, size_t, size_t* attributes) {
            auto* self = static_cast<CodedImage*>(context);
            *attributes = 0;
            const size_t row_bytes = size_t{self->width} * 3;
            // With 6 pixels a row is 18 bytes, so offset 180 starts at row 10.
            self->next_row = static_cast<uint32_t>(offset / row_bytes);
            // The least of what the buffer holds, the rows per call and the rows left. At the end
            // of the image this is 0, and the call still succeeds; that is how a host falls short.
            size_t rows = std::min<size_t>({size / stride, self->rows_per_call, self->height - self->next_row});
            for (size_t r = 0; r < rows; ++r) {
                // Source rows are packed while the buffer's rows lie a stride apart. The delivered
                // count is in strides too, padding included.
                std::memcpy(buffer + r * stride, &self->pixels[(self->next_row + r) * row_bytes], row_bytes);
            }
            self->next_row += static_cast<uint32_t>(rows);
            *delivered = rows * stride;
            return true;
        };
        record.imp_ImageFinishFn = [](GOP_ImageRecord*, void* context) {
            ++static_cast<CodedImage*>(context)->finishes;
            return true;
        };
    }
};

KWIM_ImageParams strip_image(uint32_t width, uint32_t height, uint8_t overlap) {
    KWIM_ImageParams p = test::rgb_image(width, height);
    p.overlap = overlap;
    return p;
}

// A coded image of the host's and the record the builder reads it through.
struct HostImage {
    CodedImage source;
    GOP_Operand header{};
    GOP_ImageRecord record{};

    // The record points at two members of this same object, the operand header and the coded
    // image.
    HostImage(uint32_t width, uint32_t height) : source(width, height) {
        record.operand = &header;
        source.attach(record);
    }
    // A copy's record would still point at the header and source of the original, so copying is
    // ruled out.
    HostImage(const HostImage&) = delete;
    HostImage& operator=(const HostImage&) = delete;
};

// The read of the one fragment of a 4 x 5 strip image, into stored rows of 12 bytes.
struct OneFragmentRead {
    KWIM_ImageRead read{};
    test::TestFillMemory memory;
    GER_Inst errors{};
    std::vector<uint8_t> stored = std::vector<uint8_t>(5 * 12);

    explicit OneFragmentRead(GOP_ImageRecord& record) {
        read.record = &record;
        read.source_width = 4;
        read.source_height = 5;
        GER_init(&errors, nullptr, nullptr);
    }
    // The fragment size equals the image size, 4 x 5, so the only fragment is column 0, row 0. The
    // read state stays in the struct, and a second run needs it cleared first.
    bool run(const KWIM_ImageParams& p, uint8_t* attributes = nullptr) {
        const KWIM_Grid grid = kwim_add_grid(p, {4, 5});
        const KWIM_FragmentPlace place = kwim_frgment_place(p, grid, 0, 0, KWIM_COMP_NEVER);
        return kwim_frgment_read_image_data(p, &read, place, 0, stored.data(), 12, *memory.memory(), &errors,
                                            attributes);
    }
};

// The ways pixels reach the reader: from a pointer, through callbacks, or through callbacks on a
// larger image of which only a window is wanted.
enum class Route { direct, rows, viewport };

TEST(FragmentRead, StoredRowsAreSourceRowsFromTheFragmentsOffset) {
    for (Route route : {Route::direct, Route::rows, Route::viewport}) {
        for (uint8_t overlap : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << "route " << int(route) << " overlap " << int(overlap));
            // Columns 2 to 8 and rows 5 to 45 cut a 6 x 40 window out of the 10 x 50 source, the
            // same size as the image on the other routes.
            const GGO_IntBox viewport{2, 5, 8, 45};
            CodedImage source(route == Route::viewport ? 10 : 6, route == Route::viewport ? 50 : 40);
            const KWIM_ImageParams p = strip_image(6, 40, overlap);
            GOP_Operand header{};
            header.go_OpType = GOP_OPERAND_IMAGE;
            GOP_ImageRecord record{};
            record.operand = &header;
            if (route == Route::direct) {
                // The direct image is a pixel pointer with 18 bytes a row; no callbacks are
                // attached on this route.
                record.imp_DirectImage = {source.pixels.data(), 18, 0};
            } else {
                source.attach(record);
            }
            test::TestFillMemory memory;
            GER_Inst errors{};
            GER_init(&errors, nullptr, nullptr);
            // Room for twice the overlap in rows: 72 bytes at overlap 2. The extra byte keeps the
            // vector from being empty at overlap 0.
            std::vector<uint8_t> shared(2 * overlap * 18 + 1);
            // Made once, outside the loop over the rows. Making it anew for each fragment would
            // lose the shared rows and prepare the source again.
            KWIM_ImageRead read{};
            read.record = &record;
            read.source_width = source.width;
            read.source_height = source.height;
            read.viewport = route == Route::viewport ? &viewport : nullptr;
            read.shared_rows = shared.data();
            read.shared_capacity = shared.size();

            const KWIM_Grid grid = kwim_add_grid(p, {6, 10});
            ASSERT_GE(grid.rows, 4u);
            for (uint32_t row = 0; row < grid.rows; ++row) {
                const KWIM_FragmentPlace place = kwim_frgment_place(p, grid, 0, row, KWIM_COMP_NEVER);
                // 0xEE is 238, larger than any row or column of these sources, so a byte that was
                // never written fails the comparison.
                std::vector<uint8_t> stored(size_t{place.height} * 18, 0xEE);
                ASSERT_TRUE(
                    kwim_frgment_read_image_data(p, &read, place, row, stored.data(), 18, *memory.memory(), &errors))
                    << errors.text;
                // Stored positions are those of the source, so the window's corner is added: image
                // row 10 must hold 15 on the viewport route.
                const uint32_t dx = route == Route::viewport ? 2 : 0, dy = route == Route::viewport ? 5 : 0;
                for (uint32_t r = 0; r < place.height; ++r) {
                    for (uint32_t x = 0; x < 6; ++x) {
                        ASSERT_EQ(stored[r * 18 + 3 * x], place.y_offset + r + dy) << "row " << r;
                        ASSERT_EQ(stored[r * 18 + 3 * x + 1], x + dx);
                    }
                }
            }
            EXPECT_EQ(source.prepares, route == Route::direct ? 0 : 1) << "one prepare for the whole image";
            // Working memory taken during the reads has all been given back, on every route.
            EXPECT_EQ(memory.working_live(), 0u);
        }
    }
}

TEST(FragmentRead, AHostThatFallsShortOrOverrunsFailsTheFragment) {
    HostImage host(4, 3);
    GOP_ImageRecord& record = host.record;
    const KWIM_ImageParams p = strip_image(4, 5, 0);  // two rows more than the host has
    OneFragmentRead f(record);
    GER_Inst& errors = f.errors;
    EXPECT_FALSE(f.run(p));
    // The host has 3 rows of 12 bytes, 36 in all, and the fragment needs 5 rows, 60 bytes.
    EXPECT_EQ(std::string(errors.text)
                  .rfind("KWIM: Error detected in external VYM caller, Insufficient image data "
                         "received: img_recieved == 36 != img_required == 60",
                         0),
              0u)
        << errors.text;
    EXPECT_EQ(host.source.finishes, 1) << "the source is finished after a failed read";

    // Now the host claims one byte more than the buffer it was given, which has to be caught from
    // the count alone.
    record.imp_ImageReadFn = [](GOP_ImageRecord*, void*, uint64_t, uint8_t*, size_t size, size_t, size_t* delivered,
                                uint8_t*, size_t, size_t, size_t* attributes) {
        *delivered = size + 1;
        *attributes = 0;
        return true;
    };
    // Clears what the failed read left behind, and the error record is set up again so that the
    // text checked below comes from the second run.
    f.read = {};
    f.read.record = &record;
    GER_init(&errors, nullptr, nullptr);
    EXPECT_FALSE(f.run(p));
    EXPECT_EQ(std::string(errors.text).rfind("KWIM: Buffer overrun detected", 0), 0u);
}

// A host that says no fails the fragment with its own message, and is finished only when its prepare went through.
TEST(FragmentRead, AHostThatRefusesFailsTheFragment) {
    struct Case {
        const char* name;
        bool prepare_ok, read_ok, attribute_rows;
        const char* message;
        int finishes;
    };
    const Case cases[] = {
        {"prepare refused", false, true, true, "KWIM: GOP_ImagePrepareFn (rescale/convert) returned failure.", 0},
        {"read refused", true, false, true, "KWIM: GOP_ImageReadFn returned failure.", 1},
        {"attribute rows missing", true, true, false,
         "KWIM: Error detected in external VYM caller, Insufficient attribute data received: attr_recieved = 0, "
         "attr_required = 20",
         1},
    };
    // The callbacks cannot capture the loop variable, but they can read a static. It has to be set
    // before each run.
    static const Case* now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = &c;
        HostImage host(4, 5);
        GOP_ImageRecord& record = host.record;
        record.imp_ImagePrepareFn = [](GOP_ImageRecord**, uint32_t, uint32_t, bool, bool, uint32_t, float, float, float,
                                       float, bool, uint32_t) { return now->prepare_ok; };
        record.imp_ImageReadFn = [](GOP_ImageRecord*, void*, uint64_t, uint8_t*, size_t size, size_t, size_t* delivered,
                                    uint8_t*, size_t attribute_size, size_t, size_t* attributes) {
            *delivered = size;
            *attributes = now->attribute_rows ? attribute_size : 0;
            // In the refused case all bytes are reported as delivered, so the expected message
            // shows that the return value is judged before the counts.
            return now->read_ok;
        };
        KWIM_ImageParams p = strip_image(4, 5, 0);
        // One attribute byte for each pixel: 4 x 5 gives the 20 named in the expected message.
        p.attribute_plane = 1;
        OneFragmentRead f(record);
        std::vector<uint8_t> attributes(5 * 4);
        EXPECT_FALSE(f.run(p, attributes.data()));
        EXPECT_EQ(std::string(f.errors.text).rfind(c.message, 0), 0u) << f.errors.text;
        EXPECT_EQ(f.errors.error_class, GER_CLASS_COMPONENT);
        // With a refused prepare there is nothing to finish; once prepare has succeeded, finish is
        // called even though the read failed.
        EXPECT_EQ(host.source.finishes, c.finishes);
    }

    // Decoding is asked before the first fragment is sized; a refusal there has its own message.
    HostImage host(4, 5);
    GOP_ImageRecord& record = host.record;
    record.imp_ImagePrepareFn = [](GOP_ImageRecord**, uint32_t, uint32_t, bool, bool, uint32_t, float, float, float,
                                   float, bool, uint32_t) { return false; };
    KWIM_ImageParams p = strip_image(4, 5, 0);
    p.encoding = GOP_IE_BILEVEL;
    KWIM_ImageRead read{};
    read.record = &record;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // Starts true so that the check below proves a refusal sets it to false.
    bool indexed = true;
    EXPECT_FALSE(kwim_frgment_prepare_decode(p, &read, &indexed, &errors));
    EXPECT_FALSE(indexed);
    EXPECT_EQ(std::string(errors.text).rfind("KWIM: GOP_ImagePrepareFn (decompress) returned failure.", 0), 0u);
}

TEST(FragmentRead, BitsCopyAndMcuPadding) {
    const uint8_t line[] = {0b10110011, 0b01010101};
    uint8_t out[2] = {};
    // Copies 13 bits from bit 3 on, counted from the high end: 10011 of the first byte and
    // 01010101 of the second. Repacked, they are 10011010 and 10101, and the last three bits are
    // zero. Bit 3 + 13 is 16, exactly the end of the line.
    kwim_util_bits_copy(out, line, 2, 3, 13);
    EXPECT_EQ(out[0], 0b10011010);
    EXPECT_EQ(out[1], 0b10101000) << "nothing is read past the line's last byte";

    // A JPEG fragment 13 wide and 5 high is stored 16 x 8 with its last column and row repeated.
    KWIM_FragmentPlace place{};
    place.width = 13, place.height = 5, place.mcu_width = 16, place.mcu_height = 8;
    std::vector<uint8_t> data(16 * 8, 0);
    for (uint32_t r = 0; r < 5; ++r) {
        for (uint32_t x = 0; x < 13; ++x) data[r * 16 + x] = static_cast<uint8_t>(r * 13 + x);
    }
    kwim_frgment_mcu_extrude(data.data(), 16, 8, place);
    // Column 12 is the last real one, and its value 12 is repeated through columns 13 to 15.
    EXPECT_EQ(data[0 * 16 + 15], 12);
    // Rows 5 to 7 repeat row 4, whose first value is 4 * 13 = 52.
    EXPECT_EQ(data[7 * 16 + 0], 4 * 13);
    // The corner lies outside the fragment both ways, so it is right only if the padding rows take
    // in the padded columns as well.
    EXPECT_EQ(data[7 * 16 + 15], 4 * 13 + 12);
}

}  // namespace

namespace {

TEST(FragmentTransfer, EveryPixelOfEveryPaddedRowIsTransferred) {
    KWIM_ImageParams p = strip_image(13, 5, 0);
    p.colour_space = KWIM_CS_BGR;
    static int calls = 0;
    // A static keeps its value when the test is repeated in the same process, so the count starts
    // over here.
    calls = 0;
    p.transfer.context = &calls;
    p.transfer.pixels = [](void* context, void* const* components, uint32_t pixel_bytes, uint32_t bits, uint32_t count,
                           uint32_t channels, bool additive) {
        ++*static_cast<int*>(context);
        EXPECT_EQ(bits, 8u);
        EXPECT_EQ(channels, 3u);
        EXPECT_TRUE(additive);
        // In BGR component 0 lies at byte 2 of a pixel and component 2 at byte 0, hence the
        // difference of -2.
        EXPECT_EQ(static_cast<uint8_t*>(components[2]) - static_cast<uint8_t*>(components[0]), -2)
            << "reversed channels come first and third exchanged";
        // Component 2 has the lowest address, so the loop can run from it over all 13 * 3 = 39
        // bytes of the row.
        auto* first = static_cast<uint8_t*>(components[2]);
        for (uint32_t i = 0; i < count * pixel_bytes; ++i) first[i] = static_cast<uint8_t>(255 - first[i]);
        return true;
    };
    KWIM_FragmentPlace place{};
    place.width = 13, place.height = 5, place.mcu_width = 16, place.mcu_height = 8;
    // Rows are stored at the padded width, 16 * 3 = 48 bytes, and there are 8 of them. Every byte
    // starts as 10, which the callback turns into 245.
    std::vector<uint8_t> data(16 * 3 * 8, 10);
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    ASSERT_TRUE(kwim_frgment_transfer_color_adjust(p, data.data(), 16 * 3, place, true, 0, &errors));
    // Five calls for the five real rows. One call over all pixels would run into the padding,
    // since only 39 of each 48 bytes are image.
    EXPECT_EQ(calls, 5) << "row by row: the rows lie an MCU line apart";
    EXPECT_EQ(data[4 * 48 + 12 * 3 + 2], 245) << "the last pixel of the last row";
    EXPECT_EQ(data[4 * 48 + 13 * 3], 10) << "the padding is not transferred";

    p.transfer.pixels = [](void*, void* const*, uint32_t, uint32_t, uint32_t, uint32_t, bool) { return false; };
    // A callback that returns false fails the whole adjustment, with an error of the system class.
    EXPECT_FALSE(kwim_frgment_transfer_color_adjust(p, data.data(), 16 * 3, place, true, 0, &errors));
    EXPECT_EQ(errors.error_class, GER_CLASS_SYSTEM);
}

}  // namespace
