// The image adapter: a record whose read callback delivers another record's pixels at a new size, depth and colour
// space. It streams: it holds one source row at a time and never decodes, because its sources are already prepared.
// Its working memory comes from the caller's allocator and lives until the copy is finished.
#include <revorav/operand.h>

#include "revorav/image/samples.h"
#include "revorav/support/owner.h"

#include <algorithm>

namespace {

using revorav::Owned;
using revorav::image::depth_bits;

constexpr uint16_t kLayoutFlags = GOP_IMAGE_INDEXED | GOP_IMAGE_HAS_OPACITY | GOP_IMAGE_HAS_ATTRIBUTES;

// The shape of the rows on one side of the adapter. Indexed images have one sample, the index, a pixel.
struct Layout {
    uint32_t width = 0, height = 0;
    uint32_t bits = 0;
    uint32_t samples = 0;
    size_t row_bytes = 0;
};

// Padded to whole bytes; false when a row could not be addressed.
bool set_row_bytes(Layout* layout) {
    const uint64_t bits = uint64_t{layout->width} * layout->samples * layout->bits;
    const uint64_t bytes = (bits + 7) / 8;
    if (bytes > SIZE_MAX / 4) return false;
    layout->row_bytes = static_cast<size_t>(bytes);
    return true;
}

// Samples at pixel centres: destination pixel i takes the source pixel under its centre, (i + 1/2) * from / to.
uint32_t nearest(uint32_t index, uint32_t from, uint32_t to) {
    return static_cast<uint32_t>((2 * uint64_t{index} + 1) * from / (2 * uint64_t{to}));
}

// A host converter, destroyed with its owner.
struct Conversion {
    const GCM_ConverterInterface* converters = nullptr;
    GCM_Ticket* ticket = nullptr;
    GCM_Converter* converter = nullptr;
    uint32_t channels = 0;  // of the render space
    uint32_t model = GBC_MODEL_OTHER;

    Conversion() = default;
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
    ~Conversion() { release(); }

    void release() {
        if (converter && converters->destroy) converters->destroy(ticket, converter);
        converter = nullptr;
    }

    // Both sides are 16-bit interleaved samples, with opacity carried through.
    [[nodiscard]] bool run(const uint16_t* source, uint16_t* destination, uint32_t count, uint32_t in_samples,
                           uint32_t out_samples) const {
        return converters->convert_run(converter, source, destination, size_t{count} * in_samples * 2,
                                       size_t{count} * out_samples * 2, 0, 0, 0, count, 1, 0);
    }
};

struct Adapter {
    explicit Adapter(GMM_Inst* memory)
        : allocator(memory),
          columns(nullptr, {memory}),
          source_row(nullptr, {memory}),
          source_attributes(nullptr, {memory}),
          samples(nullptr, {memory}),
          converted(nullptr, {memory}),
          palette(nullptr, {memory}) {}

    GMM_Inst* allocator;
    GOP_ImageRecord* source = nullptr;
    GOP_ImageReadFn read = nullptr;
    GOP_ImageFinishFn finish = nullptr;
    void* context = nullptr;

    Layout from, to;
    bool attributes = false;
    Conversion conversion;  // of the pixels; an indexed image's palette is converted once, in prepare

    uint32_t next_row = 0;     // of the copy
    uint32_t source_rows = 0;  // delivered so far; the last of them is in source_row
    bool source_dry = false;

    Owned<uint32_t> columns;  // the source column of each copy column
    Owned<uint8_t> source_row;
    Owned<uint8_t> source_attributes;
    Owned<uint16_t> samples;
    Owned<uint16_t> converted;
    Owned<uint8_t> palette;
};

// Sizes checked for the multiplication, so that a huge image fails instead of wrapping.
template <class T>
Owned<T> buffer(GMM_Inst* allocator, uint64_t count) {
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(T)) return Owned<T>(nullptr, {allocator});
    return revorav::make_buffer<T>(allocator, static_cast<size_t>(count));
}

enum class Fetch { row, dry, failed };

// One source row into `source_row`. The source is read strictly in order, each row asked for at its own place in
// the source's data, as every reader takes the offset.
Fetch fetch_source_row(Adapter* adapter) {
    size_t got = 0, got_attributes = 0;
    uint8_t* attributes = adapter->attributes ? adapter->source_attributes.get() : nullptr;
    const size_t attribute_bytes = attributes ? adapter->from.width : 0;
    const uint64_t offset = uint64_t{adapter->source_rows} * adapter->from.row_bytes;
    if (!adapter->read(adapter->source, adapter->context, offset, adapter->source_row.get(), adapter->from.row_bytes,
                       adapter->from.row_bytes, &got, attributes, attribute_bytes, attribute_bytes, &got_attributes))
        return Fetch::failed;
    if (got == 0) {
        adapter->source_dry = true;
        return Fetch::dry;
    }
    // It was asked for one row: anything but one row, or its attributes, is a faulty source.
    if (got != adapter->from.row_bytes || (attributes && got_attributes != attribute_bytes)) return Fetch::failed;
    ++adapter->source_rows;
    return Fetch::row;
}

