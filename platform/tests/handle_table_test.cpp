/*
 * Tests the table that maps HANDLE values to shared kernel objects. Objects go in with
 * insertHandle, are found by lookup and leave through CloseHandle, while a counter of live objects
 * shows when the last reference is gone. A closed value must stay invalid however often its slot
 * is reused, and many open handles must stay distinct.
 */
#include "sync/handle_table.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kova::platform {
namespace {

// The counter belongs to the test and must outlive each object, since the destructor still writes
// to it.
struct Counted : detail::KernelObject {
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    int* alive_;
};

TEST(HandleTable, StaleHandlesNeverReachANewerObject) {
    int alive = 0;
    std::set<HANDLE> seen;
    HANDLE first = detail::insertHandle(std::make_shared<Counted>(&alive));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(CloseHandle(first), TRUE);
    // The table held the only reference, so closing destroys the object at once.
    EXPECT_EQ(alive, 0);
    seen.insert(first);
    // Churn enough to reuse slots: a reused slot gets a new generation and a new value.
    for (int i = 0; i < 5000; ++i) {
        HANDLE h = detail::insertHandle(std::make_shared<Counted>(&alive));
        EXPECT_TRUE(seen.insert(h).second) << "handle value repeated";
        EXPECT_EQ(detail::lookupHandle(first), nullptr);
        ASSERT_EQ(CloseHandle(h), TRUE);
    }
    EXPECT_EQ(CloseHandle(first), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE bogus : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x7),
                         reinterpret_cast<HANDLE>(~std::uintptr_t{0} << 3)}) {
        EXPECT_EQ(detail::lookupHandle(bogus), nullptr);
        EXPECT_EQ(CloseHandle(bogus), FALSE);
    }
}

TEST(HandleTable, ManyOpenHandlesStayDistinct) {
    int alive = 0;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 3000; ++i) handles.push_back(detail::insertHandle(std::make_shared<Counted>(&alive)));
    EXPECT_EQ(alive, 3000);
    EXPECT_EQ(std::set<HANDLE>(handles.begin(), handles.end()).size(), handles.size());
    // The reference from the lookup ends with the statement, so the closing loop below can bring
    // the counter to 0.
    for (HANDLE h : handles) EXPECT_NE(detail::lookupHandleAs<Counted>(h), nullptr);
    for (HANDLE h : handles) EXPECT_EQ(CloseHandle(h), TRUE);
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace kova::platform
