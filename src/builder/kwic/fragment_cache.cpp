/*
 * Finds handles again by a 64-bit key or an optional 32-bit second key. An entry is global or
 * belongs to one display list; it hangs in a first-key bucket and in its owner's list, and a chain
 * of nodes ties it to the second-key table. Beginning a list yields a record, adding and searching
 * take it, and ending the list frees the entries it owns, while global ones stay until the reset.
 * One semaphore guards tables, records and entries. Apart from this state, a CRC-64 turns a block
 * of data into a content key.
 */
#include "builder/kwic/fragment_cache.h"

#include "builder/utilities/cache_allocators.h"
#include "builder/utilities/cache_lock.h"
#include "display_list/errors.h"
#include "revorav/support/list.h"

#include <revorav/utility.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoThrottleAllocator{ErrorClass::no_memory, 56500335, "KWIC: Cannot create GMM Allocator for GAM_TH."};
constexpr Error kNoThrottle{ErrorClass::no_memory, 56500372, "KWIC: GAM_new_th() failed."};
constexpr Error kNoMainAllocator{ErrorClass::no_memory, 56500412, "KWIC: Cannot create main GMM Allocator."};
constexpr Error kNoInstance{ErrorClass::no_memory, 56500475, "KWIC: Cannot create KWIC instance."};
constexpr Error kNoSemaphore{ErrorClass::system, 56500517, "KWIC: Cannot create Semaphore."};
constexpr Error kHandleMismatch{ErrorClass::invalid, 56501025, "KWIC: Handle mismatch with existing."};
constexpr Error kPrimaryMismatch{ErrorClass::invalid, 56501180, "KWIC: Handle or ID mismatch with existing Primary."};
constexpr Error kKey2Mismatch{ErrorClass::invalid, 56501234, "KWIC: Handle/ID mismatch with existing Primary."};
constexpr Error kDuplicateIds{ErrorClass::invalid, 56501771, "KWIC: Duplicate Doc and DL IDs."};

// Each locking operation's pair of codes, for a failed wait and a failed signal.
struct LockCodes {
    uint32_t lock, unlock;
};
constexpr LockCodes kAddCodes{56500929, 56501409};
constexpr LockCodes kSearch1Codes{56501466, 56501556};
constexpr LockCodes kSearch2Codes{56501612, 56501704};
constexpr LockCodes kBeginCodes{56501759, 56501834};
constexpr LockCodes kDoneCodes{56501875, 56502036};

constexpr uint32_t kWaitLimit = 5000;
constexpr uint32_t kDefaultBuckets = 256;
constexpr uint32_t kLastSequence = 0xFFFFFFFE;

}  // namespace

struct KWIC_Entry;

// Sits in two lists: the bucket, where a search by second key meets it, and the entry's own chain,
// through which free_key2_nodes finds the nodes to remove.
struct kwic_Key2Node {
    revorav::ListLink<kwic_Key2Node> link;
    uint32_t key2;
    KWIC_Entry* entry;
    kwic_Key2Node* next_of_entry;  // the entry's further second keys
};

// The same first key may have one global entry and one for each list, told apart by `owner`.
struct KWIC_Entry {
    revorav::ListLink<KWIC_Entry> link;        // within its key-1 bucket
    revorav::ListLink<KWIC_Entry> owner_link;  // within its owner's entries
    void* handle;
    uint64_t key1;
    uint32_t owner;  // the owning record's sequence; 0 global
    kwic_Key2Node* key2_nodes;
};

using kwic_EntryList = revorav::List<KWIC_Entry>;
using kwic_OwnedList = revorav::List<KWIC_Entry, &KWIC_Entry::owner_link>;
using kwic_Key2List = revorav::List<kwic_Key2Node>;

struct KWIC_DlRecord {
    revorav::ListLink<KWIC_DlRecord> link;
    uint32_t document_id, list_id;
    uint32_t sequence;
    kwic_OwnedList entries;
};

