/*
 * Exercises the index both as a map, where insert returns the stored value and sets a flag, and as
 * a set, where insert returns whether the key was new. One test settles what counts as the same
 * key, the other that growth loses nothing.
 */
#include "engine/process/persistence/string_view_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

TEST(StringViewIndex, TheFirstValueUnderAKeyStaysAndTheEmptyKeyIsAKey) {
    StringViewIndex index(2);
    bool inserted = false;
    EXPECT_EQ(index.insert("gain", 7, inserted), 7u);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(index.insert("gain", 9, inserted), 7u);
    EXPECT_FALSE(inserted);
    EXPECT_TRUE(index.insert(""));
    EXPECT_FALSE(index.insert(""));
    // Keys are compared by their bytes, not their text's address or a prefix.
    const std::string copy = "gain";
    EXPECT_FALSE(index.insert(copy));
    EXPECT_TRUE(index.insert("gai"));
    // The explicit length keeps the zero byte, making a five-byte key distinct from "gain".
    EXPECT_TRUE(index.insert(std::string_view("gain\0", 5)));
    // The four are "gain", the empty key, "gai" and the five-byte key; refused inserts add
    // nothing.
    EXPECT_EQ(index.size(), 4u);
    ASSERT_NE(index.find("gain"), nullptr);
    EXPECT_EQ(*index.find("gain"), 7u);
    EXPECT_EQ(index.find("mix"), nullptr);
}

TEST(StringViewIndex, GrowingFarPastItsFirstSizeKeepsEveryKeyAndItsValue) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back("p" + std::to_string(i));
    StringViewIndex index;  // sized for none: every doubling is taken
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(index.insert(keys[i])) << keys[i];
    // A second pass after all the growth: a key lost on the way would be accepted as new.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_FALSE(index.insert(keys[i])) << keys[i];
    EXPECT_EQ(index.size(), keys.size());

    StringViewIndex numbered;
    bool inserted = false;
    for (std::size_t i = 0; i < keys.size(); ++i) numbered.insert(keys[i], static_cast<std::uint32_t>(i), inserted);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t* value = numbered.find(keys[i]);
        ASSERT_NE(value, nullptr) << keys[i];
        EXPECT_EQ(*value, i);
    }
    // The keys end at p4999, so this one was not inserted.
    EXPECT_EQ(numbered.find("p5000"), nullptr);
}

}  // namespace
}  // namespace kova
