// What the output tests' stand-in for the compositor gives back.
#pragma once

#include "renderer/output/output.h"

namespace output_test {
// The result node of the next composited span; null makes compositing fail.
extern SO_CompositeBufs* composite_result;
}  // namespace output_test
