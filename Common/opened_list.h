// The shape of both libraries' registries of opened devices (internal; not
// installed): a singly linked list with the newest entry in front, a count
// of its entries, nodes allocated zero-filled one at a time and freed when
// removed. Allocation goes through calloc, so that no memory is a result
// the caller reports, not an exception.
//
// Node is the library's own record: plain data with a `next` pointer and
// the key member named by KeyMember. The list neither opens nor closes
// what a node holds; its library does.
#pragma once

#include <cstdlib>
#include <type_traits>

namespace vk {

template <typename Node, typename Key, Key Node::*KeyMember>
class OpenedList {
    static_assert(std::is_trivially_copyable_v<Node>, "nodes are plain records");

public:
    enum class Removed {
        Front,  // the newest entry had the key
        Behind, // a later entry had it
        Absent, // no entry had it
    };

    OpenedList() = default;
    OpenedList(const OpenedList &) = delete;
    OpenedList &operator=(const OpenedList &) = delete;

    // Copies `fields` (but its next pointer) into a new front node. False
    // when no memory could be had; the list is unchanged then.
    bool push_front(const Node &fields)
    {
        auto *node = static_cast<Node *>(std::calloc(1, sizeof(Node)));
        if (node == nullptr)
            return false;
        *node = fields;
        node->next = head_;
        head_ = node;
        ++count_;
        return true;
    }

    // The first node (newest first) with the key, or null.
    Node *find(Key key) const
    {
        for (Node *node = head_; node != nullptr; node = node->next)
            if (node->*KeyMember == key)
                return node;
        return nullptr;
    }

    // Unlinks and frees the first node with the key; `removed` (when given)
    // receives a copy of it first.
    Removed remove(Key key, Node *removed = nullptr)
    {
        Node **link = &head_;
        for (bool front = true; *link != nullptr; link = &(*link)->next, front = false) {
            Node *node = *link;
            if (node->*KeyMember != key)
                continue;
            if (removed != nullptr)
                *removed = *node;
            *link = node->next;
            --count_;
            std::free(node);
            return front ? Removed::Front : Removed::Behind;
        }
        return Removed::Absent;
    }

    const Node *head() const { return head_; }
    int count() const { return count_; }

private:
    Node *head_ = nullptr;
    int count_ = 0;
};

} // namespace vk
