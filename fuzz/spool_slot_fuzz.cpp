// A saved display list's slot, damaged, loaded back. The list is the spool tests' sample; the input says where its
// slot is cut and which bytes change: two bytes of length (all ones for the whole slot) and a row to load to, then
// edits of three bytes each, an offset and what to exclusive-or there. The spooler's checksums are made to agree
// with the damage, as if the disk had forged them, so that the load's own checks of every record are what stand.
#include <revorav/utility.h>

#include <algorithm>
#include <vector>

#include "list_fixture.h"
#include "spool/spooler.h"
#include "spool_fixture.h"

namespace {

struct Slot {
    // Made once and never deleted: the spooler keeps its slot table from one input to the next.
    test::SpoolerOnDisk& on = *new test::SpoolerOnDisk{512, 4096, 400, 6};
    test::BlockRegion& region = *new test::BlockRegion{16};
    test::SampleList& sample = *new test::SampleList{region};
    std::vector<uint8_t> saved;

    Slot() {
        if (!SOFA_save_display_list(on.spooler, &sample.list, nullptr, SOFA_FORMAT_BY_BANDS)) __builtin_trap();
        saved = on.disk.contents();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Slot slot;
    if (size < 3) return 0;
    std::vector<uint8_t> damaged = slot.saved;
    const size_t length = size_t{data[0]} | size_t{data[1]} << 8;
    if (length != 0xFFFF) damaged.resize(length % (damaged.size() + 1));
    const int32_t end_row = data[2] * 2;
    for (size_t at = 3; at + 3 <= size && !damaged.empty(); at += 3) {
        const size_t offset = (size_t{data[at]} | size_t{data[at + 1]} << 8) % damaged.size();
        damaged[offset] ^= data[at + 2];
    }
    slot.on.disk.overwrite(0, damaged);
    slot.on.disk.cut(static_cast<int64_t>(damaged.size()));
    SOFA_Instance& s = *slot.on.spooler;
    for (uint32_t b = 0; b < s.bucket_count; ++b) {
        const auto at = static_cast<size_t>(velk::spool::bucket_position(s, 0, b));
        const auto size = static_cast<size_t>(velk::spool::bucket_size(s, 0, b));
        const size_t held = at < damaged.size() ? std::min(size, damaged.size() - at) : 0;
        velk::spool::bucket_checksum(s, 0, b) =
            GUT_crc32_prog(velk::spool::kEmptyBucketChecksum, damaged.data() + (held ? at : 0), held);
    }
    (void)SOFA_load_display_list(slot.on.spooler, 0, 0, end_row);
    if (!slot.region.guards_intact()) __builtin_trap();
    return 0;
}
