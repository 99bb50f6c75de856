// Saving display lists into slots and loading them back to the addresses they had.
//
// Format 0 writes the list object by object, one bucket a band, so that a load can stop at the bands it needs:
// bucket 0 opens with the format word; the header part (the list's header, its three band arrays, its extension
// records and the memory requirement) opens the bucket of the first band with groups; each band's groups follow in
// its own bucket. Formats 1 and 2 write the header and then whole blocks, all in bucket 0.
//
// A bucket is read through and held to the checksum that its save left in the spooler before it is loaded, so a
// damaged bucket fails before anything of it is stored or handed to the block allocator: the renderer trusts every
// count and pointer of what loads. Every record read back must also carry the address that the walk expects and a
// length its kind can have, so a slot cut or saved by another spooler fails before anything is stored where it
// does not belong.
#include "spool/list_walk.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "spool/disk_stream.h"

namespace velk::spool {
namespace {

// An extension record with its payload: the builder's group converter, the only kind a list carries.
inline constexpr uint32_t kExtensionRecordBytes = 144;
static_assert(kExtensionRecordBytes >= sizeof(VELK_DisplayListExtension));

uint64_t address_of(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

bool refuse_with(const SOFA_Instance& s, const char* format, va_list arguments) {
    char text[256];
    GIO_vsnprintf(text, sizeof text, format, arguments);
    return fail(s, "%s", text);
}

class Saver {
public:
    explicit Saver(SOFA_Instance& s) : s_(s) {}

    bool record(void* p, uint32_t n) { return cover(p, n) && record_aside(p, n); }

    // A record that a load keeps in the spooler's instance, not at its address.
    bool record_aside(void* p, uint32_t n) { return sofa_write_header(s_, {address_of(p), n}) && sofa_write(s_, p, n); }

    bool raw(void* p, uint64_t n) {
        if (n == 0) return true;
        if (!p) return fail(s_, "SOFA cannot spool %llu bytes from a null pointer", static_cast<unsigned long long>(n));
        return cover(p, n) && sofa_write(s_, p, n);
    }

    template <class Shape>
    Visit shared(void* p) {
        uint8_t& mark = Shape::mark(p);
        if (mark) return sofa_write_header(s_, {0, 0}) ? Visit::skip : Visit::failed;
        const uint32_t n = Shape::size(p);
        if (n == 0) return fail(s_, "SOFA cannot spool a %s of this kind", Shape::kName), Visit::failed;
        mark = 1;
        return record(p, n) ? Visit::walk : Visit::failed;
    }

    bool refuse(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        refuse_with(s_, format, arguments);
        va_end(arguments);
        return false;
    }

private:
    bool cover(const void* p, uint64_t n) {
        SlotRecord& slot = s_.slots[s_.current_slot];
        slot.lowest = std::min(slot.lowest, address_of(p));
        slot.end = std::max(slot.end, address_of(p) + n);
        return true;
    }

    SOFA_Instance& s_;
};

class Loader {
public:
    explicit Loader(SOFA_Instance& s) : s_(s) {}

    bool record(void* p, uint32_t n) {
        RecordHeader header{};
        if (!sofa_read_header(s_, &header)) return false;
        if (!expected(header, p, n)) return false;
        return sofa_read(s_, p, n);
    }

    // Data without a header goes where a pointer restored from the disk says, which must lie where the save was.
    bool raw(void* p, uint64_t n) {
        if (n == 0) return true;
        if (!p) return fail(s_, "SOFA cannot load %llu bytes to a null pointer", static_cast<unsigned long long>(n));
        if (!saved_here(address_of(p), n)) return damaged({address_of(p), static_cast<uint32_t>(n)});
        return sofa_read(s_, p, n);
    }

    // The record is read aside first: only once its kind agrees with its length may it be stored.
    template <class Shape>
    Visit shared(void* p) {
        RecordHeader header{};
        if (!sofa_read_header(s_, &header)) return Visit::failed;
        // An object met again is not read again, but the walk still follows its links.
        const bool aligned = address_of(p) % Shape::kAlignment == 0;
        if (header.empty()) {
            return aligned && saved_here(address_of(p), Shape::kHeadBytes) ? Visit::skip
                                                                           : (damaged(header), Visit::failed);
        }
        if (header.address != address_of(p) || !aligned || header.length == 0 || header.length > kLargestShared ||
            !saved_here(header.address, header.length)) {
            return damaged(header), Visit::failed;
        }
        alignas(8) uint8_t bytes[kLargestShared];
        if (!sofa_read(s_, bytes, header.length)) return Visit::failed;
        if (Shape::size(bytes) != header.length) return damaged(header), Visit::failed;
        std::memcpy(p, bytes, header.length);
        Shape::mark(p) = 0;
        return Visit::walk;
    }

    bool refuse(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        refuse_with(s_, format, arguments);
        va_end(arguments);
        return false;
    }

    bool expected(const RecordHeader& header, const void* p, uint64_t n) {
        if (header.address != address_of(p) || header.length != n || !p || !saved_here(header.address, n)) {
            return damaged(header);
        }
        return true;
    }

    bool saved_here(uint64_t address, uint64_t n) const {
        const SlotRecord& slot = s_.slots[s_.current_slot];
        return address >= slot.lowest && address <= slot.end && n <= slot.end - address;
    }

    bool damaged(const RecordHeader& header) {
        return fail(s_, "SOFA found a damaged record of %u bytes at 0x%llx", header.length,
                    static_cast<unsigned long long>(header.address));
    }

private:
    SOFA_Instance& s_;
};

// Takes back the marks of one save, as far as it got: a marked object was reached through marked or plain records.
class MarkClearer {
public:
    bool record(void*, uint32_t) { return true; }
    bool raw(void*, uint64_t) { return true; }

    template <class Shape>
    Visit shared(void* p) {
        uint8_t& mark = Shape::mark(p);
        if (!mark) return Visit::skip;
        mark = 0;
        return Visit::walk;
    }

    bool refuse(const char*, ...) { return true; }
};

bool has_group_arrays(const VELK_DisplayList& list) {
    return list.band_lowest != nullptr;
}

bool has_start_list_edges(const VELK_DisplayList& list) {
    for (const GUT_SkipList& start : list.start_lists) {
        if (first_scanline(start)) return true;
    }
    return false;
}

bool content_empty(const VELK_FloatBox& box) {
    return !(box.x0 <= box.x1 && box.y0 <= box.y1);
}

int64_t content_row(float y) {
    return static_cast<int64_t>(std::floor(std::fmax(std::fmin(y, 1e9f), -1e9f)));
}

// The first band whose lowest group is set, or the last band when none is.
uint32_t first_band_with_groups(const VELK_DisplayList& list) {
    for (uint32_t b = 0; b < list.band_count; ++b) {
        if (list.band_lowest[b]) return b;
    }
    return list.band_count == 0 ? 0 : list.band_count - 1;
}

bool write_format(SOFA_Instance& s, uint32_t format) {
    uint8_t word[4];
    store_le32(word, format);
    return sofa_write(s, word, sizeof word);
}

bool read_format(SOFA_Instance& s, uint32_t* format) {
    uint8_t word[4];
    if (!sofa_read(s, word, sizeof word)) return false;
    *format = load_le32(word);
    return true;
}

bool save_memory_requirement(SOFA_Instance& s, Saver& saver, const SO_MemReq* requirement) {
    if (!requirement) return sofa_write_header(s, {0, 0});
    auto* record = const_cast<SO_MemReq*>(requirement);
    if (!saver.record_aside(record, sizeof *record)) return false;
    // A ring that was never started holds no run.
    for (SO_MemRunLink* link = record->head.next; link && link != &record->tail; link = link->next) {
        if (!saver.record_aside(link, sizeof(SO_MemRun))) return false;
    }
    return true;
}

bool save_header_part(SOFA_Instance& s, Saver& saver, VELK_DisplayList& list, const SO_MemReq* requirement) {
    if (!saver.record_aside(&list, sizeof list)) return false;
    const uint64_t array_bytes = uint64_t{list.band_count} * sizeof(VELK_HrGroup*);
    for (VELK_HrGroup** array : {list.band_lowest, list.band_top, list.band_last_sweep}) {
        if (array && !saver.raw(array, array_bytes)) return false;
    }
    for (VELK_DisplayListExtension* x = list.extensions; x; x = x->next) {
        if (!saver.record(x, kExtensionRecordBytes)) return false;
    }
    return save_memory_requirement(s, saver, requirement);
}

bool save_by_bands(SOFA_Instance& s, VELK_DisplayList& list, const SO_MemReq* requirement) {
    SlotRecord& slot = s.slots[s.current_slot];
    const VELK_FloatBox& box = list.statistics.content_box;
    slot.first_band = 0;
    if (!content_empty(box)) {
        const BucketRange content =
            sofa_calculate_bucket_indices(s.page_height, s.bucket_count, content_row(box.y0), content_row(box.y1));
        slot.first_content_bucket = static_cast<int32_t>(content.first);
        slot.last_content_bucket = static_cast<int32_t>(content.last);
        slot.first_band = has_group_arrays(list) ? static_cast<int32_t>(first_band_with_groups(list)) : 0;
        for (int32_t b = 0; b < slot.first_band; ++b) {
            if (!sofa_finalize_bucket(s)) return false;
        }
    }
    Saver saver(s);
    if (!save_header_part(s, saver, list, requirement)) return false;
    if (!has_group_arrays(list)) return true;
    ListWalk walk(saver);
    for (uint32_t b = static_cast<uint32_t>(slot.first_band); b < list.band_count; ++b) {
        if (b != static_cast<uint32_t>(slot.first_band) && !sofa_finalize_bucket(s)) return false;
        if (!walk.band(list, b)) return false;
    }
    return true;
}

uint64_t block_size(const SOFA_Instance& s) {
    return s.block_allocator ? s.block_allocator->GetBlockSize(s.block_allocator) : 0;
}

bool save_block(SOFA_Instance& s, Saver& saver, uint64_t address, uint64_t size) {
    if (address == 0) return fail(s, "SOFA cannot spool a block at address 0");
    return saver.record(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), static_cast<uint32_t>(size));
}

bool save_own_blocks(SOFA_Instance& s, VELK_DisplayList& list) {
    const uint64_t size = block_size(s);
    Saver saver(s);
    if (!saver.record_aside(&list, sizeof list)) return false;
    const uint64_t per_chunk = list.block_list_chunk_size / 8;
    if (list.block_list_count != 0 && per_chunk < 2) return fail(s, "SOFA found a block list without room");
    uint64_t remaining = list.block_list_count;
    for (const uint64_t* chunk = list.block_list_first_chunk; chunk && remaining != 0;) {
        const uint64_t here = std::min(remaining, per_chunk - 1);
        for (uint64_t i = 0; i < here; ++i) {
            if (!save_block(s, saver, chunk[i], size)) return false;
        }
        remaining -= here;
        chunk = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk - 1]));
    }
    if (remaining != 0) return fail(s, "SOFA found a block list shorter than its count");
    return true;
}

