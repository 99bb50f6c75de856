/*
 * Checks which glyph a lookup returns when a display list, a face, a document or the global scope
 * holds the key, and when a glyph leaves the cache. Every fixture test gets its own arena, cache
 * and error record. Glyphs of the longer scopes are blocks of the allocator that KWGC_new hands
 * out, while a list glyph is just the address of a fixture member. A successful get marks a node
 * as in use until KWGC_glyph_release, so gets and releases come in pairs.
 */
#include "builder/kwgc/glyph_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class GlyphCache : public ::testing::Test {
protected:
    // The error record is set up first because KWGC_new takes it. KWGC_new also fills in
    // allocator_, which glyph() needs, hence the second assertion.
    void SetUp() override {
        GER_init(&errors_, nullptr, nullptr);
        arena_ = GAM_new_heap(4096, 0);
        cache_ = KWGC_new(arena_, GOS_default_services(), nullptr, &errors_, &allocator_);
        ASSERT_NE(cache_, nullptr);
        ASSERT_NE(allocator_, nullptr);
    }
    void TearDown() override {
        KWGC_delete(cache_);
        arena_->Delete(arena_);
    }
    // A glyph of a longer scope: one block of the cache's allocator.
    void* glyph() { return GMM_alloc(allocator_, 64); }
    // The get succeeds on a miss too and leaves found null, so a null result means "not cached"
    // and not "failed". The use ends before returning; a test that must hold a glyph calls
    // KWGC_glyph_get itself.
    void* find(KWGC_DlRecord* record, const KWGC_Key& key) {
        void* found = nullptr;
        KWGC_GlyphNode* in_use = nullptr;
        EXPECT_TRUE(KWGC_glyph_get(cache_, record, key, &found, &in_use));
        KWGC_glyph_release(cache_, in_use);
        return found;
    }

    GER_Inst errors_{};
    GAM_Inst* arena_ = nullptr;
    GMM_Inst* allocator_ = nullptr;
    KWGC_Instance* cache_ = nullptr;
    int list_glyph_ = 0;
};

