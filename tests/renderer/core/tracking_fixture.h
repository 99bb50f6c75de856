// A renderer started on one band of a hand-built list, so that a test can step its edge tracking line by line, and
// the segment data of a polyline for such a list.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "display_list/segment_codec.h"
#include "renderer/core/edge_tracking.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace test {

struct Step {
    int32_t dy, dx;
};

// The steps as segment data, ending in the end code; reversed data are read from their end back.
inline std::vector<uint8_t> encode(const std::vector<Step>& steps, bool reversed = false) {
    using velk::segments::Direction;
    std::vector<uint8_t> bytes;
    uint8_t code[velk::segments::kMaxStepBytes];
    if (!reversed) {
        for (const Step& s : steps) {
            const size_t n = velk::segments::encode_step<Direction::forward>(s.dx, s.dy, code);
            bytes.insert(bytes.end(), code, code + n);
        }
        bytes.push_back(0);
    } else {
        bytes.push_back(0);
        for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
            const size_t n = velk::segments::encode_step<Direction::backward>(s->dx, s->dy, code);
            bytes.insert(bytes.end(), code, code + n);
        }
    }
    return bytes;
}

// A grey renderer on the lines [first_line, end_line) of the list.
struct TrackedBand {
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    SO_RenderTicket ticket{};
    SO_Inst* instance = nullptr;

    TrackedBand() { GER_init(&errors, nullptr, nullptr); }
    ~TrackedBand() { SO_delete(instance); }
    TrackedBand(const TrackedBand&) = delete;
    TrackedBand& operator=(const TrackedBand&) = delete;

    bool start(VELK_DisplayList& list, int32_t first_line, int32_t end_line) {
        ticket.output_format.bits = ticket.render_format.bits = 8;
        ticket.output_format.channels = ticket.render_format.channels = 1;
        ticket.band = {0, first_line, int32_t(list.width), end_line};
        instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        return SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr);
    }
};

}  // namespace test
