/*
 * Exercises the skip list map through its public calls, with its constructor argument set to 0 so
 * that a second insert of a key replaces the value, or to 1 so that equal keys pile up. Fixed
 * cases pin key order, null and empty keys, misses, level counts and a head that fails to be made.
 * A randomized run then applies the same operations to a std::multimap and to the map and compares
 * answers after each step. The helpers turn a stringlist into a vector, so that contents and order
 * are checked in one comparison.
 */
#include "core/skiplist.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Empties the list it is given, since popfront takes entries off until none is left. A list can
// therefore be compared this way once, and any check of its count has to come first.
std::vector<std::string> tovector(stringlist& l)
{
    std::vector<std::string> out;
    refstring s;
    while (l.popfront(s))
        out.emplace_back(s.c_str(), s.length());
    return out;
}

std::vector<std::string> keysof(const skiplistbase& m)
{
    stringlist l;
    m.keys(l);
    return tovector(l);
}

} // namespace

TEST(skiplist, replaceswithoutduplicates)
{
    skiplist<refstring> m(0);
    EXPECT_EQ(m.insert("a", "1"), 1);
    EXPECT_EQ(m.insert("a", "2"), 1);
    refstring v;
    EXPECT_EQ(m.find("a", v), 1);
    EXPECT_STREQ(v.c_str(), "2");
    EXPECT_EQ(keysof(m), (std::vector<std::string>{"a"}));
    EXPECT_EQ(m.count(), 1u);
}

