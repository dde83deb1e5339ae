/*
 * Exercises events within one thread, between threads, between processes and between sessions,
 * through the Windows calls that create, open, set, reset and wait. The fixture holds most handles
 * until the test ends; tests about the lifetime of a name close theirs by hand, since a named
 * event lasts only while some handle to it is open. Tests with a second process wait for a word it
 * prints, such as "created" or "ready", before the next step, so that they don't race its start.
 * The last tests cover sharing an event through a file descriptor and the absence of allocations.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/realtime_probe.h"
#include "sync/event_internal.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using test::Child;
using test::ChildOptions;
using test::simTool;

constexpr DWORD kModifyAndWait = EVENT_MODIFY_STATE | SYNCHRONIZE;

class EventsTest : public test::SimWorldTest {
protected:
    // Closing the handles ends the named events too. Without it, a later test in the same process
    // that uses the same name, as two do with Local\\KovaRights, would open the old event instead
    // of making its own.
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
    }
    // Takes over the closing of a handle and hands it back unchanged. A null is not stored, so a
    // failed create can still be asserted on by the caller. A kept handle must not also be closed
    // by the test.
    HANDLE keep(HANDLE h) {
        if (h) handles_.push_back(h);
        return h;
    }
    HANDLE create(bool manual, bool initial, const char16_t* name = nullptr) {
        return keep(CreateEventW(nullptr, manual, initial, name));
    }

private:
    std::vector<HANDLE> handles_;
};

// Unnamed and named events behave alike; the parameter is the name (empty: unnamed).
class EventsKindTest : public EventsTest, public ::testing::WithParamInterface<const char16_t*> {
protected:
    const char16_t* name() const { return *GetParam() ? GetParam() : nullptr; }
};

TEST_P(EventsKindTest, ManualResetStaysSignalledUntilReset) {
    HANDLE event = create(true, false, name());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    // A wait of 10 ms instead of 0 also shows that the reset holds while the caller blocks.
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
}

// The event starts set, so the first wait succeeds without any SetEvent and the second finds it
// already consumed.
TEST_P(EventsKindTest, AutoResetIsConsumedByOneWait) {
    HANDLE event = create(false, true, name());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // Two sets before any wait still release one wait: the event does not count.
    SetEvent(event);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Four threads block on one event, which is then set four times. After each set the count of
// released threads must reach the round number and stay there.
TEST_P(EventsKindTest, AutoResetReleasesExactlyOneOfSeveralWaiters) {
    HANDLE event = create(false, false, name());
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, 20000) == WAIT_OBJECT_0) ++released;
        });
    }
    auto waitForCount = [&](int n) {
        // Polls for about four seconds at least before giving up, and returns the count reached,
        // so a missing release fails the comparison instead of hanging the test.
        for (int i = 0; i < 4000 && released.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return released.load();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them block
    for (int round = 1; round <= kWaiters; ++round) {
        SetEvent(event);
        EXPECT_EQ(waitForCount(round), round);
        // Leaves time for a wrongly released second thread to be counted; checking at once could
        // miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(released.load(), round) << "one set released more than one waiter";
    }
    for (auto& t : waiters) t.join();
}

// Each TEST_P above runs three times: unnamed, in the session's namespace and in the global one.
INSTANTIATE_TEST_SUITE_P(Events, EventsKindTest, ::testing::Values(u"", u"Local\\KovaTestEvent", u"Global\\KovaTestEvent"));

TEST_F(EventsTest, WaitAnyGivesTheLowestSignalledIndex) {
    // Only the middle event is manual-reset, so it stays set after a wait has reported it, while
    // the outer two are consumed.
    HANDLE events[3] = {create(false, false), create(true, false, u"Local\\KovaMulti"), create(false, false)};
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 60), WAIT_TIMEOUT);
    // A timed wait may end late but not early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    SetEvent(events[2]);
    SetEvent(events[1]);
    // Index 1 wins although index 2 was set first. The wait must also leave index 2 alone, or the
    // next wait, after the reset of index 1, would find nothing.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);  // auto reset consumed
}

// A wait over an unnamed event, a named event and a process handle wakes for each.
TEST_F(EventsTest, WaitAnyMixesKinds) {
    Child child(world, simTool("exit_with"), {"0", "wait"});
    ASSERT_TRUE(child.waitForOutput("ready", 20000));
    // The process handle becomes signalled when the child ends, which the test brings about last,
    // by killing it.
    HANDLE process = keep(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid())));
    HANDLE handles[3] = {create(false, false, u"Global\\KovaMixed"), create(false, false), process};
    std::thread setter([&] {
        // The delay lets the main thread block first, so that the wait is woken by the set and
        // does not merely find the event already set.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(handles[0]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 20000), WAIT_OBJECT_0);
    setter.join();
    // The first wait consumed handles[0], which is auto-reset. Had it stayed set, the next wait
    // would give index 0 again instead of 1.
    std::thread setter2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(handles[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 20000), WAIT_OBJECT_0 + 1);
    setter2.join();
    child.kill(SIGKILL);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 20000), WAIT_OBJECT_0 + 2);
}

TEST_F(EventsTest, WaitRefusals) {
    HANDLE event = create(true, true);
    // One entry more than the limit, all of them the same valid handle, so that a refusal can only
    // come from the count or the wait-all flag.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = event;
    // A count of 0, a count above the limit, and waiting for all, which is refused even for a
    // single handle.
    const struct {
        DWORD count;
        BOOL waitAll;
    } badArguments[] = {{0, FALSE}, {MAXIMUM_WAIT_OBJECTS + 1, FALSE}, {1, TRUE}};
    for (const auto& c : badArguments) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, many, c.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The limit itself is allowed, and so is the same handle in every place.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);

    // Not passed to keep(), because the test closes it at once and TearDown would close it again.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE pair[2] = {event, closed};
    // The first handle is already signalled, yet the wait fails: one bad handle spoils the call,
    // whatever its place.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Follows one name through its life: created, opened twice more, gone with its last handle, then
// created anew. The first three handles bypass keep() because the test has to close them halfway.
TEST_F(EventsTest, NamedEventLivesWhileAHandleIsOpen) {
    // The marker shows that a create that makes a new event clears the last error. Callers tell
    // new from existing by this value, as both return a handle.
    SetLastError(12345);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Local\\KovaAudioEngineStop");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A second create opens the same object and keeps its reset mode and state.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"Local\\KovaAudioEngineStop");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The second create asked for an auto-reset event that starts set. A timeout shows that the
    // initial state it asked for was ignored.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    // A name without prefix is the Local one.
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"KovaAudioEngineStop");
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // still manual reset
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(opened);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\KovaAudioEngineStop"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Created afresh: new mode and state, not the old ones.
    HANDLE again = create(false, false, u"Local\\KovaAudioEngineStop");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The old event was left set, so a timeout here means that nothing of it survived.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
}

// After the prefix a slash, colon, star or question mark is an ordinary character; a further
// backslash is not, as RefusesBadNamesAndArguments shows.
TEST_F(EventsTest, NamesAreCaseSensitiveAndMayHoldAnyCharacter) {
    HANDLE odd = create(true, true, u"Local\\a/b .\u00E9:*?");
    ASSERT_NE(odd, nullptr);
    HANDLE same = keep(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\a/b .\u00E9:*?"));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
    // Differs from the created name in letter case alone, for both the ASCII letters and the
    // accented one.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\A/B .\u00C9:*?"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // 250 characters after the prefix are accepted; 261 are refused in the next test.
    std::u16string longName = u"Global\\" + std::u16string(250, u'x');
    ASSERT_NE(create(true, false, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_NE(keep(OpenEventW(SYNCHRONIZE, FALSE, longName.c_str())), nullptr);
}

TEST_F(EventsTest, RefusesBadNamesAndArguments) {
    const struct {
        const char16_t* name;
        DWORD error;
    } badNames[] = {
        {u"Local\\a\\b", ERROR_PATH_NOT_FOUND},
        {u"Local\\", ERROR_INVALID_NAME},
        {u"Global\\", ERROR_INVALID_NAME},
    };
    for (const auto& c : badNames) {
        SetLastError(0);
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    std::u16string tooLong = u"Local\\" + std::u16string(261, u'x');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // The zero lies where nLength is read, so the size does not match the structure and the call
    // has to refuse on that alone.
    int notAttributes = 0;
    EXPECT_EQ(CreateEventW(reinterpret_cast<SECURITY_ATTRIBUTES*>(&notAttributes), TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The event has to exist for the next two opens; without it they could fail because the name
    // is missing, not because of their arguments.
    create(true, false, u"Local\\KovaRights");
    EXPECT_EQ(OpenEventW(0x0004, FALSE, u"Local\\KovaRights"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, TRUE, u"Local\\KovaRights"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Rights belong to the handle, not to the event: two handles to one event can each do only what
// they were opened for. The creating handle stays in the fixture and keeps the name alive.
TEST_F(EventsTest, OpenedRightsAreEnforced) {
    create(true, false, u"Local\\KovaRights");
    HANDLE waitOnly = keep(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\KovaRights"));
    HANDLE modifyOnly = keep(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\KovaRights"));
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(modifyOnly, nullptr);
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ResetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetEvent(modifyOnly));
    // The refused calls changed nothing, and the set made through one handle is seen through the
    // other.
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
}

TEST_F(EventsTest, CrossProcessSetAndWait) {
    // The other process creates; this one opens and sets.
    Child creator(world, simTool("platform_probe"), {"event-create", "Local\\KovaAudioEngineStop", "manual", "unset"},
                  ChildOptions{{}, "", false, 30000});
    ASSERT_TRUE(creator.waitForOutput("created", 20000));
    HANDLE opened = keep(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\KovaAudioEngineStop"));
    ASSERT_NE(opened, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(opened));
    // The child starts to wait only after the set. The event is manual-reset, so it is still
    // signalled by then.
    creator.writeStdin("wait 20000\n");
    EXPECT_TRUE(creator.waitForOutput("signalled", 20000));
    creator.writeStdin("quit\n");
    creator.wait();

    // This one creates and waits; the other opens and sets.
    HANDLE event = create(false, false, u"Global\\KovaCrossProcess");
    test::ChildResult setter = test::runChild(world, simTool("platform_probe"), {"event-open", "Global\\KovaCrossProcess", "set"});
    EXPECT_NE(setter.out.find("set"), std::string::npos) << setter.out;
    // The child has set the event before this wait begins; an auto-reset event stays set until a
    // wait takes it.
    EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
}

TEST_F(EventsTest, EventOfACrashedCreatorIsGone) {
    Child creator(world, simTool("platform_probe"), {"event-create", "Local\\KovaAudioEngineStop", "manual", "set"},
                  ChildOptions{{}, "", false, 30000});
    ASSERT_TRUE(creator.waitForOutput("created", 20000));
    // Proves that the event existed before the crash. The handle must be closed again before the
    // kill, since an open one here would keep the event alive and the later open would succeed.
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"Local\\KovaAudioEngineStop");
    ASSERT_NE(opened, nullptr);
    CloseHandle(opened);
    creator.kill(SIGKILL);
    // Makes sure that the child has ended before the name is looked up again.
    creator.wait();
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\KovaAudioEngineStop"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = create(true, false, u"Local\\KovaAudioEngineStop");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);  // the dead creator's state is not inherited
}

TEST_F(EventsTest, LocalNamesBelongToOneSession) {
    ChildOptions session2{{{"KOVA_SIM_SESSION", "2"}}, "", false, 30000};
    Child other(world, simTool("platform_probe"), {"event-create", "Local\\KovaAudioEngineStop", "manual", "unset"},
                session2);
    ASSERT_TRUE(other.waitForOutput("created", 20000));
    // The child still holds its event at this point, so the open fails because of the session and
    // not because the event is gone.
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\KovaAudioEngineStop"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Session 1's own Local event is invisible from session 2.
    create(true, false, u"Local\\KovaSessionOne");
    test::ChildResult probe = test::runChild(world, simTool("platform_probe"), {"event-open", "Local\\KovaSessionOne"},
                                             ChildOptions{{{"KOVA_SIM_SESSION", "2"}}, "", true, 30000});
    // The tool passes on the error of its failed open as its exit code.
    EXPECT_EQ(probe.exitCode, ERROR_FILE_NOT_FOUND);
    other.writeStdin("quit\n");
    other.wait();

    Child global(world, simTool("platform_probe"), {"event-create", "Global\\KovaMaintenance", "manual", "set"},
                 session2);
    ASSERT_TRUE(global.waitForOutput("created", 20000));
    // Same two sessions, but the Global prefix makes the event visible across them.
    HANDLE seen = keep(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\KovaMaintenance"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_OBJECT_0);
}

TEST_F(EventsTest, AutoResetReleasesOneWaitingProcess) {
    HANDLE event = create(false, false, u"Global\\KovaOneOfMany");
    std::vector<std::unique_ptr<Child>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(
            std::make_unique<Child>(world, simTool("platform_probe"), std::vector<std::string>{"event-wait", "Global\\KovaOneOfMany", "1500"}));
        // A child may print this just before it blocks. That does no harm: the event remains set
        // until one of the waits consumes it.
        ASSERT_TRUE(waiters.back()->waitForOutput("waiting", 20000));
    }
    SetEvent(event);
    int signalled = 0;
    int timedOut = 0;
    for (auto& w : waiters) {
        std::string out = w->wait().out;
        signalled += out.find("signalled") != std::string::npos ? 1 : 0;
        timedOut += out.find("timeout") != std::string::npos ? 1 : 0;
    }
    // Both counts are needed: a child that died without printing either word would leave the sum
    // below 3.
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(timedOut, 2);
}

TEST_F(EventsTest, DescriptorStandsInForADuplicatedHandle) {
    HANDLE original = create(false, false);
    int fd = detail::eventFileDescriptor(original);
    ASSERT_GE(fd, 0);
    // dup gives the second handle a descriptor of its own, since both handles are closed at the
    // end of the test.
    HANDLE duplicate = keep(eventFromDescriptor(::dup(fd), false));
    ASSERT_NE(duplicate, nullptr);
    SetEvent(duplicate);
    EXPECT_EQ(WaitForSingleObject(original, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(duplicate, 0), WAIT_TIMEOUT);  // one object, consumed once

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The read end of a pipe is a valid descriptor but not an event, so it must be turned down.
    EXPECT_EQ(eventFromDescriptor(pipeFds[0], false), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    HANDLE named = create(true, false, u"Local\\KovaNamed");
    // Only unnamed events can be shared this way; a named one is reached by its name.
    EXPECT_EQ(detail::eventFileDescriptor(named), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The render thread signals and waits on events: neither may allocate.
TEST_F(EventsTest, SetAndWaitAllocateNothing) {
    HANDLE handles[3] = {create(false, false), create(true, false, u"Local\\KovaRealTime"), create(false, false)};
    SetEvent(handles[2]);
    WaitForMultipleObjects(3, handles, FALSE, 0);  // first use outside the probe
    // Counts from here to stop(), so the handles and the first wait, which may allocate, have to
    // come before it.
    test::RealtimeProbe scope;
    for (int i = 0; i < 10; ++i) {
        // Even rounds set the unnamed auto-reset event, odd rounds the named manual-reset one, so
        // both kinds are covered. Every round ends with both unset again.
        SetEvent(handles[i % 2 == 0 ? 0 : 1]);
        WaitForMultipleObjects(3, handles, FALSE, 1);
        WaitForSingleObject(handles[0], 0);
        ResetEvent(handles[1]);
    }
    // Nothing is set any more, so this wait runs its full 2 ms and brings the timeout path under
    // the probe as well.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 2), WAIT_TIMEOUT);
    EXPECT_EQ(scope.stop().allocations, 0u);
}

}  // namespace
}  // namespace kova::platform
