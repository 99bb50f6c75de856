// The instance's render set-up, which the path renderer also runs after storing its own ticket.
#pragma once

#include "renderer/render_records.h"

namespace velk {

bool so_init_render(SO_Inst& instance);

}  // namespace velk
