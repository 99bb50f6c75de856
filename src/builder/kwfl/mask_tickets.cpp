// The two 1-bit colour tickets of a list, through which the font layer paints a glyph bitmap into a device bitmap:
// both render a one-channel image, the plain one in RGB into a grey output, the inverted one in CMYK into a K output,
// so that set bits come out as ink either way.
#include "builder/kwfl/font_layer.h"
#include "display_list/errors.h"

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr char kSource[] = "builder/builder/kwfl/kwfl";
constexpr Error kCloneNoMemory{ErrorClass::no_memory, 14800912, "KWVL: Insufficient memory to clone color ticket",
                               GER_LEVEL_ERROR, kSource};
constexpr Error kCloneFailed{ErrorClass::system, 14800922, "KWVL: Unable to clone color ticket", GER_LEVEL_ERROR,
                             kSource};

// The three messages of one validation.
struct ValidationErrors {
    Error no_memory, failed, invalid;
};
constexpr ValidationErrors kOutputValidation{
    {ErrorClass::no_memory, 14800989, "KWVL: Could not validate CT, insufficient memory", GER_LEVEL_ERROR, kSource},
    {ErrorClass::system, 14800999, "KWVL: Failure to validate CT", GER_LEVEL_ERROR, kSource},
    {ErrorClass::component, 14801014, "KWVL: CSD for tiled mask group could not be validated.", GER_LEVEL_ERROR,
     kSource}};
// The wording matches the output set, so only the error number tells which of the two validations
// failed.
constexpr ValidationErrors kRenderValidation{
    {ErrorClass::no_memory, 14801133, "KWVL: Could not validate CT, insufficient memory", GER_LEVEL_ERROR, kSource},
    {ErrorClass::system, 14801143, "KWVL: Failure to validate CT", GER_LEVEL_ERROR, kSource},
    {ErrorClass::component, 14801158, "KWVL: CSD for tiled mask group could not be validated.", GER_LEVEL_ERROR,
     kSource}};
struct ChangeErrors {
    Error no_memory, failed;
};
constexpr ChangeErrors kOutputChange{
    {ErrorClass::no_memory, 14801048, "KWVL: Cannot allocate memory while changing output space", GER_LEVEL_ERROR,
     kSource},
    {ErrorClass::system, 14801058, "KWVL: Unable to change output space.", GER_LEVEL_ERROR, kSource}};
constexpr ChangeErrors kRenderChange{
    {ErrorClass::no_memory, 14801193, "KWVL: Cannot allocate memory while changing output space", GER_LEVEL_ERROR,
     kSource},
    {ErrorClass::system, 14801203, "KWVL: Unable to change output space.", GER_LEVEL_ERROR, kSource}};

// A null status counts as "not memory", so a host that gives no error record gets the general
// failure message.
bool out_of_memory(const GER_Inst* status) {
    return status && status->error_class == GER_CLASS_NO_MEMORY;
}

// Asks the host whether it accepts a colour format, before the ticket is changed to it. `valid`
// starts false, so a host that returns success without setting it is taken as a refusal. Each
// false return has already recorded its error, and the caller only has to give the clone back.
bool validated(const GCM_TicketInterface* t, const GCM_ColourFormat& format, GER_Inst* status,
               const ValidationErrors& messages, GER_Inst* errors) {
    GCM_SpaceRequest request{};
    request.format = &format;
    bool valid = false;
    if (!t->validate || !t->validate(t->context, &request, status, &valid)) {
        return velk::fail(errors, out_of_memory(status) ? messages.no_memory : messages.failed);
    }
    return valid ? true : velk::fail(errors, messages.invalid);
}

