/*
 * Converts pixels rendered in a group's colours to those of its parent, and a blend's colours to
 * the render space, through one callback carried by the display list. Both set-up functions first
 * search the list's extension chain for a record that fits, and otherwise make a converter,
 * allocate a record in the list's memory and link it as the last step. The callback gives runs of
 * pixels to the host's converter, or repacks them when there is none; called without pixels, it
 * lets go of what the record holds. A linked record holds one reference to its ticket, and often a
 * converter made with it, so failures before linking must undo both by hand.
 */
#include "builder/kwvl/group_converter.h"

#include "builder/kwvl/blend_image.h"
#include "builder/kwvl/colour_tickets.h"
#include "display_list/errors.h"

#include <algorithm>
#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

// This one or the next is chosen by the error class found on a ticket, so running out of memory
// stays distinct from other failures.
constexpr Error kGcmOutOfMemory{ErrorClass::no_memory, 8954, "KWVL: GCM out of memory error", GER_LEVEL_ERROR,
                                velk::kSourceGroups};
constexpr Error kGcmFailed{ErrorClass::component, 8964, "KWVL: Call to GCM callback failed.", GER_LEVEL_ERROR,
                           velk::kSourceGroups};
constexpr Error kNoConverterRecord{ErrorClass::no_memory, 5520,
                                   "KWVL: Cannot allocate memory for group color conversion context.", GER_LEVEL_ERROR,
                                   velk::kSourceGroups};
// The last resort: used when neither the list nor either ticket has an error of its own to show.
constexpr Error kGroupTicket{ErrorClass::component, 5629, "KWVL: Error handling group CT.", GER_LEVEL_ERROR,
                             velk::kSourceGroups};
constexpr Error kNoCallbackNode{ErrorClass::no_memory, 14300358, "KWVL: Cannot allocate callback node."};
constexpr Error kInterpolationNoMemory{ErrorClass::no_memory, 14300479,
                                       "KWVL: Cannot allocate memory for interp CSD converter."};
constexpr Error kInterpolationFailed{ErrorClass::component, 14300489, "KWVL: Unable to create interp CSD converter."};

// ---------------------------------------------------------------------------------------------------------------
// Pixel layouts

// A pixel as the callback sees it: `components` of `bytes` each, the opacity last; padded pixels round the
// components up to a multiple of four, the opacity still last.
struct Layout {
    uint32_t colours;  // colour components
    bool opacity;
    uint32_t bytes;       // of one component
    uint32_t components;  // stored, padding included
    // In bytes: three colours and opacity at two bytes each make 8.
    uint32_t pixel() const { return components * bytes; }
    // Means something only when the pixel has opacity; otherwise the last component is a colour or
    // padding.
    uint32_t opacity_index() const { return components - 1; }
};

// Padded, four colours with opacity use 5 components, stored as 8 with the opacity at index 7;
// three colours with opacity fill 4 exactly. Depths below 8 bits are taken as one byte.
Layout layout_of(const SO_PixelFormat& format, bool padded) {
    const uint32_t colours = format.channels;
    const uint32_t used = colours + (format.opacity ? 1u : 0u);
    const uint32_t components = padded ? (used + 3u) / 4u * 4u : used;
    return {colours, format.opacity, std::max(format.bits / 8u, 1u), components};
}

// Copied with memcpy because a component may lie at an odd address. A width other than 2 is read
// as one byte.
uint32_t read_component(const uint8_t* p, uint32_t bytes) {
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return *p;
}

void write_component(uint8_t* p, uint32_t bytes, uint32_t value) {
    if (bytes == 2) {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = static_cast<uint8_t>(value);
    }
}

// Multiplying by 257 maps 255 to 65535 and 0 to 0, and dropping the low byte undoes it exactly:
// 128 becomes 32896, and 32896 >> 8 is 128 again.
uint32_t rescale(uint32_t value, uint32_t from_bytes, uint32_t to_bytes) {
    if (from_bytes == to_bytes) return value;
    return to_bytes == 2 ? value * 257u : value >> 8;
}

