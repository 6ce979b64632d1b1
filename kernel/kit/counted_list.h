// Intrusive lists: doubly linked around a sentinel, with a count, held in a
// list object with a virtual destructor. Nodes are the elements themselves
// (they derive from ListNode) or link nodes that point to an element.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

struct ListNode {
    ListNode* next = nullptr;
    ListNode* previous = nullptr;
};

// Frees no node: element lists leave their elements to their owners.
class CountedList : public KitObject {
public:
    CountedList() { sentinel_.next = sentinel_.previous = &sentinel_; }
    ~CountedList() override { detachAll(); }

    ListNode* first() { return sentinel_.next; }
    ListNode* end() { return &sentinel_; }
    u32 count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // At the tail, before the sentinel.
    void append(ListNode* node);
    void unlink(ListNode* node);
    // Forgets every node without touching it.
    void detachAll();

private:
    ListNode sentinel_;
    u32 count_ = 0;
};

// Link node of an element list: {next, previous, element}.
struct ListLink : ListNode {
    void* element = nullptr;
};

// A list of link nodes: its destructor frees the links, never the elements.
class LinkList : public CountedList {
public:
    ~LinkList() override { clear(); }
    // False when the link cannot be allocated.
    bool add(void* element);
    // Unlinks and frees the first link to element; false when there is none.
    bool remove(const void* element);
    void clear();
};

// The first link node from first whose element word equals *value, or the
// sentinel when there is none.
ListNode* listFindValueAt8(ListNode* first, ListNode* sentinel, void* const* value);

// The same over element nodes of type Node (which derive from ListNode),
// comparing their field.
template <typename Node, typename Value>
ListNode* listFindValue(ListNode* first, ListNode* sentinel, Value Node::*field, const Value* value) {
    for (ListNode* node = first; node != sentinel; node = node->next) {
        if (static_cast<Node*>(node)->*field == *value) return node;
    }
    return sentinel;
}
