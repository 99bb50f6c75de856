// Bringing an operand's colours into the list's render space before they become a fill, and the list-wide steps that
// follow: the paint's colour transfer and the tracking of whether the page is still grey. Converted colours go only
// into the caller's buffers, never back into the host's operand.
#include "builder/kwvl/operand_colour.h"
#include "builder/kwvl/colour_tickets.h"
#include "display_list/errors.h"

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

// Three errors share this text and only their numbers tell the callers apart: this one belongs to
// kwvl_convert_color, the next two to kwvl_process_color and kwvl_process_color_many.
constexpr Error kNoTicketInfo{ErrorClass::component, 14303811, "KWVL: Error getting color ticket info.",
                              GER_LEVEL_FATAL};
constexpr Error kNoTicketInfoForOne{ErrorClass::invalid, 14304873, "KWVL: Error getting color ticket info.",
                                    GER_LEVEL_FATAL};
constexpr Error kNoTicketInfoForMany{ErrorClass::invalid, 14305250, "KWVL: Error getting color ticket info.",
                                     GER_LEVEL_FATAL};
constexpr Error kInconsistentThree{ErrorClass::invalid, 14303861, "KWVL: Alpha and/or Bit Depth are not consistent."};
constexpr Error kInconsistentTwo{ErrorClass::invalid, 14303889, "KWVL: Alpha and/or Bit Depth are not consistent."};
constexpr Error kInconsistentStops{ErrorClass::invalid, 14304242, "KWVL: Alpha and/or Bit Depth are not consistent."};
constexpr Error kConversionNoMemory{ErrorClass::no_memory, 14304009,
                                    "KWVL: Could not allocate memory for pre-render conversion."};
constexpr Error kStopConversionNoMemory{ErrorClass::no_memory, 14304344,
                                        "KWVL: Could not allocate memory for pre-render conversion."};
constexpr Error kConversionFailed{ErrorClass::component, 14304019, "KWVL: Could not perform pre-render conversion."};
constexpr Error kStopConversionFailed{ErrorClass::component, 14304354,
                                      "KWVL: Could not perform pre-render conversion."};
constexpr Error kGreyToRgbFailed{ErrorClass::component, 14301133,
                                 "KWVL: Could not perform pre-render Gray->RGB conversion.", GER_LEVEL_ERROR,
                                 velk::kSourcePrivate};
constexpr Error kTooManyChannels{ErrorClass::invalid, 14301140, "KWVL: Colour has more channels than supported."};

// What one front of the conversion differs in.
struct Errors {
    // Held by reference, so both must name objects of static storage; otherwise kShortForm and
    // kStopForm could not be constexpr.
    const Error& no_memory;
    const Error& failed;
};

constexpr Errors kShortForm{kConversionNoMemory, kConversionFailed};
constexpr Errors kStopForm{kStopConversionNoMemory, kStopConversionFailed};

// Accepts one channel beyond GBC_MAX_CHANNELS. A depth above 16 bits is refused here too, and the
// callers report it with the same error as too many channels.
bool fits(const GBC_Color& colour) {
    return colour.channels <= GBC_MAX_CHANNELS + 1u && colour.bits <= 16;
}

// Flag 0: through a host converter from the operand's colour space to the list's ticket.
bool convert_by_space(KWVL_InstPriv* list, const GOP_Operand* operand, const GBC_Color* const* sources,
                      GBC_Color* const* destinations, uint32_t count, uint32_t intent, uint32_t render_bits,
                      bool* unchanged, const Errors& errors) {
    const VELK_ColourConverterInterface* c = list->converters;
    GCM_Converter* converter = nullptr;
    bool identity = false;
    // One converter serves the whole span and is made for the depth and opacity of the first
    // colour. The span must therefore hold at least one colour, and the callers first refuse spans
    // whose colours differ in either property.
    const GBC_Color& first = *sources[0];
    const bool made = c && c->create_from_space &&
                      c->create_from_space(list->ticket, intent, operand->colour_space_id, 0, first.bits,
                                           first.has_opacity, false, render_bits, 0, 0, &identity, &converter);
    bool ok = made;
    // For an identity conversion no destination is written; `unchanged` tells the caller that its
    // sources already hold the result.
    if (made && identity) return *unchanged = true, true;
    // Stops at the first colour that fails, so after a false return some destinations may be
    // converted and others not.
    for (uint32_t i = 0; ok && i < count; ++i) ok = c->convert_colour(converter, sources[i], destinations[i], 0);
    if (made && converter && c->destroy) c->destroy(list->ticket, converter);
    if (ok) return *unchanged = false, true;
    // A missing converter interface, a failed creation and a failed conversion all end here. The
    // ticket's error class only chooses between the memory error and the general one.
    return fail(list->errors, kwvl::ticket_error_class(list->tickets, list->ticket) == GER_CLASS_NO_MEMORY
                                  ? errors.no_memory
                                  : errors.failed);
}