// Without a host converter the formats agree in colour: each pixel is moved into the destination's layout.
void repack(const uint8_t* source, const Layout& s, uint8_t* destination, const Layout& d, uint32_t count) {
    const uint32_t full = d.bytes == 2 ? 0xFFFFu : 0xFFu;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* sp = source + size_t(i) * s.pixel();
        uint8_t* dp = destination + size_t(i) * d.pixel();
        for (uint32_t c = 0; c < d.colours; ++c) {
            // A colour that the source lacks is written as zero.
            const uint32_t v = c < s.colours ? rescale(read_component(sp + c * s.bytes, s.bytes), s.bytes, d.bytes) : 0;
            write_component(dp + c * d.bytes, d.bytes, v);
        }
        // This clears the padding and the opacity's slot with it, so the opacity has to be written
        // afterwards.
        for (uint32_t c = d.colours; c < d.components; ++c) write_component(dp + c * d.bytes, d.bytes, 0);
        if (d.opacity) {
            // A source without opacity counts as fully opaque: 255 in one byte, 65535 in two.
            const uint32_t a =
                s.opacity ? rescale(read_component(sp + s.opacity_index() * s.bytes, s.bytes), s.bytes, d.bytes) : full;
            write_component(dp + d.opacity_index() * d.bytes, d.bytes, a);
        }
    }
}

// One run of pixels from a source that does not overlap the destination.
bool convert_run(KWVL_ConversionContext& c, const uint8_t* source, const Layout& s, bool source_padded,
                 uint8_t* destination, const Layout& d, bool destination_padded, const SO_PixelFormat& from,
                 const SO_PixelFormat& to, uint32_t count) {
    const VELK_ColourConverterInterface* ci = c.converters;
    // With both sides tightly packed, one call converts the whole run. Padding on either side
    // needs the plane form below, which can step over the unused components.
    if (!source_padded && !destination_padded) {
        if (!c.converter) return repack(source, s, destination, d, count), true;
        return ci->convert_run(c.converter, source, destination, size_t(s.pixel()) * count, size_t(d.pixel()) * count,
                               0, 0, 0, count, 1, 0);
    }
    if (!c.converter) {
        // The layouts already carry the padding, so the same repacking serves here.
        repack(source, s, destination, d, count);
    } else {
        // One place more than the channel limit, because the opacity follows the colours in these
        // tables.
        const void* in[GBC_MAX_CHANNELS + 1] = {};
        void* out[GBC_MAX_CHANNELS + 1] = {};
        uint32_t in_strides[GBC_MAX_CHANNELS + 1] = {};
        uint32_t out_strides[GBC_MAX_CHANNELS + 1] = {};
        // Plane strides are in bits, unlike the sizes passed to the same call: a pixel of four
        // one-byte components gives 32.
        const uint32_t in_stride = s.pixel() * 8u;
        const uint32_t out_stride = d.pixel() * 8u;
        for (uint32_t j = 0; j < s.colours && j < GBC_MAX_CHANNELS; ++j) {
            in[j] = source + j * s.bytes;
            in_strides[j] = in_stride;
        }
        if (s.opacity) {
            // The opacity's plane comes right after the colours, wherever the pixel stores it:
            // with four padded colours, plane 4 points at component 7.
            in[s.colours] = source + s.opacity_index() * s.bytes;
            in_strides[s.colours] = in_stride;
        }
        for (uint32_t k = 0; k < d.colours && k < GBC_MAX_CHANNELS; ++k) {
            out[k] = destination + k * d.bytes;
            out_strides[k] = out_stride;
        }
        if (d.opacity) {
            out[d.colours] = destination + d.opacity_index() * d.bytes;
            out_strides[d.colours] = out_stride;
        }
        if (!ci->convert_planes(c.converter, in, out, size_t(s.pixel()) * count, size_t(d.pixel()) * count, in_strides,
                                out_strides, 0, 0, 0, count, 1, 0))
            return false;
    }
    // The transfer runs here on converted pixels, and in the callback on source pixels when it is
    // to come first; transfer_first keeps it from being applied in both places.
    if (!c.transfer_first && destination_padded && c.transfer.pixels) {
        void* components[GBC_MAX_CHANNELS + 1] = {};
        for (uint32_t k = 0; k < d.components && k <= GBC_MAX_CHANNELS; ++k) components[k] = destination + k * d.bytes;
        return c.transfer.pixels(c.transfer.context, components, d.pixel(), to.bits, count,
                                 d.colours + (d.opacity ? 1u : 0u), to.model == GBC_MODEL_ADDITIVE);
    }
    (void)from;
    return true;
}

