// The entry map: the order of insertion through growth, moves and removals,
// addresses that were handed out, and filling in bulk.
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "entry_map.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The map takes the hash from its caller next to the key, so a test must pass the hash of the very
// key it names; one case below breaks this on purpose.
uint32_t H(const std::string& key) {
    return EntryMap::HashOf(key);
}

// Keys are copied into strings, so the result stays valid whatever is done to the map afterwards.
Pairs Walk(const EntryMap& map) {
    Pairs out;
    map.ForEach([&](std::string_view k, const char* v) { out.emplace_back(std::string(k), v); });
    return out;
}

std::string Text(size_t n, char c) {
    return std::string(n, c);
}

TEST(EntryMap, HashOfJoinedKeyEqualsHashOfParts) {
    for (const char* key : {"s/k", "a/b/c", "section.unit12/timeout_ms", "x/", "/y"}) {
        std::string k = key;
        // The split is at the first slash: "a/b/c" gives "a" and "b/c", while "x/" and "/y" each
        // leave one part empty.
        size_t slash = k.find('/');
        EXPECT_EQ(EntryMap::HashOf(k), EntryMap::Combine(EntryMap::PartHash(k.substr(0, slash)),
                                                         EntryMap::PartHash(k.substr(slash + 1))))
            << key;
    }
    EXPECT_NE(H("a/bc"), H("ab/c")) << "the split point counts";
}

// Values that grow past their room move, and the walk still meets every
// entry once, in the order of insertion, with its latest value; a model
// map checks every step. A large map, whose table grows, has its
// invariants checked now and then; a small one, compacted over and over,
// after every change.
struct Shape {
    unsigned sections, keys;
    int checkEvery;
};

class RandomChanges : public testing::TestWithParam<Shape> {};

TEST_P(RandomChanges, KeepOrderAndValuesAndInvariants) {
    const Shape shape = GetParam();
    EntryMap map;
    std::vector<std::string> order;            // keys in insertion order
    std::map<std::string, std::string> model;  // key -> value
    // A fixed seed, so a failing step comes back on the next run.
    std::mt19937 rng(5);
    for (int step = 0; step < 20000; ++step) {
        std::string key = "s" + std::to_string(rng() % shape.sections) + "/k" +
                          std::to_string(rng() % shape.keys);
        EntryMap::Entry* e = map.Find(key, H(key));
        ASSERT_EQ(e != nullptr, model.count(key) == 1) << key;
        // A key that is present is erased in 2 of 10 draws, handed out in 1 and given a new value
        // in 7; an absent key is always inserted.
        unsigned what = rng() % 10;
        if (e != nullptr && what < 2) {
            map.Erase(e);
            model.erase(key);
            // Erasing also forgets the place in the order: a key inserted again later goes to the
            // end.
            std::erase(order, key);
        } else if (e != nullptr && what == 2) {
            ASSERT_STREQ(map.HandOut(e), model[key].c_str());
        } else if (e != nullptr) {
            // Up to 255 characters, the longest value the map takes. The letter changes with the
            // step, which helps to show up a stale value of the same length.
            std::string value = Text(1 + rng() % 255, static_cast<char>('a' + step % 26));
            map.Assign(e, value);
            model[key] = value;
        } else {
            // Short first values leave later assignments of up to 255 characters plenty to
            // outgrow.
            std::string value = Text(1 + rng() % 40, 'n');
            ASSERT_TRUE(map.Insert(key, H(key), value));
            model[key] = value;
            order.push_back(key);
        }
        // Step 19999 is named because it is a multiple of neither 97 nor 997, so the final state
        // would otherwise go unchecked.
        if (step % shape.checkEvery == 0 || step == 19999) {
            ASSERT_EQ(map.CheckInvariants(), "") << "step " << step;
        }
        if (step % 997 == 0 || step == 19999) {
            Pairs expected;
            for (const std::string& k : order) expected.emplace_back(k, model[k]);
            ASSERT_EQ(Walk(map), expected) << "step " << step;
            ASSERT_EQ(map.Size(), model.size());
        }
    }
}

// The first shape draws from 40 * 50 = 2000 keys, the second from only 48, so there the same keys
// are erased and inserted again and again.
INSTANTIATE_TEST_SUITE_P(EntryMap, RandomChanges,
                         testing::Values(Shape{40, 50, 97}, Shape{6, 8, 1}));