struct KWIC_Instance {
    velk::CacheAllocators memory;
    GMM_Inst* allocator;  // memory's: entries, nodes, buckets and records
    GIO_Log* log;
    const GOS_Services* os;
    GOS_Semaphore semaphore;
    KWIC_ReleaseFn release;
    void* release_context;
    kwic_OwnedList globals;
    revorav::List<KWIC_DlRecord> records;
    // Newest record, or null when there is none or caching is off; `off_count` then tells the two
    // apart.
    KWIC_DlRecord* current;
    uint32_t sequence;
    uint32_t off_count;
    uint32_t bucket_count;
    uint32_t mask;
    kwic_EntryList** key1_buckets;
    kwic_Key2List** key2_buckets;
};

namespace {

void log_text(GIO_Log* log, const char* text) {
    GIO_log(log, 1, 1, "%s", text);
}

// Reports and logs a lock failure of one operation.
bool lock_failed(KWIC_Instance* instance, GER_Inst* errors, uint32_t code) {
    log_text(instance->log, "KWIC: Cannot lock Semaphore.");
    return velk::fail(errors, Error{ErrorClass::system, code, "KWIC: Cannot lock Semaphore."});
}

// Logs and reports a failed signal. Callers that have a result of their own put this call first in
// an &&, so the semaphore is given back even when the operation failed.
bool unlock(KWIC_Instance* instance, velk::CacheLock& lock, GER_Inst* errors, uint32_t code) {
    if (lock.release()) return true;
    log_text(instance->log, "KWIC: Cannot unlock Semaphore");
    return velk::fail(errors, Error{ErrorClass::system, code, "KWIC: Cannot unlock Semaphore."});
}

uint32_t bucket_of(const KWIC_Instance& instance, uint64_t key1) {
    uint8_t bytes[8];
    // The slot depends on the machine's byte order, which does not matter since the tables stay in
    // memory. With 256 buckets the mask keeps the low 8 bits of the CRC.
    std::memcpy(bytes, &key1, sizeof bytes);
    return GUT_crc32_prog(0xFFFFFFFF, bytes, sizeof bytes) & instance.mask;
}

uint32_t bucket_of_key2(const KWIC_Instance& instance, uint32_t key2) {
    uint8_t bytes[4];
    std::memcpy(bytes, &key2, sizeof bytes);
    return GUT_crc32_prog(0xFFFFFFFF, bytes, sizeof bytes) & instance.mask;
}

// Gives a zeroed, value-initialised T, or null when memory is short. Such objects are freed with
// GMM_free alone, so T must not need its destructor run. KWIC_new registers no minimise callback,
// so unlike in the glyph cache this is called with the lock held.
template <class T>
T* make(KWIC_Instance* instance) {
    void* memory = GMM_calloc(instance->allocator, sizeof(T));
    return memory ? new (memory) T{} : nullptr;
}

void free_key2_nodes(KWIC_Instance* instance, KWIC_Entry* entry) {
    for (kwic_Key2Node* node = entry->key2_nodes; node;) {
        kwic_Key2Node* next = node->next_of_entry;
        const uint32_t slot = bucket_of_key2(*instance, node->key2);
        kwic_Key2List* bucket = instance->key2_buckets[slot];
        bucket->remove(node);
        GMM_free(instance->allocator, node);
        // An empty bucket goes at once and its slot becomes null, which later adds read as the
        // sign to make a new one.
        if (bucket->empty()) {
            GMM_free(instance->allocator, bucket);
            instance->key2_buckets[slot] = nullptr;
        }
        node = next;
    }
    entry->key2_nodes = nullptr;
}

// Unlinks an entry from its bucket and frees it; its owner list is the caller's.
void free_entry(KWIC_Instance* instance, KWIC_Entry* entry) {
    // The chain of second keys starts in the entry, so it goes first; the nodes would otherwise
    // point at freed memory.
    free_key2_nodes(instance, entry);
    const uint32_t slot = bucket_of(*instance, entry->key1);
    kwic_EntryList* bucket = instance->key1_buckets[slot];
    bucket->remove(entry);
    GMM_free(instance->allocator, entry);
    if (bucket->empty()) {
        GMM_free(instance->allocator, bucket);
        instance->key1_buckets[slot] = nullptr;
    }
}

bool owned_by(const KWIC_Entry& entry, const KWIC_DlRecord* record) {
    return record && entry.owner == record->sequence;
}

// The entry of `key1` that belongs to `record`, or the global one when `record` is null.
KWIC_Entry* find_entry(kwic_EntryList* bucket, uint64_t key1, const KWIC_DlRecord* record) {
    if (!bucket) return nullptr;
    for (KWIC_Entry& entry : *bucket) {
        if (entry.key1 != key1) continue;
        // With a record there is no falling back to the global entry, so a list can add its own
        // handle for a key that is already global.
        if (record ? owned_by(entry, record) : entry.owner == 0) return &entry;
    }
    return nullptr;
}

KWIC_DlRecord* find_record(KWIC_Instance* instance, uint32_t document_id, uint32_t list_id) {
    for (KWIC_DlRecord& record : instance->records) {
        if (record.document_id == document_id && record.list_id == list_id) return &record;
    }
    return nullptr;
}

// Adds `key2` to an entry. False when the key names another handle or key.
enum class Key2Result { added, present, mismatch, no_memory };

Key2Result add_key2(KWIC_Instance* instance, KWIC_Entry* entry, uint32_t key2, const KWIC_DlRecord* record) {
    const uint32_t slot = bucket_of_key2(*instance, key2);
    kwic_Key2List*& bucket = instance->key2_buckets[slot];
    if (bucket) {
        for (kwic_Key2Node& node : *bucket) {
            if (node.key2 != key2 || node.entry != entry) continue;
            const bool same_owner = record ? owned_by(*entry, record) : entry->owner == 0;
            return same_owner ? Key2Result::present : Key2Result::mismatch;
        }
    }
    const bool made_bucket = !bucket;
    if (made_bucket && !(bucket = make<kwic_Key2List>(instance))) return Key2Result::no_memory;
    kwic_Key2Node* node = make<kwic_Key2Node>(instance);
    if (!node) {
        // Takes back the bucket made above, because an empty one would stay: buckets are freed
        // when their last node leaves.
        if (made_bucket) {
            GMM_free(instance->allocator, bucket);
            bucket = nullptr;
        }
        return Key2Result::no_memory;
    }
    node->key2 = key2;
    node->entry = entry;
    node->next_of_entry = entry->key2_nodes;
    entry->key2_nodes = node;
    bucket->push_back(node);
    return Key2Result::added;
}

// Under the lock. The result of KWIC_add.
bool add_locked(KWIC_Instance* instance, KWIC_DlRecord* record, void* handle, GER_Inst* errors, uint64_t key1,
                uint32_t key2) {
    // A plain false without an error means memory ran out; a conflict is reported through
    // `errors`. Adding the same key and handle again for the same owner succeeds and changes
    // nothing, except that a new second key is attached.
    const uint32_t slot = bucket_of(*instance, key1);
    kwic_EntryList*& bucket = instance->key1_buckets[slot];
    const bool made_bucket = !bucket;
    if (made_bucket && !(bucket = make<kwic_EntryList>(instance))) return false;
    KWIC_Entry* entry = find_entry(bucket, key1, record);
    if (entry && entry->handle != handle) return velk::fail(errors, kHandleMismatch);
    const bool made_entry = !entry;
    if (made_entry) {
        entry = make<KWIC_Entry>(instance);
        if (!entry) {
            if (made_bucket) {
                GMM_free(instance->allocator, bucket);
                bucket = nullptr;
            }
            return false;
        }
        entry->handle = handle;
        entry->key1 = key1;
        entry->owner = record ? record->sequence : 0;
        bucket->push_back(entry);
        (record ? record->entries : instance->globals).push_back(entry);
    }
    // 0 means no second key, so a search for second key 0 finds nothing.
    if (key2 == 0) return true;
    switch (add_key2(instance, entry, key2, record)) {
        case Key2Result::added:
        case Key2Result::present: return true;
        case Key2Result::mismatch: return velk::fail(errors, made_entry ? kKey2Mismatch : kPrimaryMismatch);
        // A new entry stands without its second key and is still found by the first, which counts
        // as added. For an entry that was already there the call has achieved nothing and fails.
        case Key2Result::no_memory: return made_entry;
    }
    return false;
}

// The search's choice: an entry of the list ends it, a global one is kept in case one of the list's follows.
struct Found {
    void* handle = nullptr;
    bool owned = false;
    bool done = false;