// The ranges are half open, so buffers that merely touch do not overlap: 8 bytes at 0 and 8 bytes
// at 8 are apart.
bool overlap(const uint8_t* a, size_t a_bytes, const uint8_t* b, size_t b_bytes) {
    return a < b + b_bytes && b < a + a_bytes;
}

}  // namespace

// The two forms of call are told apart by the pixel pointers: both null ends the record, both set
// converts, and just one set is refused. The context is the conversion inside a record of the
// list.
bool VELK_gcm_conversion_cb(void* context, void* source, void* destination, uint32_t count, uint8_t,
                            uint8_t source_padded, uint8_t destination_padded, const SO_PixelFormat* from,
                            const SO_PixelFormat* to) {
    auto& c = *static_cast<KWVL_ConversionContext*>(context);
    if (!source && !destination) {
        // The converter goes before the ticket's reference, since destroying it still needs the
        // ticket. It is null where the colours were identical.
        if (c.converter && c.converters->destroy) c.converters->destroy(c.ticket, c.converter);
        c.converter = nullptr;
        const bool released = kwvl::ticket_release(c.tickets, c.ticket);
        c.ticket = nullptr;
        return released;
    }
    if (!source || !destination || !from || !to) return false;
    const Layout s = layout_of(*from, source_padded != 0);
    const Layout d = layout_of(*to, destination_padded != 0);
    auto* in = static_cast<uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    // Changes the source buffer itself, colours only. It runs once over the whole run before any
    // chunking, so pixels are not transferred twice.
    if (c.transfer_first && c.transfer.pixels && source_padded) {
        void* components[GBC_MAX_CHANNELS + 1] = {};
        for (uint32_t j = 0; j < s.colours && j < GBC_MAX_CHANNELS; ++j) components[j] = in + j * s.bytes;
        if (!c.transfer.pixels(c.transfer.context, components, s.pixel(), from->bits, count, s.colours,
                               from->model == GBC_MODEL_ADDITIVE))
            return false;
    }
    // Separate buffers need no staging and are converted in one go.
    if (!overlap(in, size_t(s.pixel()) * count, out, size_t(d.pixel()) * count))
        return convert_run(c, in, s, source_padded, out, d, destination_padded, *from, *to, count);

    // The renderer converts in place. Each chunk of source pixels is staged on the stack before its destination is
    // written; when pixels grow, the last chunk goes first so that no pixel is overwritten before it is read.
    alignas(8) uint8_t staged[2048];
    // Pixels of 8 bytes give chunks of 256.
    const uint32_t chunk = std::max<uint32_t>(1, sizeof staged / s.pixel());
    // Rounded up so that the rest gets a chunk: 600 pixels in chunks of 256 make 3, the last of
    // 88. A count of zero makes none and succeeds.
    const uint32_t chunks = (count + chunk - 1) / chunk;
    // Growing from 4 to 8 bytes in place, 600 pixels make chunks of 512 and 88. The 88 go first,
    // read from byte 2048 and written from byte 4096, which leaves the first 512 source pixels
    // untouched until their turn.
    const bool backwards = d.pixel() > s.pixel() || out > in;
    for (uint32_t n = 0; n < chunks; ++n) {
        const uint32_t i = backwards ? chunks - 1 - n : n;
        const uint32_t first = i * chunk;
        const uint32_t pixels = std::min(chunk, count - first);
        // Staging gives convert_run a source apart from its destination, which it requires.
        std::memcpy(staged, in + size_t(first) * s.pixel(), size_t(pixels) * s.pixel());
        // A failure part way leaves the chunks done so far converted and the others not.
        if (!convert_run(c, staged, s, source_padded, out + size_t(first) * d.pixel(), d, destination_padded, *from,
                         *to, pixels))
            return false;
    }
    return true;
}

