// The spooler's instance, which every part of the spooler shares: the host's disk functions, the buffered stream
// over them, the slot and bucket tables of the display-list area and the strip tables of the two image layers.
//
// The instance owns its tables and buffers, all from the configuration's allocator. It calls only the host's SODA
// functions, the log, the codecs and the block allocator of its configuration.
#pragma once

#include <vym_velk/spool.h>

#include <cstdint>

#include "display_list/display_list.h"
#include "revorav/support/owner.h"

namespace velk::spool {

// What the disk is being used for. List reading and writing form one class; each image activity is its own.
enum class Activity : int32_t { image_read = 0, image_write = 1, list_read = 2, list_write = 3 };

// Where image layer 0 begins on the disk until lists already reach further: the area that the host is told of.
inline constexpr int64_t kFirstLayerOrigin = SOFA_AREA_MAXIMUM;
// A layer holds its capacity and one byte more, as the capacity test compares with the accounted size less one.
inline constexpr int64_t kLayerSpan = int64_t{SOFA_LAYER_CAPACITY} + 1;

// What the spooler keeps of one saved display list beside its buckets.
struct SlotRecord {
    int32_t first_content_bucket;  // -1 for an empty content box
    int32_t first_band;            // the first band that holds groups; its bucket opens the header part
    int32_t last_content_bucket;   // -1 for an empty content box
    uint32_t format;
    uint32_t runs_freed;  // lent runs of the saved memory requirement already given to the block allocator
    // The addresses that the slot's objects and blocks span, from `lowest` up to before `end`. The disk names
    // where each record goes; a load stores nothing outside what the save took it from.
    uint64_t lowest;
    uint64_t end;
};

// A strip of an image layer as written: where it starts, its accounted size (for the next strip, the capacity that
// remains, which may go below 0 by one byte) and the two length words, which reading must meet again.
struct StripRecord {
    int64_t position;
    int64_t size;
    uint64_t jpeg_length;     // 0 while the strip is not written
    uint64_t opacity_length;  // 0 for a strip without an opacity plane
};

inline constexpr int kLayerCount = 2;

}  // namespace velk::spool

struct SOFA_Instance {
    ~SOFA_Instance();

    GMM_Inst* allocator;
    void* soda_context;
    const SODA_CallbackTable* soda;
    GIO_Log* log;
    void* access;  // null while not acquired
    void* access_value;

    uint32_t read_block;
    uint32_t write_block;
    uint32_t buffer_size;  // the larger block; buckets start at its multiples
    SODA_ReadFn read;
    SODA_WriteFn write;
    SODA_SeekFn seek;

    // Slot s, bucket b is entry s * bucket_count + b.
    revorav::Owned<int64_t> bucket_positions;
    revorav::Owned<int64_t> bucket_sizes;
    // The CRC-32 of each bucket's bytes as written. They stay in memory: what comes back from the host's disk is
    // held to them before any of it is believed.
    revorav::Owned<uint32_t> bucket_checksums;
    velk::spool::SlotRecord slots[SOFA_SLOT_COUNT];
    int64_t area_limit;  // SOFA_NO_AREA_LIMIT for none
    uint32_t page_height;
    uint32_t bucket_count;
    uint32_t rows_per_bucket;

    uint32_t current_slot;
    uint32_t current_bucket;
    uint32_t slots_used;
    int64_t position_in_bucket;
    uint32_t writing_checksum;  // of the current bucket's bytes written so far
    int64_t list_area_end;      // where the next slot would start: the end of the last closed slot, rounded up
    bool seek_needed;

    void* iterator_context;
    SOFA_BlockIteratorFn iterator;
    SOFA_IteratorStartFn iterator_start;
    uint64_t host_values[2];
    GAM_Inst* block_allocator;

    // Image layers. Strip k of layer l is entry k * kLayerCount + l.
    const GCD_Services* codecs;
    revorav::Owned<velk::spool::StripRecord> strips;
    uint32_t strip_count;
    uint32_t strip_height;
    uint32_t image_width;
    uint8_t current_layer;  // written; the other one is read
    int64_t layer_origin[velk::spool::kLayerCount];
    bool origins_settled;  // the first layer after an acquire has placed the layers above the lists
    uint32_t read_strip;
    uint32_t next_read_strip;  // where the disk stands after the last read, so reading on needs no seek
    uint32_t write_strip;
    int32_t jpeg_quality;
    int64_t image_base[velk::spool::kLayerCount];      // -1 after acquire: strips of one activity follow without seeks
    bool image_seek_needed[velk::spool::kLayerCount];  // by activity: read 0, write 1

    velk::spool::Activity activity;
    revorav::Owned<uint8_t> buffer;  // buffer_size bytes
    uint64_t held;                   // written bytes at the buffer's start, or read bytes at its end

    VELK_DisplayList* loaded;  // the header of the last loaded list; trivially copyable, freed with GMM_free
    bool released;             // its extension callbacks have run
    SO_MemReq requirement;     // the last loaded memory requirement
    SO_MemRun run;             // the last loaded run of lent blocks
};

namespace velk::spool {

inline int64_t& bucket_position(SOFA_Instance& s, uint32_t slot, uint32_t bucket) {
    return s.bucket_positions.get()[size_t{slot} * s.bucket_count + bucket];
}

inline int64_t& bucket_size(SOFA_Instance& s, uint32_t slot, uint32_t bucket) {
    return s.bucket_sizes.get()[size_t{slot} * s.bucket_count + bucket];
}

inline uint32_t& bucket_checksum(SOFA_Instance& s, uint32_t slot, uint32_t bucket) {
    return s.bucket_checksums.get()[size_t{slot} * s.bucket_count + bucket];
}

// The checksum of a bucket that holds nothing, where every bucket's checksum starts.
inline constexpr uint32_t kEmptyBucketChecksum = 0xFFFFFFFF;

inline StripRecord& strip(SOFA_Instance& s, uint32_t index, uint32_t layer) {
    return s.strips.get()[size_t{index} * kLayerCount + layer];
}

// Every failure of the spooler goes to the host's log at level 1, category -1, and nowhere else. Returns false.
bool fail(const SOFA_Instance& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the display-list area again at slot 0 with every bucket empty.
void sofa_restart_list_area(SOFA_Instance& s);

// The first and last bucket of rows y0 to y1 when `height` rows are divided into `count` buckets; an index past the
// last bucket gives the last, a negative row gives 0, and a page lower than the count gives 0 and 0.
struct BucketRange {
    uint32_t first;
    uint32_t last;
};
BucketRange sofa_calculate_bucket_indices(uint32_t height, uint32_t count, int64_t y0, int64_t y1);

}  // namespace velk::spool
