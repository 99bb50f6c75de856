// The image-fragment cache: handles of image fragments already stored in a display list, found again by a 64-bit key
// (and optionally a 32-bit second key), so that a repeated image shares the list memory it already occupies. One
// cache serves a whole builder and every list of it, on any thread: each operation holds the cache's semaphore. An
// entry belongs to the list whose record was given when it was added, and goes when that list is done; a global
// entry belongs to nobody and stays until the cache is reset. The cache owns its entries, never the handles.
#pragma once

#include <revorav/error.h>
#include <revorav/memory.h>
#include <revorav/system.h>

#include <cstdint>

struct KWIC_Instance;
struct KWIC_DlRecord;  // one begun display list

typedef void (*KWIC_ReleaseFn)(void* context, void* handle);

struct KWIC_Config {
    uint32_t buckets;        // rounded down to a power of two; 0 takes 256
    KWIC_ReleaseFn release;  // called for each global entry when the cache is reset
    void* release_context;
};

[[nodiscard]] KWIC_Instance* KWIC_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                                      const KWIC_Config* config);
void KWIC_delete(KWIC_Instance* instance);
void KWIC_reset(KWIC_Instance* instance);

// Begins a list. `*record` is the list's record, which it hands to every add and search; null while caching is off
// for it (a nested list begun while caching was off, or no memory for the record). False on a duplicate pair of ids
// or a lock failure.
[[nodiscard]] bool KWIC_dl_begin(KWIC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id,
                                 KWIC_DlRecord** record);
bool KWIC_dl_done(KWIC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id);

// Stores `handle` under `key1` and, when `key2` is not 0, under `key2`: owned by `record`'s list, or global when
// `owned` is clear. False without a message when memory runs out or an owned add has no record.
[[nodiscard]] bool KWIC_add(KWIC_Instance* instance, KWIC_DlRecord* record, void* handle, GER_Inst* errors,
                            uint64_t key1, uint32_t key2, bool owned);
// `*handle` is null when nothing is found; an entry of `record`'s list wins over a global one. False only when the
// lock fails.
[[nodiscard]] bool KWIC_search_key1(KWIC_Instance* instance, KWIC_DlRecord* record, GER_Inst* errors, uint64_t key1,
                                    void** handle, bool* owned);
[[nodiscard]] bool KWIC_search_key2(KWIC_Instance* instance, KWIC_DlRecord* record, GER_Inst* errors, uint32_t key2,
                                    void** handle, bool* owned);

void kwic_log(KWIC_Instance* instance, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The content key of a fragment's stored bytes: a CRC-64 (reflected ECMA-182, started at all ones, no final
// inversion) over the data and then its size as 8 little-endian bytes, with the top bit set; 0 for data below
// `minimum_size` (0 counts as 1) or a CRC of 0.
uint64_t kwim_cache_content_key(const uint8_t* data, uint64_t size, uint32_t minimum_size);