bool save_host_blocks(SOFA_Instance& s, VELK_DisplayList& list) {
    const uint64_t size = block_size(s);
    Saver saver(s);
    if (!saver.record_aside(&list, sizeof list)) return false;
    if (!s.iterator || !s.iterator_start || !s.iterator_start(s.iterator_context)) {
        return fail(s, "SOFA block iterator start failed");
    }
    SOFA_BlockRun run{nullptr, 0};
    while ((run = s.iterator(s.iterator_context, run)).start) {
        const uint64_t start = address_of(run.start);
        for (uint32_t k = 0; k < run.count; ++k) {
            if (!save_block(s, saver, start + k * size, size)) return false;
        }
    }
    return true;
}

// What can be refused before a slot is taken.
bool can_save(SOFA_Instance& s, const VELK_DisplayList& list, uint32_t format) {
    if (format == SOFA_FORMAT_BY_BANDS) {
        if (has_group_arrays(list) && list.band_count > s.bucket_count) {
            return fail(s, "SOFA cannot save a list of %u bands in %u buckets", list.band_count, s.bucket_count);
        }
        if (!has_group_arrays(list) && has_start_list_edges(list)) {
            return fail(s, "SOFA saves only group-structured lists with edges by bands");
        }
    } else if (format == SOFA_FORMAT_OWN_BLOCKS || format == SOFA_FORMAT_HOST_BLOCKS) {
        if (block_size(s) == 0 || block_size(s) > UINT32_MAX) return fail(s, "SOFA has no block size for blocks");
        if (format == SOFA_FORMAT_OWN_BLOCKS &&
            (!list.block_provider || list.block_provider->block_size(list.block_provider) != block_size(s))) {
            return fail(s, "SOFA block allocator's block size differs from the list's");
        }
    }
    return true;
}

