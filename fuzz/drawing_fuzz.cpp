// Well-typed drawing calls with hostile values, built as software or hardware lists and then rendered or read back
// as the raster hardware reads them: whatever the values, the builder records an error or gives a page the reader
// accepts, and a run gives back every block and ticket it took.
#include "faults/hostile_drawing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!faults::run_hostile_drawing(data, size)) __builtin_trap();
    return 0;
}
