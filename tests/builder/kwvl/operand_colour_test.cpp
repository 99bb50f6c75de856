/*
 * Calls the kwvl colour conversion and processing functions directly on a hand-built
 * KWVL_InstPriv, with no host started. Each test makes a ColourList, whose constructor fills in
 * ticket and converter tables with small callbacks and hangs them on the state. The list's own
 * address doubles as ticket and converter, so a callback can cast its argument back and reach the
 * answers and counters kept there. A test sets those answers before the call, then reads the
 * destination colours, the counters, the error record or the page's grey flags.
 */
#include "builder/kwvl/operand_colour.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The channel count takes in the opacity, which has a field of its own and no place in the values:
// colour({100}, 8, true) has 2 channels, one value and opacity 255. Without the flag the opacity
// is 0 whatever alpha says.
GBC_Color colour(std::vector<uint16_t> values, uint8_t bits = 8, bool opacity = false, uint16_t alpha = 255) {
    GBC_Color c{};
    c.bits = bits;
    c.has_opacity = opacity;
    c.opacity = opacity ? alpha : 0;
    c.channels = static_cast<uint16_t>(values.size() + (opacity ? 1 : 0));
    for (size_t i = 0; i < values.size(); ++i) c.values[i] = values[i];
    return c;
}

// A list with a ticket of the render space given and a converter that inverts every channel.
struct ColourList {
    explicit ColourList(SO_PixelFormat render_format = {8, false, false, 3, GBC_MODEL_ADDITIVE})
        : render(render_format) {
        tickets.context = this;
        // The ticket handed in is the list itself, set as state.ticket below, so the cast is valid
        // for calls made through this state.
        tickets.render_space_info = [](GCM_Ticket* t, GBC_PixelFormat* f, GCM_RenderOptions*) {
            *f = reinterpret_cast<ColourList*>(t)->render;
            return true;
        };
        tickets.error_status = [](GCM_Ticket* t) { return &reinterpret_cast<ColourList*>(t)->ticket_errors; };
        // The attempt is counted before the answer, so a refused creation still raises the count.
        // The converter handed out is the ticket pointer again, which lets the conversion callback
        // find the list although it gets no ticket.
        converters.create_from_space = [](GCM_Ticket* t, uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, uint32_t,
                                          uint32_t, uint32_t, bool* identity, GCM_Converter** made) {
            ColourList& self = *reinterpret_cast<ColourList*>(t);
            ++self.created;
            *identity = self.identity_answer;
            *made = reinterpret_cast<GCM_Converter*>(t);
            return self.create_succeeds;
        };
        // The whole colour is copied first, so depth, channel count and opacity carry over. Then
        // each entry of the array is inverted on the 8-bit scale, used or not: 30 becomes 225 and
        // an unused 0 becomes 255. The comma counts the call and still returns true.
        converters.convert_colour = [](GCM_Converter* c, const GBC_Color* s, GBC_Color* d, uint32_t) {
            *d = *s;
            for (auto& v : d->values) v = static_cast<uint16_t>(255 - v);
            return ++reinterpret_cast<ColourList*>(c)->converted, true;
        };
        converters.destroy = [](GCM_Ticket* t, GCM_Converter*) { ++reinterpret_cast<ColourList*>(t)->destroyed; };
        GER_init(&errors, nullptr, nullptr);
        // Two separate records: the state reports into the first, while the ticket answers with
        // the second, so a test can plant a cause in one and read the outcome in the other.
        GER_init(&ticket_errors, nullptr, nullptr);
        state.tickets = &tickets;
        state.converters = &converters;
        // The state now points into this very object, so a list must be used where it was built; a
        // copy would still refer to the first one's tables and records.
        state.ticket = reinterpret_cast<GCM_Ticket*>(this);
        state.errors = &errors;
        state.list = &display_list;
        display_list.render_format = render;
        // Both grey flags start set, because the tests look for them being cleared.
        display_list.page_is_grey = 1;
        state.grey_detection = 1;
        // 257 takes an 8-bit step to 16 bits (255 * 257 = 65535), so this is a spread of two 8-bit
        // steps: {100, 101, 102} just passes. The zero for CMYK lets a single unit of coloured ink
        // count.
        state.grey_tolerance_rgb = 2 * 257;
        state.grey_tolerance_cmyk = 0;
    }

    SO_PixelFormat render;
    VELK_ColourTicketInterface tickets{};
    VELK_ColourConverterInterface converters{};
    GER_Inst errors{}, ticket_errors{};
    VELK_DisplayList display_list{};
    KWVL_InstPriv state{};
    GOP_Operand operand{};
    bool identity_answer = false, create_succeeds = true;
    int created = 0, converted = 0, destroyed = 0;
};

