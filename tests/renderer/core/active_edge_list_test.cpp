#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <vector>

#include "renderer/core/edge_tracking.h"
#include "renderer/render_records.h"

namespace {

// The edges of a list in the order a walk meets them, as their places in `edges`.
std::vector<size_t> walk_order(SOET_EdgeTrackingInfo& t, const std::vector<SOET_Edge>& edges) {
    std::vector<size_t> found;
    for (SOET_Edge* edge = velk::ael_first(t); edge; edge = velk::ael_next(t, edge)) {
        found.push_back(static_cast<size_t>(edge - edges.data()));
    }
    return found;
}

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

    std::vector<size_t> order() { return walk_order(t, edges); }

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

// A bucket a column over a narrow page, and edges of its own.
constexpr uint32_t kColumns = 64;
constexpr uint32_t kBuckets = kColumns + velk::kAelLeftMargin + 1;
constexpr int32_t kLast = int32_t(kBuckets) - 1 - velk::kAelLeftMargin;  // the first x of the last bucket
struct Columns {
    Columns() : edges(kEdges), storage(offsetof(SOET_AelIndex, buckets) / sizeof(SOET_Edge*) + kBuckets + 1) {
        t.head_sentinel.x = INT_MIN;
        t.tail_sentinel.x = INT_MAX;
        t.ael = reinterpret_cast<SOET_AelIndex*>(storage.data());
        t.ael->bucket_count = kBuckets;
        velk::ael_reset(t);
        instance.tracking = &t;
        instance.band = {0, 0, int32_t(kColumns), 1};
    }
    std::vector<size_t> order() { return walk_order(t, edges); }
    static constexpr size_t kEdges = 300;
    std::vector<SOET_Edge> edges;
    std::vector<SOET_Edge*> storage;
    SOET_EdgeTrackingInfo t{};
    SO_Inst instance{};
};

// A bucket a column over a narrow page: moves between two columns' own buckets taken straight from their x, as a
// batch update takes them, leave every edge where so_ael_move leaves it, however near the margin's start, bucket 0 and
// the last bucket the columns lie; an edge that moves into bucket 0 from another keeps it sorted; and the walk, which
// starts at the first bucket that may be occupied, starts where a scan of every bucket does.
TEST(ActiveEdgeList, MovesBetweenColumnBucketsPlaceEveryEdgeWhereTheGeneralMoveDoes) {
    auto general = std::make_unique<Columns>(), direct = std::make_unique<Columns>();
    std::mt19937 random(11);
    // Columns around each boundary of the buckets' kinds, and some anywhere.
    const int32_t near[] = {-velk::kAelLeftMargin, 0, kLast, int32_t(kColumns) / 2};
    const auto column = [&] {
        if (random() % 4 == 0) return int32_t(random() % (kBuckets + 40)) - velk::kAelLeftMargin - 20;
        return near[random() % std::size(near)] + int32_t(random() % 7) - 3;
    };
    for (size_t i = 0; i < Columns::kEdges; ++i) {
        const int32_t x = column();
        for (Columns* c : {general.get(), direct.get()}) {
            c->edges[i].x = x;
            velk::so_ael_insert(c->t, &c->edges[i], nullptr);
        }
    }
    uint32_t direct_moves = 0;
    for (int step = 0; step < 40000; ++step) {
        const size_t i = random() % Columns::kEdges;
        const int32_t old_x = general->edges[i].x;
        const int32_t x = random() % 3 == 0 ? column() : old_x + int32_t(random() % 9) - 4;
        if (x == old_x) continue;
        general->edges[i].x = x;
        velk::so_ael_move(general->instance, &general->edges[i], old_x);
        SOET_Edge& edge = direct->edges[i];
        edge.x = x;
        const velk::AelBuckets buckets(direct->t);
        if (buckets.own_column(x) && buckets.own_column(old_x)) {
            buckets.move(&edge, velk::AelBuckets::column_bucket(old_x), velk::AelBuckets::column_bucket(x));
            ++direct_moves;
        } else {
            velk::so_ael_move(direct->instance, &edge, old_x);
        }
        for (Columns* c : {general.get(), direct.get()}) {
            ASSERT_EQ(velk::ael_first(c->t), velk::ael_first_from(c->t, 0)) << "after step " << step;
        }
        if (step % 2000 == 0) {
            ASSERT_TRUE(velk::ael_is_sorted(general->t)) << "after step " << step;
            // The walk across the buckets, many of them empty, meets every edge.
            ASSERT_EQ(general->order().size(), Columns::kEdges) << "after step " << step;
            ASSERT_EQ(direct->order(), general->order()) << "after step " << step;
        }
    }
    EXPECT_TRUE(velk::ael_is_sorted(general->t));
    EXPECT_EQ(direct->order(), general->order());
    // The margin's columns take the general move.
    EXPECT_GT(direct_moves, 8000u);
}

// Edges that all stand on the page, moved straight from column to column before any walk, are met from the first.
TEST(ActiveEdgeList, AWalkBeforeAnyOtherMeetsAnEdgeMovedLeftAcrossThePage) {
    Columns c;
    for (const int32_t x : {40, 50}) {
        c.edges[size_t(x)].x = x;
        velk::so_ael_insert(c.t, &c.edges[size_t(x)], nullptr);
    }
    SOET_Edge& moved = c.edges[50];
    const velk::AelBuckets buckets(c.t);
    ASSERT_TRUE(buckets.own_column(50) && buckets.own_column(3));
    moved.x = 3;
    buckets.move(&moved, velk::AelBuckets::column_bucket(50), velk::AelBuckets::column_bucket(3));
    EXPECT_EQ(velk::ael_first(c.t), &moved);
    EXPECT_EQ(c.order(), (std::vector<size_t>{50, 40}));
}

}  // namespace
