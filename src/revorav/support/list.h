// Intrusive lists. They own nothing and hold no pointer to themselves, so zeros are an empty list and a list can be
// moved by copying its bytes.
#pragma once

#include <cstddef>

namespace revorav {

// A view of a singly linked chain for range-for. It reads each link before the body runs, so the body may unlink or
// free the node that it is given.
template <class Node, class Next>
class ChainView {
public:
    class Iterator {
    public:
        explicit Iterator(Node* node) : node_(node), next_(node ? Next{}(node) : nullptr) {}
        Node& operator*() const { return *node_; }
        Iterator& operator++() { return *this = Iterator(next_); }
        bool operator!=(const Iterator& other) const { return node_ != other.node_; }

    private:
        Node* node_;
        Node* next_;
    };

    explicit ChainView(Node* first) : first_(first) {}
    Iterator begin() const { return Iterator(first_); }
    Iterator end() const { return Iterator(nullptr); }

private:
    Node* first_;
};

struct NextMember {
    template <class Node>
    Node* operator()(Node* node) const {
        return node->next;
    }
};

// for (Node& node : chain(first)), for nodes with a member `next`.
template <class Node>
ChainView<Node, NextMember> chain(Node* first) {
    return ChainView<Node, NextMember>(first);
}

template <class Node>
struct ListLink {
    Node* previous = nullptr;
    Node* next = nullptr;
};

// A doubly linked list through the member `Link`; a node with several links can be on several lists.
template <class Node, ListLink<Node> Node::*Link = &Node::link>
class List {
public:
    bool empty() const { return !first_; }
    size_t size() const { return size_; }
    Node* front() const { return first_; }
    Node* back() const { return last_; }
    static Node* next(const Node* node) { return (node->*Link).next; }
    static Node* previous(const Node* node) { return (node->*Link).previous; }

    // A null position is the end.
    void insert_before(Node* position, Node* node) {
        Node* before = position ? previous(position) : last_;
        node->*Link = {before, position};
        (before ? (before->*Link).next : first_) = node;
        (position ? (position->*Link).previous : last_) = node;
        ++size_;
    }
    void push_front(Node* node) { insert_before(first_, node); }
    void push_back(Node* node) { insert_before(nullptr, node); }

    void remove(Node* node) {
        const auto [before, after] = node->*Link;
        (before ? (before->*Link).next : first_) = after;
        (after ? (after->*Link).previous : last_) = before;
        node->*Link = {};
        --size_;
    }

    Node* pop_front() {
        Node* node = first_;
        if (node) remove(node);
        return node;
    }

    // The body of a loop may remove the node that it is given.
    auto begin() const { return ChainView<Node, Next>(first_).begin(); }
    auto end() const { return ChainView<Node, Next>(first_).end(); }

private:
    struct Next {
        Node* operator()(Node* node) const { return next(node); }
    };

    Node* first_ = nullptr;
    Node* last_ = nullptr;
    size_t size_ = 0;
};

}  // namespace revorav
