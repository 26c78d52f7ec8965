// The shape of both libraries' registries of opened devices (internal; not
// installed): a singly linked list with the newest entry in front, a count
// of its entries, nodes allocated zero-filled one at a time and freed when
// removed. Allocation goes through calloc, so that no memory is a result
// the caller reports, not an exception.
//
// Node is the library's own record: a `next` pointer, the key member named
// by KeyMember, and the owner of what is open (a socket, a device). A node
// owns what it holds while it is listed; removing it hands the node, owner
// and all, back to the caller, who destroys it or keeps it.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace vk {

template <typename Node, typename Key, Key Node::*KeyMember>
class OpenedList {
    static_assert(std::is_nothrow_move_constructible_v<Node>, "nodes move without failing");

public:
    enum class Removed {
        Front,  // the newest entry had the key
        Behind, // a later entry had it
        Absent, // no entry had it
    };

    constexpr OpenedList() = default;
    OpenedList(const OpenedList &) = delete;
    OpenedList &operator=(const OpenedList &) = delete;

    // Builds a new front node from args once its memory is had. False when
    // no memory could be had: the list is unchanged and nothing was moved
    // out of args.
    template <typename... Args>
    bool emplace_front(Args &&...args)
    {
        void *memory = std::calloc(1, sizeof(Node));
        if (memory == nullptr)
            return false;
        Node *node = ::new (memory) Node(std::forward<Args>(args)...);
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

    // Unlinks and frees the first node with the key; what it held is moved
    // into `removed` first (when given) and destroyed with the node
    // otherwise.
    Removed remove(Key key, Node *removed = nullptr)
    {
        Node **link = &head_;
        for (bool front = true; *link != nullptr; link = &(*link)->next, front = false) {
            Node *node = *link;
            if (node->*KeyMember != key)
                continue;
            *link = node->next;
            --count_;
            if (removed != nullptr) {
                *removed = std::move(*node);
                removed->next = nullptr;
            }
            node->~Node();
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
