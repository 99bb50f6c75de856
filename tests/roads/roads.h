// One page by every road: a page is drawn once by the plainest road (one list, one band, 8 bits, the renderer lent
// what it asks for) and again by another road, and the two must agree. The roads are the ways a host may reach the
// same pixels: layers under a list budget, group-structured lists, bands of any height, a ticket that outputs fewer
// bits, the renderer sized before it starts, a list that waited on the disk, a render space without opacity, and a
// deeper output reduced to a shallower one.
#pragma once

#include "host/host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace roads {

constexpr uint32_t kWidth = 240, kHeight = 300;
constexpr uint64_t kListBlock = 4096;  // small, so that a budget can be set finely

// ---- Scenes ---------------------------------------------------------------------------------------------------------

// A page's drawing: the demo's sample pages and the seeded ones. A seeded page can also be drawn with bare clips: its
// clip chains without the rectangles that cover the page, which clip nothing, so the page is the same.
struct Scene {
    using Drawing = std::function<bool(host::Page& page, host::Font& font)>;
    std::string name;
    Drawing draw;
    Drawing with_bare_clips;      // empty for a page without such chains
    bool structure_only = false;  // too slow for every road: drawn only by groups and in bands
};
const std::vector<Scene>& scenes();
// The shared face, opened once.
host::Font& font();
// The screen for output of `bits` in `space`, read once from the sample dither file.
SO_DitherMatrix* screen(host::Space space, uint32_t bits);

// ---- Roads ----------------------------------------------------------------------------------------------------------

// Whether the final list waits on the disk before it is rendered: saved, its blocks scribbled over, loaded back.
enum class Spooling {
    none,
    own_blocks,  // every block of the list's own block list
    by_bands,    // object by object in band order, for a group-structured list
};

// How the renderer is lent its memory for the final list.
enum class Sizing {
    host,      // the reference host's: an allocator on the host's arena, which grows as it is asked
    guide,     // init, requirements and commit, as the host guide gives it
    lent_all,  // the same, and every block the host will lend taken before rendering
};

struct Road {
    host::Space space = host::Space::rgb;
    uint32_t bits = 8;           // of the output
    uint32_t ticket_bits = 8;    // of the output the page's colour ticket announces
    bool render_opacity = true;  // the ticket's render space has an opacity channel
    uint32_t band = kHeight;
    bool groups = false;
    uint64_t list_budget = 0;  // 0 for none
    Sizing sizing = Sizing::host;
    Spooling spooling = Spooling::none;
    bool bare_clips = false;  // the scene drawn with bare clips
};

struct Drawn {
    bool ok = false;
    std::string error;
    host::Raster raster;
    int layers = 0;
    int layers_in_groups = 0;  // of the layers, those cut while a group was open (see host::Receptor)
    uint64_t list_peak = 0;    // bytes of list memory at the most
};

Drawn draw(const Scene& scene, const Road& road);

// ---- Comparing ------------------------------------------------------------------------------------------------------

// Samples of every channel the same; else the expected, actual and difference images are left in the build folder
// under `name`, and the message says how many samples differ and where the first is.
::testing::AssertionResult same_pixels(const host::Raster& expected, const host::Raster& actual,
                                       const std::string& name);
// Leaves the three images of a comparison.
void leave_images(const std::string& name, const host::Raster& expected, const host::Raster& actual);

}  // namespace roads