TEST(skiplist, duplicatesnewestfirst)
{
    // Both inserts are kept here. The newest value answers find and heads findall, and remove
    // takes off that one entry alone, so "1" comes back into view after "2" is removed.
    skiplist<refstring> m(1);
    m.insert("a", "1");
    m.insert("a", "2");
    refstring v;
    EXPECT_EQ(m.find("a", v), 1);
    EXPECT_STREQ(v.c_str(), "2");
    stringlist all;
    EXPECT_EQ(m.findall(all, "a"), 2);
    EXPECT_EQ(tovector(all), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(keysof(m), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(m.remove("a"), 1);
    EXPECT_EQ(m.find("a", v), 1);
    EXPECT_STREQ(v.c_str(), "1");
}

TEST(skiplist, keyorder)
{
    // Each row gives keys in insertion order and the order the map must list them in. The rows
    // cover case ("B" is 0x42 and precedes "a", 0x61), the empty key coming first, and a prefix
    // sorting before its extensions.
    struct row {
        std::vector<std::string> inserted;
        std::vector<std::string> keys;
    } rows[] = {
        {{"b", "a", "c"}, {"a", "b", "c"}},
        {{"a", "B"}, {"B", "a"}},
        {{"x", "", "a"}, {"", "a", "x"}},
        {{"ab", "a", "abc", "b"}, {"a", "ab", "abc", "b"}},
        {{"\xe9", "z", "A"}, {"A", "z", "\xe9"}}, // bytes compare as unsigned
    };
    for (const auto& r : rows) {
        skiplist<uint32_t> m(0);
        for (const auto& k : r.inserted)
            m.insert(refstring(k.c_str()), 1u);
        EXPECT_EQ(keysof(m), r.keys);
    }
}

TEST(skiplist, absentkeys)
{
    skiplist<refstring> m(1);
    m.insert("b", "x");
    // The starting text shows that a miss leaves the output alone. The three missing keys fall
    // before the stored "b", after it, and just past it as an extension of it.
    refstring v("untouched");
    EXPECT_EQ(m.find("a", v), 0);
    EXPECT_EQ(m.find("c", v), 0);
    EXPECT_EQ(m.find("bb", v), 0);
    EXPECT_STREQ(v.c_str(), "untouched");
    EXPECT_EQ(m.remove("a"), 0);
    stringlist all;
    // findall appends to the list it gets, so an entry already there must survive a search that
    // finds nothing.
    all.pushback("before");
    EXPECT_EQ(m.findall(all, "zz"), 0);
    EXPECT_EQ(all.count(), 1u);
    EXPECT_EQ(m.count(), 1u);
}

TEST(skiplist, nullkeyisempty)
{
    skiplist<uint32_t> m(0);
    EXPECT_EQ(m.insert(refstring(), 7u), 1);
    m.insert("a", 1u);
    m.insert("b", 2u);
    uint32_t v = 0;
    EXPECT_EQ(m.find(refstring(""), v), 1);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(m.find(refstring(), v), 1);
    EXPECT_EQ(v, 7u);
    // The null key does not block searches for keys after it.
    EXPECT_EQ(m.find("b", v), 1);
    EXPECT_EQ(v, 2u);
    // Without duplicates "" and the null key are one key.
    m.insert(refstring(""), 8u);
    EXPECT_EQ(m.count(), 3u);
    EXPECT_EQ(m.find(refstring(), v), 1);
    EXPECT_EQ(v, 8u);
    stringlist keys;
    m.keys(keys);
    // The entry went in under a null refstring, yet it must be listed as an empty string that is
    // not null, so callers can use the key without a null check.
    refstring first;
    keys.popfront(first);
    EXPECT_FALSE(first.isnull());
    EXPECT_EQ(first.length(), 0u);
    EXPECT_EQ(m.remove(refstring()), 1);
    EXPECT_EQ(m.find(refstring(""), v), 0);
}

TEST(skiplist, levelsdropbackandclearrefills)
{
    skiplist<uint32_t> m(1);
    // 2000 inserts over 300 keys leave seven copies of keys 0 to 199 and six of 200 to 299. The
    // removal loop repeats the same key sequence, so it finds an entry at each step and ends with
    // an empty map.
    for (uint32_t i = 0; i < 2000; i++)
        m.insert(refstring(std::to_string(i % 300).c_str()), i);
    EXPECT_GT(m.levels(), 1);
    EXPECT_LE(m.levels(), 31);
    for (uint32_t i = 0; i < 2000; i++)
        EXPECT_EQ(m.remove(refstring(std::to_string(i % 300).c_str())), 1);
    EXPECT_EQ(m.count(), 0u);
    EXPECT_EQ(m.levels(), 1);

    // These entries are left for clear to drop. It must bring the level count back to 1, as
    // removing entries one by one did, and leave a map that takes inserts again.
    for (uint32_t i = 0; i < 500; i++)
        m.insert(refstring(std::to_string(i).c_str()), i);
    m.clear();
    EXPECT_EQ(m.levels(), 1);
    EXPECT_EQ(m.count(), 0u);
    EXPECT_TRUE(keysof(m).empty());
    m.insert("again", 1u);
    uint32_t v = 0;
    EXPECT_EQ(m.find("again", v), 1);
    EXPECT_EQ(v, 1u);
}

TEST(skiplist, failedheadanswerszero)
{
    // The failure applies to the next map constructed, so this call has to come directly before
    // it. Such a map reports 0 levels, where a working empty one reports 1, and its operations
    // answer 0 instead of crashing.
    skiplistbase::failnexthead();
    skiplist<refstring> m(1);
    EXPECT_EQ(m.levels(), 0);
    EXPECT_EQ(m.insert("a", "b"), 0);
    refstring v;
    EXPECT_EQ(m.find("a", v), 0);
    EXPECT_EQ(m.remove("a"), 0);
    stringlist l;
    EXPECT_EQ(m.findall(l, "a"), 0);
    EXPECT_EQ(m.keys(l), 0);
    m.clear();
    skiplist<refstring> next(1); // only the one construction fails
    EXPECT_EQ(next.insert("a", "b"), 1);
}

TEST(skiplist, leveldistribution)
{
    const int draws = 400000;
    std::vector<int> histogram(31);
    for (int i = 0; i < draws; i++) {
        int level = skiplistbase::randomlevel();
        // These two are ASSERTs because the level indexes the 31 slots of the histogram: a value
        // outside 0 to 30 must end the test before the increment writes out of bounds.
        ASSERT_GE(level, 0);
        ASSERT_LE(level, 30);
        histogram[level]++;
    }
    // The first level has its own probability, and every further one is reached with probability
    // step. That gives about 0.750 for level 0, 0.250 * 0.750 = 0.187 for level 1 and 0.250 *
    // 0.250 * 0.750 = 0.047 for level 2. With 400000 draws the random spread is below 0.001, so
    // the tolerances leave ample room.
    double p0 = 24577.0 / 32768, step = 8191.0 / 32768;
    EXPECT_NEAR(histogram[0] / double(draws), p0, 0.01);
    EXPECT_NEAR(histogram[1] / double(draws), (1 - p0) * (1 - step), 0.01);
    EXPECT_NEAR(histogram[2] / double(draws), (1 - p0) * step * (1 - step), 0.005);
}

TEST(skiplist, recordvalues)
{
    struct route {
        refstring host;
        uint32_t a, b, c;
    };
    skiplist<route> m(0);
    m.insert("mx.example", route{"relay", 1, 2, 3});
    route r{};
    EXPECT_EQ(m.find("mx.example", r), 1);
    EXPECT_STREQ(r.host.c_str(), "relay");
    EXPECT_EQ(r.c, 3u);
    skiplist<unsigned char> owners(0);
    owners.insert("x", 1);
    unsigned char b = 0;
    EXPECT_EQ(owners.find("x", b), 1);
    EXPECT_EQ(b, 1);
    std::string walked;
    // Inserted after "mx.example" but visited before it: visit follows key order and answers the
    // number of entries it passed.
    m.insert("a", route{"first", 0, 0, 0});
    EXPECT_EQ(m.visit([&](const refstring& k, const route& v) { walked += std::string(k.c_str()) + "=" + v.host.c_str() + ";"; }), 2);
    EXPECT_EQ(walked, "a=first;mx.example=relay;");
}

namespace {

// Random operations against std::multimap, which (inserted at lower_bound)
// keeps equal keys newest first as the skiplist does.
void randomagainstmultimap(int duplicates, unsigned seed, int keyrange)
{
    std::mt19937 gen(seed);
    skiplist<refstring> m(duplicates);
    std::multimap<std::string, std::string> ref;
    // Key 0 is the empty string and key 1 the byte 0xff, which sorts after all the "k" keys, so
    // both ends of the order come up often. std::string compares bytes as unsigned too, so the two
    // containers agree.
    auto randomkey = [&] {
        int k = static_cast<int>(gen() % keyrange);
        if (k == 0)
            return std::string();
        if (k == 1)
            return std::string("\xff");
        return std::string("k") + std::to_string(k);
    };
    for (int step = 0; step < 20000; step++) {
        std::string key = randomkey();
        refstring rkey(key.c_str());
        // Two of the six outcomes insert and one removes, so the map keeps growing while removals
        // still hit and miss.
        switch (gen() % 6) {
        case 0:
        case 1: {
            std::string value = std::to_string(step);
            ASSERT_EQ(m.insert(rkey, refstring(value.c_str())), 1);
            // lower_bound finds the first of the equal keys, which is the newest. Without
            // duplicates its value is overwritten in place; otherwise the new pair goes in just
            // before it.
            auto at = ref.lower_bound(key);
            if (!duplicates && at != ref.end() && at->first == key)
                at->second = value;
            else
                ref.insert(at, {key, value});
            break;
        }
        case 2: {
            refstring v;
            auto at = ref.lower_bound(key);
            bool present = at != ref.end() && at->first == key;
            ASSERT_EQ(m.find(rkey, v), present ? 1 : 0);
            if (present) {
                ASSERT_STREQ(v.c_str(), at->second.c_str());
            }
            break;
        }
        case 3: {
            auto at = ref.lower_bound(key);
            bool present = at != ref.end() && at->first == key;
            ASSERT_EQ(m.remove(rkey), present ? 1 : 0);
            // Erasing by iterator drops the newest entry alone. Erasing by key would drop all its
            // duplicates and part from what remove does.
            if (present)
                ref.erase(at);
            break;
        }
        case 4: {
            stringlist all;
            std::vector<std::string> expect;
            for (auto [a, b] = ref.equal_range(key); a != b; ++a)
                expect.push_back(a->second);
            ASSERT_EQ(m.findall(all, rkey), static_cast<int>(expect.size()));
            ASSERT_EQ(tovector(all), expect);
            break;
        }
        case 5:
            // Comparing the whole key list is slow, so it happens at steps divisible by 50 that
            // also draw this case, about one step in 300.
            if (step % 50 == 0) {
                std::vector<std::string> expect;
                for (const auto& [k, v] : ref)
                    expect.push_back(k);
                ASSERT_EQ(keysof(m), expect);
            }
            break;
        }
        ASSERT_EQ(m.count(), ref.size());
    }
    std::vector<std::string> expect;
    for (const auto& [k, v] : ref)
        expect.push_back(k);
    ASSERT_EQ(keysof(m), expect);
    // Walk order: key order, duplicates newest first.
    std::vector<std::string> walked, values;
    m.visit([&](const refstring&, const refstring& v) { walked.emplace_back(v.c_str()); });
    for (const auto& [k, v] : ref)
        values.push_back(v);
    ASSERT_EQ(walked, values);
}

} // namespace

TEST(skiplist, randomwithoutduplicates)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        // A failed ASSERT in the helper returns from the helper alone and the loop goes on to the
        // next seed; the trace tells which seed failed.
        SCOPED_TRACE(seed);
        randomagainstmultimap(0, seed, 200);
    }
}

TEST(skiplist, randomwithduplicates)
{
    for (unsigned seed : {4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        // With 40 keys instead of 200, the roughly 6700 inserts of a run build long chains of
        // duplicates.
        randomagainstmultimap(1, seed, 40);
    }
}

TEST(skiplist, threadsbuildmapsindependently)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves while they write. The elements are int
    // because vector<bool> packs its flags into shared words, and writes to neighbours from
    // different threads would then race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &ok] {
            // Each thread owns its map. The test covers maps built side by side, not one map
            // shared between threads.
            skiplist<uint32_t> m(0);
            for (uint32_t i = 0; i < 3000; i++)
                m.insert(refstring(std::to_string(i).c_str()), i);
            uint32_t v = 0;
            bool good = true;
            for (uint32_t i = 0; i < 3000; i++)
                good = good && m.find(refstring(std::to_string(i).c_str()), v) == 1 && v == i;
            ok[t] = good;
        });
    for (auto& th : threads)
        th.join();
    for (int r : ok)
        EXPECT_TRUE(r);
}
