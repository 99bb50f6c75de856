// The top tables of the image writers: per destination format code, the table of writers by source slot that the
// image writer families provide for it. A code without one has no image writer, so such a level is composited, and a
// stack format without one cannot take an image.
#include <utility>

#include "renderer/output/nearest/nearest.h"
#include "renderer/output/output.h"

namespace {

template <size_t... Code>
constexpr std::array<const SOUT_OutputFn*, sizeof...(Code)> nearest_tables(std::index_sequence<Code...>) {
    return {SOUT_nearest_table_of(static_cast<uint16_t>(Code))...};
}

}  // namespace

constinit const std::array<const SOUT_OutputFn*, SO_FORMAT_CODE_COUNT> SOUT_output_from_bitmap =
    nearest_tables(std::make_index_sequence<SO_FORMAT_CODE_COUNT>());
const SOUT_OutputFn* const SOUT_output_from_interpolated_bitmap[SO_FORMAT_CODE_COUNT] = {};
