// Linkage of the public interfaces, which compile as C11 and as C++.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define REVORAV_VISIBLE __attribute__((visibility("default")))

#ifdef __cplusplus
#define REVORAV_API extern "C" REVORAV_VISIBLE
#else
#define REVORAV_API extern REVORAV_VISIBLE
#endif
