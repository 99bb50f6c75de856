/*
 * Keeps converted glyphs in a hash table whose nodes hang in two lists at once: a bucket, for
 * lookup by key, and the list of their display list or longer scope, for freeing in bulk.
 * Beginning a display list yields a record, lookups and insertions take that record, and finishing
 * the list removes its nodes. Threads share the table, scope lists and records under one
 * semaphore. The allocator may call back to trim the cache, and that callback takes the same
 * semaphore, so nothing here allocates while holding it.
 */
#include "builder/kwgc/glyph_cache.h"

#include "builder/utilities/cache_allocators.h"
#include "builder/utilities/cache_lock.h"
#include "display_list/errors.h"
#include "revorav/support/list.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoThrottleAllocator{ErrorClass::no_memory, 22000097, "KWGC: Cannot create GMM Allocator for GAM_TH."};
constexpr Error kNoThrottle{ErrorClass::no_memory, 22000128, "KWGC: Cannot create GAM-throttle."};
constexpr Error kNoMainAllocator{ErrorClass::no_memory, 22000162, "KWGC: Cannot create GMM Allocator."};
constexpr Error kNoInstance{ErrorClass::no_memory, 22000198, "KWGC: Cannot create KWGC Instance."};
constexpr Error kNoSemaphore{ErrorClass::system, 22000238, "KWGC: Cannot create Semaphore."};
constexpr Error kNoMinimise{ErrorClass::system, 22000275, "KWGC: GMM_register_minimise() failed."};
constexpr Error kDuplicateGlyph{ErrorClass::invalid, 22000725, "KWGC: Duplicate glyph entry."};
constexpr Error kNoHashBase{ErrorClass::no_memory, 22000746, "KWGC: Cannot create Hash Base."};
constexpr Error kNoGlyphNode{ErrorClass::no_memory, 22000804, "KWGC: Cannot create Glyph Node."};
constexpr Error kInsertNotLocked{ErrorClass::system, 22000780, "KWGC: Cannot lock Semaphore."};
constexpr Error kDuplicateList{ErrorClass::invalid, 22001226, "KWGC: Invalid duplicate DL ID / DocID."};

// Must stay a power of two: kwgc_bucket_of masks the hash with kBuckets - 1, here 0x1FFF, to get a
// slot from 0 to 8191.
constexpr uint32_t kBuckets = 8192;
constexpr uint32_t kWaitLimit = 0;
// Sequences run from 1 to this value and then start again at 1, so 0 is never given to a record
// and can mark nodes that belong to no list.
constexpr uint32_t kLastSequence = 0xFFFFFFFE;

bool lock_error(GER_Inst* errors, uint32_t code) {
    return velk::fail(errors, Error{ErrorClass::system, code, "KWGC: Cannot lock Semaphore."});
}
bool unlock_error(GER_Inst* errors, uint32_t code) {
    return velk::fail(errors, Error{ErrorClass::system, code, "KWGC: Cannot unlock Semaphore."});
}

}  // namespace

// A node in the table is in one bucket and in one scope or record list, and must leave both
// together. Once detached it is in neither, and its users' pointers are the last way to reach it.
struct KWGC_GlyphNode {
    revorav::ListLink<KWGC_GlyphNode> link;        // within its bucket
    revorav::ListLink<KWGC_GlyphNode> scope_link;  // within its record's or its scope's list
    KWGC_Key key;
    void* glyph;
    uint32_t owner;  // the record's sequence for list glyphs, 0 for the others
    uint32_t users;  // lookups whose glyph is still in use
    bool detached;   // out of the cache, waiting for its last user
};

using KWGC_HashBase = revorav::List<KWGC_GlyphNode>;
using kwgc_ScopeList = revorav::List<KWGC_GlyphNode, &KWGC_GlyphNode::scope_link>;

struct KWGC_DlRecord {
    revorav::ListLink<KWGC_DlRecord> link;
    GER_Inst* errors;
    uint32_t sequence, list_id, document_id;
    kwgc_ScopeList nodes;
};

struct KWGC_Instance {
    velk::CacheAllocators memory;
    GMM_Inst* allocator;  // memory's: glyphs, nodes, buckets and records
    const GOS_Services* os;
    GIO_Log* log;
    GER_Inst* errors;
    GOS_Semaphore semaphore;
    uint32_t sequence;
    KWGC_Statistics statistics;
    revorav::List<KWGC_DlRecord> records;
    // The newest record, or null when no list is begun or caching is off.
    KWGC_DlRecord* current;
    kwgc_ScopeList global, face, document;
    uint32_t off_count;
    // A null slot means an empty bucket; a bucket is freed with its last node.
    KWGC_HashBase* buckets[kBuckets];
};

