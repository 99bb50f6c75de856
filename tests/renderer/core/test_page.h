// Display lists built by hand in the records' own layout, and a painter that decides each pixel on its own from the
// same shapes, to hold the renderer's output to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "display_list/display_list.h"
#include "display_list/edges.h"
#include "display_list/fills.h"
#include "display_list/groups.h"
#include "display_list/levels.h"
#include "display_list/segment_codec.h"

namespace test {

constexpr uint8_t kWhite = 0xFF;

class TestPage {
public:
    struct Point {
        int32_t x, y;  // 1/16 pixel
    };

    TestPage(uint32_t width, uint32_t height) : list_(std::make_unique<VELK_DisplayList>()) {
        *list_ = VELK_DisplayList{};
        list_->width = width;
        list_->height = height;
        for (int f = 0; f < 7; ++f) {
            for (int o = 0; o < 4; ++o) {
                palettes_[f][o].family = static_cast<velk::EdgeFamily>(f);
                palettes_[f][o].orientation = static_cast<uint8_t>(o);
            }
        }
    }

    // An object level of the next priority in a flat colour. An opaque one hides what lies beneath it.
    VELK_ObjectLevel& level(uint8_t colour, bool non_zero = true, bool opaque = true) {
        GBC_Color& c = colours_.emplace_back();
        c = GBC_Color{};
        c.channels = 1;
        c.bits = 8;
        c.values[0] = colour;
        VELK_FillHandle& fill = fills_.emplace_back();
        fill = VELK_FillHandle{};
        fill.kind = velk::FillKind::direct8;
        fill.colour = &c;
        VELK_ObjectLevel& level = levels_.emplace_back();
        level = VELK_ObjectLevel{};
        level.head.number = static_cast<int32_t>(priorities_++);
        level.head.kind = velk::LevelKind::object;
        level.winding = non_zero;
        level.needs_backdrop = !opaque;
        level.state.direct_output = 1;
        level.fill = &fill;
        level.attribute = colour;
        // A plain copy of the source over all it covers.
        level.operator_type = velk::OperatorType::raster;
        level.op = velk::kRop2Copy;
        level.region_mask = 7;
        shapes_.push_back({&level, non_zero, {}, {}, {}, {}});
        return level;
    }

    // A clip of `object`, inside or outside its shape; its edges come from the shape calls with the returned level.
    VELK_ClipLevel& clip(VELK_ObjectLevel& object, velk::ClipSense sense, bool non_zero = true) {
        VELK_ClipLevel& clip = clips_.emplace_back();
        clip = VELK_ClipLevel{};
        clip.head.number = static_cast<int32_t>(priorities_++);
        clip.head.kind = velk::LevelKind::clip;
        clip.winding = non_zero;
        clip.sense = sense;
        clip.clipped = &object;
        if (sense == velk::ClipSense::inside) ++object.state.clip_counter;
        shapes_.push_back({reinterpret_cast<VELK_ObjectLevel*>(&clip), non_zero, {}, {}, {}, {}});
        shape_of(&object.head).clips.push_back({&clip.head, sense});
        return clip;
    }

    VELK_EdgeEntry& rectangle(VELK_Level* level, int32_t x, int32_t y, int32_t width, int32_t height) {
        VELK_EdgeEntry& entry = new_entry(level, velk::EdgeFamily::rectangle, 0, x * 16, y * 16);
        entry.type = velk::EdgeType::rectangle;
        entry.direction = 1;
        entry.rectangle = {width, height};
        shape_of(level).rectangles.push_back({x, y, width, height});
        return entry;
    }

