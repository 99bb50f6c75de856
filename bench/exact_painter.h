// The referee of the comparison: a painter that decides each pixel exactly, by sampling its centre, for the items
// whose coverage can be told without rounding doubt (opaque polygons and stroked polylines in the normal blend
// mode, and the rectangles of ramps and pictures). Where the two drawers differ on such a pixel, it says which of
// them is right.
#pragma once

#include "drawers.h"

#include <string>
#include <vector>

namespace bench {

// Whether every channel of two pixels lies within `tolerance`.
bool close(const uint8_t* a, const uint8_t* b, int tolerance);
// Whether a pixel of `picture` within `reach` of (x, y) is close to `pixel`.
bool near_match(const Picture& picture, uint32_t x, uint32_t y, const uint8_t* pixel, int tolerance, int reach);

// The page as the exact painter sees it. A pixel is `known` where its colour is settled: no translucent or blended
// polygon holds it, no ramp or picture shows on which the two drawers differ, and no glyph on which they differ
// reaches it. Where the glyphs alone differ but only as a boundary moved within reach, it is a `moved_glyph`:
// `picture` holds what ours should show (our glyph, or what lies beneath) and `theirs` what Cairo's should.
struct ExactPicture {
    enum State : uint8_t { unknown, known, moved_glyph };
    Picture picture, theirs;
    std::vector<uint8_t> states;  // one a pixel
    State state_at(uint32_t x, uint32_t y) const { return State(states[size_t(y) * picture.width + x]); }
};

// The ramps and pictures of `scene` alone, in their order: each drawer paints them, and where the two pictures agree
// within `tolerance` that colour stands for them under the polygons and polylines.
Scene backdrop_of(const Scene& scene);
// The text of `scene` alone: where both drawers leave the paper no glyph lies, and where they agree on ink that is
// the text's colour (text is never paper white).
Scene glyphs_of(const Scene& scene);

// The two drawers' pictures of the backdrop and of the glyphs; each pair may be missing.
struct Backdrop {
    const Picture* ours = nullptr;
    const Picture* theirs = nullptr;
    const Picture* ours_glyphs = nullptr;
    const Picture* theirs_glyphs = nullptr;
    int tolerance = 0;
    int reach = 1;  // how far a glyph's boundary may move between the two
};

// Paints `scene` in order, each item over the last: a pixel takes the colour of the topmost item whose outline
// holds the pixel's centre, on the 1/16-pixel grid that the builder rounds points to, under the non-zero rule.
// Stroke outlines come from the library's stroker with the settings the builder uses for the reference host. A
// ramp or picture holds the centres in its rectangle with the backdrop's colour. With `rows`, outlines are sampled
// only on the rows it marks, and the others are left as they would be without the outlines. False, with the cause
// in `error`, when the stroker fails.
bool paint_exactly(const Scene& scene, const Backdrop& backdrop, ExactPicture* exact, std::string* error,
                   const std::vector<bool>* rows = nullptr);

}  // namespace bench
