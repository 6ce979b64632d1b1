// Counted intrusive lists and the link-node lists built on them.
#include "kernel/kit/counted_list.h"

// Keeps nodes in a ring closed by the sentinel, so linking and unlinking need no special case for
// an empty list or for either end. LinkList holds elements in such a ring through link nodes that
// it allocates and frees itself.
void CountedList::append(ListNode* node) {
    node->next = &sentinel_;
    node->previous = sentinel_.previous;
    sentinel_.previous->next = node;
    sentinel_.previous = node;
    ++count_;
}

void CountedList::unlink(ListNode* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    // The node's own links are gone after this, so a walk that unlinks has to read next first.
    node->next = node->previous = nullptr;
    --count_;
}

void CountedList::detachAll() {
    sentinel_.next = sentinel_.previous = &sentinel_;
    count_ = 0;
}

namespace {

class LinkNode final : public KitObject, public ListLink {};

}  // namespace

bool LinkList::add(void* element) {
    LinkNode* link = new LinkNode;
    if (link == nullptr) return false;
    link->element = element;
    append(link);
    return true;
}

bool LinkList::remove(const void* element) {
    void* const key = const_cast<void*>(element);
    ListNode* node = listFindValueAt8(first(), end(), &key);
    if (node == end()) return false;
    unlink(node);
    // Cast in two steps because KitObject is LinkNode's first base: the compiler then moves the
    // pointer from the ListNode part back to the start of the allocation.
    delete static_cast<LinkNode*>(static_cast<ListLink*>(node));
    return true;
}

void LinkList::clear() {
    while (!empty()) {
        ListNode* node = first();
        unlink(node);
        delete static_cast<LinkNode*>(static_cast<ListLink*>(node));
    }
}

ListNode* listFindValueAt8(ListNode* first, ListNode* sentinel, void* const* value) {
    for (ListNode* node = first; node != sentinel; node = node->next) {
        if (static_cast<ListLink*>(node)->element == *value) return node;
    }
    return sentinel;
}
