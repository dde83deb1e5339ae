/*
 * Tests a record that pairs a command's name with its start tick so that another thread can read
 * them. A read either copies both out or returns false, so its result must be checked before the
 * copy is used. The first two tests cover name cutting and the scope object on one thread; the
 * last sets a reader against a busy writer.
 */
#include "engine/ipc/requests/dispatch_in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kova {
namespace {

TEST(DispatchInFlight, NamesAreCutAt47BytesOrTheFirstUnprintableByte) {
    struct Case {
        std::string name;
        std::string stored;
    } cases[] = {
        {"setMute", "setMute"},
        {std::string(47, 'a'), std::string(47, 'a')},
        {std::string(48, 'b'), std::string(47, 'b')},
        {std::string(200, 'c'), std::string(47, 'c')},
        {"get\x01Status", "get"},
        {"caf\xC3\xA9", "caf"},
        {"tab\tname", "tab"},
        {"~ok space", "~ok space"},
        {std::string("nul\0x", 5), "nul"},
        {"", ""},
    };
    // One record serves every row, so a short name such as "get" after 47 c's would show any
    // leftover bytes.
    DispatchInFlight record;
    for (const Case& c : cases) {
        record.set(c.name, 1234);
        DispatchInFlight::Copy copy;
        ASSERT_TRUE(record.read(copy));
        EXPECT_TRUE(copy.active);
        EXPECT_EQ(copy.startTick, 1234u);
        EXPECT_EQ(copy.command, c.stored);
    }
    record.clear();
    DispatchInFlight::Copy copy;
    ASSERT_TRUE(record.read(copy));
    EXPECT_FALSE(copy.active);
    EXPECT_EQ(copy.startTick, 0u);
    EXPECT_EQ(copy.command, "");
    // The sequence is even when no write is under way.
    EXPECT_EQ(record.sequence() % 2, 0u);
}

TEST(DispatchInFlight, ScopeSetsAndClears) {
    DispatchInFlight record;
    {
        DispatchInFlightScope scope(record, "restoreChain", 99);
        DispatchInFlight::Copy copy;
        ASSERT_TRUE(record.read(copy));
        EXPECT_EQ(copy.command, "restoreChain");
    }
    // The scope has ended, and its destructor alone has cleared the record.
    DispatchInFlight::Copy copy;
    ASSERT_TRUE(record.read(copy));
    EXPECT_FALSE(copy.active);
}

// Every name a writer stores pairs with one tick; a torn copy would mix a name with another
// name's tick or with a half-written name.
TEST(DispatchInFlight, ReaderUnderAWriterStormNeverSeesATornCopy) {
    // A name's index is its tick minus 1000, so tick 1001 must come with "b". The different
    // lengths make a mixture visible.
    const std::string names[] = {std::string(47, 'a'), "b", std::string(30, 'c')};
    DispatchInFlight record;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::uint64_t i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t which = i % 3;
            record.set(names[which], 1000 + which);
            // Clearing now and then makes the reader meet empty records as well as full ones.
            if (i % 7 == 0) record.clear();
            if (i % 256 == 0) std::this_thread::yield();  // a loaded machine still gives the reader turns
            ++i;
        }
    });
    int consistent = 0;
    // 200000 reads, then on until some were whole (a loaded machine may starve the reader).
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 200000 || (consistent < 100 && std::chrono::steady_clock::now() - start <
                                                                   std::chrono::seconds(30));
         ++round) {
        DispatchInFlight::Copy copy;
        // A read may fail while the writer is busy; that is allowed and not counted as whole.
        if (!record.read(copy)) {
            EXPECT_EQ(copy.command, "") << "a failed read reports an empty name";
            continue;
        }
        ++consistent;
        if (!copy.active) {
            EXPECT_EQ(copy.startTick, 0u);
            EXPECT_EQ(copy.command, "");
            continue;
        }
        // The range is checked first because the tick then serves as an index into `names`.
        ASSERT_GE(copy.startTick, 1000u);
        ASSERT_LE(copy.startTick, 1002u);
        ASSERT_EQ(copy.command, names[copy.startTick - 1000]);
    }
    stop = true;
    writer.join();
    // Without one whole read the loop would have proved nothing.
    EXPECT_GT(consistent, 0);
}

}  // namespace
}  // namespace kova