    // With a record of sequence 4 and a bucket holding a global entry, one of owner 7 and one of
    // owner 4, the first is kept as a fallback, the second ignored, and the third replaces the
    // first and ends the search. Without a record the global entry ends it at once.
    void consider(const KWIC_Entry& entry, const KWIC_DlRecord* record) {
        if (owned_by(entry, record)) {
            *this = {entry.handle, true, true};
        } else if (entry.owner == 0 && !handle) {
            handle = entry.handle;
            done = !record;
        }
    }
};

}  // namespace

KWIC_Instance* KWIC_new(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                        const KWIC_Config* config) {
    velk::CacheAllocators memory{};
    switch (velk::make_cache_allocators(arena, "GMM for KWIC's GAM_TH", "KWIC allocator", &memory)) {
        case velk::CacheAllocatorStep::made: break;
        case velk::CacheAllocatorStep::throttle_allocator:
            log_text(log, "KWIC: GMM_new_on_gam() for throttle GMM/GAM failed.");
            return velk::fail(errors, kNoThrottleAllocator);
        case velk::CacheAllocatorStep::throttle:
            log_text(log, kNoThrottle.message);
            return velk::fail(errors, kNoThrottle);
        case velk::CacheAllocatorStep::allocator:
            log_text(log, kNoMainAllocator.message);
            return velk::fail(errors, kNoMainAllocator);
    }
    GMM_Inst* allocator = memory.allocator;
    // No config or a count of 0 gives 256. Other counts are rounded down to a power of two, which
    // the mask needs, by clearing the lowest set bit until one is left: 1000 goes through 992,
    // 960, 896 and 768 to 512.
    uint32_t buckets = config && config->buckets ? config->buckets : kDefaultBuckets;
    while (buckets & (buckets - 1)) buckets &= buckets - 1;
    const size_t table_bytes = sizeof(void*) * buckets;
    // Instance and both tables share one block, so the tables are not freed on their own, and
    // zeroed memory makes all their slots null from the start. With 256 buckets and 8-byte
    // pointers each table adds 2048 bytes.
    auto* block = static_cast<uint8_t*>(GMM_calloc(allocator, sizeof(KWIC_Instance) + 2 * table_bytes));
    if (!block) {
        log_text(log, kNoInstance.message);
        velk::delete_cache_allocators(memory);
        return velk::fail(errors, kNoInstance);
    }
    auto* instance = new (block) KWIC_Instance{};
    instance->key1_buckets = reinterpret_cast<kwic_EntryList**>(block + sizeof(KWIC_Instance));
    instance->key2_buckets = reinterpret_cast<kwic_Key2List**>(block + sizeof(KWIC_Instance) + table_bytes);
    char name[64];
    std::snprintf(name, sizeof name, "KWIC_%p_Semaphore", static_cast<void*>(instance));
    if (GOS_sem_create(os, name, &instance->semaphore) != GOS_OK) {
        log_text(log, kNoSemaphore.message);
        GMM_free(allocator, block);
        velk::delete_cache_allocators(memory);
        return velk::fail(errors, kNoSemaphore);
    }
    instance->memory = memory;
    instance->allocator = allocator;
    instance->log = log;
    instance->os = os;
    instance->bucket_count = buckets;
    instance->mask = buckets - 1;
    // Without a config `release` stays null, and a reset drops global handles without a call.
    if (config) {
        instance->release = config->release;
        instance->release_context = config->release_context;
    }
    return instance;
}