// True means that the ticket had an error and it was reported; false lets the caller ask another
// ticket or report its own. Tickets without a status call count as having no error.
bool kwvl_gcm_ger_to_face_ger(GCM_Ticket* ticket, const VELK_ColourTicketInterface* tickets, GER_Inst* errors) {
    GER_Inst* own = tickets && tickets->error_status ? tickets->error_status(ticket) : nullptr;
    if (!own || own->level == GER_LEVEL_NONE) return false;
    velk::report(errors, own->error_class == GER_CLASS_NO_MEMORY ? kGcmOutOfMemory : kGcmFailed);
    return true;
}

// On success the conversion points into a record owned by the list, found or newly made, so it is
// good no longer than the list.
bool kwvl_group_converter_setup(KWVL_GroupConversion* conversion, KWVL_InstPriv* list, GCM_Ticket* parent_ticket,
                                GCM_Ticket* group_ticket, const GOP_Transfer* transfer, bool transfer_first) {
    *conversion = KWVL_GroupConversion{};
    conversion->parent_ticket = parent_ticket;
    conversion->group_ticket = group_ticket;
    // A transfer without a context counts as none.
    const bool wants_transfer = transfer && transfer->context;
    VELK_DisplayList* dl = list->list;
    for (VELK_DisplayListExtension* e = dl->extensions; e; e = e->next) {
        // The chain may hold other kinds of extension, so the callback is what identifies a
        // record. The cast after it relies on the extension being the first thing in
        // KWVL_GroupConverter.
        if (e->callback != VELK_gcm_conversion_cb) continue;
        auto* record = reinterpret_cast<KWVL_GroupConverter*>(e);
        // Records of blend interpolation share the chain but have no group ticket, so a group's
        // real ticket does not match them.
        if (record->parent_ticket != parent_ticket || record->group_ticket != group_ticket) continue;
        // Two transfers are not compared, so a record is shared only when neither side has one.
        if (wants_transfer || record->conversion.transfer.context) continue;
        // A reused record already holds its converter and ticket, so no further reference is
        // taken.
        conversion->context = &record->conversion;
        conversion->source_format = &record->source_format;
        conversion->callback = VELK_gcm_conversion_cb;
        conversion->valid = 1;
        return true;
    }
    // Keeps the first error: a list that already has one is not written to. Otherwise the group's
    // ticket is asked before the parent's.
    auto failed = [&] {
        if (list->errors->level == GER_LEVEL_NONE &&
            !kwvl_gcm_ger_to_face_ger(group_ticket, list->tickets, list->errors) &&
            !kwvl_gcm_ger_to_face_ger(parent_ticket, list->tickets, list->errors))
            velk::report(list->errors, kGroupTicket);
        *conversion = KWVL_GroupConversion{};
        return false;
    };
    const VELK_ColourConverterInterface* ci = list->converters;
    bool identity = false;
    GCM_Converter* converter = nullptr;
    if (!ci || !ci->create_between_tickets ||
        !ci->create_between_tickets(group_ticket, parent_ticket, 0, 0, &identity, &converter))
        return failed();
    // For identical colours the converter is dropped, and null then tells the callback to repack
    // the pixels. The record is still needed, for depth, padding and any transfer.
    if (identity && converter && ci->destroy) {
        ci->destroy(group_ticket, converter);
        converter = nullptr;
    }
    auto* record = static_cast<KWVL_GroupConverter*>(
        KWVM2_alloc_ex(list->memory, KWVM2_MT_DL_HEAP, 4, sizeof(KWVL_GroupConverter), nullptr, nullptr));
    // Each exit between here and the linking has to call this, since nothing else knows of the
    // converter yet.
    const auto drop_converter = [&] {
        if (converter && ci->destroy) ci->destroy(group_ticket, converter);
    };
    if (!record) return drop_converter(), (void)fail(list->errors, kNoConverterRecord), false;
    SO_PixelFormat format{};
    // The record needs a reference of its own: the group gives its ticket back at its finish,
    // while the list still uses the record when it is rendered.
    if (!kwvl::ticket_keep(list->tickets, group_ticket)) return drop_converter(), failed();
    if (!kwvl::ticket_render_space(list->tickets, group_ticket, &format)) {
        // The converter goes first here too, and then the reference just taken is given back.
        drop_converter();
        (void)kwvl::ticket_release(list->tickets, group_ticket);
        return failed();
    }
    *record = KWVL_GroupConverter{};
    record->parent_ticket = parent_ticket;
    record->group_ticket = group_ticket;
    // The list's converter count gives the record its number and rises only once nothing more can
    // fail.
    record->conversion = {ci,
                          list->tickets,
                          converter,
                          group_ticket,
                          static_cast<uint8_t>(transfer_first),
                          transfer ? *transfer : GOP_Transfer{},
                          dl->converter_count++};
    record->source_format = format;
    // Linked last: from here the list's deletion lets go of the converter and the ticket.
    record->extension = {VELK_gcm_conversion_cb, &record->conversion, dl->extensions};
    dl->extensions = &record->extension;
    conversion->context = &record->conversion;
    conversion->source_format = &record->source_format;
    conversion->callback = VELK_gcm_conversion_cb;
    conversion->valid = 1;
    return true;
}

