// Thin typed fronts on the host's colour-ticket table: a missing operation is a failed call.
#pragma once

#include <vym_velk/builder.h>

namespace kwvl {

inline bool ticket_keep(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket) {
    return t && t->keep && t->keep(ticket);
}
inline bool ticket_release(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket) {
    return t && t->release && t->release(ticket);
}
inline bool ticket_render_space(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket, SO_PixelFormat* format) {
    GCM_RenderOptions options{};
    return t && t->render_space_info && t->render_space_info(ticket, format, &options);
}
inline bool ticket_output_space(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket, SO_PixelFormat* format) {
    return t && t->output_space_info && t->output_space_info(ticket, format);
}
inline bool ticket_grey_detection(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket, uint8_t* mode, float* rgb,
                                  float* cmyk) {
    return t && t->grey_detection && t->grey_detection(ticket, mode, rgb, cmyk);
}
// The class of a ticket's last failure: 1 when it ran out of memory.
inline int32_t ticket_error_class(const VELK_ColourTicketInterface* t, GCM_Ticket* ticket) {
    GER_Inst* errors = t && t->error_status ? t->error_status(ticket) : nullptr;
    return errors ? errors->error_class : 0;
}

}  // namespace kwvl