void KWIC_delete(KWIC_Instance* instance) {
    if (!instance) return;
    // The reset needs the semaphore and the allocator, and may call `release`, so it comes before
    // either is taken down.
    KWIC_reset(instance);
    (void)GOS_sem_destroy(instance->os, &instance->semaphore);
    const velk::CacheAllocators memory = instance->memory;
    GMM_free(memory.allocator, instance);
    velk::delete_cache_allocators(memory);
}

void KWIC_reset(KWIC_Instance* instance) {
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) {
        log_text(instance->log, "KWIC: Cannot lock Semaphore.");
        return;
    }
    for (uint32_t slot = 0; slot < instance->bucket_count; ++slot) {
        kwic_EntryList* bucket = instance->key1_buckets[slot];
        if (!bucket) continue;
        while (KWIC_Entry* entry = bucket->front()) {
            free_key2_nodes(instance, entry);
            // Handles of global entries are passed on for release, those of lists are just
            // dropped. The callback runs with the semaphore held, so it must not call back into
            // this cache.
            if (entry->owner == 0 && instance->release) instance->release(instance->release_context, entry->handle);
            bucket->remove(entry);
            GMM_free(instance->allocator, entry);
        }
        GMM_free(instance->allocator, bucket);
        instance->key1_buckets[slot] = nullptr;
    }
    for (uint32_t slot = 0; slot < instance->bucket_count; ++slot) {
        GMM_free(instance->allocator, instance->key2_buckets[slot]);
        instance->key2_buckets[slot] = nullptr;
    }
    while (KWIC_DlRecord* record = instance->records.pop_front()) GMM_free(instance->allocator, record);
    // The list still links entries freed above, so it is emptied without a walk.
    instance->globals = {};
    instance->current = nullptr;
    instance->off_count = 0;
    if (!lock.release()) log_text(instance->log, "KWIC: Cannot unlock Semaphore");
}