// Flag 1: grey widened to RGB when the target has three channels, and the depth brought to the target's. Once any
// colour changes, every destination holds its colour.
bool convert_in_render_space(KWVL_InstPriv* list, const GBC_Color* const* sources, GBC_Color* const* destinations,
                             uint32_t count, uint32_t channels, uint32_t bits, bool* unchanged) {
    *unchanged = true;
    // Example with a target of 8 bits and three RGB colours of 8, 8 and 16 bits: the first two
    // write nothing, the third is scaled, and at that point the first two are copied across and
    // `unchanged` turns false. Had all three been 8 bits, no destination would have been touched.
    for (uint32_t i = 0; i < count; ++i) {
        const GBC_Color& source = *sources[i];
        GBC_Color& destination = *destinations[i];
        bool written = false;
        // One channel to three is the only channel change made; other counts keep their channels.
        // The depth test below looks at the source's bits, so a 16-bit grey widened here still
        // goes on to be scaled for an 8-bit target.
        if (GBC_color_channels(&source) == 1 && channels == 3) {
            if (!GNC_convert_color(&source, &destination, GNC_GREY, GNC_RGB, source.has_opacity, source.bits))
                return fail(list->errors, kGreyToRgbFailed);
            written = true;
        }
        if (source.bits != bits) {
            // Scaling works in place, so the destination needs the colour first. A widened grey is
            // already there, and copying again would put the one-channel source over the RGB
            // result.
            if (!written) GBC_color_copy(&destination, &source);
            GBC_color_scale_bit_depth(&destination, bits);
            written = true;
        }
        if (written && *unchanged) {
            // The colours before this one needed nothing, but the caller now reads every destination.
            for (uint32_t j = 0; j < i; ++j) GBC_color_copy(destinations[j], sources[j]);
            *unchanged = false;
        } else if (!written && !*unchanged) {
            // This colour needs nothing itself, but an earlier one changed, so its destination has
            // to be filled as well.
            GBC_color_copy(&destination, &source);
        }
    }
    return true;
}

// Channel counts are not compared, only the two properties that a shared converter takes from the
// first colour.
bool consistent(const GBC_Color& a, const GBC_Color& b) {
    return a.bits == b.bits && a.has_opacity == b.has_opacity;
}

}  // namespace

// When `unchanged` comes back true the destinations may be unwritten and the caller goes on with
// its sources; when it comes back false on success, the destination of each given colour is
// filled.
bool kwvl_convert_color(KWVL_InstPriv* list, const GOP_Operand* operand, const GBC_Color* colour1,
                        const GBC_Color* colour2, const GBC_Color* colour3, GBC_Color* destination1,
                        GBC_Color* destination2, GBC_Color* destination3, uint32_t colour_flag, uint32_t intent,
                        bool* unchanged) {
    *unchanged = true;
    SO_PixelFormat render{};
    if (!kwvl::ticket_render_space(list->tickets, list->ticket, &render)) return fail(list->errors, kNoTicketInfo);
    const GBC_Color* sources[3] = {colour1, colour2, colour3};
    GBC_Color* destinations[3] = {destination1, destination2, destination3};
    // The last colour given sets the count, so `colour3` requires `colour2`: with three counted,
    // the loop below dereferences all three pointers.
    const uint32_t count = colour3 ? 3u : colour2 ? 2u : 1u;
    for (uint32_t i = 0; i < count; ++i)
        if (!fits(*sources[i])) return fail(list->errors, kTooManyChannels);
    switch (colour_flag & GOP_COLOR_FLAG_MASK) {
        case GOP_COLOR_BY_SPACE_ID:
            // Consistency is checked on this path alone, because in render space each colour is
            // compared with the target by its own depth.
            if (count == 3 && !(consistent(*colour1, *colour2) && consistent(*colour1, *colour3)))
                return fail(list->errors, kInconsistentThree);
            if (count == 2 && !consistent(*colour1, *colour2)) return fail(list->errors, kInconsistentTwo);
            return convert_by_space(list, operand, sources, destinations, count, intent, render.bits, unchanged,
                                    kShortForm);
        case GOP_COLOR_IN_RENDER_SPACE:
            return convert_in_render_space(list, sources, destinations, count, render.channels, render.bits, unchanged);
        // Any other flag value succeeds with `unchanged` still true and the destinations
        // untouched.
        default: return true;
    }
}

