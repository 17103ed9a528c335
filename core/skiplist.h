// skiplist: the ordered map of the system. String keys in strcmp order (bytes
// as unsigned, case-sensitive; the empty key first), each mapped to a value of
// one type per instance, with or without duplicate keys. Duplicates lie
// together, the most recently inserted first.
//
// A key in the null representation is treated as "" by every operation (left
// as it is, it would stop every later search in front of it).
//
// Nothing here locks: shared tables are guarded by their owners' numbered
// locks, and values are copied out under the lock. The level generator is the
// calling thread's own, so threads do not disturb each other.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/lists.h"
#include "core/refstring.h"

// The algorithms, shared by every value type; values are held by pointer and
// copied and freed through the operations the typed map supplies.
class skiplistbase {
public:
    static constexpr int maxlevels = 31; // levels 0 to 30

    skiplistbase(const skiplistbase&) = delete;
    skiplistbase& operator=(const skiplistbase&) = delete;

    // Appends every key in ascending order (a duplicated key once per node);
    // answers the number appended.
    int keys(stringlist& out) const;
    // Frees every node with its key and value; L becomes 1.
    void clear();

    // The level count L (1 to 31), 0 when the head could not be allocated.
    int levels() const { return head ? levelcount : 0; }
    // The number of nodes.
    uint32_t count() const { return nodes; }
    bool allowsduplicates() const { return duplicates != 0; }

    // A node's level (0 to 30) from the calling thread's generator: each step
    // up has probability 8191/32768.
    static int randomlevel();
    // Test hook: the next construction in the calling thread behaves as though
    // allocating the head failed, so the map answers 0 to everything.
    static void failnexthead();

protected:
    struct valueops {
        void* (*copy)(const void* value);
        void (*assign)(void* target, const void* value);
        void (*destroy)(void* value);
    };
    struct node;

    skiplistbase(int allowduplicates, const valueops& ops);
    ~skiplistbase();

    int insertvalue(const refstring& key, const void* value);
    // The value of the first node with the key (the newest duplicate), or null.
    const void* findvalue(const refstring& key) const;
    int removekey(const refstring& key);
    // Calls each(value, context) for every node with the key, newest first;
    // answers the number of calls.
    int forall(const refstring& key, void (*each)(const void* value, void* context), void* context) const;
    // Calls each(key, value, context) for every node in order; answers the number of calls.
    int walk(void (*each)(const refstring& key, const void* value, void* context), void* context) const;

private:
    node* search(const refstring& key, node** predecessors) const;

    node* head = nullptr;
    int duplicates = 0;
    int levelcount = 1;
    uint32_t nodes = 0;
    const valueops& ops;
};

template <typename V> class skiplist : public skiplistbase {
public:
    // allowduplicates non-zero: equal keys get nodes of their own.
    explicit skiplist(int allowduplicates = 0) : skiplistbase(allowduplicates, table) {}
    ~skiplist() { clear(); }

    // Without duplicates an existing key's value is replaced. Answers 1.
    int insert(const refstring& key, const V& value) { return insertvalue(key, &value); }

    // Copies out the value of the first node with the key (the newest
    // duplicate): 1, or 0 when absent (out untouched).
    int find(const refstring& key, V& out) const
    {
        const void* v = findvalue(key);
        if (!v)
            return 0;
        out = *static_cast<const V*>(v);
        return 1;
    }

    // Removes the first node with the key (the newest duplicate): 1, or 0 when absent.
    int remove(const refstring& key) { return removekey(key); }

    // Appends the value of every node with the key, newest first; answers the
    // number appended. Offered where the values are strings.
    int findall(stringlist& out, const refstring& key) const
    {
        return forall(
            key, [](const void* v, void* list) { static_cast<stringlist*>(list)->pushback(*static_cast<const V*>(v)); },
            &out);
    }

    // Calls fn(key, value) for every node in ascending key order (duplicates
    // newest first); answers the number of calls. fn must not change the map.
    template <typename F> int visit(F&& fn) const
    {
        return walk(
            [](const refstring& k, const void* v, void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(k, *static_cast<const V*>(v)); },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }

private:
    static constexpr valueops table{
        [](const void* v) -> void* { return new V(*static_cast<const V*>(v)); },
        [](void* t, const void* v) { *static_cast<V*>(t) = *static_cast<const V*>(v); },
        [](void* v) { delete static_cast<V*>(v); },
    };
};
