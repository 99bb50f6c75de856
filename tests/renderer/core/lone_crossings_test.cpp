// The commonest crossing, of a vector edge of one object level and no clip, moves the level's winding state by a step
// worked out as the edge is loaded. For every state, fill rule and direction it must give what the general winding
// update gives for that edge's kind.
#include <gtest/gtest.h>

#include <cstdint>

#include "renderer/core/span_levels.h"

namespace {

TEST(LoneCrossings, TheLoneStepGivesTheGeneralWindingUpdate) {
    for (const SOET_Kind kind : {SOET_Kind::gdi_0, SOET_Kind::wendral, SOET_Kind::tl_0}) {
        for (const uint8_t fill_rule : {uint8_t{0}, uint8_t{1}}) {
            for (const uint8_t direction : {uint8_t{0}, uint8_t{1}}) {
                const uint8_t step = lone_step_of(fill_rule, direction);
                ASSERT_NE(step, 0) << "a lone edge is told by a step that is not 0";
                for (uint32_t winding = 0; winding <= UINT16_MAX; ++winding) {
                    VELK_LevelRenderState state{};
                    state.winding = static_cast<uint16_t>(winding);
                    velk::update_winding(state, fill_rule, kind, direction ? 1 : -1);
                    ASSERT_EQ(velk::lone_winding_after(winding, step), state.winding)
                        << "state " << winding << ", rule " << int(fill_rule) << ", direction " << int(direction);
                }
            }
        }
    }
}

}  // namespace
