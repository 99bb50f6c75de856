// The display list's records are the public ones.
#pragma once

#include <vym_velk/display_list.h>