TEST(GlyphHash, BucketsOfKnownKeys) {
    EXPECT_EQ(kwgc_bucket_of({{1, 2, 3, 4, 5}}), 477u);
    EXPECT_EQ(kwgc_bucket_of({{255, 0, 0, 1, 0}}), 3903u) << "the glyph index counts in its bytes 0 and 2";
    EXPECT_LT(kwgc_bucket_of({{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}), 8192u);
}

TEST_F(GlyphCache, AListGlyphIsFoundBeforeAGlobalOne) {
    const KWGC_Key key{{1, 2, 3, 4, 5}};
    void* global = glyph();
    ASSERT_TRUE(KWGC_glyph_cache(cache_, nullptr, global, key, KWGC_SCOPE_GLOBAL));
    KWGC_DlRecord *first = nullptr, *second = nullptr;
    ASSERT_TRUE(KWGC_display_list_begin(cache_, &errors_, 1, 1, &first));
    ASSERT_TRUE(KWGC_display_list_begin(cache_, &errors_, 1, 2, &second));
    // The key is already cached globally, yet the list may add it again: list glyphs are not
    // duplicates of longer-lived ones.
    ASSERT_TRUE(KWGC_glyph_cache(cache_, first, &list_glyph_, key, KWGC_SCOPE_LIST));
    EXPECT_EQ(find(first, key), &list_glyph_);
    EXPECT_EQ(find(second, key), global) << "another list sees only the global glyph";
    EXPECT_EQ(find(nullptr, key), global);
    EXPECT_FALSE(KWGC_glyph_cache(cache_, first, &list_glyph_, key, KWGC_SCOPE_LIST));
    EXPECT_EQ(errors_.code, 22000725u);

    // After this the record in first is finished, so later lookups use only second or null.
    ASSERT_TRUE(KWGC_display_list_finish(cache_, &errors_, 1, 1));
    EXPECT_EQ(find(second, key), global);
    ASSERT_TRUE(KWGC_display_list_finish(cache_, &errors_, 1, 2));
    const KWGC_Statistics statistics = KWGC_statistics(cache_);
    // The global glyph and the first list's make two; the refused duplicate is not counted.
    EXPECT_EQ(statistics.insertions, 2u);
    EXPECT_EQ(statistics.list_hits, 1u);
    // Two lookups through second and one without a list.
    EXPECT_EQ(statistics.global_hits, 3u);
}

TEST_F(GlyphCache, LongerScopesShareOneKeyOnce) {
    const KWGC_Key key{{7, 7, 7, 7, 7}};
    void* document = glyph();
    ASSERT_TRUE(KWGC_glyph_cache(cache_, nullptr, document, key, KWGC_SCOPE_DOCUMENT));
    void* face = glyph();
    EXPECT_FALSE(KWGC_glyph_cache(cache_, nullptr, face, key, KWGC_SCOPE_FACE)) << "duplicate of the document glyph";
    // A refused glyph still belongs to the caller, who has to free it.
    GMM_free(allocator_, face);
    ASSERT_TRUE(KWGC_doc_done(cache_, &errors_));
    EXPECT_EQ(find(nullptr, key), nullptr);
    EXPECT_FALSE(KWGC_glyph_cache(cache_, nullptr, &list_glyph_, key, KWGC_SCOPE_LIST)) << "no list, no list glyph";
}

TEST_F(GlyphCache, AGlyphInUseOutlivesTheEndOfItsFace) {
    const KWGC_Key key{{9, 8, 7, 6, 5}};
    ASSERT_TRUE(KWGC_glyph_cache(cache_, nullptr, glyph(), key, KWGC_SCOPE_FACE));
    void* found = nullptr;
    KWGC_GlyphNode* in_use = nullptr;
    // Calls the cache directly, not through find(), to keep the node in use across KWGC_face_done.
    ASSERT_TRUE(KWGC_glyph_get(cache_, nullptr, key, &found, &in_use));
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(KWGC_face_done(cache_, &errors_));
    EXPECT_EQ(find(nullptr, key), nullptr) << "out of the cache at once";
    std::memset(found, 0x5A, 64);  // still the user's to read; the sanitizers would see it freed
    EXPECT_EQ(KWGC_statistics(cache_).nodes_freed, 0u);
    KWGC_glyph_release(cache_, in_use);
    // The node is freed by its last release, not by the end of the face.
    EXPECT_EQ(KWGC_statistics(cache_).nodes_freed, 1u);
}

// A third is rounded up: of 1 glyph 1 goes, of 2 also 1, and of 9 go 3, leaving 0, 1 and 6.
TEST_F(GlyphCache, MinimiseTrimsTheOldestThirdOfEachScope) {
    struct Case {
        uint32_t glyphs, left;
    };
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{9, 6}}) {
        SCOPED_TRACE(c.glyphs);
        for (uint32_t i = 0; i < c.glyphs; ++i) {
            ASSERT_TRUE(KWGC_glyph_cache(cache_, nullptr, glyph(), {{i, 0, 0, 0, 1}}, KWGC_SCOPE_FACE));
        }
        uint32_t level = 1;
        EXPECT_TRUE(kwgc_memory_minimise(cache_, allocator_, &level));
        uint32_t left = 0;
        for (uint32_t i = 0; i < c.glyphs; ++i) left += find(nullptr, {{i, 0, 0, 0, 1}}) != nullptr;
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(find(nullptr, {{0, 0, 0, 0, 1}}), nullptr) << "the oldest goes first";
        // Empties the scope, since the next case adds the same keys from 0 again and they would be
        // refused as duplicates.
        ASSERT_TRUE(KWGC_face_done(cache_, &errors_));
    }
    // Level 0 reports success even with an empty cache, whereas level 1 reports whether anything
    // could be freed.
    uint32_t level = 0;
    EXPECT_TRUE(kwgc_memory_minimise(cache_, allocator_, &level));
    level = 1;
    EXPECT_FALSE(kwgc_memory_minimise(cache_, allocator_, &level)) << "nothing left to free";
}

TEST_F(GlyphCache, ListsBegunWhileCachingIsOffKeepNoRecord) {
    KWGC_DlRecord* record = nullptr;
    ASSERT_TRUE(KWGC_display_list_begin(cache_, &errors_, 1, 1, &record));
    // The refused call also clears record, although it still held the first list's pointer.
    EXPECT_FALSE(KWGC_display_list_begin(cache_, &errors_, 1, 1, &record));
    EXPECT_EQ(errors_.code, 22001226u);
    EXPECT_EQ(record, nullptr);
    ASSERT_TRUE(KWGC_display_list_finish(cache_, &errors_, 4, 4)) << "never begun: nothing changes";
    // Lists are finished by their two ids, so losing the record pointer above does no harm.
    ASSERT_TRUE(KWGC_display_list_finish(cache_, &errors_, 1, 1));
}

}  // namespace