// A clone of the list's ticket that paints a 1-bit bitmap: its output is one grey (or, inverted, K) channel at one
// bit, its render space RGB (or CMYK) at eight.
bool kwfl_create_1bpp_color_ticket(const GCM_TicketInterface* t, GCM_Ticket* list_ticket, bool inverted,
                                   GER_Inst* errors, GCM_Ticket** made) {
    *made = nullptr;
    // Fetched once from the list's ticket and read after each failing step below to choose between
    // the memory message and the general one.
    GER_Inst* status = t->error_status ? t->error_status(list_ticket) : nullptr;
    GCM_Ticket* clone = nullptr;
    // A call that reports success but leaves the clone null is also a failure, as the steps below
    // all need the clone.
    if (!t->clone || !t->clone(list_ticket, status, GCM_CLONE_FOR_LIST, &clone) || !clone) {
        return velk::fail(errors, out_of_memory(status) ? kCloneNoMemory : kCloneFailed);
    }
    // From here on each failure must leave through this, or the clone would leak. It returns false
    // so that a failing step can return it directly, and `*made` is still null then.
    const auto give_back = [&] {
        if (t->release) (void)t->release(clone);
        return false;
    };
    const GCM_ColourFormat output{
        GCM_FAMILY_DEVICE, 1, 0, {0, 0}, inverted ? uint32_t{GCM_SPACE_K} : uint32_t{GCM_SPACE_GREY}};
    if (!validated(t, output, status, kOutputValidation, errors)) return give_back();
    if (!t->change_output_space || !t->change_output_space(clone, &output, 1, false, false)) {
        (void)velk::fail(errors, out_of_memory(status) ? kOutputChange.no_memory : kOutputChange.failed);
        return give_back();
    }
    // The options are read from the clone so that the change of render space below can hand the
    // same ones back.
    GBC_PixelFormat current{};
    GCM_RenderOptions options{};
    if (!t->render_space_info || !t->render_space_info(clone, &current, &options)) {
        (void)velk::fail(errors, out_of_memory(status) ? kRenderChange.no_memory : kRenderChange.failed);
        return give_back();
    }
    // The channel count and the space must agree: 4 with CMYK for the inverted ticket, 3 with RGB
    // for the plain one.
    const GCM_ColourFormat render{GCM_FAMILY_DEVICE,
                                  static_cast<uint8_t>(inverted ? 4 : 3),
                                  0,
                                  {0, 0},
                                  inverted ? uint32_t{GCM_SPACE_CMYK} : uint32_t{GCM_SPACE_RGB}};
    if (!validated(t, render, status, kRenderValidation, errors)) return give_back();
    GCM_SpaceRequest request{};
    request.format = &render;
    if (!t->change_render_space || !t->change_render_space(clone, &request, &options, 8, !inverted, false)) {
        (void)velk::fail(errors, out_of_memory(status) ? kRenderChange.no_memory : kRenderChange.failed);
        return give_back();
    }
    *made = clone;
    // Ownership passes to the caller here; the context keeps the clone until KWFL_dl_finish
    // releases it.
    return true;
}

}  // namespace

bool KWFL_dl_start(KWFL_ContextInstance* context, const GCM_TicketInterface* tickets, GCM_Ticket* list_ticket,
                   const velk::FillMemory* memory, GER_Inst* errors) {
    context->memory = memory;
    context->errors = errors;
    // Cleared before anything can fail, so that the clean-up below never releases a pointer left
    // from an earlier list.
    context->mask_ticket = context->inverted_mask_ticket = nullptr;
    if (!tickets) return velk::fail(errors, kCloneFailed);
    // The second clone is tried only after the first succeeds. If the second fails, the first is
    // already in the context, and KWFL_dl_finish releases it.
    if (kwfl_create_1bpp_color_ticket(tickets, list_ticket, false, errors, &context->mask_ticket) &&
        kwfl_create_1bpp_color_ticket(tickets, list_ticket, true, errors, &context->inverted_mask_ticket)) {
        return true;
    }
    KWFL_dl_finish(context, tickets);
    return false;
}

void KWFL_dl_finish(KWFL_ContextInstance* context, const GCM_TicketInterface* tickets) {
    // Pointers to the fields, not copies, so that the loop clears the context itself. A second
    // call then finds null and releases nothing, and a rescale tried after the list has ended
    // fails on the null ticket in paint_into.
    GCM_Ticket** both[] = {&context->mask_ticket, &context->inverted_mask_ticket};
    for (GCM_Ticket** ticket : both) {
        if (*ticket && tickets && tickets->release) (void)tickets->release(*ticket);
        *ticket = nullptr;
    }
}
