// Well-typed drawing calls with hostile values, built and then rendered: whatever the values, the builder records
// an error or draws, and a run gives back every block and ticket it took.
#include "faults/hostile_drawing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!faults::run_hostile_drawing(data, size)) __builtin_trap();
    return 0;
}
