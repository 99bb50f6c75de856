// Each scene by each road against the same scene by the plainest road.
#include "roads.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace roads {
namespace {

struct Format {
    const char* name;
    host::Space space;
    uint32_t bits;
};

constexpr Format kRgb8{"rgb8", host::Space::rgb, 8};

// The output formats a road is tried in.
constexpr Format kLayerFormats[] = {
    {"rgb8", host::Space::rgb, 8},   {"grey8", host::Space::grey, 8},   {"cmyk8", host::Space::cmyk, 8},
    {"rgb16", host::Space::rgb, 16}, {"grey16", host::Space::grey, 16}, {"cmyk16", host::Space::cmyk, 16},
    {"grey1", host::Space::grey, 1}, {"grey2", host::Space::grey, 2},   {"grey4", host::Space::grey, 4},
    {"rgb2", host::Space::rgb, 2},   {"rgb4", host::Space::rgb, 4},     {"cmyk1", host::Space::cmyk, 1},
};
constexpr Format kTicketFormats[] = {
    {"grey1", host::Space::grey, 1}, {"grey2", host::Space::grey, 2},   {"grey4", host::Space::grey, 4},
    {"cmyk1", host::Space::cmyk, 1}, {"cmyk2", host::Space::cmyk, 2},   {"cmyk4", host::Space::cmyk, 4},
    {"rgb16", host::Space::rgb, 16}, {"cmyk16", host::Space::cmyk, 16},
};
constexpr Format kModelFormats[] = {
    {"grey8", host::Space::grey, 8}, {"rgb8", host::Space::rgb, 8},   {"cmyk8", host::Space::cmyk, 8},
    {"grey1", host::Space::grey, 1}, {"grey2", host::Space::grey, 2}, {"grey4", host::Space::grey, 4},
    {"cmyk1", host::Space::cmyk, 1}, {"cmyk2", host::Space::cmyk, 2}, {"cmyk4", host::Space::cmyk, 4},
};

Road plain(const Format& format) {
    Road road;
    road.space = format.space;
    road.bits = format.bits;
    return road;
}

// A road by its name, with the plain road it is held against.
struct NamedRoad {
    std::string name;
    Road expected;
    Road actual;
};

// A case: one scene by one road, named "<road>_<scene>".
struct Case {
    NamedRoad road;
    size_t scene;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.road.name << " on " << scenes()[c.scene].name;
}

class Roads : public ::testing::TestWithParam<Case> {
protected:
    const Scene& scene() const { return scenes()[GetParam().scene]; }
    const Road& expected_road() const { return GetParam().road.expected; }
    const Road& actual_road() const { return GetParam().road.actual; }
    std::string name() const { return GetParam().road.name + "-" + scene().name; }

    Drawn reference(const Road& road) const {
        Drawn drawn = draw(scene(), road);
        EXPECT_TRUE(drawn.ok) << name() << ": the plain road failed: " << drawn.error;
        return drawn;
    }

