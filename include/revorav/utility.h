// CRC-32 and the head of a skip list (GUT).
#pragma once

#include <revorav/api.h>

// The reflected CRC-32 (polynomial 0xEDB88320), with no inversion before or after. gut_crc points at its constant
// table: 256 entries, one for each byte.
REVORAV_API const uint32_t* const gut_crc;
// Carries the register `crc` on over `length` bytes of `data`; returns `crc` as it is for NULL data.
REVORAV_API uint32_t GUT_crc32_prog(uint32_t crc, const void* data, size_t length);

enum { GUT_SKIP_LIST_LEVELS = 5 };

// All zeros is an empty list. links[0] is the first node of the plain sorted chain.
typedef struct GUT_SkipList {
    void* links[GUT_SKIP_LIST_LEVELS];
} GUT_SkipList;
