// The reference host's face keeps the advances and boxes it has measured. A face that keeps them must answer every
// callback as one that measures each glyph afresh, and pages built on either must give the same display lists.
#include "host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::unique_ptr<host::Font> open_font(uint32_t metric_slots) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error, metric_slots);
    EXPECT_TRUE(font) << error;
    return font;
}

// Everything a walk through the font interface hands back, in the order it came, as bytes.
class Answers {
public:
    template <class T>
    void add(const T& value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Starts the string and takes every glyph index, with or without a box; with `outlines` each glyph is also fetched,
// which loads it into the face.
void walk(host::Font& font, const host::Text& text, float size, bool boxes, bool outlines, Answers* answers) {
    const VYM_FontInterface& f = *font.interface();
    const GGO_Xform transform{1, 0, 0, -1, 10, 20};
    GGO_Xform matrix{};
    uint32_t handle = 0, flags = 0;
    const bool started =
        f.string_start(f.context, font.font(size), &transform, 1, 1, &text, 0.0, &handle, &matrix, &flags);
    answers->add(started);
    for (int n = 0; started && n < 1000; ++n) {
        bool more = false;
        uint32_t id = 0, variant = 0;
        GGO_Point advance{-1, -1};
        GGO_Box box{1, 1, -1, -1};
        const bool ok = f.glyph_index_get(f.context, &more, &id, &variant, &advance, boxes ? &box : nullptr);
        answers->add(ok);
        answers->add(more);
        if (!ok || !more) break;
        answers->add(id);
        answers->add(variant);
        answers->add(advance);
        answers->add(box);
        if (outlines) {
            bool changed = false;
            GFI_Glyph glyph{};
            GGO_Xform glyph_matrix = matrix;
            uint32_t glyph_flags = flags;
            answers->add(f.glyph_get(f.context, id, &changed, &glyph_matrix, &glyph_flags, &glyph));
            answers->add(glyph_matrix);
            answers->add(glyph.path ? glyph.path->subpath_count : 0u);
        }
    }
}

// Code points as UTF-8: plain letters, Latin-1, Greek and Cyrillic beyond 256, an ideograph the face lacks, and bytes
// that do not make a code point.
const std::vector<std::string> kPieces = {
    "a", "e", "m", "W", " ", ".", "\xc3\xa9", "\xc3\x9f", "\xce\xb1", "\xd0\x96", "\xe4\xb8\x80", "\xff", "\x80"};
const float kSizes[] = {6, 10, 10.5f, 12, 36, 83.333f};

TEST(HostFont, AKeptMeasureAnswersAsAFreshOne) {
    // No slots measures every time; four slots are taken over all the time; the default keeps a page's glyphs.
    auto fresh = open_font(0);
    auto crowded = open_font(4);
    auto roomy = open_font(host::Font::kMetricSlots);
    ASSERT_TRUE(fresh && crowded && roomy);
    std::mt19937 random(20261229);
    for (int round = 0; round < 400; ++round) {
        host::Text text;
        const int pieces = int(random() % 24);
        for (int k = 0; k < pieces; ++k) text.utf8 += kPieces[random() % kPieces.size()];
        text.bitmaps = random() % 8 == 0;  // a bitmap is rendered at another size, which is then set back
        const float size = kSizes[random() % std::size(kSizes)];
        const bool boxes = random() % 4 != 0, outlines = random() % 3 == 0;
        // Measuring a line sets the face to its own size between strings.
        const float measured = kSizes[random() % std::size(kSizes)];
        Answers a, b, c;
        for (auto [font, answers] : {std::pair{fresh.get(), &a}, {crowded.get(), &b}, {roomy.get(), &c}}) {
            walk(*font, text, size, boxes, outlines, answers);
            answers->add(font->advance(text.utf8, measured));
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": \"" + text.utf8 + "\" at " + std::to_string(size));
        ASSERT_EQ(a.bytes(), b.bytes());
        ASSERT_EQ(a.bytes(), c.bytes());
    }
}

// Blocks handed out in order from one region, cleared, and never taken back until the next page: a page built twice
// on it makes the same requests, gets the same addresses, and so leaves the same bytes wherever it built the same.
class RegionArena : public GAM_Inst {
public:
    static constexpr size_t kBlockBytes = 65536;
    explicit RegionArena(size_t blocks) : GAM_Inst(GAM_default_operations()), region_(blocks * kBlockBytes) {
        Delete = [](GAM_Inst*) {};
        GetBlockSize = [](GAM_Inst*) { return kBlockBytes; };
        AllocBlock = [](GAM_Inst* arena, void** first, uint32_t count, uint32_t, uint32_t) {
            return static_cast<RegionArena*>(arena)->take(first, count);
        };
        FreeBlock = [](GAM_Inst*, void*, uint32_t) {};
    }
    bool holds(uint64_t address) const {
        const auto start = reinterpret_cast<uintptr_t>(region_.data());
        return address >= start && address - start < region_.size();
    }
    void start_again() {
        std::fill(region_.begin(), region_.begin() + std::ptrdiff_t(used_), uint8_t{0});
        used_ = 0;
    }

private:
    bool take(void** first, uint32_t count) {
        if (count == 0 || region_.size() - used_ < count * kBlockBytes) return false;
        *first = region_.data() + used_;
        used_ += count * kBlockBytes;
        return true;
    }
    std::vector<uint8_t> region_;
    size_t used_ = 0;
};

// A finished list as it stood: the bytes of each of its blocks, in the order the list took them, and its figures.
struct ListCopy {
    std::vector<std::vector<uint8_t>> blocks;
    VELK_DisplayListStatistics statistics{};
};

ListCopy copy_list(const VELK_DisplayList& list) {
    ListCopy copy;
    const size_t bytes = list.block_provider->block_size(list.block_provider);
    const uint64_t per_chunk = list.block_list_chunk_size / 8;
    uint64_t left = list.block_list_count;
    for (const uint64_t* chunk = list.block_list_first_chunk; chunk && left != 0;) {
        for (uint64_t i = 0; i + 1 < per_chunk && left != 0; ++i, --left) {
            const auto* block = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(chunk[i]));
            copy.blocks.emplace_back(block, block + bytes);
        }
        chunk = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk - 1]));
    }
    copy.statistics = list.statistics;
    return copy;
}