// Forgets the pointers and no more: the record, its converter and its ticket stay with the list,
// which may still convert with them. The list is not used, so destroy may pass null.
void kwvl_group_converter_cleanup(KWVL_GroupConversion* conversion, KWVL_InstPriv*) {
    *conversion = KWVL_GroupConversion{};
}

namespace {

// The settings that decide whether an interpolation converter made for one blend can serve
// another.
struct InterpolationKey {
    GCM_Ticket* ticket;
    uint32_t colour_format_id;
    uint32_t intent;
    uint8_t bits, opacity;
    uint32_t render_bits;

    // A colour format id of 0 identifies nothing, so such a blend gets a record of its own.
    // Requiring a null group ticket keeps group conversions out.
    bool matches(const KWVL_GroupConverter& r) const {
        return colour_format_id != 0 && !r.group_ticket && r.parent_ticket == ticket &&
               r.colour_format_id == colour_format_id && r.intent == intent && r.bits == bits && r.opacity == opacity &&
               r.render_bits == render_bits;
    }
};

// Stores pointers into the record, so the record has to outlive the fill's use of them.
void attach(KWVL_OperandFill* fill, KWVL_GroupConverter& record) {
    fill->convert = VELK_gcm_conversion_cb;
    fill->convert_context = &record.conversion;
    fill->convert_format = &record.source_format;
}

}  // namespace