bool KWIC_dl_begin(KWIC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id,
                   KWIC_DlRecord** record) {
    *record = nullptr;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_failed(instance, errors, kBeginCodes.lock);
    bool result = true;
    if (find_record(instance, document_id, list_id)) {
        result = velk::fail(errors, kDuplicateIds);
    } else if (!instance->current && instance->off_count != 0) {
        ++instance->off_count;
    } else if (KWIC_DlRecord* made = make<KWIC_DlRecord>(instance)) {
        made->document_id = document_id;
        made->list_id = list_id;
        instance->sequence = instance->sequence >= kLastSequence ? 1 : instance->sequence + 1;
        made->sequence = instance->sequence;
        instance->records.push_back(made);
        instance->current = made;
        *record = made;
    } else {
        // Out of memory is no error here. The list runs without a record, and lists begun after it
        // are only counted until KWIC_dl_done brings the count back to 0.
        instance->current = nullptr;
        ++instance->off_count;
    }
    return unlock(instance, lock, errors, kBeginCodes.unlock) && result;
}

bool KWIC_dl_done(KWIC_Instance* instance, GER_Inst* errors, uint32_t document_id, uint32_t list_id) {
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_failed(instance, errors, kDoneCodes.lock);
    if (instance->current) {
        if (KWIC_DlRecord* record = find_record(instance, document_id, list_id)) {
            while (KWIC_Entry* entry = record->entries.pop_front()) free_entry(instance, entry);
            instance->records.remove(record);
            GMM_free(instance->allocator, record);
            instance->current = instance->records.back();
        }
    } else if (instance->off_count != 0 && --instance->off_count == 0) {
        // The count has come down to 0, so caching resumes: with the newest record left, or with
        // null, in which case the next KWIC_dl_begin may make one again.
        instance->current = instance->records.back();
    }
    return unlock(instance, lock, errors, kDoneCodes.unlock);
}

bool KWIC_add(KWIC_Instance* instance, KWIC_DlRecord* record, void* handle, GER_Inst* errors, uint64_t key1,
              uint32_t key2, bool owned) {
    // An owned entry needs a record to own it. A null one means caching is off, so the handle is
    // declined without a report.
    if (owned && !record) return false;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_failed(instance, errors, kAddCodes.lock);
    const bool added = add_locked(instance, owned ? record : nullptr, handle, errors, key1, key2);
    return unlock(instance, lock, errors, kAddCodes.unlock) && added;
}