TEST(EntryMap, HandedOutAddressSurvivesMovesAndCompaction) {
    EntryMap map;
    ASSERT_TRUE(map.Insert("s/kept", H("s/kept"), "v"));
    const char* kept = map.HandOut(map.Find("s/kept", H("s/kept")));
    EXPECT_EQ(map.HandOut(map.Find("s/kept", H("s/kept"))), kept) << "moved once only";
    // Enough growth and removal of others to compact the arena many times.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 200; ++i) {
            std::string key = "fill/" + std::to_string(i);
            // Even rounds add the 200 fill keys and odd rounds erase them all, so each insert
            // meets an absent key and each erase a present one.
            if (round % 2 == 0) {
                ASSERT_TRUE(map.Insert(key, H(key), "x"));
                map.Assign(map.Find(key, H(key)), Text(200, 'g'));  // grows: moves
            } else {
                map.Erase(map.Find(key, H(key)));
            }
        }
        // The kept value grows from 1 to 50 characters, and the pointer taken before the loop must
        // show each new text.
        map.Assign(map.Find("s/kept", H("s/kept")), Text(1 + round, 'k'));
        ASSERT_EQ(map.Find("s/kept", H("s/kept"))->Value(), kept);
        ASSERT_EQ(std::string(kept), Text(1 + round, 'k'));
    }
    // Round 49 is odd, so the fill keys are gone by now.
    EXPECT_EQ(Walk(map), (Pairs{{"s/kept", Text(50, 'k')}}));
}

TEST(EntryMap, AppendedEntriesKeepTheFirstOfEachKey) {
    EntryMap map;
    ASSERT_TRUE(map.Insert("s/a", H("s/a"), "before"));
    // The batch repeats a key inserted earlier (s/a) and one of its own (s/b); Index() must drop
    // both later copies before the map is read.
    for (auto [k, v] : Pairs{{"s/b", "1"}, {"s/a", "2"}, {"s/c", "3"}, {"s/b", "4"}})
        map.Append(k, H(k), v);
    map.Index();
    EXPECT_EQ(Walk(map), (Pairs{{"s/a", "before"}, {"s/b", "1"}, {"s/c", "3"}}));
    EXPECT_EQ(map.Size(), 3u);
    ASSERT_NE(map.Find("s/c", H("s/c")), nullptr);
    EXPECT_NE(map.Find("s", "b", H("s/b")), nullptr) << "by parts: s + / + b";
    // The hash belongs to s/b but the parts spell s/bb: an equal hash alone must not count as a
    // match.
    EXPECT_EQ(map.Find("s", "bb", H("s/b")), nullptr);

    // Many at once: the table is sized in one step and all stay reachable.
    EntryMap big;
    // The number i makes each key unique, so no entry is dropped as a duplicate and the size must
    // be exactly 50000.
    for (int i = 0; i < 50000; ++i) {
        std::string k = "sec" + std::to_string(i % 97) + "/key" + std::to_string(i);
        big.Append(k, H(k), std::to_string(i));
    }
    big.Index();
    ASSERT_EQ(big.Size(), 50000u);
    for (int i = 0; i < 50000; i += 499) {
        std::string k = "sec" + std::to_string(i % 97) + "/key" + std::to_string(i);
        EntryMap::Entry* e = big.Find(k, H(k));
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(std::string(e->Value()), std::to_string(i));
    }
}

TEST(EntryMap, LongestKeysAndValuesFit) {
    EntryMap map;
    // The joined key is 1021 + 1 + 1021 = 2043 characters long.
    const std::string key = Text(1021, 's') + "/" + Text(1021, 'k');
    ASSERT_TRUE(map.Insert(key, H(key), Text(255, 'v')));
    EntryMap::Entry* e = map.Find(key, H(key));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->Value()), Text(255, 'v'));
    map.Assign(e, "short");
    EXPECT_STREQ(map.Find(key, H(key))->Value(), "short");
    EXPECT_FALSE(map.Insert("s/empty", H("s/empty"), "")) << "values are never empty";
    EXPECT_FALSE(map.Insert("s/long", H("s/long"), Text(256, 'v')));
    // Neither refused insert left an entry behind.
    EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
