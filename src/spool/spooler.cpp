// Making and ending a spooler, access to the host's disk, and the bookkeeping of the display-list area.
#include "spool/spooler.h"

#include <algorithm>
#include <cstdarg>

#include "spool/disk_stream.h"

namespace velk::spool {

// Formats the message into a fixed 256-byte text and returns false, so that a caller can log and
// fail in one statement. It reads nothing of the instance but the log, which is why it already
// works on the half-built instance inside SOFA_new.
bool fail(const SOFA_Instance& s, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    GIO_vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // read as a format again.
    GIO_log(s.log, 1, -1, "%s", text);
    return false;
}

// Forgets the saved lists by resetting the tables alone; nothing is written to the disk. The three
// bucket tables must exist and bucket_count must be set, so SOFA_new calls this after make_tables.
void sofa_restart_list_area(SOFA_Instance& s) {
    s.current_slot = 0;
    s.current_bucket = 0;
    s.slots_used = 0;
    std::fill_n(s.bucket_positions.get(), size_t{SOFA_SLOT_COUNT} * s.bucket_count, 0);
    std::fill_n(s.bucket_sizes.get(), size_t{SOFA_SLOT_COUNT} * s.bucket_count, 0);
    std::fill_n(s.bucket_checksums.get(), size_t{SOFA_SLOT_COUNT} * s.bucket_count, kEmptyBucketChecksum);
    s.writing_checksum = kEmptyBucketChecksum;
    // A lowest address of UINT64_MAX with an end of 0 is an empty span: no address lies inside it
    // until a save widens it.
    std::fill_n(s.slots, SOFA_SLOT_COUNT, SlotRecord{-1, 0, -1, 0, 0, UINT64_MAX, 0});
    s.position_in_bucket = 0;
    s.list_area_end = 0;
    s.seek_needed = true;
}

// Rows that the division leaves over go to the last bucket. With 100 rows in 8 buckets each has 12
// rows, so row 30 is in bucket 2, while row 99 would give 8 and is held to 7.
BucketRange sofa_calculate_bucket_indices(uint32_t height, uint32_t count, int64_t y0, int64_t y1) {
    const uint32_t per = count == 0 ? 0 : height / count;
    // Covers a count of 0 as well, so that neither the division by `per` nor `count - 1` below is
    // reached with a zero.
    if (per == 0) return {0, 0};
    auto index = [&](int64_t y) {
        // Must come before the division: row -12 with 12 rows per bucket would give -1, which
        // turns into a huge unsigned index.
        if (y < 0) return 0u;
        // The limit is applied in 64 bits, before the narrowing, so a very large row cannot wrap
        // round to a low bucket.
        return static_cast<uint32_t>(std::min<int64_t>(y / per, count - 1));
    };
    return {index(y0), index(y1)};
}

namespace {

// Layer 0 above the area the host is told of, layer 1 above layer 0; no strip written.
void reset_image_layers(SOFA_Instance& s) {
    s.layer_origin[0] = kFirstLayerOrigin;
    s.layer_origin[1] = kFirstLayerOrigin + kLayerSpan;
    s.origins_settled = false;
    // Only strip 0 has a known start. The later ones hold -1, as their place depends on the
    // accounted sizes of the strips before them. The zero lengths mark each strip as not written.
    for (uint32_t k = 0; k < s.strip_count; ++k) {
        for (uint32_t layer = 0; layer < kLayerCount; ++layer) {
            strip(s, k, layer) = {k == 0 ? s.layer_origin[layer] : -1, 0, 0, 0};
        }
    }
    s.image_base[0] = s.image_base[1] = -1;
    s.image_seek_needed[0] = s.image_seek_needed[1] = true;
    s.read_strip = s.write_strip = s.next_read_strip = 0;
}

// Copies the settings and derives the counts that size the tables, so it runs before make_tables.
// The SODA table and the codecs are kept as pointers and must outlive the instance.
bool take_config(SOFA_Instance& s, const SOFA_Config& config) {
    s.soda_context = config.soda_context;
    s.soda = config.soda;
    // Any negative limit means none, and is brought to the one value that stands for it.
    s.area_limit = config.area_limit < 0 ? SOFA_NO_AREA_LIMIT : config.area_limit;
    s.page_height = config.page_height;
    s.bucket_count = config.bucket_count;
    // Has to precede the division by bucket_count on the next line.
    if (s.bucket_count == 0) return fail(s, "SOFA needs at least one bucket");
    s.rows_per_bucket = s.page_height / s.bucket_count;
    s.host_values[0] = config.host_values[0];
    s.host_values[1] = config.host_values[1];
    s.block_allocator = config.block_allocator;
    // A strip height of 0 becomes 1, since it divides the page height below.
    s.strip_height = std::max(config.strip_height, 1u);
    s.image_width = config.image_width;
    // Rounds up, so that a last, shorter strip is counted: 1000 rows in strips of 64 give 1063 /
    // 64 = 16. A page of height 0 still gets one strip.
    s.strip_count = std::max((s.page_height + (s.strip_height - 1)) / s.strip_height, 1u);
    s.iterator_context = config.iterator_context;
    s.iterator = config.iterator;
    s.iterator_start = config.iterator_start;
    s.codecs = config.codecs;
    s.current_layer = 1;
    return true;
}

// Allocates by the counts from take_config. If a later table fails, the earlier ones stay with the
// instance and are freed when SOFA_new drops it.
bool make_tables(SOFA_Instance& s) {
    const size_t buckets = size_t{SOFA_SLOT_COUNT} * s.bucket_count;
    s.bucket_positions = revorav::make_buffer<int64_t>(s.allocator, buckets);
    s.bucket_sizes = revorav::make_buffer<int64_t>(s.allocator, buckets);
    s.bucket_checksums = revorav::make_buffer<uint32_t>(s.allocator, buckets);
    if (!s.bucket_positions || !s.bucket_sizes || !s.bucket_checksums)
        return fail(s, "Failed to allocate SOFA instance position vectors");
    s.strips = revorav::make_buffer<StripRecord>(s.allocator, size_t{s.strip_count} * kLayerCount);
    if (!s.strips) return fail(s, "Failed to allocate SOFA Image Position 2-D array");
    return true;
}

// Asks the host for its block sizes and its read, write and seek functions. A true result is not
// enough: sizes of 0 and null functions are refused here, so later code need not test for them.
bool take_disk_information(SOFA_Instance& s) {
    if (!s.soda || !s.soda->get_information ||
        !s.soda->get_information(s.soda_context, &s.read_block, &s.write_block, &s.read, &s.write, &s.seek)) {
        return fail(s, "Call to SODA get info failed");
    }
    if (s.read_block == 0 || s.write_block == 0) return fail(s, "SODA block sizes must not be 0");
    if (!s.read || !s.write || !s.seek) return fail(s, "Call to SODA get info failed");
    // One buffer serves both directions, so it takes the larger block: 512 for reading and 4096
    // for writing give 4096 bytes.
    s.buffer_size = std::max(s.read_block, s.write_block);
    s.buffer = revorav::make_buffer<uint8_t>(s.allocator, s.buffer_size);
    if (!s.buffer) return fail(s, "Failed to allocate SOFA I/O buffer");
    return true;
}

}  // namespace

}  // namespace velk::spool