Fetch produce_row(Adapter* adapter, uint32_t row, uint8_t* out, uint8_t* attributes_out) {
    const uint32_t wanted = nearest(row, adapter->from.height, adapter->to.height);
    while (adapter->source_rows <= wanted) {
        if (adapter->source_dry) return Fetch::dry;
        const Fetch fetched = fetch_source_row(adapter);
        if (fetched != Fetch::row) return fetched;
    }
    const uint32_t width = adapter->to.width;
    const uint32_t* columns = adapter->columns.get();
    uint16_t* samples = adapter->samples.get();
    revorav::image::gather_samples(adapter->source_row.get(), adapter->from.bits, adapter->from.samples, columns, width,
                                   samples);
    if (adapter->conversion.converter) {
        if (!adapter->conversion.run(samples, adapter->converted.get(), width, adapter->from.samples,
                                     adapter->to.samples))
            return Fetch::failed;
        samples = adapter->converted.get();
    }
    revorav::image::pack_samples(samples, size_t{width} * adapter->to.samples, adapter->to.bits, out,
                                 adapter->to.row_bytes);
    if (attributes_out) {
        const uint8_t* attributes = adapter->source_attributes.get();
        for (uint32_t x = 0; x < width; ++x) attributes_out[x] = attributes[columns[x]];
    }
    return Fetch::row;
}

// A read starts at `offset` or where the last one ended, whichever is later: the source cannot go back. The offset
// counts bytes of rows `row_stride` apart, as the caller's own position does.
bool read_copy(GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size, size_t row_stride,
               size_t* delivered, uint8_t* attributes, size_t attributes_size, size_t attribute_row_stride,
               size_t* attributes_delivered) {
    if (delivered) *delivered = 0;
    if (attributes_delivered) *attributes_delivered = 0;
    auto* adapter = static_cast<Adapter*>(context);
    if (!adapter || !delivered) return false;
    if (row_stride == 0) return true;
    const bool with_attributes = attributes && adapter->attributes;
    if (!buffer || row_stride < adapter->to.row_bytes) return false;
    if (with_attributes && (!attributes_delivered || attribute_row_stride < adapter->to.width)) return false;

    const uint32_t height = adapter->to.height;
    const uint64_t start = std::max<uint64_t>(adapter->next_row, offset / row_stride);
    if (start >= height) return true;
    adapter->next_row = static_cast<uint32_t>(start);
    uint64_t rows = std::min<uint64_t>(height - start, size / row_stride);
    if (with_attributes) rows = std::min<uint64_t>(rows, attributes_size / attribute_row_stride);

    size_t done = 0;
    Fetch result = Fetch::row;
    while (done < rows) {
        result = produce_row(adapter, adapter->next_row, buffer + done * row_stride,
                             with_attributes ? attributes + done * attribute_row_stride : nullptr);
        if (result != Fetch::row) break;
        ++adapter->next_row;
        ++done;
    }
    *delivered = done * row_stride;
    if (with_attributes) *attributes_delivered = done * attribute_row_stride;
    return result != Fetch::failed;
}

bool finish_copy(GOP_ImageRecord* record, void* context) {
    auto* adapter = static_cast<Adapter*>(context);
    if (!adapter) return false;
    if (record && record->image_context == context) record->image_context = nullptr;
    const bool finished = !adapter->finish || adapter->finish(adapter->source, adapter->context);
    revorav::destroy(adapter->allocator, adapter);
    return finished;
}

// The source's pixels as its operand describes them.
bool describe_source(const GOP_ImageRecord* source, Layout* layout) {
    const GOP_Operand* operand = source->operand;
    if (!operand || (operand->go_OpType != GOP_OPERAND_IMAGE && operand->go_OpType != GOP_OPERAND_IMAGE_TILE))
        return false;
    const GOP_Image& image = operand->image;
    const bool indexed = image.flags & GOP_IMAGE_INDEXED;
    const bool opacity = image.flags & GOP_IMAGE_HAS_OPACITY;
    layout->width = image.width;
    layout->height = image.height;
    layout->bits = depth_bits(operand->depth_index);
    layout->samples = indexed ? 1 : image.channels + opacity;
    if (layout->width == 0 || layout->height == 0 || layout->bits == 0) return false;
    if (image.channels == 0 || image.channels > GBC_MAX_CHANNELS) return false;
    if (indexed && (layout->bits > 16 || !source->IndexColorTable || depth_bits(image.index_depth) == 0)) return false;
    return set_row_bytes(layout);
}

