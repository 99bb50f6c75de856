// Colour tickets and converters between the device spaces. A ticket names a render space and an output space; a
// converter takes colours of one device space (or of another ticket's render space) into a ticket's render space.
#include "host/host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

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

uint32_t channels_of(Space space) {
    return space == Space::grey ? 1 : space == Space::rgb ? 3 : 4;
}

}  // namespace

DeviceColour device_colour(Space from, Space to, const float* v) {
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
    DeviceColour result;
    if (from == to) {
        result.channels = channels_of(from);
        std::copy(v, v + result.channels, result.values);
        return result;
    }
    switch (to) {
        case Space::grey: result = {{0.3f * r + 0.59f * g + 0.11f * b}, 1}; break;
        case Space::rgb: result = {{r, g, b}, 3}; break;
        case Space::cmyk: {
            const float k = 1 - std::max({r, g, b});
            if (k >= 1) return {{0, 0, 0, 1}, 4};
            result = {{(1 - r - k) / (1 - k), (1 - g - k) / (1 - k), (1 - b - k) / (1 - k), k}, 4};
            break;
        }
    }
    return result;
}

namespace {

// ---- Converters ----

constexpr uint32_t kMostSamples = 5;  // four colours and the opacity

// Results of pixels met lately, kept a slot for each key of a pixel's 8-bit samples: a run converts a pixel that its
// slot holds without converting it again. A key starts with a bit above the samples, so no key is 0, the empty slot's.
template <class Result, uint32_t SlotBits>
struct RecentResults {
    struct Entry {
        uint64_t key = 0;
        Result result{};
    };
    std::vector<Entry> entries = std::vector<Entry>(size_t{1} << SlotBits);

    Entry& at(uint64_t key) { return entries[(key * 0x9E3779B97F4A7C15ull) >> (64 - SlotBits)]; }
};

// The results of the 8-bit pixels a converter met last, by their samples: a ramp's colours come back on every line
// it crosses. A converter serves one display list, which one thread renders at a time.
using RecentPixels = RecentResults<std::array<uint32_t, kMostSamples>, 12>;

struct Converter {
    Space from;
    bool from_opacity;
    SO_PixelFormat to;
    bool mask = false;  // from a mask ticket: the opacity becomes luminance times opacity
    std::unique_ptr<RecentPixels> recent{};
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
    *converter = reinterpret_cast<GCM_Converter*>(new Converter{from, opacity, to});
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

bool convert_colour(GCM_Converter* handle, const GBC_Color* source, GBC_Color* destination, uint32_t) {
    const Converter& converter = of(handle);
    const uint32_t in = channels_of(converter.from);
    if (GBC_color_channels(source) != in || source->bits < 1 || source->bits > 16) return false;
    const float full = float((1u << source->bits) - 1);
    float values[4];
    for (uint32_t c = 0; c < in; ++c) values[c] = source->values[c] / full;
    const DeviceColour out = device_colour(converter.from, space_of(converter.to), values);
    const uint32_t bits = converter.to.bits;
    const float out_full = float((1u << bits) - 1);
    GBC_Color result{};
    result.bits = uint8_t(bits);
    result.has_opacity = converter.to.opacity;
    result.channels = uint16_t(out.channels + (result.has_opacity ? 1 : 0));
    for (uint32_t c = 0; c < out.channels; ++c) result.values[c] = uint16_t(std::lround(out.values[c] * out_full));
    if (result.has_opacity)
        result.opacity =
            source->has_opacity ? uint16_t(std::lround(source->opacity / full * out_full)) : uint16_t(out_full);
    *destination = result;
    return true;
}

// The grey of a colour, which is what a mask's content lets through.
float luminance(Space space, const float* values) {
    return device_colour(space, Space::grey, values).values[0];
}

// ---- Pixel runs ----
//
// A run's samples are 8 or 16 bits wide, whatever depth its converter was made for: the renderer composites at the
// depth it renders at, so a page rendered at 16 bits hands a group's pixels over in 16-bit samples. The width is read
// from the run itself.

// One side of a run: where the samples of its first pixel lie (colours, then the opacity), how far on the next
// pixel's are, and how wide a sample is.
template <class Byte>
struct Side {
    uint32_t colours = 0;
    bool opacity = false;
    Byte* first[kMostSamples] = {};
    size_t step = 0;     // bytes from one pixel to the next
    uint32_t bytes = 0;  // of a sample: 1 or 2

