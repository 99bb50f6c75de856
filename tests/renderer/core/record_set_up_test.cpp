// A record alone in its chain is set up from facts of the ticket worked out once a line; it must come out as the
// set-up of a whole chain makes it, for every format, opacity mode, operator and conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "display_list/fills.h"
#include "renderer/core/span_levels.h"

namespace {

// Succeeds without touching its operands, so a level can carry a converter although no pixel data
// stands behind it.
bool convert_nothing(void*, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t, const SO_PixelFormat*,
                     const SO_PixelFormat*) {
    return true;
}

// Channel counts run from 0 to 7, so formats without a channel are covered too; fields not drawn
// here stay zero.
SO_PixelFormat random_format(std::mt19937& random) {
    SO_PixelFormat format{};
    format.bits = random() % 2 ? 16 : 8;
    format.opacity = random() % 2;
    format.channels = random() % 8;
    format.model = random() % 2 ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    return format;
}

// The level pointers are left out because the two records point at separate copies. A field that
// set-up newly fills needs its own line here, or a difference in it passes unnoticed.
void expect_same_record(const SO_ActiveLevel& lone, const SO_ActiveLevel& plain) {
    EXPECT_EQ(lone.fill, plain.fill);
    EXPECT_EQ(lone.composite, plain.composite);
    EXPECT_EQ(lone.output, plain.output);
    EXPECT_EQ(lone.stack, plain.stack);
    EXPECT_EQ(lone.stack_format_code, plain.stack_format_code);
    EXPECT_EQ(lone.bytes_per_pixel, plain.bytes_per_pixel);
    EXPECT_EQ(lone.node_bytes, plain.node_bytes);
    EXPECT_EQ(lone.format.bits, plain.format.bits);
    EXPECT_EQ(lone.format.opacity, plain.format.opacity);
    EXPECT_EQ(lone.format.channels, plain.format.channels);
    EXPECT_EQ(lone.format.model, plain.format.model);
}

class LoneRecords : public ::testing::TestWithParam<unsigned> {};

TEST_P(LoneRecords, ComeOutAsTheSetUpOfAWholeChainMakesThem) {
    std::mt19937 random(GetParam());
    // Raster stands twice, which gives it two draws in seven.
    constexpr velk::OperatorType kOperators[] = {velk::OperatorType::raster,
                                                 velk::OperatorType::raster,
                                                 static_cast<velk::OperatorType>(1),
                                                 velk::OperatorType::separable_blend,
                                                 velk::OperatorType::nonseparable_blend,
                                                 velk::OperatorType::arithmetic,
                                                 velk::OperatorType::microcode};
    VELK_FillHandle fill{};
    for (int ticket_case = 0; ticket_case < 40; ++ticket_case) {
        SO_RenderTicket ticket{};
        ticket.render_format = random_format(random);
        ticket.opacity_mode = random() % 3;
        ticket.band.x0 = int32_t(random() % 100);
        // The added 1 keeps the band at least one pixel wide: widths run from 1 to 5000.
        ticket.band.x1 = ticket.band.x0 + 1 + int32_t(random() % 5000);
        // Worked out before any level exists and reused for 200 of them, so a fact that really
        // depended on the level would show as a mismatch.
        const velk::CompositingFacts facts = velk::outer_compositing_facts(ticket);
        for (int level_case = 0; level_case < 200; ++level_case) {
            VELK_ObjectLevel level{};
            level.head.kind = random() % 4 ? velk::LevelKind::object : velk::LevelKind::rop3;
            level.operator_type = kOperators[random() % std::size(kOperators)];
            level.region_mask = uint8_t(random() % 16);
            level.source_transparent = uint8_t(random() % 2);
            level.group_action = random() % 2 ? velk::GroupAction::pop : velk::GroupAction::none;
            // Lives until the end of the iteration, since both copies of the level may point at it
            // during set-up.
            const SO_PixelFormat source = random_format(random);
            if (random() % 2) level.convert = convert_nothing;
            if (random() % 2) level.source_format = &source;
            level.fill = random() % 5 ? &fill : nullptr;
            // Starts at 1 so that a set-up that clears it leaves a visible trace in the level.
            level.state.direct_output = 1;
            // Copied once the level is complete and before either set-up runs, so that neither
            // call sees what the other wrote.
            VELK_ObjectLevel plain_level = level;
            SO_ActiveLevel lone{}, plain{};
            lone.level = &level;
            plain.level = &plain_level;
            velk::set_up_record(facts, lone);
            // The zeroed links make this record a chain of one.
            velk::set_up_records(ticket, &plain);
            SCOPED_TRACE(testing::Message() << "ticket " << ticket_case << ", level " << level_case);
            expect_same_record(lone, plain);
            EXPECT_EQ(level.state.direct_output, plain_level.state.direct_output);
            // The expectations do not stop the test themselves; without this return one fault
            // could be reported for up to 8000 levels.
            if (HasFailure()) return;
        }
    }
}

// The range excludes its end, so the seeds are 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(Seeds, LoneRecords, ::testing::Range(1u, 4u));

}  // namespace