// The address of a host object, which lives on the process heap and so moves from build to build; a list names such
// objects (its colour tickets and converters) but does not hold them.
bool host_address(uint64_t word, const RegionArena& memory, const RegionArena& lists) {
    return word >= 0x10000 && word < (uint64_t{1} << 47) && !memory.holds(word) && !lists.holds(word);
}

// Two lists are the same when their blocks hold the same bytes, but where both name a host object.
testing::AssertionResult same_list(const ListCopy& a, const ListCopy& b, const RegionArena& memory,
                                   const RegionArena& lists) {
    if (std::memcmp(&a.statistics, &b.statistics, sizeof a.statistics) != 0)
        return testing::AssertionFailure() << "the lists' figures differ";
    if (a.blocks.size() != b.blocks.size())
        return testing::AssertionFailure()
               << "the lists hold " << a.blocks.size() << " and " << b.blocks.size() << " blocks";
    for (size_t k = 0; k < a.blocks.size(); ++k) {
        for (size_t at = 0; at + 8 <= a.blocks[k].size(); at += 8) {
            uint64_t x = 0, y = 0;
            std::memcpy(&x, &a.blocks[k][at], 8);
            std::memcpy(&y, &b.blocks[k][at], 8);
            if (x != y && !(host_address(x, memory, lists) && host_address(y, memory, lists)))
                return testing::AssertionFailure() << "block " << k << " differs at byte " << at;
        }
    }
    return testing::AssertionSuccess();
}

// Builds a page on `font` with its memory from `memory` and `lists`, and keeps its final list instead of rendering it.
ListCopy build(host::Font& font, RegionArena& memory, RegionArena& lists, uint32_t width, uint32_t height,
               const std::function<bool(host::Page&)>& draw) {
    memory.start_again();
    lists.start_again();
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = width, options.height = height;
    options.font = &font;
    // A group-structured list keys each group by its clips' ids, which the host draws from a process-wide counter and
    // so differ from one build to the next; the font's measures shape a plain list as they do a group-structured one.
    options.group_structure = false;
    options.arena = &memory;
    options.list_arena = &lists;
    ListCopy copy;
    options.render.final_list = [&](VELK_DisplayList* list) {
        copy = copy_list(*list);
        return true;
    };
    host::Page page(options);
    EXPECT_TRUE(draw(page) && page.finish()) << page.error();
    EXPECT_EQ(page.layers(), 0);
    return copy;
}

// Lines of random words of 10 points on A4 at 600 dpi, as a page of running text sets them.
bool draw_text_page(host::Page& page, host::Font& font, uint32_t seed) {
    std::mt19937 random(seed);
    const float size = 10.0f / 72 * 600;
    const double margin = 300, right = 4960 - margin;
    size_t glyphs = 0;
    for (int line = 0; glyphs < 5000; ++line) {
        std::string text;
        for (;;) {
            std::string word;
            for (int k = 2 + int(random() % 8); k > 0; --k) word += char('a' + random() % 26);
            const std::string longer = text.empty() ? word : text + " " + word;
            if (margin + font.advance(longer, size) > right) break;
            text = longer;
        }
        glyphs += text.size();
        const host::Paint ink = host::rgb(float(random() % 128) / 255, 0.2f, float(random() % 128) / 255);
        if (!page.text(font, text, margin, margin + size + line * 1.2 * size, size, ink)) return false;
    }
    return true;
}

TEST(HostFont, PagesBuildTheSameListsOnAKeptMeasure) {
    auto fresh = open_font(0);
    auto kept = open_font(host::Font::kMetricSlots);
    ASSERT_TRUE(fresh && kept);
    RegionArena memory(512), lists(512);
    for (const host::SamplePage& sample : host::sample_pages()) {
        SCOPED_TRACE(sample.name);
        const auto page_on = [&](host::Font& font) {
            return build(font, memory, lists, 850, 1100,
                         [&](host::Page& page) { return sample.draw(page, font, 1.0); });
        };
        const ListCopy plain = page_on(*fresh);
        ASSERT_TRUE(same_list(plain, page_on(*fresh), memory, lists)) << "a page built twice on one face";
        EXPECT_TRUE(same_list(plain, page_on(*kept), memory, lists));
        EXPECT_TRUE(same_list(plain, page_on(*kept), memory, lists))
            << "on a face that has measured the page's glyphs already";
    }
    const auto text_on = [&](host::Font& font) {
        return build(font, memory, lists, 4960, 7016, [&](host::Page& page) { return draw_text_page(page, font, 7); });
    };
    const ListCopy plain = text_on(*fresh);
    EXPECT_TRUE(same_list(plain, text_on(*kept), memory, lists));
    EXPECT_TRUE(same_list(plain, text_on(*kept), memory, lists));
}

}  // namespace
