// Colour tickets and converters between the device spaces. A ticket names a render space and an output space; a
// converter takes colours of one device space (or of another ticket's render space) into a ticket's render space.
#include "host/host.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace host {
namespace {

std::atomic<uint32_t> next_identifier{1};

Ticket& of(GCM_Ticket* ticket) {
    return *reinterpret_cast<Ticket*>(ticket);
}

Space space_of(const SO_PixelFormat& format) {
    if (format.model == GBC_MODEL_SUBTRACTIVE) return Space::cmyk;
    return format.channels == 1 ? Space::grey : Space::rgb;
}

// A colour-space description of the builder: family 4 names a device space by its sub-code.
SO_PixelFormat format_of(const GCM_ColourFormat* format, uint32_t bits, bool opacity) {
    SO_PixelFormat result{bits, opacity, false, format->channels, GBC_MODEL_ADDITIVE};
    if (format->family == GCM_FAMILY_DEVICE &&
        (format->sub_code == GNC_CMYK || format->sub_code == GNC_YMCK || format->sub_code == GNC_K))
        result.model = GBC_MODEL_SUBTRACTIVE;
    return result;
}

GER_Inst* error_status(GCM_Ticket* ticket) {
    return &of(ticket).errors;
}

bool clone(GCM_Ticket* ticket, GER_Inst*, uint32_t, GCM_Ticket** copy) {
    *copy = new_ticket(of(ticket).render, of(ticket).output);
    of(*copy).identifier = of(ticket).identifier;
    return true;
}

bool keep(GCM_Ticket* ticket) {
    ++of(ticket).references;
    return true;
}

bool release(GCM_Ticket* ticket) {
    release_ticket(ticket);
    return true;
}

bool change_render_space(GCM_Ticket* ticket, const GCM_SpaceRequest* request, const GCM_RenderOptions*, uint32_t bits,
                         bool opacity, bool) {
    of(ticket).render = format_of(request->format, bits, opacity);
    of(ticket).identifier = next_identifier++;
    return true;
}

bool change_output_space(GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool opacity, bool) {
    of(ticket).output = format_of(format, bits, opacity);
    of(ticket).mask = format->channels == 1 && bits == 8;
    of(ticket).identifier = next_identifier++;
    return true;
}

bool grey_detection(GCM_Ticket*, uint8_t* mode, float* rgb_tolerance, float* cmyk_tolerance) {
    *mode = GCM_GREY_DETECTION_OFF;
    *rgb_tolerance = *cmyk_tolerance = 0;
    return true;
}

bool render_space_info(GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options) {
    *format = of(ticket).render;
    if (options) *options = GCM_RenderOptions{1, 1, 1, 0};
    return true;
}

bool output_space_info(GCM_Ticket* ticket, GBC_PixelFormat* format) {
    *format = of(ticket).output;
    return true;
}

// Every device space of one to four channels is one this host can serve.
bool validate(void*, const GCM_SpaceRequest* request, GER_Inst*, bool* valid) {
    *valid = request && request->format && request->format->channels >= 1 && request->format->channels <= 4;
    return true;
}

bool identifier(GCM_Ticket* ticket, uint32_t* value) {
    *value = of(ticket).identifier;
    return true;
}

// ---- Converters ----

struct Converter {
    Space from;
    uint32_t from_bits;
    bool from_opacity;
    SO_PixelFormat to;
    bool mask = false;  // from a mask ticket: the opacity becomes luminance times opacity
};

Converter& of(GCM_Converter* converter) {
    return *reinterpret_cast<Converter*>(converter);
}

bool space_of_id(uint32_t id, Space* space) {
    switch (id) {
        case GCM_SPACE_RGB: *space = Space::rgb; return true;
        case GCM_SPACE_GREY: *space = Space::grey; return true;
        case GCM_SPACE_CMYK: *space = Space::cmyk; return true;
        default: return false;
    }
}

bool make(Space from, uint32_t bits, bool opacity, GCM_Ticket* ticket, bool* identity, GCM_Converter** converter) {
    const SO_PixelFormat& to = of(ticket).render;
    *identity = from == space_of(to) && bits == to.bits && opacity == to.opacity;
    *converter = reinterpret_cast<GCM_Converter*>(new Converter{from, bits, opacity, to});
    return true;
}

bool create_from_space(GCM_Ticket* ticket, uint32_t, uint32_t space_id, uint32_t, uint32_t bits, bool opacity, bool,
                       uint32_t, uint32_t, uint32_t, bool* identity, GCM_Converter** converter) {
    Space from;
    return space_of_id(space_id, &from) && make(from, bits, opacity, ticket, identity, converter);
}

bool create_from_format(GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t, uint32_t bits, bool opacity, bool,
                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool* identity, GCM_Converter** converter) {
    return make(space_of(format_of(format, bits, opacity)), bits, opacity, ticket, identity, converter);
}

bool create_between_tickets(GCM_Ticket* source, GCM_Ticket* destination, uint32_t, uint32_t, bool* identity,
                            GCM_Converter** converter) {
    const SO_PixelFormat& from = of(source).render;
    if (!make(space_of(from), from.bits, from.opacity, destination, identity, converter)) return false;
    if (of(source).mask) {
        of(*converter).mask = true;
        *identity = false;
    }
    return true;
}

void destroy(GCM_Ticket*, GCM_Converter* converter) {
    delete &of(converter);
}

uint32_t channels_of(Space space) {
    return space == Space::grey ? 1 : space == Space::rgb ? 3 : 4;
}

bool convert_colour(GCM_Converter* handle, const GBC_Color* source, GBC_Color* destination, uint32_t) {
    const Converter& converter = of(handle);
    const uint32_t in = channels_of(converter.from);
    if (GBC_color_channels(source) != in || source->bits < 1 || source->bits > 16) return false;
    const float full = float((1u << source->bits) - 1);
    float values[4];
    for (uint32_t c = 0; c < in; ++c) values[c] = source->values[c] / full;
    const std::vector<float> out = convert_device(converter.from, space_of(converter.to), values);
    const uint32_t bits = converter.to.bits;
    const float out_full = float((1u << bits) - 1);
    GBC_Color result{};
    result.bits = uint8_t(bits);
    result.has_opacity = converter.to.opacity;
    result.channels = uint16_t(out.size() + (result.has_opacity ? 1 : 0));
    for (size_t c = 0; c < out.size(); ++c) result.values[c] = uint16_t(std::lround(out[c] * out_full));
    if (result.has_opacity)
        result.opacity =
            source->has_opacity ? uint16_t(std::lround(source->opacity / full * out_full)) : uint16_t(out_full);
    *destination = result;
    return true;
}

// One 8-bit pixel. Opacity is carried through when both sides have it and made full when only the destination has
// it; a mask's opacity is the luminance of its content laid over black.
void convert_pixel(const Converter& converter, const uint8_t* in, uint8_t in_opacity, uint8_t* out,
                   uint8_t* out_opacity) {
    const uint32_t in_channels = channels_of(converter.from), out_channels = channels_of(space_of(converter.to));
    float values[4];
    for (uint32_t c = 0; c < in_channels; ++c) values[c] = in[c] / 255.0f;
    const std::vector<float> converted = convert_device(converter.from, space_of(converter.to), values);
    for (uint32_t c = 0; c < out_channels; ++c) out[c] = uint8_t(std::lround(converted[c] * 255));
    if (!out_opacity) return;
    if (!converter.mask) {
        *out_opacity = converter.from_opacity ? in_opacity : 255;
        return;
    }
    *out_opacity = mask_opacity(converter.from, values, converter.from_opacity ? in_opacity : 255);
}

// Interleaved 8-bit pixels.
bool convert_run(GCM_Converter* handle, const void* source, void* destination, size_t, size_t, size_t, size_t, uint32_t,
                 uint32_t count, uint32_t, uint32_t) {
    const Converter& converter = of(handle);
    if (converter.from_bits != 8 || converter.to.bits != 8) return false;
    const uint32_t in = channels_of(converter.from), out_channels = channels_of(space_of(converter.to));
    const uint32_t in_step = in + converter.from_opacity, out_step = out_channels + converter.to.opacity;
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    std::vector<uint8_t> staged(size_t(count) * out_step);  // source and destination may overlap
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* pixel = s + size_t(i) * in_step;
        uint8_t* result = staged.data() + size_t(i) * out_step;
        convert_pixel(converter, pixel, converter.from_opacity ? pixel[in] : 255, result,
                      converter.to.opacity ? result + out_channels : nullptr);
    }
    std::copy(staged.begin(), staged.end(), d);
    return true;
}