// Unlike the form for up to three colours, this one copies each source to its destination before
// converting, so after success the destinations can be read whatever `unchanged` says. It also
// refuses mixed depth or opacity under every flag, not just for conversion by space.
bool kwvl_convert_color_many(KWVL_InstPriv* list, const GOP_Operand* operand, const GBC_Color* const* sources,
                             uint32_t count, GBC_Color* const* destinations, uint32_t colour_flag, uint32_t intent,
                             bool* unchanged) {
    *unchanged = true;
    if (count == 0) return true;
    for (uint32_t i = 0; i < count; ++i) {
        if (!fits(*sources[i])) return fail(list->errors, kTooManyChannels);
        if (!consistent(*sources[0], *sources[i])) return fail(list->errors, kInconsistentStops);
        GBC_color_copy(destinations[i], sources[i]);
    }
    // Read from the display list instead of the ticket, so there is no lookup here that could
    // fail.
    const SO_PixelFormat& render = list->list->render_format;
    switch (colour_flag & GOP_COLOR_FLAG_MASK) {
        case GOP_COLOR_BY_SPACE_ID:
            return convert_by_space(list, operand, sources, destinations, count, intent, render.bits, unchanged,
                                    kStopForm);
        case GOP_COLOR_IN_RENDER_SPACE:
            // The destinations already hold copies, so a colour that needs nothing reads the same either way.
            return convert_in_render_space(list, sources, destinations, count, render.channels, render.bits, unchanged);
        default: return true;
    }
}

namespace {

// Clearing `grey_detection` as well makes later calls of process return before their grey test.
// One coloured paint thus settles the matter, and nothing in these functions sets either field
// back.
void page_not_grey(KWVL_InstPriv* list) {
    list->grey_detection = 0;
    list->list->page_is_grey = 0;
}

// The tolerance follows the channel count: three channels use the RGB one, four the CMYK one, and
// any other count is tested with a tolerance of 0.
bool is_grey(const KWVL_InstPriv* list, const GBC_Color& colour, uint32_t channels) {
    if (channels == 3) return GNC_is_color_gray(&colour, GNC_RGB, list->grey_tolerance_rgb);
    if (channels == 4) return GNC_is_color_gray(&colour, GNC_CMYK, list->grey_tolerance_cmyk);
    return GNC_is_color_gray(&colour, GNC_OTHER, 0);
}

// The transfer, then grey tracking, over a span of colours; the channel count and class come from the first.
bool process(KWVL_InstPriv* list, GBC_Color* const* colours, uint32_t count, const GOP_Operand* operand,
             bool source_space, const GOP_Transfer* transfer, const Error& no_info) {
    // An empty span has to leave here, since the channel count below is read from `colours[0]`.
    if (count == 0) return true;
    // The transfer changes the colours in place and must come before the grey test, which has to
    // judge the colours as the transfer leaves them. The render space is needed only to tell the
    // transfer whether the model is additive, so without a transfer the ticket error cannot arise.
    if (transfer && transfer->colour && transfer->context) {
        SO_PixelFormat render{};
        if (!kwvl::ticket_render_space(list->tickets, list->ticket, &render)) return fail(list->errors, no_info);
        const bool additive = render.model == GBC_MODEL_ADDITIVE;
        for (uint32_t i = 0; i < count; ++i) (void)transfer->colour(transfer->context, colours[i], additive);
    }
    if (!list->grey_detection) return true;
    // With `source_space` set the colours are not measured at all: the page stops counting as grey
    // at once, even if their values would have passed.
    if (source_space) return page_not_grey(list), true;
    const uint32_t channels = GBC_color_channels(colours[0]);
    // A single channel cannot make the page coloured, and an operand whose class is anything but
    // unknown is left out of the test. In both cases the page keeps its present state.
    if (channels <= 1 || (operand->go_ColorInfo & GOP_CLASS_MASK) != GOP_CLASS_UNKNOWN) return true;
    // The first colour that is not grey decides for the page, so the rest of the span is not
    // tested.
    for (uint32_t i = 0; i < count; ++i)
        if (!is_grey(list, *colours[i], channels)) return page_not_grey(list), true;
    return true;
}

}  // namespace

bool kwvl_process_color(KWVL_InstPriv* list, GBC_Color* colour, const GOP_Operand* operand, bool source_space,
                        const GOP_Transfer* transfer) {
    // The array lives only for this call, but it points at the caller's colour, so the transfer's
    // change reaches the caller directly.
    GBC_Color* colours[1] = {colour};
    return process(list, colours, 1, operand, source_space, transfer, kNoTicketInfoForOne);
}

bool kwvl_process_color_many(KWVL_InstPriv* list, GBC_Color* const* colours, uint32_t count, const GOP_Operand* operand,
                             bool source_space, const GOP_Transfer* transfer) {
    // Differs from the single form only in the length of the span and in the error that names a
    // failed ticket lookup.
    return process(list, colours, count, operand, source_space, transfer, kNoTicketInfoForMany);
}