bool kwvl_attach_interpolation_converter(KWVL_InstPriv* list, const VYM_Operand* operand, uint32_t intent,
                                         const GBC_Color& first, KWVL_OperandFill* fill) {
    VELK_DisplayList* dl = list->list;
    const InterpolationKey key{list->ticket, operand->colour_format_id, intent,
                               first.bits,   first.has_opacity,         dl->render_format.bits};
    for (VELK_DisplayListExtension* e = dl->extensions; e; e = e->next) {
        if (e->callback != VELK_gcm_conversion_cb) continue;
        auto& record = *reinterpret_cast<KWVL_GroupConverter*>(e);
        if (!key.matches(record)) continue;
        attach(fill, record);
        // The record belongs to an earlier fill. With this at 0, the clean-up after an error
        // leaves it in place for the fills that share it.
        fill->converter_made = 0;
        return true;
    }
    const VELK_ColourConverterInterface* ci = list->converters;
    const GCM_ColourFormat* format = operand->colour_format;
    GCM_Converter* converter = nullptr;
    bool identity = false;
    bool kept = false;
    // Undoes what has been made so far, the converter before the ticket's reference. A given cause
    // is reported as it is; without one, the ticket's status decides between a lack of memory and
    // a general failure, unless the list already has an error.
    const auto failed = [&](const Error* cause) {
        if (converter && ci->destroy) ci->destroy(list->ticket, converter);
        fill->converter_made = 0;
        if (cause) {
            (void)fail(list->errors, *cause);
        } else if (list->errors->level == GER_LEVEL_NONE) {
            GER_Inst* own =
                list->tickets && list->tickets->error_status ? list->tickets->error_status(list->ticket) : nullptr;
            const bool no_memory = own && own->level != GER_LEVEL_NONE && own->error_class == GER_CLASS_NO_MEMORY;
            (void)fail(list->errors, no_memory ? kInterpolationNoMemory : kInterpolationFailed);
        }
        if (kept) (void)kwvl::ticket_release(list->tickets, list->ticket);
        return false;
    };
    if (!ci || !ci->create_from_format || !format ||
        !ci->create_from_format(list->ticket, format, intent, first.bits, first.has_opacity, false, key.render_bits, 0,
                                0, 0, 0, &identity, &converter))
        return failed(nullptr);
    if (identity) {
        // The colours already are the render space's: the blend is interpolated as it stands.
        if (converter && ci->destroy) ci->destroy(list->ticket, converter);
        // No record is made and the fill's convert pointers are left as they came.
        return true;
    }
    fill->converter_made = 1;
    if (!kwvl::ticket_keep(list->tickets, list->ticket)) return failed(nullptr);
    // From here on a failure must also release the reference just taken.
    kept = true;
    auto* record = static_cast<KWVL_GroupConverter*>(
        KWVM2_alloc_ex(list->memory, KWVM2_MT_DL_HEAP, 4, sizeof(KWVL_GroupConverter), nullptr, nullptr));
    if (!record) return failed(&kNoCallbackNode);
    *record = KWVL_GroupConverter{};
    // The list's ticket is stored as the parent and the group ticket stays null, which is the
    // pattern matches looks for.
    record->parent_ticket = list->ticket;
    record->colour_format_id = key.colour_format_id;
    record->intent = intent;
    record->bits = key.bits;
    record->opacity = key.opacity;
    record->render_bits = key.render_bits;
    // A blend's colours have no transfer, so the flag is 0 and the transfer empty.
    record->conversion = {ci, list->tickets, converter, list->ticket, 0, GOP_Transfer{}, dl->converter_count++};
    // Colour channels only, as the renderer adds the opacity itself; a model the format does not name becomes the
    // one its channel count suggests.
    uint32_t model = kwvl_colour_format_model(*format);
    // Four channels are taken as subtractive and other counts, such as 1 or 3, as additive.
    if (model == GBC_MODEL_OTHER) model = format->channels == 4 ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    record->source_format = {first.bits, first.has_opacity, false, format->channels, model};
    record->extension = {VELK_gcm_conversion_cb, &record->conversion, dl->extensions};
    // Linked after the last step that can fail, so the failure path above does not have to unlink
    // anything.
    dl->extensions = &record->extension;
    attach(fill, *record);
    return true;
}

// Takes back a converter that this fill made and has not put to use. A shared one, or one in use,
// stays, and that counts as success.
bool kwvl_on_error_clean_for_interp_csd(KWVL_InstPriv* list, KWVL_OperandFill* fill) {
    if (!fill->converter_made || fill->converter_in_use) return true;
    auto* context = static_cast<KWVL_ConversionContext*>(fill->convert_context);
    VELK_DisplayList* dl = list->list;
    // Walks the links rather than the records, so the first record is unlinked like the others. It
    // must leave the chain before its ticket is released here, or the list's deletion would
    // release that ticket again.
    for (VELK_DisplayListExtension** at = &dl->extensions; *at; at = &(*at)->next) {
        if ((*at)->context != context) continue;
        *at = (*at)->next;
        break;
    }
    // Uses the list's current ticket, so this has to run while the list still has the ticket it
    // had when the converter was attached.
    if (context && context->converter && list->converters->destroy)
        list->converters->destroy(list->ticket, context->converter);
    if (context) context->converter = nullptr;
    fill->convert = nullptr;
    fill->convert_context = nullptr;
    fill->convert_format = nullptr;
    fill->converter_made = 0;
    fill->converter_in_use = 0;
    // Gives back the reference taken when the converter was attached. The record's memory is not
    // returned and stays with the list.
    return kwvl::ticket_release(list->tickets, list->ticket);
}