namespace {

bool same_key(const KWGC_Key& a, const KWGC_Key& b) {
    return std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

bool is_list_glyph(const KWGC_GlyphNode& node) {
    return node.owner != 0;
}

// Under the lock. A node in use leaves the cache now and is freed by its last user; glyphs of lists live in the
// list's memory and are never freed here.
void free_node_now(KWGC_Instance* instance, KWGC_GlyphNode* node) {
    if (!is_list_glyph(*node)) GMM_free(instance->allocator, node->glyph);
    GMM_free(instance->allocator, node);
    ++instance->statistics.nodes_freed;
}

// Takes a node out of both its lists. The slot is worked out again from the key, so the key must
// not change while the node is linked. The caller holds the lock and passes the list the node is
// really in.
void kwgc_unlink_and_free_node(KWGC_Instance* instance, kwgc_ScopeList& scope, KWGC_GlyphNode* node) {
    scope.remove(node);
    const uint32_t slot = kwgc_bucket_of(node->key);
    KWGC_HashBase* bucket = instance->buckets[slot];
    bucket->remove(node);
    if (bucket->empty()) {
        GMM_free(instance->allocator, bucket);
        instance->buckets[slot] = nullptr;
    }
    if (node->users) {
        node->detached = true;
        return;
    }
    free_node_now(instance, node);
}

// Frees every node of a scope list, or its oldest third (at least one). False when the lock fails.
bool kwgc_free_vertical_list(KWGC_Instance* instance, kwgc_ScopeList& scope, GER_Inst* errors, bool all,
                             uint32_t* count) {
    *count = 0;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_error(errors, 22100343);
    const size_t n = scope.size();
    // A partial trim of 7 nodes frees 2, of 2 nodes frees 1, of none frees 0. The minimum of one
    // lets repeated trims empty a short list.
    const size_t to_free = all ? n : (n == 0 ? 0 : (n / 3 ? n / 3 : 1));
    // Insertion appends to the scope list, so the front is the oldest by insertion; lookups do not
    // move a node.
    for (size_t i = 0; i < to_free; ++i) kwgc_unlink_and_free_node(instance, scope, scope.front());
    *count = static_cast<uint32_t>(to_free);
    return lock.release() ? true : unlock_error(errors, 22100366);
}

KWGC_DlRecord* find_record(KWGC_Instance* instance, uint32_t document_id, uint32_t list_id) {
    KWGC_DlRecord* current = instance->current;
    if (current && current->document_id == document_id && current->list_id == list_id) return current;
    for (KWGC_DlRecord& record : instance->records) {
        if (record.document_id == document_id && record.list_id == list_id) return &record;
    }
    return nullptr;
}

KWGC_GlyphNode* find_node(KWGC_HashBase* bucket, const KWGC_Key& key, const KWGC_DlRecord* record) {
    if (!bucket) return nullptr;
    for (KWGC_GlyphNode& node : *bucket) {
        // A node of another list is passed over even when its key matches, since its glyph goes
        // with that list's memory. With a null record only the longer-lived nodes can match.
        if (same_key(node.key, key) && (node.owner == 0 || (record && node.owner == record->sequence))) return &node;
    }
    return nullptr;
}

kwgc_ScopeList& scope_list(KWGC_Instance* instance, KWGC_Scope scope) {
    return scope == KWGC_SCOPE_FACE       ? instance->face
           : scope == KWGC_SCOPE_DOCUMENT ? instance->document
                                          : instance->global;
}

}  // namespace

// Adds up the key's bytes, weighted by their place in the word. The total is at most 5 * 255 * 236
// = 300900, so it cannot overflow, and folding in the upper half lets its bits above 15 count as
// well.
uint32_t kwgc_bucket_of(const KWGC_Key& key) {
    uint32_t h = 0;
    for (int i = 0; i < 5; ++i) {
        // Word 3 is added to itself shifted by 16, so small values reach two weights: 5 becomes
        // 0x00050005 and adds 5 * 15 + 5 * 63 = 390, which with the other words 0 gives slot 390.
        const uint32_t word = i == 3 ? key.words[3] + (key.words[3] << 16) : key.words[i];
        h += (word & 0xFF) * 15 + ((word >> 8) & 0xFF) * 31 + ((word >> 16) & 0xFF) * 63 + (word >> 24) * 127;
    }
    return (h + (h >> 16)) & (kBuckets - 1);
}

KWGC_Instance* KWGC_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                        GMM_Inst** allocator_out) {
    velk::CacheAllocators memory{};
    switch (velk::make_cache_allocators(arena, "GMM for KWGC's GAM_TH", "KWGC allocator", &memory)) {
        case velk::CacheAllocatorStep::made: break;
        case velk::CacheAllocatorStep::throttle_allocator: return velk::fail(errors, kNoThrottleAllocator);
        case velk::CacheAllocatorStep::throttle: return velk::fail(errors, kNoThrottle);
        case velk::CacheAllocatorStep::allocator: return velk::fail(errors, kNoMainAllocator);
    }
    KWGC_Instance* instance = nullptr;
    // Undoes what was made so far, the instance before the allocator that holds it. It captures by
    // reference, so `instance` counts from the moment it is set.
    const auto undo = [&](const Error& error) {
        if (instance) GMM_free(memory.allocator, instance);
        velk::delete_cache_allocators(memory);
        return velk::fail(errors, error);
    };
    void* block = GMM_calloc(memory.allocator, sizeof(KWGC_Instance));
    if (!block) return undo(kNoInstance);
    instance = new (block) KWGC_Instance{};
    char name[64];
    std::snprintf(name, sizeof name, "KWGC_%p_Semaphore", static_cast<void*>(instance));
    if (GOS_sem_create(os, name, &instance->semaphore) != GOS_OK) return undo(kNoSemaphore);
    instance->memory = memory;
    instance->allocator = memory.allocator;
    instance->os = os;
    instance->log = log;
    instance->errors = errors;
    // Registered last, because the callback may run at a later shortage and reads the services,
    // semaphore and error sink set above.
    if (!GMM_register_minimise(memory.allocator, kwgc_memory_minimise, instance)) {
        (void)GOS_sem_destroy(os, &instance->semaphore);
        return undo(kNoMinimise);
    }
    *allocator_out = memory.allocator;
    return instance;
}

