// What every public header of libvym_velk shares: the mark of an export, the two forms of a compile-time check and a
// constant function that work in C11 and in C++, and the library's version.
#pragma once

#include <revorav/api.h>

// Marks what libvym_velk exports.
#define VELK_API REVORAV_API

#ifdef __cplusplus
#define VELK_CONSTEXPR constexpr
#define VELK_STATIC_ASSERT(condition, reason) static_assert(condition, reason)
#else
#define VELK_CONSTEXPR
#define VELK_STATIC_ASSERT(condition, reason) _Static_assert(condition, reason)
#endif

// The library's version, as a what-string ("@(#)PROGRAM:vym_velk  PROJECT:fendle-2.7\n") and as a number (2.7).
VELK_API const char vym_velkVersionString[];
VELK_API const double vym_velkVersionNumber;
