// The system's sequences: one doubly linked list template with separate
// iterators. `stringlist` (first in, first out, the answer type of every
// "all values" operation), `pairlist` of (string, number) pairs, `ptrlist` of
// pointer-sized values (also the stacks, used from the front) and
// `cursorlist`, a `ptrlist` that is its own iterator. Other element types
// (the HTTP client's cookie jar) derive from `linkedlist` and `listiter`.
//
// Results are 1 for success and 0 for "empty" or "at the end"; out
// parameters are left untouched when the answer is 0. Nothing here locks:
// a list and its iterators are used by one thread at a time.
#pragma once

#include <cstdint>

#include "core/refstring.h"

template <typename T> class listiter;

template <typename T> struct listnode {
    listnode* next;
    listnode* prev;
    T element;
};

template <typename T> class linkedlist {
public:
    using node = listnode<T>;

    linkedlist() = default;
    virtual ~linkedlist() { clear(); }
    linkedlist(const linkedlist&) = delete;
    linkedlist& operator=(const linkedlist&) = delete;

    // Appends a copy at the end.
    void pushback(const T& element)
    {
        node* n = new node{nullptr, tail, element};
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
        nodes++;
    }

    // Inserts a copy at the front (a stack's push).
    void pushfront(const T& element)
    {
        node* n = new node{head, nullptr, element};
        if (head)
            head->prev = n;
        else
            tail = n;
        head = n;
        nodes++;
    }

    // Copies the first element out and drops it: 0 when empty (out untouched).
    int popfront(T& out)
    {
        if (!head)
            return 0;
        out = head->element;
        unlink(head);
        return 1;
    }

    // Copies the last element out and drops it: 0 when empty (out untouched).
    int popback(T& out)
    {
        if (!tail)
            return 0;
        out = tail->element;
        unlink(tail);
        return 1;
    }

    // Drops the first element without copying it: 0 when empty.
    int dropfront()
    {
        if (!head)
            return 0;
        unlink(head);
        return 1;
    }

    // Drops the last element: 0 when empty.
    int dropback()
    {
        if (!tail)
            return 0;
        unlink(tail);
        return 1;
    }

    uint32_t count() const { return nodes; }
    bool empty() const { return nodes == 0; }

    void clear()
    {
        while (dropfront())
            ;
    }

    // The ends, for iterators and tests (null when empty).
    node* firstnode() const { return head; }
    node* lastnode() const { return tail; }

protected:
    friend class listiter<T>;

    void unlink(node* n)
    {
        if (n->prev)
            n->prev->next = n->next;
        else
            head = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail = n->prev;
        nodes--;
        delete n;
    }

    node* head = nullptr;
    node* tail = nullptr;
    uint32_t nodes = 0;
};

// An iterator on a list, unpositioned when constructed. It holds no reference:
// the list outlives it, and nodes other than the current one are removed
// through the list only when the iterator is not positioned on them.
template <typename T> class listiter {
public:
    using node = listnode<T>;

    explicit listiter(linkedlist<T>& l) : list(&l) {}
    virtual ~listiter() = default;

    // Positions on the first node and copies it out: 0 when empty (position unchanged).
    int first(T& out)
    {
        if (!tofirst())
            return 0;
        out = cur->element;
        return 1;
    }

    // Positions on the last node and copies it out: 0 when empty (position unchanged).
    int last(T& out)
    {
        if (!list->tail)
            return 0;
        cur = list->tail;
        out = cur->element;
        return 1;
    }

    // Positions on the first node: 0 when empty (position unchanged).
    int tofirst()
    {
        if (!list->head)
            return 0;
        cur = list->head;
        return 1;
    }

    // Moves to the following node (the first when unpositioned) and copies it
    // out. At the end answers 0 and becomes unpositioned, so the next call
    // starts again at the first node.
    int next(T& out)
    {
        if (!tonext())
            return 0;
        out = cur->element;
        return 1;
    }

    // As next, without copying.
    int tonext()
    {
        cur = cur ? cur->next : list->head;
        return cur != nullptr;
    }

    // Moves to the previous node and copies it out: 0 when unpositioned or on
    // the first node (position unchanged).
    int prev(T& out)
    {
        if (!cur || !cur->prev)
            return 0;
        cur = cur->prev;
        out = cur->element;
        return 1;
    }

    // Copies the element at the position out: 0 when unpositioned.
    int current(T& out) const
    {
        if (!cur)
            return 0;
        out = cur->element;
        return 1;
    }

    // Drops the current node and steps back to the previous one (unpositioned
    // when it was the first), so a following next yields the node after the
    // removed one. Nothing happens when unpositioned.
    void removecurrent()
    {
        if (!cur)
            return;
        node* gone = cur;
        cur = gone->prev;
        list->unlink(gone);
    }

    // Makes the iterator unpositioned.
    void reset() { cur = nullptr; }
    bool positioned() const { return cur != nullptr; }

protected:
    linkedlist<T>* list;
    node* cur = nullptr;
};

// First-in first-out list of strings. Elements share the caller's representation.
class stringlist : public linkedlist<refstring> {
public:
    stringlist() = default;
    ~stringlist() override;
};

class stringlistiter : public listiter<refstring> {
public:
    explicit stringlistiter(linkedlist<refstring>& l) : listiter(l) {}
    ~stringlistiter() override;
};

// One element of a pairlist: a string (usually a path) and a number.
struct pairentry {
    refstring text;
    uint32_t number = 0;
};

// List of (string, number) pairs, as folder and message listings answer.
class pairlist : public linkedlist<pairentry> {
public:
    pairlist() = default;
    ~pairlist() override;

    using linkedlist::popback;
    using linkedlist::popfront;
    using linkedlist::pushback;
    using linkedlist::pushfront;
    void pushback(const refstring& text, uint32_t number) { pushback(pairentry{text, number}); }
    void pushfront(const refstring& text, uint32_t number) { pushfront(pairentry{text, number}); }
    int popfront(refstring& text, uint32_t& number);
    int popback(refstring& text, uint32_t& number);
};

class pairlistiter : public listiter<pairentry> {
public:
    explicit pairlistiter(linkedlist<pairentry>& l) : listiter(l) {}
    ~pairlistiter() override;

    using listiter::current;
    using listiter::first;
    using listiter::last;
    using listiter::next;
    using listiter::prev;
    int first(refstring& text, uint32_t& number);
    int last(refstring& text, uint32_t& number);
    int next(refstring& text, uint32_t& number);
    int prev(refstring& text, uint32_t& number);
    int current(refstring& text, uint32_t& number) const;
};

// List of pointer-sized values; never owns what they point to: whoever pushes
// a pointer frees the object. Used as a stack through pushfront/popfront
// (INCLUDE files, multipart boundaries) and as a plain list (socket sets,
// directory scanner results, the mail client library).
class ptrlist : public linkedlist<void*> {
public:
    ptrlist() = default;
    ~ptrlist() override;
};

class ptrlistiter : public listiter<void*> {
public:
    explicit ptrlistiter(linkedlist<void*>& l) : listiter(l) {}
    ~ptrlistiter() override;
};

// A ptrlist that is also its own iterator.
class cursorlist : public ptrlist, public ptrlistiter {
public:
    cursorlist() : ptrlistiter(static_cast<ptrlist&>(*this)) {}
    ~cursorlist() override;
    cursorlist(const cursorlist&) = delete;
    cursorlist& operator=(const cursorlist&) = delete;

    // Points the iterator at the object's own list, unpositioned.
    void rewind();
};