    // A closed polygon of vector edges of one rotation kind (orientation 0 to 3), points in 1/16 pixel.
    void polygon(VELK_Level* level, const std::vector<Point>& points, uint8_t orientation = 0, bool reversed = false) {
        Shape& shape = shape_of(level);
        for (size_t i = 0; i < points.size(); ++i) {
            const Point a = points[i];
            const Point b = points[(i + 1) % points.size()];
            if (a.y == b.y) continue;
            const bool up = b.y < a.y;
            const Point top = up ? b : a;
            const Point bottom = up ? a : b;
            shape.edges.push_back({top, bottom, up});
            VELK_EdgeEntry& entry = new_entry(level, velk::EdgeFamily::pixel_centres, orientation, top.x, top.y);
            entry.type = velk::EdgeType::segments;
            entry.direction = up;
            std::vector<uint8_t>& bytes = data_.emplace_back(16, 0);
            // Long steps are cut so that each fits one code.
            std::vector<std::pair<int32_t, int32_t>> steps;
            int32_t dy = bottom.y - top.y, dx = bottom.x - top.x;
            steps.push_back({dy, dx});
            std::vector<uint8_t> forward;
            for (auto [sy, sx] : steps) {
                uint8_t code[velk::segments::kMaxStepBytes];
                const size_t count = velk::segments::encode_step<velk::segments::Direction::forward>(sx, sy, code);
                EXPECT_GT(count, 0u);
                forward.insert(forward.end(), code, code + count);
            }
            if (!reversed) {
                bytes.assign(forward.begin(), forward.end());
                bytes.push_back(0);
                entry.segments = {bytes.data(), 0, 0};
            } else {
                // The same steps stored to be read from the last byte down.
                bytes.clear();
                bytes.push_back(0);
                for (auto [sy, sx] : steps) {
                    uint8_t code[velk::segments::kMaxStepBytes];
                    const size_t count = velk::segments::encode_step<velk::segments::Direction::backward>(sx, sy, code);
                    bytes.insert(bytes.end(), code, code + count);
                }
                entry.segments = {bytes.data() + bytes.size() - 1, 0, 1};
            }
        }
    }

    // A 1-bit mask whose row 0 lies on line y: it is filed on the line above, where it crosses nothing yet.
    VELK_EdgeEntry& mask(VELK_Level* level, int32_t x, int32_t y, uint16_t width,
                         const std::vector<std::vector<uint8_t>>& rows, bool set_bits_paint = true,
                         uint8_t scale_shift = 0) {
        std::vector<uint8_t>& bytes = data_.emplace_back();
        for (const auto& row : rows) bytes.insert(bytes.end(), row.begin(), row.end());
        VELK_EdgeEntry& entry = new_entry(level, velk::EdgeFamily::bitmap, 0, x * 16, (y - 1) * 16);
        entry.type = velk::EdgeType::bitmap;
        entry.direction = 1;
        entry.bitmap.rows = bytes.data();
        entry.bitmap.polarity = set_bits_paint;
        entry.bitmap.scale_shift = scale_shift;
        entry.bitmap.width = width;
        entry.bitmap.height = static_cast<uint16_t>(rows.size());
        shape_of(level).masks.push_back({x, y, width, scale_shift, set_bits_paint, rows});
        return entry;
    }

    // Entries made from now on belong to group `id` of a group-structured list (-1: the page's own start lists).
    void in_group(int id) { group_ = id; }

    // The chain of start lists of a group or clip, hung on `lists` with each list naming `owner` (null for a clip).
    void attach(int id, GUT_SkipList& lists, VELK_HrGroup* owner) {
        VELK_ScanlineEdgeList* first = nullptr;
        VELK_ScanlineEdgeList* last = nullptr;
        for (auto& [key, list] : group_lists_) {
            if (key.first != id) continue;
            list->group = owner;
            if (last) {
                last->next = list;
            } else {
                first = list;
            }
            last = list;
        }
        lists = GUT_SkipList{};
        lists.links[0] = first;
    }

    // Links the entries of each line and the lines of each eighth of the page, as the builder leaves them.
    VELK_DisplayList& finish() {
        for (auto& [key, entries] : rows_) {
            const int32_t row = key.second;
            std::stable_sort(entries.begin(), entries.end(),
                             [](const VELK_EdgeEntry* a, const VELK_EdgeEntry* b) { return a->key < b->key; });
            VELK_ScanlineEdgeList& list = lists_.emplace_back();
            list = VELK_ScanlineEdgeList{};
            list.key = row;
            for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i]->next = entries[i + 1];
            list.edges.links[0] = entries.front();
            if (key.first >= 0) {
                group_lists_[key] = &list;
                continue;
            }
            const uint32_t chain = velk::start_list_of(row, list_->height);
            if (!chain_last_[chain]) {
                list_->start_lists[chain].links[0] = &list;
            } else {
                chain_last_[chain]->next = &list;
            }
            chain_last_[chain] = &list;
        }
        list_->statistics.levels = priorities_;
        return *list_;
    }

    VELK_DisplayList& list() { return *list_; }

