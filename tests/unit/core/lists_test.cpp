/*
 * Exercises the doubly linked lists and their iterators with strings, raw pointers and text-number
 * pairs, plus a list that carries its own iteration position. Each test builds its lists locally,
 * so no state passes from one test to another. checkends follows the node links directly and
 * compares them with count(), while drain empties a string list through popfront to expose its
 * order. Two rules recur: an operation that finds no element answers 0 and leaves its out
 * parameter alone, and a new iterator is unpositioned until it is moved.
 */
#include "core/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the links from the inside, so a wrong prev pointer shows up even where popping still
// gives the right values. The ASSERT macros need a void function and leave only this helper when
// they fail; the calling test carries on.
template <typename T> void checkends(const linkedlist<T>& l)
{
    if (l.count() == 0) {
        EXPECT_EQ(l.firstnode(), nullptr);
        EXPECT_EQ(l.lastnode(), nullptr);
        return;
    }
    ASSERT_NE(l.firstnode(), nullptr);
    ASSERT_NE(l.lastnode(), nullptr);
    EXPECT_EQ(l.firstnode()->prev, nullptr);
    EXPECT_EQ(l.lastnode()->next, nullptr);
    uint32_t n = 0;
    const listnode<T>* last = nullptr;
    // last trails one node behind x, so each prev is compared with the node really visited before
    // it, starting with nullptr for the first.
    for (const listnode<T>* x = l.firstnode(); x; x = x->next) {
        EXPECT_EQ(x->prev, last);
        last = x;
        n++;
    }
    EXPECT_EQ(last, l.lastnode());
    EXPECT_EQ(n, l.count());
}

// Empties the list as a side effect: popfront's answer ends the loop. Each text is copied into a
// std::string because s is overwritten by the next pop.
std::vector<std::string> drain(stringlist& l)
{
    std::vector<std::string> out;
    refstring s;
    while (l.popfront(s))
        out.emplace_back(s.c_str());
    return out;
}

} // namespace

TEST(lists, emptylistanswerszero)
{
    stringlist l;
    refstring out("untouched");
    EXPECT_EQ(l.popfront(out), 0);
    EXPECT_EQ(l.popback(out), 0);
    EXPECT_EQ(l.dropfront(), 0);
    EXPECT_EQ(l.dropback(), 0);
    EXPECT_STREQ(out.c_str(), "untouched");
    EXPECT_EQ(l.count(), 0u);
    checkends(l);
}

// The same list is reused after each removal, so an end pointer left stale by one way of emptying
// it would spoil the following push or checkends.
TEST(lists, poppingtheonlyelementemptiesbothends)
{
    stringlist l;
    l.pushback("a");
    refstring out;
    EXPECT_EQ(l.popfront(out), 1);
    EXPECT_STREQ(out.c_str(), "a");
    checkends(l);

    l.pushfront("b");
    EXPECT_EQ(l.popback(out), 1);
    EXPECT_STREQ(out.c_str(), "b");
    checkends(l);

    l.pushfront("c");
    EXPECT_EQ(l.dropfront(), 1);
    checkends(l);
}