void KWGC_delete(KWGC_Instance* instance) {
    if (!instance) return;
    KWGC_reset(instance);
    (void)GOS_sem_destroy(instance->os, &instance->semaphore);
    // The instance lies in this allocator's memory, so the copy is needed to delete the allocators
    // once the instance is freed.
    const velk::CacheAllocators memory = instance->memory;
    GMM_free(memory.allocator, instance);
    velk::delete_cache_allocators(memory);
}

// Empties the cache but keeps the instance usable; statistics and the sequence carry on. Every
// bucket is walked, which reaches the nodes of lists and longer scopes alike.
void KWGC_reset(KWGC_Instance* instance) {
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return;
    for (uint32_t slot = 0; slot < kBuckets; ++slot) {
        KWGC_HashBase* bucket = instance->buckets[slot];
        if (!bucket) continue;
        while (KWGC_GlyphNode* node = bucket->pop_front()) {
            if (node->users) {
                node->detached = true;
                continue;
            }
            free_node_now(instance, node);
        }
        GMM_free(instance->allocator, bucket);
        instance->buckets[slot] = nullptr;
    }
    while (KWGC_DlRecord* record = instance->records.pop_front()) GMM_free(instance->allocator, record);
    // These lists still name nodes freed above, so they are emptied without being walked. The
    // records' own node lists simply go with the records.
    instance->global = instance->face = instance->document = {};
    instance->current = nullptr;
    instance->off_count = 0;
    (void)lock.release();
}