// With a colour flag that names a space or a format, the ticket's converter takes the colour to the render space.
// A converter that reports identity is dropped, as long as the channel count stays.
bool set_up_conversion(const GOP_ImageRecord* source, const GOP_ImageChange* change, Conversion* conversion) {
    const GOP_Operand* operand = source->operand;
    const uint32_t colour_flag = operand->go_ColorInfo & GOP_COLOR_FLAG_MASK;
    if (colour_flag != GOP_COLOR_BY_SPACE_ID && colour_flag != GOP_COLOR_IN_OWN_FORMAT) return true;
    const GCM_TicketInterface* tickets = change->tickets;
    const GCM_ConverterInterface* converters = change->converters;
    if (!change->ticket || !tickets || !tickets->render_space_info || !converters || !converters->convert_run)
        return false;

    GBC_PixelFormat render{};
    GCM_RenderOptions options{};
    if (!tickets->render_space_info(change->ticket, &render, &options)) return false;
    if (render.channels == 0 || render.channels > GBC_MAX_CHANNELS) return false;
    conversion->converters = converters;
    conversion->ticket = change->ticket;
    conversion->channels = render.channels;
    conversion->model = render.model;

    const bool opacity = operand->image.flags & GOP_IMAGE_HAS_OPACITY;
    bool identity = false;
    bool created = false;
    if (colour_flag == GOP_COLOR_BY_SPACE_ID) {
        created = converters->create_from_space &&
                  converters->create_from_space(change->ticket, change->format, operand->colour_space_id, 0, 16,
                                                opacity, false, 16, 0, 0, &identity, &conversion->converter);
    } else {
        created = source->colour_format && converters->create_from_format &&
                  converters->create_from_format(change->ticket, source->colour_format, change->format, 16, opacity,
                                                 false, 16, 0, 0, 0, 0, &identity, &conversion->converter);
    }
    if (!created) {
        conversion->converter = nullptr;
        return false;
    }
    if (!conversion->converter) return identity && render.channels == operand->image.channels;
    if (identity && render.channels == operand->image.channels) conversion->release();
    return true;
}

bool converts(const Conversion& conversion) {
    return conversion.converters != nullptr;
}

// The device space of a render space, for the copy's header; other spaces keep the id they had.
bool device_space(const Conversion& conversion, uint16_t* id) {
    const uint32_t channels = conversion.channels;
    if (conversion.model == GBC_MODEL_ADDITIVE && (channels == 3 || channels == 1)) {
        *id = channels == 3 ? GCM_SPACE_RGB : GCM_SPACE_GREY;
        return true;
    }
    if (conversion.model == GBC_MODEL_SUBTRACTIVE && (channels == 4 || channels == 1)) {
        *id = channels == 4 ? GCM_SPACE_CMYK : GCM_SPACE_K;
        return true;
    }
    return false;
}

// An indexed image keeps its indices; its palette takes the new depth and colour. The new palette lives as long as
// the adapter.
bool change_palette(const GOP_ImageRecord* source, const GOP_Operand* header, GMM_Inst* allocator, Adapter* adapter,
                    const void** palette) {
    const GOP_Image& image = source->operand->image;
    const uint32_t from_bits = depth_bits(image.index_depth);
    const uint32_t to_bits = depth_bits(header->image.index_depth);
    if (to_bits == 0) return false;
    *palette = source->IndexColorTable;
    if (from_bits == to_bits && !adapter->conversion.converter) return true;

    const uint32_t entries = 1u << adapter->from.bits;
    const uint32_t opacity = (image.flags & GOP_IMAGE_HAS_OPACITY) ? 1 : 0;
    const uint32_t from_samples = image.channels + opacity;
    const uint32_t to_samples = converts(adapter->conversion) ? adapter->conversion.channels + opacity : from_samples;
    Owned<uint16_t> samples = buffer<uint16_t>(allocator, uint64_t{entries} * from_samples);
    if (!samples) return false;
    Owned<uint16_t> converted(nullptr, {allocator});
    const uint16_t* result = samples.get();
    revorav::image::gather_samples(static_cast<const uint8_t*>(source->IndexColorTable), from_bits, from_samples,
                                   nullptr, entries, samples.get());
    if (adapter->conversion.converter) {
        converted = buffer<uint16_t>(allocator, uint64_t{entries} * to_samples);
        if (!converted || !adapter->conversion.run(samples.get(), converted.get(), entries, from_samples, to_samples))
            return false;
        result = converted.get();
    }
    const uint64_t bytes = (uint64_t{entries} * to_samples * to_bits + 7) / 8;
    adapter->palette = buffer<uint8_t>(allocator, bytes);
    if (!adapter->palette) return false;
    revorav::image::pack_samples(result, size_t{entries} * to_samples, to_bits, adapter->palette.get(),
                                 static_cast<size_t>(bytes));
    *palette = adapter->palette.get();
    adapter->conversion.release();
    return true;
}