TEST(lists, stackandqueueorder)
{
    stringlist stack;
    for (const char* s : {"a", "b", "c"})
        stack.pushfront(s);
    checkends(stack);
    EXPECT_EQ(drain(stack), (std::vector<std::string>{"c", "b", "a"}));

    stringlist queue;
    for (const char* s : {"a", "b", "c"})
        queue.pushback(s);
    checkends(queue);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(lists, popbackfromtheend)
{
    ptrlist l;
    // The integers need no values, since only their addresses are stored and compared. After the
    // three pushes the order is c, a, b.
    int a, b, c;
    l.pushback(&a);
    l.pushback(&b);
    l.pushfront(&c);
    void* out = nullptr;
    EXPECT_EQ(l.popback(out), 1);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(l.popback(out), 1);
    EXPECT_EQ(out, &a);
    EXPECT_EQ(l.popfront(out), 1);
    EXPECT_EQ(out, &c);
    // The list is empty by now, so out must still hold the address of c from the pop before.
    EXPECT_EQ(l.popback(out), 0);
    EXPECT_EQ(out, &c);
}

TEST(lists, clearanddestructor)
{
    auto* l = new stringlist;
    for (int i = 0; i < 100; i++)
        l->pushback(refstring("x"));
    EXPECT_EQ(l->count(), 100u);
    l->clear();
    EXPECT_EQ(l->count(), 0u);
    checkends(*l);
    // A cleared list must stay usable, and this push also gives the destructor a node to free.
    l->pushback("again");
    delete l; // frees the remaining node (checked by the leak sanitizer)
}

TEST(lists, ptrlistvaluesarepointersized)
{
    static_assert(sizeof(listnode<void*>::element) == sizeof(void*));
    ptrlist l;
    // All address bits are set except the lowest three, so a value cut to fewer bits on its way
    // through the list would not compare equal. The pointer is never dereferenced.
    auto big = reinterpret_cast<void*>(static_cast<uintptr_t>(~static_cast<uintptr_t>(0) - 7));
    l.pushback(big);
    void* out = nullptr;
    EXPECT_EQ(l.popfront(out), 1);
    EXPECT_EQ(out, big);
}

// Running off the end answers 0 once and drops the position, so the following next starts at the
// front again: a, b, 0, a. A loop that ignores the 0 would go round forever.
TEST(lists, nextwrapsaroundafterend)
{
    stringlist l;
    l.pushback("a");
    l.pushback("b");
    stringlistiter it(l);
    refstring s;
    std::vector<std::string> seen;
    while (it.next(s))
        seen.emplace_back(s.c_str());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(it.positioned());
    EXPECT_EQ(it.next(s), 1);
    EXPECT_STREQ(s.c_str(), "a");
}

TEST(lists, iteratoronemptylist)
{
    stringlist l;
    stringlistiter it(l);
    refstring s("untouched");
    EXPECT_EQ(it.first(s), 0);
    EXPECT_EQ(it.next(s), 0);
    EXPECT_EQ(it.current(s), 0);
    EXPECT_STREQ(s.c_str(), "untouched");
}

TEST(lists, firstthennextwalk)
{
    stringlist l;
    for (const char* s : {"x", "y", "z"})
        l.pushback(s);
    stringlistiter it(l);
    refstring s;
    std::string walk;
    // first supplies the initial loop condition, so an empty list would skip the body.
    for (int more = it.first(s); more; more = it.next(s))
        walk += s.c_str();
    EXPECT_EQ(walk, "xyz");
}

TEST(lists, pairlistiteratorprevandlast)
{
    pairlist l;
    l.pushback("one", 1);
    l.pushback("two", 2);
    l.pushback(pairentry{"three", 3});
    pairlistiter it(l);
    refstring text("untouched");
    uint32_t n = 99;
    EXPECT_EQ(it.prev(text, n), 0); // unpositioned
    EXPECT_EQ(it.current(text, n), 0);
    EXPECT_STREQ(text.c_str(), "untouched");
    EXPECT_EQ(n, 99u);

    EXPECT_EQ(it.last(text, n), 1);
    EXPECT_STREQ(text.c_str(), "three");
    EXPECT_EQ(it.prev(text, n), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(it.prev(text, n), 1);
    EXPECT_EQ(n, 1u);
    // This differs from next, which loses its position when it runs off the end. Here current
    // still answers "one", and next goes on to "two".
    EXPECT_EQ(it.prev(text, n), 0); // on the first node: stays there
    EXPECT_EQ(it.current(text, n), 1);
    EXPECT_STREQ(text.c_str(), "one");
    EXPECT_EQ(it.next(text, n), 1);
    EXPECT_EQ(n, 2u);

    pairentry e;
    EXPECT_EQ(it.first(e), 1);
    EXPECT_STREQ(e.text.c_str(), "one");

    // This pop takes out the node the iterator was last placed on, and the iterator is not used
    // again afterwards. With "three" popped from the back, only "two" remains.
    EXPECT_EQ(l.popfront(text, n), 1);
    EXPECT_STREQ(text.c_str(), "one");
    EXPECT_EQ(l.popback(text, n), 1);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(l.count(), 1u);
}

TEST(lists, pairlistemptyleavesoutparameters)
{
    pairlist l;
    refstring text("keep");
    uint32_t n = 7;
    EXPECT_EQ(l.popfront(text, n), 0);
    EXPECT_EQ(l.popback(text, n), 0);
    pairlistiter it(l);
    EXPECT_EQ(it.first(text, n), 0);
    EXPECT_EQ(it.last(text, n), 0);
    EXPECT_EQ(it.next(text, n), 0);
    EXPECT_STREQ(text.c_str(), "keep");
    EXPECT_EQ(n, 7u);
}

TEST(lists, removecurrentduringwalk)
{
    // Removing every node keeps the walk correct and leaves an empty list.
    ptrlist l;
    int values[5];
    for (auto& v : values)
        l.pushback(&v);
    ptrlistiter it(l);
    int visited = 0;
    // The walk goes on after its own node is gone: tonext must then reach the removed node's
    // successor, neither skipping nor repeating one, which the count of five visits confirms.
    while (it.tonext()) {
        visited++;
        it.removecurrent();
    }
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(l.count(), 0u);
    checkends(l);
}

// The rows cover the first node, the last, two neighbours in the middle, the whole list, nothing,
// and both ends. For {1, 2} the walk must still visit 3 after two removals in a row, leaving 0 and
// 3.
TEST(lists, removecurrentkeepsothers)
{
    struct row {
        std::vector<int> remove; // indexes removed during one walk
        std::vector<int> left;
    } rows[] = {
        {{0}, {1, 2, 3}},
        {{3}, {0, 1, 2}},
        {{1, 2}, {0, 3}},
        {{0, 1, 2, 3}, {}},
        {{}, {0, 1, 2, 3}},
        {{0, 3}, {1, 2}},
    };
    int values[4] = {0, 1, 2, 3};
    for (const auto& r : rows) {
        ptrlist l;
        for (auto& v : values)
            l.pushback(&v);
        ptrlistiter it(l);
        void* p;
        while (it.next(p)) {
            int i = *static_cast<int*>(p);
            // The indexes within a row are distinct, so removecurrent runs at most once per
            // visited node even though the loop does not break.
            for (int k : r.remove)
                if (k == i)
                    it.removecurrent();
        }
        checkends(l);
        std::vector<int> left;
        while (l.popfront(p))
            left.push_back(*static_cast<int*>(p));
        EXPECT_EQ(left, r.left);
    }
}

TEST(lists, removecurrentwhenunpositioned)
{
    ptrlist l;
    int a;
    l.pushback(&a);
    ptrlistiter it(l);
    // No node is current yet, so this must do nothing; the count stays 1.
    it.removecurrent();
    EXPECT_EQ(l.count(), 1u);
    EXPECT_EQ(it.tofirst(), 1);
    void* p = nullptr;
    EXPECT_EQ(it.current(p), 1);
    EXPECT_EQ(p, &a);
    it.removecurrent();
    EXPECT_EQ(l.count(), 0u);
    EXPECT_EQ(it.current(p), 0);
    EXPECT_EQ(it.tofirst(), 0);
}

TEST(lists, stringlistsharesrepresentation)
{
    refstring s("shared");
    stringlist l;
    l.pushback(s);
    l.pushback(s);
    stringlistiter it(l);
    refstring out;
    ASSERT_EQ(it.first(out), 1);
    // Both sides are character pointers, so this compares addresses, not text: the list element
    // and s must use the same buffer.
    EXPECT_EQ(out.c_str(), s.c_str());
    s.upper(); // s gets a private copy; the list's copies stay
    ASSERT_EQ(it.next(out), 1);
    EXPECT_STREQ(out.c_str(), "shared");
    EXPECT_STREQ(s.c_str(), "SHARED");
}

TEST(lists, cursorlistisitsowniterator)
{
    cursorlist c;
    int a, b;
    c.pushback(&a);
    c.pushback(&b);
    void* p = nullptr;
    EXPECT_EQ(c.next(p), 1);
    EXPECT_EQ(p, &a);
    EXPECT_EQ(c.next(p), 1);
    EXPECT_EQ(p, &b);
    // rewind drops the position without touching the elements, so current answers 0 and next
    // begins at a again.
    c.rewind();
    EXPECT_EQ(c.current(p), 0);
    EXPECT_EQ(c.next(p), 1);
    EXPECT_EQ(p, &a);
    c.removecurrent();
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(c.first(p), 1);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(c.popfront(p), 1);
}

// The seed is fixed, so a failing step comes back at the same place on each run. Each pushed value
// is its step number and therefore unique, so elements in the wrong order cannot pass as equal.
TEST(lists, mixedrandomagainstvector)
{
    // pushfront/pushback/popfront/popback/dropfront against a reference deque.
    unsigned seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the higher ones are
        // used; unsigned overflow in the multiplication is well defined.
        return (seed >> 16) & 0x7fff;
    };
    stringlist l;
    std::vector<std::string> ref;
    for (int step = 0; step < 5000; step++) {
        std::string v = std::to_string(step);
        refstring out;
        switch (rnd() % 5) {
        case 0:
            l.pushback(refstring(v.c_str()));
            ref.push_back(v);
            break;
        case 1:
            l.pushfront(refstring(v.c_str()));
            ref.insert(ref.begin(), v);
            break;
        case 2:
            // The expected answer is taken from ref before ref changes. ASSERT ends the test here,
            // because later steps mean nothing once the two have diverged.
            ASSERT_EQ(l.popfront(out), ref.empty() ? 0 : 1);
            if (!ref.empty()) {
                // Comparing with a std::string makes this a comparison of text, not of addresses.
                EXPECT_EQ(out.c_str(), ref.front());
                ref.erase(ref.begin());
            }
            break;
        case 3:
            ASSERT_EQ(l.popback(out), ref.empty() ? 0 : 1);
            if (!ref.empty()) {
                EXPECT_EQ(out.c_str(), ref.back());
                ref.pop_back();
            }
            break;
        case 4:
            ASSERT_EQ(l.dropfront(), ref.empty() ? 0 : 1);
            if (!ref.empty())
                ref.erase(ref.begin());
            break;
        }
        ASSERT_EQ(l.count(), ref.size());
    }
    checkends(l);
}
