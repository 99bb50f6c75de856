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
     "the page opens with a pattern, and a tile's list takes as many blocks before anything is drawn in it as the "
     "page's (49 of 4 KB): the page's peak is two such lists and a dot, every budget the sweep tries lies below it, "
     "and the layer that the tile's content starts frees nothing, for the page's next list takes as many blocks again"},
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