bool allocate_rows(Adapter* adapter, GMM_Inst* allocator) {
    const uint32_t width = adapter->to.width;
    adapter->columns = buffer<uint32_t>(allocator, width);
    adapter->source_row = buffer<uint8_t>(allocator, adapter->from.row_bytes);
    adapter->samples = buffer<uint16_t>(allocator, uint64_t{width} * adapter->from.samples);
    if (!adapter->columns || !adapter->source_row || !adapter->samples) return false;
    if (adapter->attributes) {
        adapter->source_attributes = buffer<uint8_t>(allocator, adapter->from.width);
        if (!adapter->source_attributes) return false;
    }
    if (adapter->conversion.converter) {
        adapter->converted = buffer<uint16_t>(allocator, uint64_t{width} * adapter->to.samples);
        if (!adapter->converted) return false;
    }
    for (uint32_t x = 0; x < width; ++x) adapter->columns.get()[x] = nearest(x, adapter->from.width, width);
    return true;
}

}  // namespace

bool GOP_image_change_prepare(GOP_ImageRecord* copy, GOP_Operand* header, GOP_ImageRecord* source,
                              const GOP_ImageChange* change) {
    if (!copy || !header || !source || !change || !change->allocator || !source->imp_ImageReadFn) return false;
    GMM_Inst* allocator = change->allocator;
    Owned<Adapter> adapter = revorav::make_owned<Adapter>(allocator, allocator);
    if (!adapter) return false;
    adapter->source = source;
    adapter->read = source->imp_ImageReadFn;
    adapter->finish = source->imp_ImageFinishFn;
    adapter->context = source->image_context;
    if (!describe_source(source, &adapter->from)) return false;

    const GOP_Image& image = source->operand->image;
    const bool indexed = image.flags & GOP_IMAGE_INDEXED;
    adapter->attributes = image.flags & GOP_IMAGE_HAS_ATTRIBUTES;
    if (change->convert_colour && !set_up_conversion(source, change, &adapter->conversion)) return false;

    Layout& to = adapter->to;
    to.width = std::max(header->image.width, 1u);
    to.height = std::max(header->image.height, 1u);
    to.bits = depth_bits(header->depth_index);
    if (indexed && to.bits != adapter->from.bits) return false;  // the indices stay; the palette changes
    const uint32_t opacity = (image.flags & GOP_IMAGE_HAS_OPACITY) ? 1 : 0;
    const uint32_t channels = converts(adapter->conversion) ? adapter->conversion.channels : image.channels;
    to.samples = indexed ? 1 : channels + opacity;
    if (to.bits == 0 || !set_row_bytes(&to)) return false;

    const void* palette = nullptr;
    if (indexed && !change_palette(source, header, allocator, adapter.get(), &palette)) return false;
    if (!allocate_rows(adapter.get(), allocator)) return false;

    // Nothing can fail from here on: the records change only on success.
    header->image.width = to.width;
    header->image.height = to.height;
    header->image.encoding = GOP_IE_NONE;
    header->image.channels = static_cast<uint8_t>(channels);
    header->image.flags = static_cast<uint16_t>((header->image.flags & ~kLayoutFlags) | (image.flags & kLayoutFlags));
    if (converts(adapter->conversion)) {
        header->go_ColorInfo =
            static_cast<uint8_t>((header->go_ColorInfo & ~GOP_COLOR_FLAG_MASK) | GOP_COLOR_IN_RENDER_SPACE);
        (void)device_space(adapter->conversion, &header->colour_space_id);
        copy->colour_format = nullptr;
        copy->colour_format_id = 0;
    }
    copy->operand = header;
    copy->image_id = 0;  // the pixels are no longer those that the host's id promised
    copy->imp_DirectImage = GOP_DirectImage{};
    copy->encoded_length = 0;
    if (indexed) copy->IndexColorTable = palette;
    copy->imp_ImageReadFn = read_copy;
    copy->imp_ImageFinishFn = finish_copy;
    copy->image_context = adapter.release();
    return true;
}
