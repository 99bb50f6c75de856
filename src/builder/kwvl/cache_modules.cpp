// The two caches that every list of a builder shares: glyphs and image fragments. Each list holds a record in both
// while it is built.
#include "builder/kwgc/glyph_cache.h"
#include "builder/kwic/fragment_cache.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"

// The allocator is an output, which the builder keeps beside the cache as glyph_allocator.
void* kwvl_glyph_cache_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                           GMM_Inst** allocator) {
    return KWGC_new(arena, os, log, errors, allocator);
}

void kwvl_glyph_cache_delete(void* cache) {
    KWGC_delete(static_cast<KWGC_Instance*>(cache));
}

// The document's number is ignored and the result dropped, so a failure here does not hold up the
// end of the document.
void kwvl_glyph_cache_document_done(void* cache, GER_Inst* errors, uint32_t) {
    (void)KWGC_doc_done(static_cast<KWGC_Instance*>(cache), errors);
}

bool kwvl_glyph_cache_face_done(void* cache, GER_Inst* errors) {
    return KWGC_face_done(static_cast<KWGC_Instance*>(cache), errors);
}

// The record is stored in the list only on success; after a failure the list's glyph_record is
// what it was before.
bool kwvl_glyph_cache_list_begin(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                 uint32_t list_id) {
    KWGC_DlRecord* record = nullptr;
    if (!KWGC_display_list_begin(static_cast<KWGC_Instance*>(cache), errors, document, list_id, &record)) return false;
    list->glyph_record = record;
    return true;
}

// The list lets go of its record before the cache finishes it, and whatever the result, so it
// never keeps a pointer to a finished record.
bool kwvl_glyph_cache_list_finish(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                  uint32_t list_id) {
    list->glyph_record = nullptr;
    return KWGC_display_list_finish(static_cast<KWGC_Instance*>(cache), errors, document, list_id);
}

// The system memory manager offered by the hook is not used: the cache is made on the arena, with
// the default configuration.
void* kwvl_image_cache_new(GAM_Inst* arena, KWVM2_Instance*, const GOS_Services* os, GIO_Log* log, GER_Inst* errors) {
    const KWIC_Config config{};
    return KWIC_new(arena, os, log, errors, &config);
}

void kwvl_image_cache_delete(void* cache) {
    KWIC_delete(static_cast<KWIC_Instance*>(cache));
}

// As with glyphs, a failed begin leaves the list's image_record unchanged.
bool kwvl_image_cache_list_begin(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document,
                                 uint32_t list_id) {
    KWIC_DlRecord* record = nullptr;
    if (!KWIC_dl_begin(static_cast<KWIC_Instance*>(cache), errors, document, list_id, &record)) return false;
    list->image_record = record;
    return true;
}

// Finds its record by document and list id alone, so no list is passed and image_record is not
// touched here.
bool kwvl_image_cache_list_done(void* cache, GER_Inst* errors, uint32_t document, uint32_t list_id) {
    return KWIC_dl_done(static_cast<KWIC_Instance*>(cache), errors, document, list_id);
}
