#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <vector>

#include "renderer/core/edge_tracking.h"
#include "renderer/render_records.h"

namespace {

// A one-bucket active edge list over edges of its own; with fingers or walking every insertion from the head.
struct Chain {
    explicit Chain(bool fingers) : edges(kEdges), instance(std::make_unique<SO_Inst>()) {
        t.head_sentinel.x = INT_MIN;
        t.tail_sentinel.x = INT_MAX;
        index.bucket_count = 1;
        t.ael = &index;
        t.fingers_allowed = fingers;
        velk::ael_reset(t);
        instance->tracking = &t;
        instance->band = {0, 0, 5000, 1};
    }

    std::vector<size_t> order() {
        std::vector<size_t> found;
        for (SOET_Edge* edge = velk::ael_first(t); edge; edge = velk::ael_next(t, edge)) {
            found.push_back(static_cast<size_t>(edge - edges.data()));
        }
        return found;
    }

    static constexpr size_t kEdges = 8000;
    std::vector<SOET_Edge> edges;
    SOET_AelIndex index{};
    SOET_EdgeTrackingInfo t{};
    std::unique_ptr<SO_Inst> instance;
};

// The same insertions, removals and moves, many equal columns among them, leave the chain with fingers in the order,
// edge for edge, of the chain whose insertions walk from the head or from their hint.
TEST(ActiveEdgeList, FingersPlaceEveryEdgeWhereTheWalkFromTheHeadDoes) {
    Chain plain(false), fingered(true);
    std::mt19937 random(5);
    std::vector<size_t> inside, outside;
    for (size_t i = 0; i < Chain::kEdges; ++i) outside.push_back(i);
    const auto take = [&](std::vector<size_t>& from) {
        const size_t at = random() % from.size();
        const size_t chosen = from[at];
        from[at] = from.back();
        from.pop_back();
        return chosen;
    };
    for (int step = 0; step < 80000; ++step) {
        const uint32_t what = random() % 10;
        if ((what < 5 || inside.size() < 100) && !outside.empty()) {
            const size_t i = take(outside);
            const int32_t x = random() % 2 ? int32_t(random() % 5000) : int32_t(random() % 400) * 12;
            // Half the insertions carry a hint, as a start list's loads do: an edge in the chain at or left of x,
            // which may lie far from it.
            const size_t hint = !inside.empty() && random() % 2 ? inside[random() % inside.size()] : Chain::kEdges;
            const bool hinted = hint != Chain::kEdges && plain.edges[hint].x <= x;
            for (Chain* chain : {&plain, &fingered}) {
                chain->edges[i] = SOET_Edge{};
                chain->edges[i].x = x;
                velk::so_ael_insert(chain->t, &chain->edges[i], hinted ? &chain->edges[hint] : nullptr);
            }
            inside.push_back(i);
        } else if (what < 7 && !inside.empty()) {
            const size_t i = take(inside);
            for (Chain* chain : {&plain, &fingered}) velk::so_ael_unlink(chain->t, &chain->edges[i]);
            outside.push_back(i);
        } else if (!inside.empty()) {
            const size_t i = inside[random() % inside.size()];
            const int32_t dx = int32_t(random() % 41) - 20;
            for (Chain* chain : {&plain, &fingered}) {
                SOET_Edge& edge = chain->edges[i];
                const int32_t old_x = edge.x;
                edge.x += dx;
                velk::so_ael_move(*chain->instance, &edge, old_x);
            }
        }
        if (step % 4000 == 0) {
            ASSERT_EQ(fingered.order(), plain.order()) << "after step " << step;
            ASSERT_TRUE(velk::ael_is_sorted(fingered.t));
        }
    }
    EXPECT_EQ(fingered.order(), plain.order());
    EXPECT_GT(fingered.t.finger_count, 0u) << "the fingers were never taken";
}

}  // namespace