// Returns true with a null record when there is no memory for one: the list can go on, just
// without caching glyphs of its own.
bool KWGC_display_list_begin(KWGC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id,
                             KWGC_DlRecord** record) {
    *record = nullptr;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_error(errors, 22001204);
    if (find_record(instance, document_id, list_id)) {
        (void)lock.release();
        return velk::fail(errors, kDuplicateList);
    }
    KWGC_DlRecord* made = nullptr;
    // Tries for a record when caching is on or no list is running without one. Otherwise a new
    // list joins those without a record, and no allocation is tried.
    if (instance->current || instance->off_count == 0) {
        // The allocation may trim the cache, which takes the lock itself.
        if (!lock.release()) return unlock_error(errors, 22001263);
        made = static_cast<KWGC_DlRecord*>(GMM_calloc(instance->allocator, sizeof(KWGC_DlRecord)));
        velk::CacheLock again(instance->os, &instance->semaphore, kWaitLimit);
        if (!again.held()) {
            GMM_free(instance->allocator, made);
            return lock_error(errors, 22001265);
        }
        if (made) {
            made = new (made) KWGC_DlRecord{};
            made->errors = errors;
            instance->sequence = instance->sequence >= kLastSequence ? 1 : instance->sequence + 1;
            made->sequence = instance->sequence;
            made->list_id = list_id;
            made->document_id = document_id;
            instance->records.push_back(made);
            instance->current = made;
            *record = made;
        } else {
            ++instance->off_count;
            // Caching is now off: later lists skip the allocation until KWGC_display_list_finish
            // makes a record current again or the count drops to 0.
            instance->current = nullptr;
            ++instance->statistics.failures;
        }
        return again.release() ? true : unlock_error(errors, 22001325);
    }
    ++instance->off_count;
    instance->current = nullptr;
    ++instance->statistics.failures;
    return lock.release() ? true : unlock_error(errors, 22001325);
}

bool KWGC_display_list_finish(KWGC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id) {
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_error(errors, 22001482);
    // The nodes go before the record, as their scope links hang from a list inside it. The glyphs
    // are left alone, since the display list's own memory holds them.
    if (KWGC_DlRecord* record = find_record(instance, document_id, list_id)) {
        while (KWGC_GlyphNode* node = record->nodes.front()) kwgc_unlink_and_free_node(instance, record->nodes, node);
        instance->records.remove(record);
        GMM_free(instance->allocator, record);
        instance->current = instance->records.back();
    } else if (instance->off_count != 0 && --instance->off_count == 0) {
        // The last list without a record has finished, which turns caching on again. With two such
        // lists the count goes 2, 1, 0 and only the second finish gets here.
        instance->current = instance->records.back();
    }
    return lock.release() ? true : unlock_error(errors, 22001525);
}

bool KWGC_face_done(KWGC_Instance* instance, GER_Inst* errors) {
    uint32_t count = 0;
    return kwgc_free_vertical_list(instance, instance->face, errors, true, &count);
}

bool KWGC_doc_done(KWGC_Instance* instance, GER_Inst* errors) {
    uint32_t count = 0;
    return kwgc_free_vertical_list(instance, instance->document, errors, true, &count);
}

// Returns true even for a miss or a failed lock; the caller sees either as a null glyph and has to
// do without the cache.
bool KWGC_glyph_get(KWGC_Instance* instance, KWGC_DlRecord* record, const KWGC_Key& key, void** glyph,
                    KWGC_GlyphNode** in_use) {
    *glyph = nullptr;
    *in_use = nullptr;
    const uint32_t slot = kwgc_bucket_of(key);
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) {
        ++instance->statistics.misses;
        return true;
    }
    KWGC_GlyphNode* node = find_node(instance->buckets[slot], key, record);
    if (!node) {
        ++instance->statistics.misses;
    } else {
        ++instance->statistics.hits;
        ++(node->owner ? instance->statistics.list_hits : instance->statistics.global_hits);
        *glyph = node->glyph;
        // A list's own glyph goes only when that list finishes, on the thread that draws it, so it needs no use
        // count, and its user no second turn of the lock to let it go. Longer-lived glyphs may be trimmed by any
        // thread meanwhile.
        if (!is_list_glyph(*node)) {
            ++node->users;
            *in_use = node;
        }
    }
    (void)lock.release();
    return true;
}

void KWGC_glyph_release(KWGC_Instance* instance, KWGC_GlyphNode* node) {
    if (!node) return;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    // Without the lock the use count cannot be dropped safely; the node then stays, as a leak rather than a fault.
    if (!lock.held()) return;
    // A node that is still in the table just drops to 0 users and stays cached; a detached one
    // goes here with its glyph. Each lookup that set `*in_use` must be matched by one release.
    if (--node->users == 0 && node->detached) free_node_now(instance, node);
    (void)lock.release();
}