// The header came from GMM_calloc and is held by a plain pointer, so it is freed by hand; the
// tables and the I/O buffer are Owned members.
SOFA_Instance::~SOFA_Instance() {
    GMM_free(allocator, loaded);
}

using namespace velk::spool;

// Returns null on failure, after a log entry except where the configuration or its allocator is
// null. Until the release at the end the local owner holds the instance, so each early return also
// frees what was built.
SOFA_Instance* SOFA_new(const SOFA_Config* config) {
    if (!config || !config->allocator) return nullptr;
    auto spooler = revorav::make_owned<SOFA_Instance>(config->allocator);
    if (!spooler) {
        GIO_log(config->log, 1, -1, "Failed to allocate SOFA instance structure");
        return nullptr;
    }
    SOFA_Instance& s = *spooler;
    // Allocator and log are set first, because the steps below allocate with the one and report
    // through the other.
    s.allocator = config->allocator;
    s.log = config->log;
    // The order counts: the tables need the sizes that take_config works out, and a failed step
    // keeps the later ones from running.
    if (!take_config(s, *config) || !make_tables(s) || !take_disk_information(s)) return nullptr;
    s.loaded = static_cast<VELK_DisplayList*>(GMM_calloc(s.allocator, sizeof(VELK_DisplayList)));
    if (!s.loaded) return fail(s, "Failed to allocate display-list"), nullptr;
    reset_image_layers(s);
    sofa_restart_list_area(s);
    s.activity = Activity::list_write;
    return spooler.release();
}

// Accepts null and returns true either way. It makes no call to the host, so an access still held
// has to be given back through SOFA_release first.
bool SOFA_delete(SOFA_Instance* spooler) {
    if (spooler) revorav::destroy(spooler->allocator, spooler);
    return true;
}

// Starts a new job on the disk: after a successful call the lists and strips of the last one are
// forgotten. If the host refuses, the tables keep their state and access is null.
bool SOFA_acquire(SOFA_Instance* spooler, void* host_value_1, void* host_value_2) {
    if (!spooler) return false;
    SOFA_Instance& s = *spooler;
    s.access = nullptr;
    if (!s.soda->get_access ||
        !s.soda->get_access(s.soda_context, host_value_1, host_value_2, &s.access, &s.access_value)) {
        // The host may have stored something before it failed; with null here SOFA_release will
        // not hand it back.
        s.access = nullptr;
        return fail(s, "Call to SODA get access failed");
    }
    reset_image_layers(s);
    s.activity = Activity::list_write;
    // Drops bytes that were still buffered from earlier use, so they cannot reach the new access.
    s.held = 0;
    sofa_restart_list_area(s);
    return true;
}

// Can be called twice: access is null after the first call, so the host is not told again. A host
// without a release function is accepted.
bool SOFA_release(SOFA_Instance* spooler) {
    if (!spooler) return false;
    if (spooler->access && spooler->soda->release_access) {
        spooler->soda->release_access(spooler->soda_context, spooler->access);
    }
    spooler->access = nullptr;
    return true;
}

// Free space is the gap between the start of the next unused slot and the origin of image layer 0.
// Right after an acquire these are 0 and SOFA_AREA_MAXIMUM, so the whole area is free. Either
// output pointer may be null.
bool SOFA_get_disk_info(SOFA_Instance* spooler, uint64_t* free_bytes, uint64_t* maximum) {
    if (!spooler) return false;
    SOFA_Instance& s = *spooler;
    int64_t free = 0;
    // With all slots taken slots_used is one past the table, so it must not be used as an index,
    // and the result stays 0.
    if (s.slots_used < SOFA_SLOT_COUNT) free = s.layer_origin[0] - bucket_position(s, s.slots_used, 0);
    // Lists may reach past the layer's origin; without the limit a negative gap would become a
    // huge unsigned number.
    if (free_bytes) *free_bytes = static_cast<uint64_t>(std::max<int64_t>(free, 0));
    if (maximum) *maximum = SOFA_AREA_MAXIMUM;
    return true;
}
