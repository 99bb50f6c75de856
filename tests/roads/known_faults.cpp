// The cases that meet a fault which is known and being mended: each row names the fault in plain words, and the
// roads and scenes it shows on. A row goes when its fault is mended; the suite then holds that case again.
#include "roads.h"

#include <fnmatch.h>

namespace roads {
namespace {

constexpr const char* kTilesAtOneBit =
    "tiles of a page whose ticket outputs 1 bit are rendered at 1 bit, as glyph masks are, and read back as "
    "render-format pixels";

struct KnownFault {
    const char* road;   // a pattern of road names
    const char* scene;  // a pattern of scene names
    const char* fault;
};

constexpr KnownFault kKnownFaults[] = {
    {"*", "seeded[36]",
     "the reference host ignores the builder's request to rescale a smooth image with opacity drawn smaller, which "
     "is then refused with \"Invalid GOP parameters\""},
    {"layers_grey*", "*",
     "the final render over a grey layer reads its grey-with-opacity pixels as four samples a pixel and past the "
     "host's buffer"},
    {"layers_*16", "*", "16-bit pages in layers: the host renders a layer at 8 bits and the final render reads 16"},
    {"layers_*", "seeded[14]",
     "tiled groups and memory contexts do not take part in the fallback: a tiled mask started under a list budget "
     "renders the page's layer from inside its memory context's start and goes on with the tile that layer freed"},
    {"layers_*", "blends",
     "a soft mask whose content group cannot reserve its finish once the object is painted comes out unmasked: the "
     "start is undone but the painted object stays in the list, the layer renders it bare and the retry paints it "
     "again over it"},
    {"ticket_*1", "images", kTilesAtOneBit},
    {"ticket_*1", "seeded*", kTilesAtOneBit},
    {"sized", "overlaps",
     "the renderer sized as the host guide says runs out (\"Insufficient edges memory\") on a list its sizing "
     "accepted: span records take arena blocks directly, never through the hook that asks the host for more"},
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
