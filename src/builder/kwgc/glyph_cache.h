// The glyph cache: glyphs the glyph-edge code has converted, found again by a five-word key. One cache serves a
// whole builder and all its lists, on any thread, under the cache's semaphore. A glyph is cached for one display list
// (it lives in that list's memory and its node goes with the list), for the face, for the document, or globally;
// the longer-lived glyphs are single blocks of the cache's own allocator, which trims the oldest third of each scope
// when it runs short. A glyph handed out by a lookup stays alive until its user lets it go, even if a trim or the end
// of its face or document takes it out of the cache meanwhile.
#pragma once

#include <revorav/error.h>
#include <revorav/memory.h>
#include <revorav/system.h>

#include <cstdint>

struct KWGC_Instance;
struct KWGC_DlRecord;   // one begun display list
struct KWGC_GlyphNode;  // a glyph in use, from KWGC_glyph_get to KWGC_glyph_release

enum KWGC_Scope : uint32_t { KWGC_SCOPE_LIST = 0, KWGC_SCOPE_FACE = 1, KWGC_SCOPE_DOCUMENT = 2, KWGC_SCOPE_GLOBAL = 3 };

struct KWGC_Key {
    uint32_t words[5];  // font engine, transform hash, font, glyph index, glyph flags
};

struct KWGC_Statistics {
    uint32_t insertions, list_insertions, face_insertions, document_insertions, global_insertions;
    uint32_t nodes_freed, hits, global_hits, list_hits, misses, minimise_calls, failures;
};

// `*allocator` receives the cache's allocator, from which glyphs of the face, document and global scopes are made.
[[nodiscard]] KWGC_Instance* KWGC_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                                      GMM_Inst** allocator);
void KWGC_delete(KWGC_Instance* instance);
void KWGC_reset(KWGC_Instance* instance);

// `*record` is the list's record, null while caching is off for the list.
[[nodiscard]] bool KWGC_display_list_begin(KWGC_Instance* instance, GER_Inst* errors, uint32_t document_id,
                                           uint32_t list_id, KWGC_DlRecord** record);
bool KWGC_display_list_finish(KWGC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id);
bool KWGC_face_done(KWGC_Instance* instance, GER_Inst* errors);
bool KWGC_doc_done(KWGC_Instance* instance, GER_Inst* errors);

// The glyph of `key` for `record`'s list, or null. A found glyph of a longer scope is in use until
// KWGC_glyph_release(`*in_use`); for the list's own glyph `*in_use` is null, since it lives as long as the list.
bool KWGC_glyph_get(KWGC_Instance* instance, KWGC_DlRecord* record, const KWGC_Key& key, void** glyph,
                    KWGC_GlyphNode** in_use);
void KWGC_glyph_release(KWGC_Instance* instance, KWGC_GlyphNode* in_use);
// True when the glyph was cached; otherwise it stays its caller's.
[[nodiscard]] bool KWGC_glyph_cache(KWGC_Instance* instance, KWGC_DlRecord* record, void* glyph, const KWGC_Key& key,
                                    KWGC_Scope scope);

// Whether `errors` holds the duplicate that an insertion of an already cached key reports.
bool KWGC_duplicate_pending(const GER_Inst* errors);

uint32_t kwgc_bucket_of(const KWGC_Key& key);
KWGC_Statistics KWGC_statistics(KWGC_Instance* instance);
// The minimise callback of the cache's allocator: trims the face, document and global glyphs by a third each.
bool kwgc_memory_minimise(void* instance, GMM_Inst* allocator, uint32_t* level);