bool KWGC_glyph_cache(KWGC_Instance* instance, KWGC_DlRecord* record, void* glyph, const KWGC_Key& key,
                      KWGC_Scope scope) {
    // Without a record caching is off for the list, so the glyph is refused without an error and
    // stays the caller's.
    if (scope == KWGC_SCOPE_LIST && !record) return false;
    GER_Inst* errors = record ? record->errors : nullptr;
    const uint32_t slot = kwgc_bucket_of(key);
    // Bucket and node are made before the lock is taken, since making them may trim the cache, which takes the lock
    // itself. So no bucket ever stands empty in the table for a trim to free.
    auto* spare_bucket = static_cast<KWGC_HashBase*>(GMM_calloc(instance->allocator, sizeof(KWGC_HashBase)));
    auto* node = static_cast<KWGC_GlyphNode*>(GMM_calloc(instance->allocator, sizeof(KWGC_GlyphNode)));
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    // What is made and not used goes back after the lock is let go, so that no other thread waits for the allocator.
    const auto give_up = [&](const Error* error) {
        (void)lock.release();
        GMM_free(instance->allocator, spare_bucket);
        GMM_free(instance->allocator, node);
        if (error) (void)velk::fail(errors, *error);
        return false;
    };
    if (!lock.held()) return give_up(&kInsertNotLocked);
    KWGC_HashBase*& bucket = instance->buckets[slot];
    // List glyphs stand at the front of a bucket, so a list's own glyph is found before a longer-lived one.
    const KWGC_GlyphNode* found = find_node(bucket, key, scope == KWGC_SCOPE_LIST ? record : nullptr);
    // A list may shadow a longer-lived glyph of the same key, and the other way round. Among face,
    // document and global the key must be unique: one cached for the face is a duplicate for
    // global.
    if (found && (scope == KWGC_SCOPE_LIST ? found->owner == record->sequence : found->owner == 0)) {
        return give_up(&kDuplicateGlyph);
    }
    if (!bucket && !spare_bucket) {
        ++instance->statistics.failures;
        return give_up(&kNoHashBase);
    }
    if (!node) {
        ++instance->statistics.failures;
        return give_up(&kNoGlyphNode);
    }
    if (!bucket) {
        bucket = new (spare_bucket) KWGC_HashBase{};
        // Now owned by the table; clearing the pointer keeps the GMM_free below from freeing it.
        spare_bucket = nullptr;
    }
    node = new (node) KWGC_GlyphNode{};
    node->key = key;
    node->glyph = glyph;
    if (scope == KWGC_SCOPE_LIST) {
        node->owner = record->sequence;
        bucket->push_front(node);
        record->nodes.push_back(node);
        ++instance->statistics.list_insertions;
    } else {
        bucket->push_back(node);
        scope_list(instance, scope).push_back(node);
        ++(scope == KWGC_SCOPE_FACE       ? instance->statistics.face_insertions
           : scope == KWGC_SCOPE_DOCUMENT ? instance->statistics.document_insertions
                                          : instance->statistics.global_insertions);
    }
    ++instance->statistics.insertions;
    const bool unlocked = lock.release();
    GMM_free(instance->allocator, spare_bucket);
    return unlocked ? true : unlock_error(errors, 22000870);
}

// Matches class and code against the one error that insertion reports for an existing key, so a
// caller can tell it from other failures.
bool KWGC_duplicate_pending(const GER_Inst* errors) {
    return errors && errors->level != GER_LEVEL_NONE && errors->error_class == uint32_t(kDuplicateGlyph.error_class) &&
           errors->code == kDuplicateGlyph.code;
}

KWGC_Statistics KWGC_statistics(KWGC_Instance* instance) {
    return instance->statistics;
}

// Must be entered with the lock free, as each of the three trims takes it. With 6 face, 2 document
// and 0 global nodes, it takes out 2 + 1 + 0 = 3 and returns true; with nothing to take out it
// returns false. Glyphs of lists are left alone.
bool kwgc_memory_minimise(void* context, GMM_Inst*, uint32_t* level) {
    if (!level || *level == 0) return true;
    auto* instance = static_cast<KWGC_Instance*>(context);
    ++instance->statistics.minimise_calls;
    uint32_t face = 0, document = 0, global = 0;
    const bool trimmed = kwgc_free_vertical_list(instance, instance->face, instance->errors, false, &face) &&
                         kwgc_free_vertical_list(instance, instance->document, instance->errors, false, &document) &&
                         kwgc_free_vertical_list(instance, instance->global, instance->errors, false, &global);
    return trimmed && face + document + global > 0;
}
