// The cases that meet a fault which is known and being mended: each row names the fault in plain words, and the
// roads and scenes it shows on. A row goes when its fault is mended; the suite then holds that case again.
#include "roads.h"

#include <fnmatch.h>

namespace roads {
namespace {

struct KnownFault {
    const char* road;   // a pattern of road names
    const char* scene;  // a pattern of scene names
    const char* fault;
};

constexpr KnownFault kKnownFaults[] = {
    {"layers_*", "seeded1",
     "a pattern whose content runs out of list memory inside its tile renders the page so far as a layer, and the "
     "repeat runs out again with nothing left to render: every budget below the whole page's peak fails with "
     "\"KWET: Out of memory for segment data\" after one layer"},
};

bool matches(const char* pattern, const std::string& name) {
    return fnmatch(pattern, name.c_str(), 0) == 0;
}

}  // namespace

const char* known_fault(const std::string& road, const std::string& scene) {
    for (const KnownFault& row : kKnownFaults)
        if (matches(row.road, road) && matches(row.scene, scene)) return row.fault;
    return nullptr;
}

}  // namespace roads
