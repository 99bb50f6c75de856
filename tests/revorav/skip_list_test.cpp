/*
 * Compares an intrusive skip list with std::multimap used as a reference model. The fixture
 * creates nodes through a callback, keeps their malloc'd memory until it is destroyed itself, and
 * gives each node an id that tells equal keys apart. Random inserts and removals are applied to
 * list and model in step, and lookups are compared by id, so the order among duplicates is checked
 * along with the order of keys.
 */
#include "revorav/support/skip_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace revorav;

template <class Key>
struct Node {
    Key key;
    Node* next;
    uint8_t height;
    int id;
};

// Owns the nodes' memory, as an arena would.
template <class Key>
struct Fixture {
    using N = Node<Key>;
    GUT_SkipList list{};
    uint32_t serial = 0;
    // Nothing is freed before the fixture goes, so a node taken out of the list still has valid
    // memory behind it.
    std::vector<std::unique_ptr<void, decltype(&std::free)>> memory;

    N* insert(Key key, int id) {
        N* node = GUT_create_int_skip_list_node<N>(
            [this](size_t bytes) { return memory.emplace_back(std::malloc(bytes), &std::free).get(); }, key, serial);
        node->id = id;
        GUT_insert_int_skip_list_node(list, node);
        return node;
    }

    std::vector<int> ids() const {
        std::vector<int> out;
        for (N* node = skip_list_first<N>(list); node; node = node->next) out.push_back(node->id);
        return out;
    }

    // Every upper level must be the ordered subsequence of the nodes that reach it.
    void check_levels() const {
        for (int level = 1; level < GUT_SKIP_LIST_LEVELS; ++level) {
            N* upper = static_cast<N*>(list.links[level]);
            for (N* node = skip_list_first<N>(list); node; node = node->next) {
                // A node of height 3 is linked on levels 0, 1 and 2, so it is passed over from
                // level 3 upwards.
                if (node->height <= level) continue;
                // The assertion returns as soon as the chains part, so link() is not reached with
                // a null upper while nodes are left over.
                ASSERT_EQ(upper, node) << "level " << level;
                upper = skip_list_detail::link(upper, level);
            }
            ASSERT_EQ(upper, nullptr) << "level " << level;
        }
    }
};

// A multimap keeps equal keys in insertion order, so comparing with this sequence demands the same
// of the list.
template <class Key>
std::vector<int> ids_of(const std::multimap<Key, int>& model) {
    std::vector<int> out;
    for (const auto& [key, id] : model) out.push_back(id);
    return out;
}

TEST(SkipList, AgreesWithAMultimap) {
    std::mt19937 random(11);
    Fixture<uint32_t> fixture;
    std::multimap<uint32_t, int> model;
    std::map<int, Node<uint32_t>*> nodes;
    for (int step = 0; step < 6000; ++step) {
        const uint32_t key = random() % 300;  // many duplicates
        // About a quarter of the steps remove a node, so the list grows to roughly 3,000 nodes
        // over 300 keys, some ten duplicates a key.
        if (random() % 4 == 0 && !nodes.empty()) {
            auto victim = std::next(nodes.begin(), random() % nodes.size());
            const auto range = model.equal_range(victim->second->key);
            // Erasing by key would drop all duplicates from the model, so the entry with the
            // victim's id is looked up.
            model.erase(std::find_if(range.first, range.second, [&](auto& e) { return e.second == victim->first; }));
            skip_list_remove(fixture.list, victim->second);
            nodes.erase(victim);
        } else {
            nodes[step] = fixture.insert(key, step);
            model.emplace(key, step);
        }

        const auto lower = model.lower_bound(key);
        const Node<uint32_t>* found = skip_list_lower_bound<Node<uint32_t>>(fixture.list, key);
        ASSERT_EQ(found ? found->id : -1, lower == model.end() ? -1 : lower->second) << "lower bound of " << key;
        const Node<uint32_t>* exact = GUT_find_int_skip_list_node<Node<uint32_t>>(fixture.list, key);
        ASSERT_EQ(exact ? exact->id : -1, lower != model.end() && lower->first == key ? lower->second : -1);
        const auto upper = model.upper_bound(key);
        const Node<uint32_t>* floor = skip_list_floor<Node<uint32_t>>(fixture.list, key);
        // The floor is the last of several equal keys, while the lower bound is the first: among
        // 4, 7, 7 the two differ for key 7.
        ASSERT_EQ(floor ? floor->id : -1, upper == model.begin() ? -1 : std::prev(upper)->second);
        if (step % 500 == 0) {
            ASSERT_NO_FATAL_FAILURE(fixture.check_levels());
        }
    }
    EXPECT_EQ(fixture.ids(), ids_of(model));
    ASSERT_NO_FATAL_FAILURE(fixture.check_levels());

    // Emptied node by node, from the middle outwards.
    while (!nodes.empty()) {
        auto middle = std::next(nodes.begin(), nodes.size() / 2);
        skip_list_remove(fixture.list, middle->second);
        nodes.erase(middle);
    }
    EXPECT_EQ(fixture.list.links[0], nullptr);
    ASSERT_NO_FATAL_FAILURE(fixture.check_levels());
}

TEST(SkipList, OrdersAddressKeys) {
    std::vector<char> storage(64);
    std::mt19937 random(3);
    Fixture<const char*> fixture;
    std::multimap<const char*, int> model;
    for (int i = 0; i < 500; ++i) {
        const char* key = &storage[random() % storage.size()];
        fixture.insert(key, i);
        model.emplace(key, i);
    }
    EXPECT_EQ(fixture.ids(), ids_of(model));
    const Node<const char*>* found = skip_list_lower_bound<Node<const char*>>(fixture.list, &storage[32]);
    EXPECT_EQ(found->id, model.lower_bound(&storage[32])->second);
}

TEST(SkipList, HeightsAreDeterministicAndSpreadOut) {
    int raised = 0;
    for (uint32_t serial = 0; serial < 8000; ++serial) {
        const uint8_t height = skip_list_height(serial);
        ASSERT_GE(height, 1);
        ASSERT_LE(height, GUT_SKIP_LIST_LEVELS);
        raised += height > 1;
    }
    // One height in eight is expected to exceed 1, and 8000 / 8 = 1000.
    EXPECT_NEAR(raised, 1000, 150);
    // Sorted input must not line up with the heights: a run of keys still reaches the upper levels.
    Fixture<uint32_t> fixture;
    for (uint32_t key = 0; key < 4096; ++key) fixture.insert(key, static_cast<int>(key));
    EXPECT_NE(fixture.list.links[3], nullptr);
}

TEST(SkipList, AFailedAllocationGivesNoNode) {
    uint32_t serial = 0;
    // The creator must hand the null on instead of writing the key through it.
    EXPECT_EQ(GUT_create_int_skip_list_node<Node<uint32_t>>([](size_t) { return nullptr; }, 5, serial), nullptr);
}

TEST(SkipList, AChainCanBeWalkedButHoldsNoUpperLinks) {
    Fixture<uint32_t> fixture;
    for (uint32_t key : {5u, 1u, 3u}) fixture.insert(key, static_cast<int>(key));
    GUT_SkipList loaded{};
    skip_list_set_chain(loaded, fixture.list.links[0]);
    for (int level = 1; level < GUT_SKIP_LIST_LEVELS; ++level) EXPECT_EQ(loaded.links[level], nullptr);
    std::vector<uint32_t> keys;
    for (auto* node = skip_list_first<Node<uint32_t>>(loaded); node; node = node->next) keys.push_back(node->key);
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 3, 5}));
}

}  // namespace