// 8-bit components, each at its own address and bit stride, opacity last.
bool convert_planes(GCM_Converter* handle, const void* const* source, void* const* destination, size_t, size_t,
                    const uint32_t* source_strides, const uint32_t* destination_strides, size_t, size_t, uint32_t,
                    uint32_t count, uint32_t, uint32_t) {
    const Converter& converter = of(handle);
    if (converter.from_bits != 8 || converter.to.bits != 8) return false;
    const uint32_t in = channels_of(converter.from), out_channels = channels_of(space_of(converter.to));
    const uint32_t in_total = in + converter.from_opacity, out_total = out_channels + converter.to.opacity;
    std::vector<uint8_t> staged(size_t(count) * out_total);  // source and destination may overlap
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t pixel[5] = {};
        for (uint32_t c = 0; c < in_total; ++c)
            pixel[c] = static_cast<const uint8_t*>(source[c])[size_t(i) * (source_strides[c] / 8)];
        uint8_t* result = staged.data() + size_t(i) * out_total;
        convert_pixel(converter, pixel, converter.from_opacity ? pixel[in] : 255, result,
                      converter.to.opacity ? result + out_channels : nullptr);
    }
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t c = 0; c < out_total; ++c)
            static_cast<uint8_t*>(destination[c])[size_t(i) * (destination_strides[c] / 8)] =
                staged[size_t(i) * out_total + c];
    return true;
}