    void expect_same_pages() const {
        const Drawn expected = reference(expected_road());
        if (!expected.ok) return;
        const Drawn actual = draw(scene(), actual_road());
        ASSERT_TRUE(actual.ok) << name() << ": " << actual.error;
        EXPECT_TRUE(same_pixels(expected.raster, actual.raster, name()));
    }
};

std::vector<Case> cases(const std::vector<NamedRoad>& roads, bool structure = false) {
    std::vector<Case> all;
    for (const NamedRoad& road : roads)
        for (size_t s = 0; s < scenes().size(); ++s)
            if (structure || !scenes()[s].structure_only) all.push_back({road, s});
    return all;
}

// One road in each format, `change` making it from the plain road of that format.
template <size_t N, class Change>
std::vector<NamedRoad> in_formats(const char* prefix, const Format (&formats)[N], Change change) {
    std::vector<NamedRoad> roads;
    for (const Format& format : formats) {
        NamedRoad road{std::string(prefix) + "_" + format.name, plain(format), plain(format)};
        change(format, road);
        roads.push_back(road);
    }
    return roads;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.road.name + "_" + scenes()[info.param.scene].name;
}

// ---- Layers ---------------------------------------------------------------------------------------------------------

// The list memory that an empty page takes: below it no page starts.
uint64_t empty_page_peak() {
    static const uint64_t peak = [] {
        const Drawn blank = draw({"blank", [](host::Page&, host::Font&) { return true; }, {}}, Road{});
        return blank.list_peak;
    }();
    return peak;
}

// The budget falls from just under what the whole page took to what an empty page takes, by eighths of the
// difference and then by sixteenths; every budget that draws the page in layers must give the page drawn whole. The
// sweep ends at the first budget that cannot draw the page: that is below the least, where the page's largest object
// and one list no longer fit, and failing there is allowed. A layer cut while a translucent group or a soft mask is
// open composites the group's content on either side of the cut as two groups, which the builder warns may change the
// page (so does the host's guide): such a budget is not held to the page drawn whole, and at least one budget must
// draw the page in layers cut outside such groups.
class Layers : public Roads {};

TEST_P(Layers, EveryBudgetGivesThePageDrawnWhole) {
    const Drawn whole = reference(expected_road());
    if (!whole.ok) return;
    const uint64_t base = empty_page_peak();
    ASSERT_GT(whole.list_peak, base);
    const uint64_t span = whole.list_peak - base;
    int layered = 0;
    uint64_t least = 0;
    std::string below_least;
    for (uint64_t sixteenths : {15u, 13u, 11u, 9u, 7u, 5u, 4u, 3u, 2u, 1u, 0u}) {
        Road road = actual_road();
        road.list_budget = base + span * sixteenths / 16;
        const Drawn drawn = draw(scene(), road);
        if (!drawn.ok) {
            below_least = drawn.error;
            break;
        }
        least = road.list_budget;
        if (drawn.layers == 0 || drawn.layers_in_groups > 0) continue;
        ++layered;
        ASSERT_TRUE(same_pixels(whole.raster, drawn.raster, name() + "-" + std::to_string(road.list_budget)))
            << drawn.layers << " layers under a budget of " << road.list_budget << " bytes";
    }
    RecordProperty("least_budget", std::to_string(least));
    EXPECT_GT(layered, 0) << name()
                          << ": no budget drew the page in layers cut outside its translucent groups (the page took "
                          << whole.list_peak << " bytes, an empty one " << base
                          << "); the first budget that failed said: " << below_least;
}

// Each format on plain lists and on group-structured ones, each held against the page drawn whole on its own lists.
std::vector<NamedRoad> layer_roads(const char* prefix) {
    std::vector<NamedRoad> roads;
    for (bool groups : {false, true})
        for (NamedRoad& road : in_formats(prefix, kLayerFormats, [groups](const Format&, NamedRoad& named) {
                 named.expected.groups = named.actual.groups = groups;
                 if (groups) named.name.insert(named.name.find('_'), "_groups");
             }))
            roads.push_back(road);
    return roads;
}

INSTANTIATE_TEST_SUITE_P(Roads, Layers, ::testing::ValuesIn(cases(layer_roads("layers"))), case_name);

// ---- Block by block above the least --------------------------------------------------------------------------

// Which step of a drawing runs out first can change from one budget to the next: under one, a tiled group's memory
// context cannot start; a list block more, and it starts but its first object does not fit. The sweep in sixteenths
// steps over such points, so here the budget climbs a list block at a time through a window around the least: from
// the first budget that draws the page, every one must draw it, and draw it as it is drawn whole unless a layer was
// cut inside a group (as above).
constexpr const char* kBlockPages[] = {"seeded1", "images", "blends"};
constexpr uint64_t kBlockWindow = 6;  // list blocks on either side of the least that a search finds

class Blocks : public Roads {};

TEST_P(Blocks, EveryBudgetFromTheLeastUpGivesThePageDrawnWhole) {
    const Drawn whole = reference(expected_road());
    if (!whole.ok) return;
    const auto draws_at = [&](uint64_t blocks) {
        Road road = actual_road();
        road.list_budget = blocks * kListBlock;
        return draw(scene(), road);
    };
    // A least by halving: a budget that draws above one that does not.
    uint64_t low = empty_page_peak() / kListBlock, high = whole.list_peak / kListBlock + 1;
    while (high - low > 1) {
        const uint64_t middle = (low + high) / 2;
        (draws_at(middle).ok ? high : low) = middle;
    }
    bool drawn_below = false;
    int layered = 0;
    for (uint64_t blocks = high > kBlockWindow ? high - kBlockWindow : 1; blocks <= high + kBlockWindow; ++blocks) {
        const Drawn drawn = draws_at(blocks);
        if (!drawn.ok) {
            EXPECT_FALSE(drawn_below) << name() << ": " << blocks
                                      << " blocks fail above a budget that drew the page: " << drawn.error;
            continue;
        }
        drawn_below = true;
        if (drawn.layers == 0 || drawn.layers_in_groups > 0) continue;
        ++layered;
        EXPECT_TRUE(same_pixels(whole.raster, drawn.raster, name() + "-" + std::to_string(blocks) + "blocks"))
            << drawn.layers << " layers under " << blocks << " blocks";
    }
    EXPECT_GT(layered, 0) << name()
                          << ": no budget in the window drew the page in layers cut outside its translucent groups";
}

// The pages swept so: the seeded one that opens with a pattern, the pictures' pattern and the blends' soft mask.
std::vector<Case> block_cases() {
    std::vector<Case> chosen;
    for (const Case& c : cases(layer_roads("blocks")))
        if (std::find(std::begin(kBlockPages), std::end(kBlockPages), scenes()[c.scene].name) != std::end(kBlockPages))
            chosen.push_back(c);
    return chosen;
}

INSTANTIATE_TEST_SUITE_P(Roads, Blocks, ::testing::ValuesIn(block_cases()), case_name);

// ---- Group structure and bands ----------------------------------------------------------------------------------

class Structure : public Roads {};

// Group-structured lists, and bands of 1, 7 and 128 lines, against one band of a plain list.
TEST_P(Structure, GivesThePageOfOneBand) {
    expect_same_pages();
}

std::vector<NamedRoad> structure_roads() {
    std::vector<NamedRoad> roads;
    for (bool groups : {false, true})
        for (uint32_t band : {0u, 1u, 7u, 128u}) {
            if (!groups && band == 0) continue;
            NamedRoad road{groups ? "groups" : "", plain(kRgb8), plain(kRgb8)};
            road.actual.groups = groups;
            if (band != 0) road.name += (groups ? "_bands_" : "bands_") + std::to_string(band), road.actual.band = band;
            roads.push_back(road);
        }
    return roads;
}

INSTANTIATE_TEST_SUITE_P(Roads, Structure, ::testing::ValuesIn(cases(structure_roads(), true)), case_name);

// ---- Tickets --------------------------------------------------------------------------------------------------------

class Tickets : public Roads {};

// A ticket that says the page is output at 1, 2, 4 or 16 bits against an 8-bit ticket, the renderer's output the same
// (and screened alike).
TEST_P(Tickets, ThatSayTheOutputDepthGiveThePageOfAnEightBitTicket) {
    expect_same_pages();
}

INSTANTIATE_TEST_SUITE_P(Roads, Tickets,
                         ::testing::ValuesIn(cases(in_formats("ticket", kTicketFormats,
                                                              [](const Format& format, NamedRoad& road) {
                                                                  road.actual.ticket_bits = format.bits;
                                                              }))),
                         case_name);

// ---- The renderer's memory, and the disk ------------------------------------------------------------------------

class Memory : public Roads {};

// Sized as the host guide says, lent everything it could take, or loaded from the disk: the same page as the
// reference host's renderer, which grows its memory as it goes.
TEST_P(Memory, GivesThePageRenderedAtOnce) {
    expect_same_pages();
}

std::vector<NamedRoad> memory_roads() {
    NamedRoad sized{"sized", plain(kRgb8), plain(kRgb8)}, lent_all = sized, spooled = sized;
    sized.actual.sizing = Sizing::guide;
    lent_all.name = "lent_all", lent_all.actual.sizing = Sizing::lent_all;
    spooled.name = "spooled", spooled.actual.spooling = Spooling::own_blocks;
    NamedRoad spooled_groups = spooled, spooled_bands = spooled;
    spooled_groups.name = "spooled_groups", spooled_groups.expected.groups = spooled_groups.actual.groups = true;
    spooled_bands.name = "spooled_bands", spooled_bands.expected.groups = spooled_bands.actual.groups = true;
    spooled_bands.actual.spooling = Spooling::by_bands;
    return {sized, lent_all, spooled, spooled_groups, spooled_bands};
}

INSTANTIATE_TEST_SUITE_P(Roads, Memory, ::testing::ValuesIn(cases(memory_roads())), case_name);

// ---- Clip chains ------------------------------------------------------------------------------------------------

class Clips : public Roads {};

// Chains of 1 to 40 clips, of which all but the last cover the page, against the last alone: the chains of 31 or more
// are collapsed into one path, which must cover exactly what the clips do.
TEST_P(Clips, ThatClipNothingChangeNoPixel) {
    if (!scene().with_bare_clips) GTEST_SKIP() << "this page has no chains of covering clips";
    expect_same_pages();
}

NamedRoad clip_road() {
    NamedRoad road{"clip_chains", plain(kRgb8), plain(kRgb8)};
    road.expected.bare_clips = true;
    return road;
}

INSTANTIATE_TEST_SUITE_P(Roads, Clips, ::testing::ValuesIn(cases({clip_road()})), case_name);

// ---- The render space's opacity channel ---------------------------------------------------------------------------

class RenderOpacity : public Roads {};

// A render space without an opacity channel is composited opaquely, level by level, by design: translucent objects
// and images, soft and tiled masks and groups faded by opacity paint their objects at full strength there, and raster
// operations over nothing meet opaque white where a render space with opacity holds transparent white. Pages with
// any of these differ on this road by design and are left out; the pages painted opaquely must not change.
constexpr const char* kOpaquePages[] = {"report", "strokes", "gradients"};

TEST_P(RenderOpacity, ChangesNoPixelOfAnOpaquePage) {
    if (std::find(std::begin(kOpaquePages), std::end(kOpaquePages), scene().name) == std::end(kOpaquePages))
        GTEST_SKIP() << "translucent paint and raster operations over nothing are opaque there by design";
    expect_same_pages();
}

constexpr Format kOpacityFormats[] = {{"rgb8", host::Space::rgb, 8}, {"cmyk8", host::Space::cmyk, 8}};

INSTANTIATE_TEST_SUITE_P(Roads, RenderOpacity,
                         ::testing::ValuesIn(cases(in_formats("no_opacity", kOpacityFormats,
                                                              [](const Format&, NamedRoad& road) {
                                                                  road.actual.render_opacity = false;
                                                              }))),
                         case_name);

// ---- Output formats against a model -------------------------------------------------------------------------------

// How far an output may stray from the 16-bit render reduced by the output rules:
// - 8 bits: each sample is the 16-bit one rounded to 8 bits, within kContoneLevels levels; the renderer composites
//   and interpolates at the output's depth, so translucent and smooth pixels round differently at 8 bits;
// - 1, 2 and 4 bits: screened, so a single sample says little; the mean level over a square of kCell pixels must be
//   within kScreenedShare of full scale of the 16-bit mean. A screen keeps the mean of an even area, but a thin line
//   lands on a cluster of dots or between them, so a square that strokes cross strays by up to a line's share.
constexpr int kContoneLevels = 3;
constexpr uint32_t kCell = 16;
constexpr double kScreenedShare = 0.15;

class Model : public Roads {};

TEST_P(Model, OutputIsTheDeepRenderReduced) {
    const Drawn deep = reference(expected_road());
    if (!deep.ok) return;
    const Drawn shallow = draw(scene(), actual_road());
    ASSERT_TRUE(shallow.ok) << shallow.error;
    const host::Raster& d = deep.raster;
    const host::Raster& s = shallow.raster;
    const uint32_t channels = d.format.channels;
    uint64_t outside = 0;
    double largest = 0;  // levels at 8 bits, a share of full scale when screened
    std::ostringstream first;
    if (actual_road().bits == 8) {
        for (uint32_t y = 0; y < d.height; ++y)
            for (uint32_t x = 0; x < d.width; ++x)
                for (uint32_t c = 0; c < channels; ++c) {
                    const int model = int((d.sample(x, y, c) * 255 + 32767) / 65535);
                    const int got = int(s.sample(x, y, c) / 257);
                    largest = std::max(largest, double(std::abs(model - got)));
                    if (std::abs(model - got) <= kContoneLevels) continue;
                    if (outside++ == 0)
                        first << " first at (" << x << ", " << y << ") channel " << c << ": " << model << " against "
                              << got;
                }
    } else {
        for (uint32_t y0 = 0; y0 + kCell <= d.height; y0 += kCell)
            for (uint32_t x0 = 0; x0 + kCell <= d.width; x0 += kCell)
                for (uint32_t c = 0; c < channels; ++c) {
                    double model = 0, got = 0;
                    for (uint32_t y = y0; y < y0 + kCell; ++y)
                        for (uint32_t x = x0; x < x0 + kCell; ++x) model += d.sample(x, y, c), got += s.sample(x, y, c);
                    const double share = std::abs(model - got) / (65535.0 * kCell * kCell);
                    largest = std::max(largest, share);
                    if (share <= kScreenedShare) continue;
                    if (outside++ == 0)
                        first << " first the square at (" << x0 << ", " << y0 << ") channel " << c << ", off by "
                              << share << " of full scale";
                }
    }
    if (outside != 0) leave_images(name(), d, s);
    EXPECT_EQ(outside, 0u) << name() << ": " << outside << " outside, the largest difference " << largest << ";"
                           << first.str() << " (images left as " << name() << "-*.png)";
}

INSTANTIATE_TEST_SUITE_P(Roads, Model,
                         ::testing::ValuesIn(cases(in_formats(
                             "model", kModelFormats, [](const Format&, NamedRoad& road) { road.expected.bits = 16; }))),
                         case_name);

}  // namespace
}  // namespace roads
