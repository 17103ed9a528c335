/*
 * Keeps string keys in order on up to 31 stacked linked lists: level 0 links every node, and
 * higher levels link fewer, so a search can skip ahead. Insertion and removal first have search
 * record the last node before the key on each level in use, then relink from those nodes. Lookups
 * start from the same search and read on along level 0. Values are opaque pointers, copied,
 * assigned and freed only through the operations table given at construction.
 */
#include "core/skiplist.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

// One heap block per node: the fixed part, then level + 1 forward pointers.
// The head is a node of the full 31 levels with an empty key and no value.
struct skiplistbase::node {
    refstring key;
    void* value;
    int level;

    // The pointers start right behind the fixed part, in the same block; valid indexes are 0 to
    // level.
    node** forward() { return reinterpret_cast<node**>(this + 1); }

    static node* make(int level, const refstring& key, void* value)
    {
        static_assert(sizeof(node) % alignof(node*) == 0);
        // The nothrow form answers null, which lets insertvalue back out. A level 0 node gets one
        // pointer, the head 31.
        void* block = ::operator new(sizeof(node) + (level + 1) * sizeof(node*), std::nothrow);
        if (!block)
            return nullptr;
        node* n = new (block) node{key, value, level};
        for (int i = 0; i <= level; i++)
            n->forward()[i] = nullptr;
        return n;
    }

    static void unmake(node* n)
    {
        // Built by placement new, so the destructor is called by hand. The value is not freed
        // here: callers destroy it first.
        n->~node();
        ::operator delete(n);
    }
};

namespace {

thread_local bool failhead = false;

// Each thread has its own generator (xorshift64*), seeded from the clock and
// the thread, so no thread's draws disturb another's: the C library's rand is
// process-wide.
uint64_t& generatorstate()
{
    thread_local uint64_t state = [] {
        auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        auto id = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        // The low bit is forced on because a xorshift state of 0 would stay 0 for ever.
        uint64_t seed = (t ^ (id * 0x9E3779B97F4A7C15ull)) | 1;
        return seed;
    }();
    return state;
}

// A draw of 0 to 32767, as the C library's rand gives.
int draw()
{
    uint64_t& x = generatorstate();
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return static_cast<int>(((x * 0x2545F4914F6CDD1Dull) >> 49) & 0x7fff);
}

// The empty key that stands for a key in the null representation.
const refstring& usable(const refstring& key)
{
    static const refstring empty("");
    return key.isnull() ? empty : key;
}

// Key order: strcmp on the characters as unsigned bytes.
int compare(const refstring& a, const refstring& b)
{
    return std::strcmp(a.c_str(), b.c_str());
}

} // namespace

int skiplistbase::randomlevel()
{
    if (draw() >= 8191)
        return 0;
    // Draws of 100, 5000 and 20000 give level 2: two steps up, then a stop.
    int level = 1;
    while (level < maxlevels - 1 && draw() < 8191)
        level++;
    return level;
}

void skiplistbase::failnexthead()
{
    failhead = true;
}

skiplistbase::skiplistbase(int allowduplicates, const valueops& valueoperations)
    : duplicates(allowduplicates), ops(valueoperations)
{
    if (failhead) {
        // Cleared at once, so only one construction fails; head stays null.
        failhead = false;
        return;
    }
    head = node::make(maxlevels - 1, refstring(), nullptr);
}

skiplistbase::~skiplistbase()
{
    clear();
    if (head)
        node::unmake(head);
}

// Goes right while the next key is strictly smaller, then down a level from the same node.
// Stopping before equal keys makes the result the newest duplicate, and puts a new node in front
// of it.
skiplistbase::node* skiplistbase::search(const refstring& key, node** predecessors) const
{
    node* x = head;
    for (int i = levelcount - 1; i >= 0; i--) {
        while (x->forward()[i] && compare(x->forward()[i]->key, key) < 0)
            x = x->forward()[i];
        if (predecessors)
            predecessors[i] = x;
    }
    return x->forward()[0];
}

int skiplistbase::insertvalue(const refstring& rawkey, const void* value)
{
    if (!head)
        return 0;
    const refstring& key = usable(rawkey);
    node* update[maxlevels];
    node* candidate = search(key, update);
    if (!duplicates && candidate && candidate->key == key) {
        ops.assign(candidate->value, value);
        return 1;
    }
    int level = randomlevel();
    if (level >= levelcount) {
        // L grows by at most one per insertion, never beyond 31.
        level = levelcount;
        // search filled only the levels in use, so the new level's predecessor is set here.
        update[levelcount] = head;
        levelcount++;
    }
    node* n = node::make(level, key, nullptr);
    if (!n) {
        // Undo the growth; the new level has nothing on it.
        while (levelcount > 1 && !head->forward()[levelcount - 1])
            levelcount--;
        return 0;
    }
    // Copied only once the node exists, so a failed allocation leaves no value to free.
    n->value = ops.copy(value);
    for (int i = level; i >= 0; i--) {
        n->forward()[i] = update[i]->forward()[i];
        update[i]->forward()[i] = n;
    }
    nodes++;
    return 1;
}

const void* skiplistbase::findvalue(const refstring& rawkey) const
{
    if (!head)
        return nullptr;
    const refstring& key = usable(rawkey);
    node* candidate = search(key, nullptr);
    // search may answer a node with a greater key, so equality is still tested.
    if (candidate && candidate->key == key)
        return candidate->value;
    return nullptr;
}

int skiplistbase::removekey(const refstring& rawkey)
{
    if (!head)
        return 0;
    const refstring& key = usable(rawkey);
    node* update[maxlevels];
    node* candidate = search(key, update);
    if (!candidate || !(candidate->key == key))
        return 0;
    for (int i = 0; i < levelcount; i++) {
        // Above the node's own level the predecessor points past it, to a later node or null, so
        // no higher level links it either.
        if (update[i]->forward()[i] != candidate)
            break;
        update[i]->forward()[i] = candidate->forward()[i];
    }
    ops.destroy(candidate->value);
    node::unmake(candidate);
    nodes--;
    while (levelcount > 1 && !head->forward()[levelcount - 1])
        levelcount--;
    return 1;
}

int skiplistbase::forall(const refstring& rawkey, void (*each)(const void*, void*), void* context) const
{
    if (!head)
        return 0;
    const refstring& key = usable(rawkey);
    int n = 0;
    for (node* x = search(key, nullptr); x && x->key == key; x = x->forward()[0]) {
        // The next link is read after this call, so the callback must not remove the node.
        each(x->value, context);
        n++;
    }
    return n;
}

int skiplistbase::walk(void (*each)(const refstring&, const void*, void*), void* context) const
{
    if (!head)
        return 0;
    int n = 0;
    for (node* x = head->forward()[0]; x; x = x->forward()[0]) {
        each(x->key, x->value, context);
        n++;
    }
    return n;
}

int skiplistbase::keys(stringlist& out) const
{
    if (!head)
        return 0;
    int n = 0;
    for (node* x = head->forward()[0]; x; x = x->forward()[0]) {
        out.pushback(x->key);
        n++;
    }
    return n;
}

void skiplistbase::clear()
{
    if (!head)
        return;
    node* x = head->forward()[0];
    while (x) {
        // Saved first, as unmake frees the block that holds the link.
        node* following = x->forward()[0];
        ops.destroy(x->value);
        node::unmake(x);
        x = following;
    }
    for (int i = 0; i < maxlevels; i++)
        head->forward()[i] = nullptr;
    levelcount = 1;
    nodes = 0;
}
