/*
 * Carries list data between callers and the disk through one buffer, and keeps the position, size
 * and checksum of each bucket. Pending writes fill the buffer from its start, while unread bytes
 * lie against its end; s.held counts either kind, so the buffer is flushed or emptied before the
 * activity changes. A save prepares a slot, writes, finalizes each bucket but the last, and then
 * finalizes the layer, which closes the last one. A load selects or verifies a bucket and reads
 * within its recorded size. Moving to another bucket only asks for a seek, which the next transfer
 * carries out.
 */
#include "spool/disk_stream.h"

#include <algorithm>
#include <cstring>

#include <revorav/utility.h>

#include "revorav/support/numeric.h"

namespace velk::spool {
namespace {

bool is_list_activity(Activity activity) {
    return activity == Activity::list_read || activity == Activity::list_write;
}

// Turning from reading lists to writing them does not force a seek by itself, but going between
// lists and images, or between image reading and image writing, does.
bool same_class(Activity a, Activity b) {
    return a == b || (is_list_activity(a) && is_list_activity(b));
}

// Within one class the disk stands where the activity left it, unless something moved it or the activity has no
// base: image strips of one layer follow each other, and list data follows on within its bucket.
bool seek_wanted(const SOFA_Instance& s, Activity activity) {
    switch (activity) {
        case Activity::image_read: return s.image_base[0] == 0 || s.image_seek_needed[0];
        case Activity::image_write: return s.image_base[1] == 0 || s.image_seek_needed[1];
        default: return s.seek_needed;
    }
}

int64_t activity_position(SOFA_Instance& s, Activity activity) {
    switch (activity) {
        // Images are read from the layer that is not being written: 0 ^ 1 is 1, and 1 ^ 1 is 0.
        case Activity::image_read: return strip(s, s.read_strip, s.current_layer ^ 1u).position;
        case Activity::image_write: return strip(s, s.write_strip, s.current_layer).position;
        // position_in_bucket also counts bytes still held for writing, so this matches the disk
        // only when the buffer has been flushed.
        default: return bucket_position(s, s.current_slot, s.current_bucket) + s.position_in_bucket;
    }
}

void clear_seek_wanted(SOFA_Instance& s, Activity activity) {
    switch (activity) {
        case Activity::image_read: s.image_seek_needed[0] = false; break;
        case Activity::image_write: s.image_seek_needed[1] = false; break;
        default: s.seek_needed = false;
    }
}

bool check_moved(const SOFA_Instance& s, int error, uint64_t moved, uint64_t bytes, const char* what) {
    if (error != 0) return fail(s, "SOFA %s received error %d from SODA", what, error);
    if (moved != bytes) {
        return fail(s, "SOFA %s moved %llu of %llu bytes", what, static_cast<unsigned long long>(moved),
                    static_cast<unsigned long long>(bytes));
    }
    return true;
}

bool flush_write_buffer(SOFA_Instance& s) {
    if (s.held == 0) return true;
    const uint64_t bytes = s.held;
    // Emptied before the write, so a failed flush is not repeated by the next one.
    s.held = 0;
    return soda_write_all(s, s.buffer.get(), bytes, "write for buffer flushing");
}

}  // namespace

bool soda_write_all(SOFA_Instance& s, const void* source, uint64_t bytes, const char* what) {
    // Starts at 0, so a callback that reports no count is taken as having moved nothing.
    uint64_t written = 0;
    const int error = s.write(s.access, source, bytes, &written);
    return check_moved(s, error, written, bytes, what);
}

bool soda_read_all(SOFA_Instance& s, void* destination, uint64_t bytes, const char* what) {
    uint64_t read = 0;
    const int error = s.read(s.access, destination, bytes, &read);
    return check_moved(s, error, read, bytes, what);
}

bool sofa_flush_buffer(SOFA_Instance& s) {
    switch (s.activity) {
        case Activity::list_write: return flush_write_buffer(s);
        case Activity::list_read:
            // The disk stands past the held bytes, so what follows them must be sought.
            if (s.held != 0) s.seek_needed = true;
            s.held = 0;
            return true;
        default: s.held = 0; return true;
    }
}

bool sofa_check_activity_change(SOFA_Instance& s, Activity activity) {
    // The flush must come first: it acts on the old activity and writes where the disk stands now.
    // It may also set seek_needed, which the next line reads.
    if (activity != s.activity && !sofa_flush_buffer(s)) return false;
    const bool keep_position = same_class(activity, s.activity) && !seek_wanted(s, activity);
    s.activity = activity;
    if (keep_position) return true;
    int64_t reached = 0;
    const int error = s.seek(s.access, activity_position(s, activity), 0, &reached);
    if (error != 0) return fail(s, "SODA seek function returned error %d", error);
    clear_seek_wanted(s, activity);
    return true;
}

// With an area limit of 1000 and layer 0 at 800, lists stop at 800. SOFA_NO_AREA_LIMIT is a
// marker, so it is kept out of the comparison.
int64_t list_area_limit(const SOFA_Instance& s) {
    if (!s.origins_settled) return s.area_limit;
    const int64_t layers = s.layer_origin[0];
    return s.area_limit == SOFA_NO_AREA_LIMIT ? layers : std::min(s.area_limit, layers);
}

// Tops up a part-filled buffer, writes whole blocks straight from the source and holds the rest.
// With a write block of 512 and 500 bytes held, writing 1100 uses 12 to fill and flush the buffer,
// sends 1024 directly and holds 64.
bool sofa_write(SOFA_Instance& s, const void* source, uint64_t bytes) {
    if (bytes == 0) return fail(s, "SOFA write called with size == 0");
    const int64_t limit = list_area_limit(s);
    const int64_t start = bucket_position(s, s.current_slot, s.current_bucket) + s.position_in_bucket;
    // Testing start > limit first keeps the difference from going negative before it is made
    // unsigned. A write ending exactly at the limit is accepted.
    if (limit != SOFA_NO_AREA_LIMIT && (start > limit || bytes > static_cast<uint64_t>(limit - start))) {
        return fail(s, "SOFA refused to write beyond file-size limit");
    }
    // Must precede any use of the buffer, which may still hold unread bytes from a read.
    if (!sofa_check_activity_change(s, Activity::list_write)) return false;

    auto from = static_cast<const uint8_t*>(source);
    uint64_t left = bytes;
    if (s.held != 0) {
        const uint64_t taken = std::min<uint64_t>(left, s.write_block - s.held);
        std::memcpy(s.buffer.get() + s.held, from, taken);
        s.held += taken;
        from += taken;
        left -= taken;
        if (s.held == s.write_block && !flush_write_buffer(s)) return false;
    }
    // If bytes are left here the buffer is empty, so a direct write cannot overtake held ones.
    if (left >= s.write_block) {
        const uint64_t direct = left - left % s.write_block;
        if (!soda_write_all(s, from, direct, "large write for Job/Data")) return false;
        from += direct;
        left -= direct;
    }
    if (left != 0) {
        std::memcpy(s.buffer.get() + s.held, from, left);
        s.held += left;
    }
    // Position and checksum advance when bytes are accepted, held ones included, so a later flush
    // touches neither.
    s.position_in_bucket += static_cast<int64_t>(bytes);
    s.writing_checksum = GUT_crc32_prog(s.writing_checksum, source, bytes);
    return true;
}

// Serves held bytes first, then whole blocks directly, then refills the buffer for the rest. Take
// a read block of 512, a bucket of 1100, position 472 and 40 bytes held: reading 600 takes 40 from
// the buffer, 512 directly and 48 from a refill of 76, leaving 28 held. The size is recorded when
// a bucket is closed, so an open one cannot be read back.
bool sofa_read(SOFA_Instance& s, void* destination, uint64_t bytes) {
    if (bytes == 0) return fail(s, "SOFA read called with size == 0");
    const int64_t size = bucket_size(s, s.current_slot, s.current_bucket);
    if (s.position_in_bucket > size || bytes > static_cast<uint64_t>(size - s.position_in_bucket)) {
        return fail(s, "SOFA read beyond end of area");
    }
    if (!sofa_check_activity_change(s, Activity::list_read)) return false;

    auto to = static_cast<uint8_t*>(destination);
    uint64_t left = bytes;
    // Held bytes are the last ones of the block that was read into the buffer's end.
    const uint64_t from_buffer = std::min(left, s.held);
    // Unread bytes end at the buffer's end, so held alone locates them: with a buffer of 4096 and
    // 40 held, they start at 4056.
    std::memcpy(to, s.buffer.get() + s.buffer_size - s.held, from_buffer);
    s.held -= from_buffer;
    to += from_buffer;
    left -= from_buffer;
    if (left >= s.read_block) {
        const uint64_t direct = left - left % s.read_block;
        if (!soda_read_all(s, to, direct, "large read for Job/Data")) return false;
        to += direct;
        left -= direct;
    }
    if (left != 0) {
        // A bucket ends within its last block: read no further than its end.
        const uint64_t to_end = static_cast<uint64_t>(size - s.position_in_bucket) - (bytes - left);
        // The chunk covers at least `left`: the entry check keeps to_end that large, and `left` is
        // below one block by now.
        const uint64_t chunk = std::min<uint64_t>(to_end, s.read_block);
        uint8_t* block = s.buffer.get() + s.buffer_size - chunk;
        if (!soda_read_all(s, block, chunk, "buffer refill read")) return false;
        std::memcpy(to, block, left);
        s.held = chunk - left;
    }
    s.position_in_bucket += static_cast<int64_t>(bytes);
    return true;
}

// Opens the first unused slot for a save. slots_used advances only in sofa_finalize_layer, so a
// save that is given up leaves its slot to the next one.
bool sofa_prepare_dl(SOFA_Instance& s) {
    if (s.slots_used >= SOFA_SLOT_COUNT) return fail(s, "SOFA has used all %d display-list slots", SOFA_SLOT_COUNT);
    // A failed save may have left bytes in the buffer; they belong to no slot.
    if (s.activity == Activity::list_write) s.held = 0;
    if (!sofa_flush_buffer(s)) return false;
    s.current_slot = s.slots_used;
    s.current_bucket = 0;
    s.position_in_bucket = 0;
    s.writing_checksum = kEmptyBucketChecksum;
    s.seek_needed = true;
    for (uint32_t b = 0; b < s.bucket_count; ++b) {
        // A provisional position: sofa_finalize_bucket sets the real one when it reaches the
        // bucket. Buckets never reached keep size 0 and count as empty.
        if (b != 0) bucket_position(s, s.current_slot, b) = bucket_position(s, s.current_slot, 0);
        bucket_size(s, s.current_slot, b) = 0;
        bucket_checksum(s, s.current_slot, b) = kEmptyBucketChecksum;
    }
    s.slots[s.current_slot] = {-1, 0, -1, 0, 0, UINT64_MAX, 0};
    return true;
}

bool sofa_select_dl(SOFA_Instance& s, uint32_t slot, uint32_t bucket) {
    // Pending bytes belong to the old bucket, so they go out before the selection changes, even if
    // the new one is then refused.
    if (!sofa_flush_buffer(s)) return false;
    if (slot >= SOFA_SLOT_COUNT || bucket >= s.bucket_count) {
        return fail(s, "SOFA has no bucket %u in slot %u", bucket, slot);
    }
    s.current_slot = slot;
    s.current_bucket = bucket;
    s.position_in_bucket = 0;
    s.seek_needed = true;
    return true;
}

bool sofa_resume_dl(SOFA_Instance& s, uint32_t slot, uint32_t bucket, int64_t position) {
    if (!sofa_select_dl(s, slot, bucket)) return false;
    // A position equal to the size is accepted and stands at the bucket's end, where no further
    // byte can be read.
    if (position < 0 || position > bucket_size(s, slot, bucket)) {
        return fail(s, "SOFA has no position %lld in bucket %u", static_cast<long long>(position), bucket);
    }
    s.position_in_bucket = position;
    return true;
}

bool sofa_verify_bucket(SOFA_Instance& s, uint32_t slot, uint32_t bucket) {
    if (!sofa_select_dl(s, slot, bucket)) return false;
    uint8_t chunk[512];
    uint32_t checksum = kEmptyBucketChecksum;
    // A bucket of 1100 bytes is read as 512, 512 and 76. An empty bucket reads nothing and passes
    // if its stored checksum is kEmptyBucketChecksum.
    for (int64_t left = bucket_size(s, slot, bucket); left > 0;) {
        const auto bytes = static_cast<uint64_t>(std::min<int64_t>(left, sizeof chunk));
        if (!sofa_read(s, chunk, bytes)) return false;
        checksum = GUT_crc32_prog(checksum, chunk, bytes);
        left -= static_cast<int64_t>(bytes);
    }
    if (checksum != bucket_checksum(s, slot, bucket)) {
        return fail(s, "SOFA found bucket %u of slot %u damaged on the disk", bucket, slot);
    }
    // The check has used up the bucket, so selecting it again returns to position 0 and drops any
    // held bytes.
    return sofa_select_dl(s, slot, bucket);
}

namespace {

// Where the bucket after the current one starts: buckets begin at multiples of the buffer size.
int64_t current_bucket_end(SOFA_Instance& s) {
    // With a buffer of 4096, a bucket at 8192 holding 5000 bytes ends at 8192 + 8192 = 16384. An
    // empty bucket adds nothing, so the next one starts at the same place.
    const int64_t size = bucket_size(s, s.current_slot, s.current_bucket);
    return bucket_position(s, s.current_slot, s.current_bucket) + revorav::round_up(size, s.buffer_size);
}

// Closes the current bucket at its size and checksum.
void close_bucket(SOFA_Instance& s) {
    bucket_size(s, s.current_slot, s.current_bucket) = s.position_in_bucket;
    bucket_checksum(s, s.current_slot, s.current_bucket) = s.writing_checksum;
    s.writing_checksum = kEmptyBucketChecksum;
}

}  // namespace

bool sofa_finalize_bucket(SOFA_Instance& s) {
    // The bytes must have reached the disk before their size and checksum are recorded.
    if (!sofa_flush_buffer(s)) return false;
    if (s.position_in_bucket < 0) return fail(s, "SOFA bucket ends before its start");
    // The last bucket of a slot is closed by sofa_finalize_layer instead.
    if (s.current_bucket + 1 >= s.bucket_count) return fail(s, "SOFA has no bucket after %u", s.current_bucket);
    close_bucket(s);
    // Works from the recorded size, so close_bucket has to run before it.
    const int64_t next = current_bucket_end(s);
    ++s.current_bucket;
    bucket_position(s, s.current_slot, s.current_bucket) = next;
    bucket_size(s, s.current_slot, s.current_bucket) = 0;
    s.position_in_bucket = 0;
    // Rounding can leave a gap after the data, so the disk does not stand at the new bucket's
    // start.
    s.seek_needed = true;
    return true;
}

// Closes the last bucket and passes its rounded end on as the start of the next slot, if there is
// one.
bool sofa_finalize_layer(SOFA_Instance& s) {
    if (!sofa_flush_buffer(s)) return false;
    if (s.position_in_bucket < 0) return fail(s, "SOFA bucket ends before its start");
    close_bucket(s);
    const int64_t end = current_bucket_end(s);
    if (s.current_slot + 1 < SOFA_SLOT_COUNT) {
        bucket_position(s, s.current_slot + 1, 0) = end;
        bucket_size(s, s.current_slot + 1, 0) = 0;
        bucket_checksum(s, s.current_slot + 1, 0) = kEmptyBucketChecksum;
    }
    // The first image layer uses this to place its origin above the lists already written.
    s.list_area_end = end;
    s.slots_used = s.current_slot + 1;
    ++s.current_slot;
    s.current_bucket = 0;
    s.position_in_bucket = 0;
    s.seek_needed = true;
    return true;
}

void store_le64(uint8_t* to, uint64_t value) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t load_le64(const uint8_t* from) {
    uint64_t value = 0;
    // Each byte is widened before the shift, since a plain int could not hold shifts of 32 and
    // more.
    for (int i = 0; i < 8; ++i) value |= uint64_t{from[i]} << (8 * i);
    return value;
}

void store_le32(uint8_t* to, uint32_t value) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t load_le32(const uint8_t* from) {
    uint32_t value = 0;
    // Unsigned, because a byte of 0x80 or more shifted by 24 would not fit an int.
    for (int i = 0; i < 4; ++i) value |= uint32_t{from[i]} << (8 * i);
    return value;
}

bool sofa_write_header(SOFA_Instance& s, RecordHeader header) {
    // Zeroing the array fills the reserved bytes 12 to 15, which are written along with the rest.
    uint8_t bytes[kRecordHeaderBytes] = {};
    store_le64(bytes, header.address);
    store_le32(bytes + 8, header.length);
    return sofa_write(s, bytes, sizeof bytes);
}

// Consumes all 16 bytes, so the stream then stands at the object's data. The reserved bytes are
// not checked, and `header` is untouched if the read fails.
bool sofa_read_header(SOFA_Instance& s, RecordHeader* header) {
    uint8_t bytes[kRecordHeaderBytes];
    if (!sofa_read(s, bytes, sizeof bytes)) return false;
    header->address = load_le64(bytes);
    header->length = load_le32(bytes + 8);
    return true;
}

}  // namespace velk::spool
