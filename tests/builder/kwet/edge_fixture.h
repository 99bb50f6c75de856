// A software list with an edge instance on test allocators, and readers of what the edge module left in the list.
#pragma once

#include <gtest/gtest.h>

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "display_list/segment_codec.h"
#include "support/test_allocator.h"

#include <cstring>
#include <memory>
#include <vector>

namespace test {

// List memory and working memory on two test allocators; list memory is zeroed, as the manager's is.
struct TestListMemory {
    TestAllocator list;
    TestAllocator working;
    std::vector<void*> list_blocks;

    velk::ListMemory memory() {
        return {this,
                [](void* context, uint32_t, uint32_t, uint64_t size) -> void* {
                    auto* self = static_cast<TestListMemory*>(context);
                    void* block = GMM_alloc(&self->list, size);
                    if (block) {
                        std::memset(block, 0, size);
                        self->list_blocks.push_back(block);
                    }
                    return block;
                },
                [](void* context, uint64_t size, uint32_t) {
                    return GMM_alloc(&static_cast<TestListMemory*>(context)->working, size);
                },
                [](void* context, void* memory, uint32_t) {
                    GMM_free(&static_cast<TestListMemory*>(context)->working, memory);
                },
                [](void* context, uint32_t) -> GMM_Inst* { return &static_cast<TestListMemory*>(context)->working; }};
    }

    ~TestListMemory() {
        for (void* block : list_blocks) GMM_free(&list, block);
    }
};

// One decoded vector edge: its polyline from top to bottom in 1/16 pixel, as the renderer tracks it.
struct DecodedEdge {
    const VELK_EdgeEntry* entry;
    std::vector<velk::edges::Point> points;
    int32_t winding;  // +1 for a path running down
};

struct EdgeFixture {
    TestListMemory memory;
    GER_Inst errors{};
    VELK_DisplayList list{};
    velk::ListOwner owner{};
    std::unique_ptr<KWET_Instance> edges = std::make_unique<KWET_Instance>();
    VELK_ObjectLevel level{};
    KWLG_LevelRef levels{};
    bool refuse_commit = false;

    explicit EdgeFixture(uint32_t width = 1000, uint32_t height = 1000) {
        GER_init(&errors, nullptr, nullptr);
        list.width = width;
        list.height = height;
        owner.list = &list;
        owner.errors = &errors;
        owner.memory = memory.memory();
        owner.can_render = [](void* context) { return !static_cast<EdgeFixture*>(context)->refuse_commit; };
        owner.can_render_context = this;
        owner.edges = edges.get();
        level.head.kind = velk::LevelKind::object;
        level.head.tail = &level.head;
        levels.first = &level.head;
        EXPECT_TRUE(KWET_new(&owner, edges.get(), nullptr, nullptr));
    }
    ~EdgeFixture() { KWET_delete(edges.get()); }

    bool draw(const GSH_ShapeHolder& holder, uint32_t placement = 0, const GGO_Xform* transform = nullptr,
              int32_t device_mode = 0) {
        return KWET_add_edges_from_shape(edges.get(), nullptr, &holder, placement, nullptr, transform, &levels,
                                         device_mode);
    }

    bool draw_path(const GPA_Path& path, uint32_t placement = 0, const GGO_Xform* transform = nullptr) {
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        GSH_ShapeHolder holder{};
        holder.shape = &shape;
        holder.path = &path;
        return draw(holder, placement, transform);
    }

    std::vector<const VELK_EdgeEntry*> entries() const {
        std::vector<const VELK_EdgeEntry*> all;
        for (const GUT_SkipList& start : list.start_lists) {
            for (auto* row = velk::first_scanline(start); row; row = row->next) {
                for (auto* edge = velk::first_edge(*row); edge; edge = edge->next) all.push_back(edge);
            }
        }
        return all;
    }

    static int32_t start_row_of(const VELK_EdgeEntry* edge, const VELK_ScanlineEdgeList* row) {
        (void)edge;
        return row->key;
    }

    std::vector<DecodedEdge> vector_edges() const {
        std::vector<DecodedEdge> decoded;
        for (const GUT_SkipList& start : list.start_lists) {
            for (auto* row = velk::first_scanline(start); row; row = row->next) {
                for (auto* edge = velk::first_edge(*row); edge; edge = edge->next) {
                    if (edge->type != velk::EdgeType::segments) continue;
                    DecodedEdge d{edge, {{edge->key, row->key * 16 + edge->subpixel_y}}, edge->direction ? -1 : 1};
                    read_steps(*edge, d.points);
                    decoded.push_back(std::move(d));
                }
            }
        }
        return decoded;
    }

    static void read_steps(const VELK_EdgeEntry& edge, std::vector<velk::edges::Point>& points) {
        using namespace velk::segments;
        if (!edge.segments.data) return;
        Step step;
        const auto walk = [&](auto reader) {
            for (Read r; (r = reader.next(step)) == Read::step;) {
                points.push_back({points.back().x + step.dx, points.back().y + step.dy});
            }
        };
        if (edge.segments.reversed) {
            walk(Reader<Direction::backward>(edge.segments.data, edge.segments.length));
        } else {
            walk(Reader<Direction::forward>(edge.segments.data, edge.segments.length));
        }
    }
};

// The winding of segment a-b at sample (x, y) when it crosses the line y at or left of x: the half-open rule
// a.y <= y < b.y, exact in integers. A crossing on the sample counts as left of it, as the renderer takes it.
inline int32_t crossing_left(velk::edges::Point a, velk::edges::Point b, int64_t x, int64_t y) {
    int32_t sign = 1;
    if (a.y > b.y) {
        std::swap(a, b);
        sign = -1;
    }
    if (!(a.y <= y && y < b.y)) return 0;
    // crossing x = a.x + (y - a.y)(b.x - a.x)/(b.y - a.y) <= x
    const int64_t dy = int64_t{b.y} - a.y;
    return (int64_t{a.x} * dy + (y - a.y) * (int64_t{b.x} - a.x) <= x * dy) ? sign : 0;
}

}  // namespace test