bool save(SOFA_Instance& s, VELK_DisplayList& list, const SO_MemReq* requirement, uint32_t format) {
    if (!can_save(s, list, format) || !sofa_prepare_dl(s)) return false;
    s.slots[s.current_slot].format = format;
    if (!write_format(s, format)) return false;
    bool saved = false;
    switch (format) {
        case SOFA_FORMAT_BY_BANDS: saved = save_by_bands(s, list, requirement); break;
        case SOFA_FORMAT_OWN_BLOCKS: saved = save_own_blocks(s, list); break;
        case SOFA_FORMAT_HOST_BLOCKS: saved = save_host_blocks(s, list); break;
        default: return fail(s, "SOFA has no display-list format %u", format);
    }
    return saved && sofa_finalize_layer(s);
}

// The marks hold for one save only, whether or not it succeeded.
void clear_marks(VELK_DisplayList& list) {
    if (!has_group_arrays(list)) return;
    MarkClearer clearer;
    ListWalk walk(clearer);
    for (uint32_t b = 0; b < list.band_count; ++b) (void)walk.band(list, b);
}

// ---- Loading

bool load_header(SOFA_Instance& s, Loader& loader) {
    RecordHeader header{};
    if (!sofa_read_header(s, &header)) return false;
    if (header.length != sizeof(VELK_DisplayList) || header.address == 0) return loader.damaged(header);
    alignas(VELK_DisplayList) uint8_t bytes[sizeof(VELK_DisplayList)];
    if (!sofa_read(s, bytes, sizeof bytes)) return false;
    std::memcpy(s.loaded, bytes, sizeof bytes);
    s.released = false;
    return true;
}