// True with a null handle is a miss; false is reserved for a failed lock or unlock. `*owned` tells
// a handle of the list from a global one.
bool KWIC_search_key1(KWIC_Instance* instance, KWIC_DlRecord* record, GER_Inst* errors, uint64_t key1, void** handle,
                      bool* owned) {
    *handle = nullptr;
    *owned = false;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_failed(instance, errors, kSearch1Codes.lock);
    Found found;
    if (kwic_EntryList* bucket = instance->key1_buckets[bucket_of(*instance, key1)]) {
        for (KWIC_Entry& entry : *bucket) {
            if (entry.key1 == key1) found.consider(entry, record);
            if (found.done) break;
        }
    }
    *handle = found.handle;
    *owned = found.owned;
    return unlock(instance, lock, errors, kSearch1Codes.unlock);
}

bool KWIC_search_key2(KWIC_Instance* instance, KWIC_DlRecord* record, GER_Inst* errors, uint32_t key2, void** handle,
                      bool* owned) {
    *handle = nullptr;
    *owned = false;
    velk::CacheLock lock(instance->os, &instance->semaphore, kWaitLimit);
    if (!lock.held()) return lock_failed(instance, errors, kSearch2Codes.lock);
    Found found;
    if (kwic_Key2List* bucket = instance->key2_buckets[bucket_of_key2(*instance, key2)]) {
        for (kwic_Key2Node& node : *bucket) {
            // Several entries may share a second key, so the entry behind the node is judged by
            // its owner, exactly as for the first key.
            if (node.key2 == key2) found.consider(*node.entry, record);
            if (found.done) break;
        }
    }
    *handle = found.handle;
    *owned = found.owned;
    return unlock(instance, lock, errors, kSearch2Codes.unlock);
}

void kwic_log(KWIC_Instance* instance, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    GIO_vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The formatted text goes through %s, so a percent sign in it is not read as another format.
    GIO_log(instance->log, 1, 1, "%s", text);
}

namespace {

constexpr uint64_t kEcma182Reflected = 0xC96C5795D7870F42ull;

// Each entry is what eight shift steps make of its index, worked out at compile time. Byte 128
// shifts down to 1 in seven steps, and the eighth turns it into the polynomial itself; byte 0
// stays 0.
constexpr std::array<uint64_t, 256> make_crc64_table() {
    std::array<uint64_t, 256> table{};
    for (uint64_t byte = 0; byte < 256; ++byte) {
        uint64_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ kEcma182Reflected : crc >> 1;
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint64_t, 256> kwim_crc64_ecma182 = make_crc64_table();

// Takes and returns the running value with no final inversion, so calls can be chained over
// separate pieces of data.
uint64_t crc64(uint64_t crc, const uint8_t* data, uint64_t size) {
    for (uint64_t i = 0; i < size; ++i) crc = kwim_crc64_ecma182[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

// Returns 0 for data too short to get a key, otherwise a number with its top bit set. With a
// minimum of 100, 99 bytes give 0 and 100 are hashed; a minimum of 0 acts as 1.
uint64_t kwim_cache_content_key(const uint8_t* data, uint64_t size, uint32_t minimum_size) {
    if (size == 0 || size < (minimum_size ? minimum_size : 1)) return 0;
    uint8_t size_bytes[8];
    // Lowest byte first on any machine: a size of 300 gives 0x2C, 0x01 and six zeros.
    for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<uint8_t>(size >> (8 * i));
    // Starting from all ones makes leading zero bytes count, which a start of 0 would pass over.
    // The size is hashed after the data.
    const uint64_t crc = crc64(crc64(~uint64_t{0}, data, size), size_bytes, sizeof size_bytes);
    // Setting the top bit leaves 63 bits of the CRC, so two CRCs that differ only there share a
    // key. A CRC of 0 gives no key.
    return crc ? crc | (uint64_t{1} << 63) : 0;
}