    Side(Space space, bool with_opacity) : colours(channels_of(space)), opacity(with_opacity) {}
    uint32_t samples() const { return colours + (opacity ? 1 : 0); }
    uint32_t full() const { return bytes == 2 ? 0xFFFFu : 0xFFu; }
    uint32_t read(uint32_t sample, uint32_t pixel) const {
        const Byte* at = first[sample] + size_t(pixel) * step;
        if (bytes == 1) return *at;
        uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    void write(uint32_t sample, uint32_t pixel, uint32_t value) const {
        Byte* at = first[sample] + size_t(pixel) * step;
        if (bytes == 1) {
            *at = uint8_t(value);
            return;
        }
        const uint16_t wide = uint16_t(value);
        std::memcpy(at, &wide, 2);
    }
};

// Interleaved pixels, `bytes` bytes for the whole run of `count`: a pixel's samples side by side.
template <class Byte>
bool interleaved(Byte* pixels, size_t bytes, uint32_t count, Side<Byte>* side) {
    const size_t pixel = bytes / count;
    const size_t sample = pixel / side->samples();
    if (pixel * count != bytes || sample * side->samples() != pixel || (sample != 1 && sample != 2)) return false;
    side->bytes = uint32_t(sample);
    side->step = pixel;
    for (uint32_t s = 0; s < side->samples(); ++s) side->first[s] = pixels + s * sample;
    return true;
}

// Samples at addresses of their own, each `strides` bits from the next pixel's. The width of a sample is not handed
// over, but the library lays a pixel's samples side by side, colours first and the opacity last, packed or padded to
// a multiple of four samples; of the layouts with 8- and 16-bit samples, only one puts every plane where it is.
template <class Byte>
bool planar(Byte* const* planes, const uint32_t* strides, Side<Byte>* side) {
    const uint32_t samples = side->samples();
    for (uint32_t s = 0; s < samples; ++s)
        if (!planes[s] || strides[s] != strides[0] || strides[s] % 8 != 0) return false;
    const size_t pixel = strides[0] / 8;
    const auto offset = [&](uint32_t s) { return uintptr_t(planes[s]) - uintptr_t(planes[0]); };
    for (const uint32_t bytes : {1u, 2u})
        for (const uint32_t stored : {samples, (samples + 3) / 4 * 4}) {
            bool placed = pixel == size_t(stored) * bytes;
            for (uint32_t c = 0; c < side->colours; ++c) placed = placed && offset(c) == c * bytes;
            if (side->opacity) placed = placed && offset(side->colours) == (stored - 1) * bytes;
            if (!placed) continue;
            side->bytes = bytes;
            side->step = pixel;
            std::copy(planes, planes + samples, side->first);
            return true;
        }
    return false;
}

// A sample of full scale `from` at full scale `to`, rounded to the nearest.
uint32_t rescale(uint32_t value, uint32_t from, uint32_t to) {
    return from == to ? value : (value * to + from / 2) / from;
}

using Source = Side<const uint8_t>;
using Destination = Side<uint8_t>;

// One pixel, each sample read as a fraction of its full scale and written at the destination's. Opacity is carried
// through when both sides have it and made full when only the destination has it; a mask's opacity is the luminance
// of its content laid over black.
void convert_pixel(const Converter& converter, const Source& in, const uint32_t* samples, const Destination& out,
                   uint32_t* result) {
    float values[4];
    for (uint32_t c = 0; c < in.colours; ++c) values[c] = float(samples[c]) / float(in.full());
    const DeviceColour converted = device_colour(converter.from, space_of(converter.to), values);
    for (uint32_t c = 0; c < out.colours; ++c)
        result[c] = uint32_t(std::lround(converted.values[c] * float(out.full())));
    if (!out.opacity) return;
    const uint32_t opacity = in.opacity ? rescale(samples[in.colours], in.full(), out.full()) : out.full();
    result[out.colours] =
        converter.mask ? uint32_t(std::lround(luminance(converter.from, values) * float(opacity))) : opacity;
}

void read_pixel(const Source& in, uint32_t pixel, uint32_t* samples) {
    for (uint32_t s = 0; s < in.samples(); ++s) samples[s] = in.read(s, pixel);
}

// Whether the destination's pixels can be written as the run goes: they lie apart from the source's, or each one
// where the source's pixel of the same place is (converted in place), which is read before it is written.
bool written_as_read(const Source& in, const Destination& out, uint32_t count) {
    const auto span_of = [count](const auto& side) {
        uintptr_t low = UINTPTR_MAX, high = 0;
        for (uint32_t s = 0; s < side.samples(); ++s) {
            low = std::min(low, uintptr_t(side.first[s]));
            high = std::max(high, uintptr_t(side.first[s]) + size_t(count - 1) * side.step + side.bytes);
        }
        return std::pair{low, high};
    };
    const auto [in_low, in_high] = span_of(in);
    const auto [out_low, out_high] = span_of(out);
    if (out_high <= in_low || in_high <= out_low) return true;
    return in.step == out.step && in_low == out_low && out_high - out_low <= size_t(count) * out.step;
}

// The result of an 8-bit pixel from the recent pixels, converted there when it is not among them.
template <uint32_t Read>
const RecentPixels::Entry& recent_result(Converter& converter, const Source& in, const Destination& out, uint64_t key) {
    RecentPixels::Entry& entry = converter.recent->at(key);
    if (entry.key != key) {
        uint32_t current[kMostSamples] = {};
        for (uint32_t s = Read; s > 0; --s) current[s - 1] = uint32_t((key >> (8 * (Read - s))) & 0xFF);
        convert_pixel(converter, in, current, out, entry.result.data());
        entry.key = key;
    }
    return entry;
}

// Whether a side's pixels are whole words of four samples in order, one after the other.
template <class Byte>
bool four_sample_words(const Side<Byte>& side) {
    if (side.samples() != 4 || side.step != 4) return false;
    for (uint32_t s = 1; s < 4; ++s)
        if (side.first[s] != side.first[0] + s) return false;
    return true;
}

// Four 8-bit samples in and out, a pixel a word on both sides and written as read: each run of one word is measured
// first and then written whole with the word's result, and only the run's first word is made into a key. In place,
// a run is read to its end before any of it is written.
void convert_words(Converter& converter, const Source& in, const Destination& out, uint32_t count) {
    const uint8_t* from = in.first[0];
    uint8_t* to = out.first[0];
    const auto word_at = [from](uint32_t i) {
        uint32_t word;
        std::memcpy(&word, from + size_t(i) * 4, 4);
        return word;
    };
    for (uint32_t i = 0; i < count;) {
        const uint32_t word = word_at(i);
        uint32_t end = i + 1;
        while (end < count && word_at(end) == word) ++end;
        const uint8_t* at = from + size_t(i) * 4;
        const uint64_t key =
            uint64_t{1} << 32 | uint64_t{at[0]} << 24 | uint64_t{at[1]} << 16 | uint64_t{at[2]} << 8 | at[3];
        const RecentPixels::Entry& entry = recent_result<4>(converter, in, out, key);
        const uint8_t bytes[4] = {uint8_t(entry.result[0]), uint8_t(entry.result[1]), uint8_t(entry.result[2]),
                                  uint8_t(entry.result[3])};
        uint32_t result;
        std::memcpy(&result, bytes, 4);
        for (; i < end; ++i) std::memcpy(to + size_t(i) * 4, &result, 4);
    }
}

// 8-bit pixels on both sides, `Read` samples in and `Samples` out: each pixel's samples read as one key, which a
// repeat of the pixel before matches whole and the recent pixels look up.
template <uint32_t Read, uint32_t Samples>
void convert_bytes_as(Converter& converter, const Source& in, const Destination& out, uint32_t count) {
    if constexpr (Read == 4 && Samples == 4) {
        if (four_sample_words(in) && four_sample_words(out) && written_as_read(in, out, count))
            return convert_words(converter, in, out, count);
    }
    // Source and destination may share pixels in some other way: the whole run is then converted before any of it
    // is written.
    std::vector<uint8_t> staged;
    if (!written_as_read(in, out, count)) staged.resize(size_t(count) * Samples);
    uint8_t result[Samples] = {};
    uint64_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t key = 1;
        for (uint32_t s = 0; s < Read; ++s) key = key << 8 | in.first[s][size_t(i) * in.step];
        if (key != previous) {
            previous = key;
            const RecentPixels::Entry& entry = recent_result<Read>(converter, in, out, key);
            for (uint32_t s = 0; s < Samples; ++s) result[s] = uint8_t(entry.result[s]);
        }
        if (staged.empty()) {
            for (uint32_t s = 0; s < Samples; ++s) out.first[s][size_t(i) * out.step] = result[s];
        } else {
            std::copy(result, result + Samples, staged.data() + size_t(i) * Samples);
        }
    }
    for (uint32_t i = 0; i < count && !staged.empty(); ++i)
        for (uint32_t s = 0; s < Samples; ++s) out.first[s][size_t(i) * out.step] = staged[size_t(i) * Samples + s];
}

using BytesConversion = void (*)(Converter&, const Source&, const Destination&, uint32_t);

// The 8-bit roads, one for each count of samples read and written.
template <size_t... Shape>
constexpr std::array<BytesConversion, sizeof...(Shape)> bytes_conversions(std::index_sequence<Shape...>) {
    return {&convert_bytes_as<uint32_t(Shape / kMostSamples + 1), uint32_t(Shape % kMostSamples + 1)>...};
}
constexpr auto kBytesConversions = bytes_conversions(std::make_index_sequence<kMostSamples * kMostSamples>{});

void convert_bytes(Converter& converter, const Source& in, const Destination& out, uint32_t count) {
    if (!converter.recent) converter.recent = std::make_unique<RecentPixels>();
    kBytesConversions[(in.samples() - 1) * kMostSamples + (out.samples() - 1)](converter, in, out, count);
}

// A pixel's result depends on its samples alone, and a run of flat colour or of a shallow ramp repeats them: a
// pixel that repeats the one before takes its result without converting again, and an 8-bit pixel met before takes
// it from the recent pixels.
void convert_pixels(Converter& converter, const Source& in, const Destination& out, uint32_t count) {
    if (in.bytes == 1 && out.bytes == 1) return convert_bytes(converter, in, out, count);
    const uint32_t samples = out.samples();
    const uint32_t read = in.samples();
    std::vector<uint32_t> staged(size_t(count) * samples);
    uint32_t previous[kMostSamples] = {}, current[kMostSamples] = {};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* result = staged.data() + size_t(i) * samples;
        read_pixel(in, i, current);
        if (i > 0 && std::equal(current, current + read, previous)) {
            std::copy(result - samples, result, result);
            continue;
        }
        std::copy(current, current + read, previous);
        convert_pixel(converter, in, current, out, result);
    }
    // Source and destination may be the same pixels: the whole run is converted before any of it is written.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t s = 0; s < samples; ++s) out.write(s, i, staged[size_t(i) * samples + s]);
}

Source source_side(const Converter& converter) {
    return Source(converter.from, converter.from_opacity);
}

Destination destination_side(const Converter& converter) {
    return Destination(space_of(converter.to), converter.to.opacity);
}

bool convert_run(GCM_Converter* handle, const void* source, void* destination, size_t source_bytes,
                 size_t destination_bytes, size_t, size_t, uint32_t, uint32_t count, uint32_t, uint32_t) {
    Converter& converter = of(handle);
    if (count == 0) return true;
    Source in = source_side(converter);
    Destination out = destination_side(converter);
    if (!interleaved(static_cast<const uint8_t*>(source), source_bytes, count, &in) ||
        !interleaved(static_cast<uint8_t*>(destination), destination_bytes, count, &out))
        return false;
    convert_pixels(converter, in, out, count);
    return true;
}

bool convert_planes(GCM_Converter* handle, const void* const* source, void* const* destination, size_t, size_t,
                    const uint32_t* source_strides, const uint32_t* destination_strides, size_t, size_t, uint32_t,
                    uint32_t count, uint32_t, uint32_t) {
    Converter& converter = of(handle);
    if (count == 0) return true;
    Source in = source_side(converter);
    Destination out = destination_side(converter);
    const uint8_t* in_planes[kMostSamples] = {};
    uint8_t* out_planes[kMostSamples] = {};
    for (uint32_t s = 0; s < in.samples(); ++s) in_planes[s] = static_cast<const uint8_t*>(source[s]);
    for (uint32_t s = 0; s < out.samples(); ++s) out_planes[s] = static_cast<uint8_t*>(destination[s]);
    if (!planar(in_planes, source_strides, &in) || !planar(out_planes, destination_strides, &out)) return false;
    convert_pixels(converter, in, out, count);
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
    return uint8_t(std::lround(luminance(space, values) * opacity));
}

// A mask's content is mostly flat colour and ramps repeated row after row, so most pixels were met a little before:
// their opacities are kept, a slot for each key of the pixel's bytes as they came in.
void mask_by_luminance(Raster* raster) {
    const SO_PixelFormat& format = raster->format;
    if (!format.opacity || format.bits != 8 || format.channels > 4) return;
    const Space space = space_of(format);
    const uint32_t bytes = format.channels + 1;
    RecentResults<uint8_t, 10> recent;
    for (uint32_t y = 0; y < raster->height; ++y) {
        uint8_t* pixel = raster->row(y);
        for (uint32_t x = 0; x < raster->width; ++x, pixel += bytes) {
            uint64_t key = 1;
            for (uint32_t b = 0; b < bytes; ++b) key = key << 8 | pixel[b];
            auto& slot = recent.at(key);
            if (slot.key != key) {
                float values[4];
                for (uint32_t c = 0; c < format.channels; ++c) values[c] = pixel[c] / 255.0f;
                slot = {key, mask_opacity(space, values, pixel[format.channels])};
            }
            pixel[format.channels] = slot.result;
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
    const DeviceColour colour = device_colour(from, to, v);
    return std::vector<float>(colour.values, colour.values + colour.channels);
}

}  // namespace host