constexpr GCM_TicketInterface kTickets = [] {
    GCM_TicketInterface t{};
    t.error_status = error_status;
    t.clone = clone;
    t.keep = keep;
    t.release = release;
    t.change_render_space = change_render_space;
    t.change_output_space = change_output_space;
    t.grey_detection = grey_detection;
    t.render_space_info = render_space_info;
    t.output_space_info = output_space_info;
    t.validate = validate;
    t.identifier = identifier;
    return t;
}();

constexpr GCM_ConverterInterface kConverters = [] {
    GCM_ConverterInterface c{};
    c.create_from_space = create_from_space;
    c.create_from_format = create_from_format;
    c.create_between_tickets = create_between_tickets;
    c.destroy = destroy;
    c.convert_colour = convert_colour;
    c.convert_run = convert_run;
    c.convert_planes = convert_planes;
    return c;
}();

}  // namespace

SO_PixelFormat pixel_format(Space space, uint32_t bits, bool opacity) {
    switch (space) {
        case Space::grey: return {bits, opacity, false, 1, GBC_MODEL_ADDITIVE};
        case Space::rgb: return {bits, opacity, false, 3, GBC_MODEL_ADDITIVE};
        case Space::cmyk: return {bits, opacity, false, 4, GBC_MODEL_SUBTRACTIVE};
    }
    return {};
}

uint32_t bytes_per_row(const SO_PixelFormat& format, uint32_t width) {
    const uint64_t bits = uint64_t(width) * format.bits * (format.channels + (format.opacity ? 1 : 0));
    return uint32_t((bits + 7) / 8);
}

GCM_Ticket* new_ticket(const SO_PixelFormat& render, const SO_PixelFormat& output) {
    auto* ticket = new Ticket;
    ticket->render = render;
    ticket->output = output;
    ticket->identifier = next_identifier++;
    GER_init(&ticket->errors, nullptr, "host ticket: ");
    return reinterpret_cast<GCM_Ticket*>(ticket);
}

bool is_mask_ticket(GCM_Ticket* ticket) {
    return ticket && of(ticket).mask;
}

uint8_t mask_opacity(Space space, const float* values, uint8_t opacity) {
    return uint8_t(std::lround(convert_device(space, Space::grey, values)[0] * opacity));
}

void mask_by_luminance(Raster* raster) {
    const SO_PixelFormat& format = raster->format;
    if (!format.opacity || format.bits != 8 || format.channels > 4) return;
    const Space space = space_of(format);
    for (uint32_t y = 0; y < raster->height; ++y) {
        uint8_t* pixel = raster->row(y);
        for (uint32_t x = 0; x < raster->width; ++x, pixel += format.channels + 1) {
            float values[4];
            for (uint32_t c = 0; c < format.channels; ++c) values[c] = pixel[c] / 255.0f;
            pixel[format.channels] = mask_opacity(space, values, pixel[format.channels]);
        }
    }
}

void release_ticket(GCM_Ticket* ticket) {
    if (ticket && --of(ticket).references == 0) delete &of(ticket);
}

const GCM_TicketInterface* ticket_interface() {
    return &kTickets;
}

const GCM_ConverterInterface* converter_interface() {
    return &kConverters;
}

std::vector<float> convert_device(Space from, Space to, const float* v) {
    float r = 1, g = 1, b = 1;  // every conversion goes through additive RGB
    switch (from) {
        case Space::grey: r = g = b = v[0]; break;
        case Space::rgb: r = v[0], g = v[1], b = v[2]; break;
        case Space::cmyk:
            r = (1 - v[0]) * (1 - v[3]);
            g = (1 - v[1]) * (1 - v[3]);
            b = (1 - v[2]) * (1 - v[3]);
            break;
    }
    if (from == to) return std::vector<float>(v, v + channels_of(from));
    switch (to) {
        case Space::grey: return {0.3f * r + 0.59f * g + 0.11f * b};
        case Space::rgb: return {r, g, b};
        case Space::cmyk: {
            const float k = 1 - std::max({r, g, b});
            if (k >= 1) return {0, 0, 0, 1};
            return {(1 - r - k) / (1 - k), (1 - g - k) / (1 - k), (1 - b - k) / (1 - k), k};
        }
    }
    return {};
}

}  // namespace host