// One grey value in an additive space of three channels must come out with 3, or 4 with opacity.
// In the subtractive space it keeps its 1 channel and only goes from 8 to 16 bits.
TEST(OperandColour, GreyBecomesRgbAndDepthFollowsTheRenderSpace) {
    struct Row {
        const char* name;
        SO_PixelFormat render;
        GBC_Color source;
        // When this is set the loop stops before the two fields below, so such a row leaves them
        // 0.
        bool unchanged;
        uint16_t channels;  // of the destination, opacity included
        uint8_t bits;
    };
    const Row rows[] = {
        {"grey to rgb", {8, false, false, 3, GBC_MODEL_ADDITIVE}, colour({100}), false, 3, 8},
        {"grey with opacity to rgb", {8, true, false, 3, GBC_MODEL_ADDITIVE}, colour({100}, 8, true), false, 4, 8},
        {"grey to cmyk adapts only the depth",
         {16, false, false, 4, GBC_MODEL_SUBTRACTIVE},
         colour({100}),
         false,
         1,
         16},
        {"rgb at the render depth stays", {8, false, false, 3, GBC_MODEL_ADDITIVE}, colour({1, 2, 3}), true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ColourList list(row.render);
        GBC_Color destination{};
        // A pattern other than zero makes a stray write visible, even one that stores zeros.
        std::memset(&destination, 0x5A, sizeof destination);
        const GBC_Color untouched = destination;
        bool unchanged = false;
        ASSERT_TRUE(kwvl_convert_color(&list.state, &list.operand, &row.source, nullptr, nullptr, &destination, nullptr,
                                       nullptr, GOP_COLOR_IN_RENDER_SPACE, 0, &unchanged));
        EXPECT_EQ(unchanged, row.unchanged);
        if (row.unchanged) {
            EXPECT_EQ(std::memcmp(&destination, &untouched, sizeof destination), 0) << "no destination is written";
            continue;
        }
        EXPECT_EQ(destination.channels, row.channels);
        EXPECT_EQ(destination.bits, row.bits);
    }
}

// The RGB colour needs no change and the grey does. The answer covers the pair, so the first
// destination has to be filled too, or a caller who turns to the destinations would find it empty.
TEST(OperandColour, ABlendWithOneChangedColourFillsEveryDestination) {
    ColourList list;
    const GBC_Color rgb = colour({10, 20, 30});
    const GBC_Color grey = colour({90});
    GBC_Color d1{}, d2{};
    bool unchanged = true;
    ASSERT_TRUE(kwvl_convert_color(&list.state, &list.operand, &rgb, &grey, nullptr, &d1, &d2, nullptr,
                                   GOP_COLOR_IN_RENDER_SPACE, 0, &unchanged));
    EXPECT_FALSE(unchanged);
    EXPECT_EQ(std::memcmp(&d1, &rgb, sizeof rgb), 0) << "the first colour is a plain copy";
    EXPECT_EQ(d2.channels, 3u);
    EXPECT_EQ(d2.values[0], 90);
    EXPECT_EQ(d2.values[2], 90);
}

TEST(OperandColour, ConvertsThroughTheHostUnlessItIsAnIdentity) {
    for (bool identity : {false, true}) {
        ColourList list;
        list.identity_answer = identity;
        const GBC_Color a = colour({0, 10, 20}), b = colour({30, 40, 50});
        GBC_Color da{}, db{};
        // Starts as the opposite of what is expected, so the call itself must write the answer.
        bool unchanged = !identity;
        ASSERT_TRUE(kwvl_convert_color(&list.state, &list.operand, &a, &b, nullptr, &da, &db, nullptr,
                                       GOP_COLOR_BY_SPACE_ID, 0, &unchanged));
        EXPECT_EQ(unchanged, identity);
        EXPECT_EQ(list.converted, identity ? 0 : 2);
        // One converter serves both colours and is destroyed once. For an identity there is
        // nothing to destroy, even though the callback handed out a pointer.
        EXPECT_EQ(list.destroyed, identity ? 0 : 1);
        if (!identity) {
            EXPECT_EQ(db.values[0], 255 - 30);
        }
    }
}

TEST(OperandColour, RefusesInconsistentColoursBeforeAskingTheHost) {
    ColourList list;
    // The third colour differs from the other two in depth alone, 16 bits against 8.
    const GBC_Color a = colour({1, 2, 3}), b = colour({1, 2, 3}), c = colour({1, 2, 3}, 16);
    GBC_Color d[3];
    bool unchanged;
    EXPECT_FALSE(kwvl_convert_color(&list.state, &list.operand, &a, &b, &c, &d[0], &d[1], &d[2], GOP_COLOR_BY_SPACE_ID,
                                    0, &unchanged));
    EXPECT_EQ(list.errors.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(list.errors.code, 14303861u);
    // No creation was attempted, so the check comes before the converter is asked for.
    EXPECT_EQ(list.created, 0);

    // Stops are checked whatever the flag.
    ColourList stops;
    // Here the depths agree, but the second stop has opacity and so 4 channels against 3.
    const GBC_Color s1 = colour({1, 2, 3}), s2 = colour({1, 2, 3}, 8, true);
    const GBC_Color* sources[] = {&s1, &s2};
    GBC_Color* destinations[] = {&d[0], &d[1]};
    EXPECT_FALSE(kwvl_convert_color_many(&stops.state, &stops.operand, sources, 2, destinations, GOP_COLOR_UNCHANGED, 0,
                                         &unchanged));
    EXPECT_EQ(stops.errors.code, 14304242u);
}

// The two rounds differ only in the class planted in the ticket's own record. Running out of
// memory is passed on as such, and the system error becomes a component error.
TEST(OperandColour, AFailedConversionTellsRunningOutFromOtherFailures) {
    for (int error_class : {GER_CLASS_NO_MEMORY, GER_CLASS_SYSTEM}) {
        ColourList list;
        list.create_succeeds = false;
        list.ticket_errors.error_class = error_class;
        const GBC_Color a = colour({1, 2, 3});
        GBC_Color d{};
        bool unchanged;
        EXPECT_FALSE(kwvl_convert_color(&list.state, &list.operand, &a, nullptr, nullptr, &d, nullptr, nullptr,
                                        GOP_COLOR_BY_SPACE_ID, 0, &unchanged));
        EXPECT_EQ(list.errors.error_class,
                  error_class == GER_CLASS_NO_MEMORY ? GER_CLASS_NO_MEMORY : GER_CLASS_COMPONENT);
    }
}

TEST(OperandColour, TracksWhetherThePageStaysGrey) {
    struct Row {
        const char* name;
        GBC_Color colour;
        uint8_t colour_class;
        bool source_space;
        bool stays_grey;
    };
    const Row rows[] = {
        {"rgb within the tolerance", colour({100, 101, 102}), GOP_CLASS_UNKNOWN, false, true},
        {"rgb beyond it", colour({100, 110, 100}), GOP_CLASS_UNKNOWN, false, false},
        {"a known colour class is not looked at", colour({0, 255, 0}), GOP_CLASS_COLOUR, false, true},
        {"one channel never clears", colour({7}), GOP_CLASS_UNKNOWN, false, true},
        {"the source space always clears", colour({7}), GOP_CLASS_UNKNOWN, true, false},
        {"cmyk with ink in colour", colour({0, 0, 1, 50}), GOP_CLASS_UNKNOWN, false, false},
        {"two channels are never grey", colour({5, 5}), GOP_CLASS_UNKNOWN, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ColourList list;
        list.operand.go_ColorInfo = row.colour_class;
        // The call takes a colour it may write to, so it gets a copy of the row's.
        GBC_Color c = row.colour;
        ASSERT_TRUE(kwvl_process_color(&list.state, &c, &list.operand, row.source_space, nullptr));
        EXPECT_EQ(list.display_list.page_is_grey, row.stays_grey ? 1 : 0);
        // The page's flag and the state's detection fall together: once a colour is found, neither
        // stays set.
        EXPECT_EQ(list.state.grey_detection, row.stays_grey ? 1 : 0);
    }
}

TEST(OperandColour, TransferRunsOnlyWithFunctionAndContext) {
    // Static, because a lambda stored as a plain function pointer cannot capture a local. It is
    // reset by hand so that a repeated run in one process starts from 0.
    static int calls;
    calls = 0;
    ColourList list;
    GBC_Color a = colour({1, 2, 3}), b = colour({4, 5, 6});
    GBC_Color* colours[] = {&a, &b};
    GOP_Transfer transfer{};
    // The value written tells which way the flag was passed: 200 for additive, which the list's
    // default render format is, and 100 otherwise.
    transfer.colour = [](void*, GBC_Color* c, bool additive) {
        c->values[0] = additive ? 200 : 100;
        return ++calls, true;
    };
    ASSERT_TRUE(kwvl_process_color_many(&list.state, colours, 2, &list.operand, false, &transfer));
    EXPECT_EQ(calls, 0);
    // The function alone was not enough above; with a context as well it runs once for each of the
    // two colours.
    transfer.context = &list;
    ASSERT_TRUE(kwvl_process_color_many(&list.state, colours, 2, &list.operand, false, &transfer));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(b.values[0], 200);
}

}  // namespace