// The lent runs go to the block allocator once for each saved slot, however often it is loaded.
bool load_memory_requirement(SOFA_Instance& s, Loader& loader, SlotRecord& slot) {
    RecordHeader header{};
    if (!sofa_read_header(s, &header)) return false;
    if (header.empty()) return true;
    if (header.length != sizeof(SO_MemReq)) return loader.damaged(header);
    if (!sofa_read(s, &s.requirement, sizeof s.requirement)) return false;
    const uint64_t tail = header.address + offsetof(SO_MemReq, tail);
    uint64_t next = address_of(s.requirement.head.next);
    for (uint32_t run = 0; next != tail && next != 0; ++run) {
        if (!sofa_read_header(s, &header)) return false;
        if (header.address != next || header.length != sizeof(SO_MemRun)) return loader.damaged(header);
        if (!sofa_read(s, &s.run, sizeof s.run)) return false;
        if (run >= slot.runs_freed && s.run.block_count != 0) {
            if (!s.block_allocator) return fail(s, "SOFA has no block allocator for lent blocks");
            s.block_allocator->FreeBlock(s.block_allocator, s.run.first_block, s.run.block_count);
            slot.runs_freed = run + 1;
        }
        next = address_of(s.run.link.next);
    }
    return true;
}

// The band arrays and the extension records are read in place once loaded.
template <class T>
bool aligned(const SOFA_Instance& s, const T* p) {
    if (address_of(p) % alignof(T) == 0) return true;
    return fail(s, "SOFA found a record off its alignment at 0x%llx", static_cast<unsigned long long>(address_of(p)));
}

// The header part after the header itself, which the spooler's copy names.
bool load_header_records(SOFA_Instance& s, Loader& loader, SlotRecord& slot) {
    VELK_DisplayList& copy = *s.loaded;
    const uint64_t array_bytes = uint64_t{copy.band_count} * sizeof(VELK_HrGroup*);
    for (VELK_HrGroup** array : {copy.band_lowest, copy.band_top, copy.band_last_sweep}) {
        if (!aligned(s, array) || (array && !loader.raw(array, array_bytes))) return false;
    }
    for (VELK_DisplayListExtension* x = copy.extensions; x; x = x->next) {
        if (!aligned(s, x) || !loader.record(x, kExtensionRecordBytes)) return false;
    }
    return load_memory_requirement(s, loader, slot);
}

// Groups are filed by the list's own bands, so the list's height and band count decide the last band. The band of
// the end row itself is loaded too: rendering up to it visits its band.
uint32_t last_band_to_load(const VELK_DisplayList& copy, int32_t first_row, int32_t end_row) {
    return std::min(sofa_calculate_bucket_indices(copy.height, copy.band_count, first_row, end_row).last,
                    copy.band_count - 1);
}