    // What a pixel shows, decided from the shapes alone: the colour of the highest level whose shape holds the
    // pixel's sample point (its top-left corner for these edges) under all its clips, else white.
    uint8_t expected(int32_t x, int32_t y) const {
        const VELK_ObjectLevel* top = nullptr;
        for (const Shape& shape : shapes_) {
            if (shape.level->head.kind != velk::LevelKind::object || !holds(shape, x, y)) continue;
            bool clipped_out = false;
            for (const auto& [clip, sense] : shape.clips) {
                const bool inside = holds(shape_of_const(clip), x, y);
                if (inside != (sense == velk::ClipSense::inside)) clipped_out = true;
            }
            if (clipped_out) continue;
            if (!top || shape.level->head.number > top->head.number) top = shape.level;
        }
        return top ? static_cast<uint8_t>(top->fill->colour->values[0]) : kWhite;
    }

private:
    struct Edge {
        Point top, bottom;
        bool up;
    };
    struct Rectangle {
        int32_t x, y, width, height;
    };
    struct Mask {
        int32_t x, y, width, shift;
        bool set_bits_paint;
        std::vector<std::vector<uint8_t>> rows;
    };
    struct Shape {
        VELK_ObjectLevel* level;
        bool non_zero;
        std::vector<Edge> edges;
        std::vector<Rectangle> rectangles;
        std::vector<Mask> masks;
        std::vector<std::pair<VELK_Level*, velk::ClipSense>> clips;
    };

    Shape& shape_of(VELK_Level* level) {
        for (Shape& s : shapes_) {
            if (&s.level->head == level) return s;
        }
        ADD_FAILURE() << "no such level";
        return shapes_.front();
    }
    const Shape& shape_of_const(VELK_Level* level) const { return const_cast<TestPage*>(this)->shape_of(level); }

    static bool holds(const Shape& shape, int32_t x, int32_t y) {
        int32_t winding = 0;
        for (const Rectangle& r : shape.rectangles) {
            const int32_t x0 = std::min(r.x, r.x + r.width), x1 = std::max(r.x, r.x + r.width);
            if (x >= x0 && x < x1 && y >= r.y && y < r.y + r.height) winding += 1;
        }
        for (const Mask& m : shape.masks) {
            const int32_t column = (x - m.x) >> m.shift, row = (y - m.y) >> m.shift;
            if (x < m.x || y < m.y || column >= m.width || row >= int32_t(m.rows.size())) continue;
            const bool bit = (m.rows[row][column / 8] >> (7 - column % 8)) & 1;
            if (bit == m.set_bits_paint) winding += 1;
        }
        const int64_t sx = 16 * int64_t{x}, sy = 16 * int64_t{y};
        for (const Edge& e : shape.edges) {
            if (!(e.top.y <= sy && sy < e.bottom.y)) continue;
            // The crossing X at the sample line is at or left of the sample point: X <= sx, exactly.
            const int64_t dy = e.bottom.y - e.top.y, dx = e.bottom.x - e.top.x;
            if (int64_t{e.top.x} * dy + (sy - e.top.y) * dx <= sx * dy) winding += e.up ? 1 : -1;
        }
        return shape.non_zero ? winding != 0 : (winding & 1) != 0;
    }

    VELK_EdgeEntry& new_entry(VELK_Level* level, velk::EdgeFamily family, uint8_t orientation, int32_t x, int32_t y) {
        VELK_EdgeEntry& entry = entries_.emplace_back();
        entry = VELK_EdgeEntry{};
        entry.key = x;
        entry.palette = &palettes_[static_cast<int>(family)][orientation];
        entry.levels = level;
        entry.subpixel_y = static_cast<uint8_t>(y & 15);
        rows_[{group_, y >> 4}].push_back(&entry);
        return entry;
    }

    std::unique_ptr<VELK_DisplayList> list_;
    VELK_EdgeTypePaletteEntry palettes_[7][4]{};
    std::deque<GBC_Color> colours_;
    std::deque<VELK_FillHandle> fills_;
    std::deque<VELK_ObjectLevel> levels_;
    std::deque<VELK_ClipLevel> clips_;
    std::deque<VELK_EdgeEntry> entries_;
    std::deque<VELK_ScanlineEdgeList> lists_;
    std::deque<std::vector<uint8_t>> data_;
    std::deque<Shape> shapes_;
    std::map<std::pair<int, int32_t>, std::vector<VELK_EdgeEntry*>> rows_;  // by group and row
    std::map<std::pair<int, int32_t>, VELK_ScanlineEdgeList*> group_lists_;
    int group_ = -1;
    VELK_ScanlineEdgeList* chain_last_[VELK_START_LISTS] = {};
    uint32_t priorities_ = 0;
};

}  // namespace test
