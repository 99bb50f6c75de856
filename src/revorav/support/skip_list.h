// An intrusive skip list keyed by an integer or an address. Making a node and inserting it are separate steps, and
// inserting cannot fail, so a batch of nodes can be committed all or nothing. Equal keys stay in insertion order.
//
// A node has the members `key`, `next` (the plain sorted chain) and `height`. Its upper links lie behind it in
// memory, so a copy of a node can be walked but not searched.
#pragma once

#include <revorav/utility.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <new>

namespace revorav {

template <class Node>
using SkipKey = decltype(Node::key);

namespace skip_list_detail {

// Address keys are ordered by std::less: the built-in < leaves unrelated addresses unordered.
template <class Key>
constexpr bool before(const Key& a, const Key& b) {
    return std::less<>{}(a, b);
}

template <class Node>
Node*& link(Node* node, int level) {
    return level == 0 ? node->next : reinterpret_cast<Node**>(node + 1)[level - 1];
}

// A null node stands for the head.
template <class Node>
Node* after(const GUT_SkipList& list, Node* node, int level) {
    return node ? link(node, level) : static_cast<Node*>(list.links[level]);
}

template <class Node>
void set_after(GUT_SkipList& list, Node* node, int level, Node* next) {
    if (node) {
        link(node, level) = next;
    } else {
        list.links[level] = next;
    }
}

// At each level, the last node that `passes`.
template <class Node, class Passes>
std::array<Node*, GUT_SKIP_LIST_LEVELS> descend(const GUT_SkipList& list, Passes passes) {
    std::array<Node*, GUT_SKIP_LIST_LEVELS> path;
    Node* node = nullptr;
    for (int level = GUT_SKIP_LIST_LEVELS - 1; level >= 0; --level) {
        for (Node* next; (next = after(list, node, level)) && passes(next->key);) node = next;
        path[level] = node;
    }
    return path;
}

}  // namespace skip_list_detail

// One node in eight rises a level. The serial is mixed so that no pattern in the input can line up with it.
constexpr uint8_t skip_list_height(uint32_t serial) {
    const uint32_t mixed = (serial + 1) * 0x9E3779B1u;
    return static_cast<uint8_t>(std::min<int>(1 + std::countl_zero(mixed) / 3, GUT_SKIP_LIST_LEVELS));
}

template <class Node>
constexpr size_t skip_list_node_size(int height) {
    return sizeof(Node) + (height - 1) * sizeof(Node*);
}

// A value-initialised node in allocate(bytes), or null. `serial` is a counter of the caller's that decides heights.
template <class Node, class Allocate>
[[nodiscard]] Node* GUT_create_int_skip_list_node(Allocate&& allocate, SkipKey<Node> key, uint32_t& serial) {
    const uint8_t height = skip_list_height(serial++);
    void* memory = allocate(skip_list_node_size<Node>(height));
    if (!memory) return nullptr;
    Node* node = new (memory) Node();
    node->key = key;
    node->height = height;
    return node;
}

template <class Node>
void GUT_insert_int_skip_list_node(GUT_SkipList& list, Node* node) {
    using namespace skip_list_detail;
    // Past every equal key, so that equal keys keep their order of insertion.
    const auto path = descend<Node>(list, [key = node->key](auto other) { return !before(key, other); });
    for (int level = 0; level < node->height; ++level) {
        link(node, level) = after(list, path[level], level);
        set_after(list, path[level], level, node);
    }
}

template <class Node>
Node* skip_list_first(const GUT_SkipList& list) {
    return static_cast<Node*>(list.links[0]);
}

// The first node whose key is not below `key`.
template <class Node>
Node* skip_list_lower_bound(const GUT_SkipList& list, SkipKey<Node> key) {
    using namespace skip_list_detail;
    return after(list, descend<Node>(list, [key](auto other) { return before(other, key); })[0], 0);
}

// The last node whose key is not above `key`.
template <class Node>
Node* skip_list_floor(const GUT_SkipList& list, SkipKey<Node> key) {
    using namespace skip_list_detail;
    return descend<Node>(list, [key](auto other) { return !before(key, other); })[0];
}

template <class Node>
Node* GUT_find_int_skip_list_node(const GUT_SkipList& list, SkipKey<Node> key) {
    Node* node = skip_list_lower_bound<Node>(list, key);
    return node && node->key == key ? node : nullptr;
}

// The node must be on the list.
template <class Node>
void skip_list_remove(GUT_SkipList& list, Node* node) {
    using namespace skip_list_detail;
    const auto path = descend<Node>(list, [key = node->key](auto other) { return before(other, key); });
    // Equal keys lie between the path and the node.
    for (int level = 0; level < node->height; ++level) {
        Node* previous = path[level];
        while (after(list, previous, level) != node) previous = after(list, previous, level);
        set_after(list, previous, level, link(node, level));
    }
}

// Makes `list` a plain chain from `first`, which can be walked but no longer searched.
inline void skip_list_set_chain(GUT_SkipList& list, void* first) {
    list = {{first}};
}

}  // namespace revorav
