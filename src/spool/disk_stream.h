// Buffered sequential I/O on the host's disk area in whole blocks, the buckets it is divided into, and the record
// header that every spooled object of a display list begins with.
//
// List data goes through the instance's buffer, one bucket at a time; image strips are written and read directly
// (image_layers.cpp). Every decision to seek is taken in sofa_check_activity_change.
#pragma once

#include "spool/spooler.h"

namespace velk::spool {

[[nodiscard]] bool sofa_check_activity_change(SOFA_Instance& s, Activity activity);
// Writes what the buffer holds, or drops read bytes; the buffer is empty afterwards either way.
[[nodiscard]] bool sofa_flush_buffer(SOFA_Instance& s);
// List data, within the current bucket.
[[nodiscard]] bool sofa_write(SOFA_Instance& s, const void* source, uint64_t bytes);
[[nodiscard]] bool sofa_read(SOFA_Instance& s, void* destination, uint64_t bytes);
inline int64_t sofa_tell(const SOFA_Instance& s) {
    return s.position_in_bucket;
}

// Unbuffered transfers at the disk's current position; fewer bytes than asked is a failure. `what` names the
// transfer in the log.
[[nodiscard]] bool soda_write_all(SOFA_Instance& s, const void* source, uint64_t bytes, const char* what);
[[nodiscard]] bool soda_read_all(SOFA_Instance& s, void* destination, uint64_t bytes, const char* what);

// Slots and buckets.
[[nodiscard]] bool sofa_prepare_dl(SOFA_Instance& s);
[[nodiscard]] bool sofa_select_dl(SOFA_Instance& s, uint32_t slot, uint32_t bucket);
// Selects the bucket again at a position within it that an earlier read reached.
[[nodiscard]] bool sofa_resume_dl(SOFA_Instance& s, uint32_t slot, uint32_t bucket, int64_t position);
[[nodiscard]] bool sofa_finalize_bucket(SOFA_Instance& s);
// Reads a closed bucket through and holds it to the checksum its save left, then selects it afresh for loading:
// a damaged bucket fails before anything of it is stored or acted on.
[[nodiscard]] bool sofa_verify_bucket(SOFA_Instance& s, uint32_t slot, uint32_t bucket);
[[nodiscard]] bool sofa_finalize_layer(SOFA_Instance& s);
// The most that list data may reach: the area limit, and once the image layers are placed, layer 0's origin.
int64_t list_area_limit(const SOFA_Instance& s);

// The 16-byte header of a spooled object, little-endian: its address when it was written, its length, 4 reserved
// bytes of 0. Address and length 0 mark an object written earlier in the slot, or an absent one.
struct RecordHeader {
    uint64_t address;
    uint32_t length;

    bool empty() const { return address == 0 && length == 0; }
};
inline constexpr uint32_t kRecordHeaderBytes = 16;

[[nodiscard]] bool sofa_write_header(SOFA_Instance& s, RecordHeader header);
[[nodiscard]] bool sofa_read_header(SOFA_Instance& s, RecordHeader* header);

// 64- and 32-bit words on the disk are little-endian, whatever the machine.
void store_le64(uint8_t* to, uint64_t value);
uint64_t load_le64(const uint8_t* from);
void store_le32(uint8_t* to, uint32_t value);
uint32_t load_le32(const uint8_t* from);

}  // namespace velk::spool