// Every bucket that the load will read is held to its checksum before anything but the spooler's copy of the header
// is stored, so a damaged slot leaves the list's memory as it found it. The header's own bucket is checked before
// the header is read; the disk is left just after the header.
bool verify_bands(SOFA_Instance& s, uint32_t slot_index, uint32_t first, uint32_t last) {
    if (last <= first) return true;
    const int64_t after_header = sofa_tell(s);
    for (uint32_t b = first + 1; b <= last; ++b) {
        if (!sofa_verify_bucket(s, slot_index, b)) return false;
    }
    return sofa_resume_dl(s, slot_index, first, after_header);
}

bool load_by_bands(SOFA_Instance& s, uint32_t slot_index, int32_t first_row, int32_t end_row) {
    SlotRecord& slot = s.slots[slot_index];
    const auto first = static_cast<uint32_t>(slot.first_band);
    if (first != 0 && !sofa_verify_bucket(s, slot_index, first)) return false;
    Loader loader(s);
    if (!load_header(s, loader)) return false;
    const VELK_DisplayList& copy = *s.loaded;
    const bool bands = has_group_arrays(copy) && copy.band_count != 0;
    if (bands && copy.band_count > s.bucket_count) {
        return fail(s, "SOFA found a list of %u bands in %u buckets", copy.band_count, s.bucket_count);
    }
    const uint32_t last = bands ? last_band_to_load(copy, first_row, end_row) : 0;
    if (bands && !verify_bands(s, slot_index, first, last)) return false;
    if (!load_header_records(s, loader, slot)) return false;
    if (!bands) return true;
    ListWalk walk(loader);
    for (uint32_t b = first; b <= last; ++b) {
        if (b != first && !sofa_select_dl(s, slot_index, b)) return false;
        if (!walk.band(copy, b)) return false;
    }
    return true;
}

bool load_blocks(SOFA_Instance& s) {
    Loader loader(s);
    if (!load_header(s, loader)) return false;
    const uint64_t size = block_size(s);
    const int64_t end = bucket_size(s, s.current_slot, 0);
    while (sofa_tell(s) < end) {
        RecordHeader header{};
        if (!sofa_read_header(s, &header)) return false;
        if (header.address == 0 || header.length != size || !loader.saved_here(header.address, size)) {
            return loader.damaged(header);
        }
        if (!sofa_read(s, reinterpret_cast<void*>(static_cast<uintptr_t>(header.address)), size)) return false;
    }
    return true;
}

bool load(SOFA_Instance& s, uint32_t slot, int32_t first_row, int32_t end_row) {
    if (slot >= s.slots_used) return fail(s, "SOFA has no display list in slot %u", slot);
    if (!sofa_verify_bucket(s, slot, 0)) return false;
    uint32_t format = 0;
    if (!read_format(s, &format)) return false;
    if (format != s.slots[slot].format) {
        return fail(s, "SOFA found the format word %u where %u was saved", format, s.slots[slot].format);
    }
    switch (format) {
        case SOFA_FORMAT_BY_BANDS: return load_by_bands(s, slot, first_row, end_row);
        case SOFA_FORMAT_OWN_BLOCKS:
        case SOFA_FORMAT_HOST_BLOCKS: return load_blocks(s);
        default: return fail(s, "SOFA found the unknown format word %u", format);
    }
}

}  // namespace
}  // namespace velk::spool

using namespace velk::spool;

bool SOFA_save_display_list(SOFA_Instance* spooler, VELK_DisplayList* list, const SO_MemReq* requirement,
                            uint32_t format) {
    if (!spooler || !list) return false;
    const bool saved = save(*spooler, *list, requirement, format);
    if (format == SOFA_FORMAT_BY_BANDS) clear_marks(*list);
    // What a failed save still holds belongs to no slot; flushed later it could only fail again.
    if (!saved && spooler->activity == Activity::list_write) spooler->held = 0;
    return saved;
}

bool SOFA_load_display_list(SOFA_Instance* spooler, uint32_t slot, int32_t first_row, int32_t end_row) {
    return spooler && load(*spooler, slot, first_row, end_row);
}

VELK_DisplayList* SOFA_get_current_display_list(SOFA_Instance* spooler) {
    return spooler ? spooler->loaded : nullptr;
}
