// Delegate lists: registration, unsubscription and the end of a walk.
#include "kernel/kit/delegate.h"

namespace {

void freeNode(CountedList* list, ListNode* node) {
    list->unlink(node);
    delete static_cast<DelegateBase*>(node);
}

// Frees the nodes of target (every node when target is null).
void freeNodesOf(CountedList* list, const void* target) {
    for (ListNode* node = list->first(); node != list->end();) {
        ListNode* next = node->next;
        if (target == nullptr || static_cast<DelegateBase*>(node)->target == target) freeNode(list, node);
        node = next;
    }
}

}  // namespace

DelegateList::~DelegateList() {
    freeNodesOf(&deferred_, nullptr);
    freeNodesOf(&nodes_, nullptr);
}

void DelegateList::append(DelegateBase* node) {
    // A callback of this CPU's walk already holds the lock.
    if (walkedBy(currentCpu())) {
        deferred_.append(node);
        return;
    }
    LockGuard guard(&lock_);
    nodes_.append(node);
}

void DelegateList::unsubscribe(const void* target) {
    if (target == nullptr) return;
    if (walkedBy(currentCpu())) {
        // The walk goes on over these nodes: mark them, free them after it.
        for (ListNode* node = nodes_.first(); node != nodes_.end(); node = node->next) {
            DelegateBase* delegate = static_cast<DelegateBase*>(node);
            if (delegate->target != target) continue;
            delegate->enabled = 0;
            purgePending_ = 1;
        }
        freeNodesOf(&deferred_, target);
        return;
    }
    LockGuard guard(&lock_);
    freeNodesOf(&nodes_, target);
}

void DelegateList::clear() {
    if (walkedBy(currentCpu())) {
        for (ListNode* node = nodes_.first(); node != nodes_.end(); node = node->next) {
            static_cast<DelegateBase*>(node)->enabled = 0;
        }
        purgePending_ = 1;
        freeNodesOf(&deferred_, nullptr);
        return;
    }
    LockGuard guard(&lock_);
    freeNodesOf(&nodes_, nullptr);
}

void DelegateList::endWalk() {
    walker_ = 0;
    if (purgePending_ != 0) {
        for (ListNode* node = nodes_.first(); node != nodes_.end();) {
            ListNode* next = node->next;
            if (static_cast<DelegateBase*>(node)->enabled == 0) freeNode(&nodes_, node);
            node = next;
        }
        purgePending_ = 0;
    }
    while (!deferred_.empty()) {
        ListNode* node = deferred_.first();
        deferred_.unlink(node);
        nodes_.append(node);
    }
}
