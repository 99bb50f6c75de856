#pragma once

#include <revorav/api.h>

// Marks what libvym_velk exports.
#define VELK_API REVORAV_API

VELK_API const char vym_velkVersionString[];
VELK_API const double vym_velkVersionNumber;
