// The instance's render set-up, which the path renderer also runs after storing its own ticket.
#pragma once

#include "renderer/render_records.h"

namespace velk {

bool so_init_render(SO_Inst& instance);
// False, recorded, for a ticket whose band, formats or depths the renderer cannot render.
bool so_ticket_fits(SO_Inst& instance, const SO_RenderTicket& ticket);
// False, recorded, for an inverted band or one beyond SO_MAX_BAND_COORDINATE.
bool so_band_fits(SO_Inst& instance, const GGO_IntBox& band);

}  // namespace velk
