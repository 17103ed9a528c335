/*
 * Turns the list templates' whole-element operations into ones with a separate string and number.
 * Each pair overload fetches a pairentry through the inherited method, then passes the answer and
 * the entry to pairout, which fills the caller's variables.
 */
#include "core/lists.h"

// The out-of-line destructors give each instance its virtual table here.
stringlist::~stringlist() = default;
stringlistiter::~stringlistiter() = default;
pairlist::~pairlist() = default;
pairlistiter::~pairlistiter() = default;
ptrlist::~ptrlist() = default;
ptrlistiter::~ptrlistiter() = default;
cursorlist::~cursorlist() = default;

// Explicit instantiation compiles every member for these element types, called or not.
template class linkedlist<refstring>;
template class listiter<refstring>;
template class linkedlist<pairentry>;
template class listiter<pairentry>;
template class linkedlist<void*>;
template class listiter<void*>;

namespace {

// Copies a pair out only when the list answered 1, so the out parameters stay
// untouched otherwise.
int pairout(int found, const pairentry& e, refstring& text, uint32_t& number)
{
    if (found) {
        text = e.text;
        number = e.number;
    }
    return found;
}

} // namespace

int pairlist::popfront(refstring& text, uint32_t& number)
{
    pairentry e;
    // The one-argument call reaches the template's popfront, which this overload would hide
    // without the class's using declarations.
    return pairout(popfront(e), e, text, number);
}

int pairlist::popback(refstring& text, uint32_t& number)
{
    pairentry e;
    // The node is already deleted when pairout runs; e holds its copy.
    return pairout(popback(e), e, text, number);
}

int pairlistiter::first(refstring& text, uint32_t& number)
{
    pairentry e;
    return pairout(first(e), e, text, number);
}

int pairlistiter::last(refstring& text, uint32_t& number)
{
    pairentry e;
    return pairout(last(e), e, text, number);
}

int pairlistiter::next(refstring& text, uint32_t& number)
{
    pairentry e;
    return pairout(next(e), e, text, number);
}

int pairlistiter::prev(refstring& text, uint32_t& number)
{
    pairentry e;
    return pairout(prev(e), e, text, number);
}

int pairlistiter::current(refstring& text, uint32_t& number) const
{
    pairentry e;
    return pairout(current(e), e, text, number);
}

void cursorlist::rewind()
{
    list = static_cast<ptrlist*>(this);
    // With no position, the following next starts at the head.
    cur = nullptr;
}
