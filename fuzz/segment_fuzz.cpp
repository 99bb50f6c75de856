// Edge segment data, read in both directions, within the data's length. Where the writer has a form for a step
// that reads, reading what it writes must give that step back.
#include <display_list/segment_codec.h>

namespace {

using namespace velk::segments;

template <Direction D>
void read_all(const uint8_t* start, size_t length) {
    Reader<D> reader(start, length);
    Step step{};
    while (reader.next(step) == Read::step) {
        if (reader.consumed() > length) __builtin_trap();
        uint8_t written[kMaxStepBytes] = {};
        const size_t bytes = encode_step<D>(step.dx, step.dy, written);
        if (bytes == 0) continue;
        const uint8_t* again = D == Direction::forward ? written : written + bytes - 1;
        Reader<D> check(again, bytes);
        Step back{};
        if (check.next(back) != Read::step || back.dx != step.dx || back.dy != step.dy) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    read_all<Direction::forward>(data, size);
    read_all<Direction::backward>(data + size - 1, size);
    return 0;
}
