/*
 * Checks named mutexes between processes as well as within one. A forked child takes the mutex and
 * reports through a pipe, and the parent then opens the same name and waits on it while the child
 * lives, is killed or releases. The pipes and waitpid fix the order of events, so the expected
 * wait results do not depend on timing. Handles are closed at the end of each scenario because a
 * handle left open would keep the object, and its name, alive for the next.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kova/platform/sync/mutex.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr const char16_t* kMutexName = u"Global\\TestSingleton";

// A child process that creates the mutex owning it, reports through a pipe and then
// waits to be told how to end.
class MutexOwner {
public:
    // Returns in the parent once the child has reported, so a test can open the mutex next without
    // racing the child for ownership.
    explicit MutexOwner(bool releaseBeforeExit) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            HANDLE m = CreateMutexW(nullptr, TRUE, kMutexName);
            // Creation also succeeds when the name exists, but then without ownership; only the
            // last error tells the two apart, so it is read before any other call.
            char c = (m && GetLastError() != ERROR_ALREADY_EXISTS) ? 'y' : 'n';
            [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
            [[maybe_unused]] auto r = ::read(go[0], &c, 1);
            // Without this release the child ends while owning the mutex, which leaves it
            // abandoned.
            if (releaseBeforeExit) ReleaseMutex(m);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        ::close(ready[0]);
        go_ = go[1];
    }
    // Covers a test that leaves early. The child holds its own copy of the write end, so closing
    // ours does not wake it and it has to be killed.
    ~MutexOwner() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The byte lets the child run to its end; waiting for it means the release has happened by the
    // time this returns.
    void finish() {
        char c = 'x';
        [[maybe_unused]] auto w = ::write(go_, &c, 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // SIGKILL leaves the child no chance to release, and reaping it ensures that the owner is gone
    // before the test waits.
    void crash() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // Back to -1 once the child is reaped, so the destructor never signals a process id the system
    // may have reused.
    pid_t pid_ = -1;
    int go_ = -1;
};

class MutexTest : public test::SimWorldTest {};

TEST_F(MutexTest, CreatorOwnsAndASecondOpenerWaits) {
    HANDLE first = CreateMutexW(nullptr, TRUE, kMutexName);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Creation and this wait make two holds, so two releases succeed and the third finds no owner.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // recursive for its owner
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(first);
}

TEST_F(MutexTest, ALiveOwnerTimesOutACrashedOneAbandonsAndAReleasedOneIsFree) {
    {
        MutexOwner owner(false);
        // Asking for initial ownership has no effect on a mutex that exists: the handle is valid,
        // but the child still owns it.
        HANDLE waiter = CreateMutexW(nullptr, TRUE, kMutexName);
        ASSERT_NE(waiter, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(waiter, 50), WAIT_TIMEOUT);
        owner.crash();
        // An abandoned wait still grants ownership, which is why the release after it succeeds.
        EXPECT_EQ(WaitForSingleObject(waiter, 10000), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(waiter));
        CloseHandle(waiter);
    }
    {
        MutexOwner owner(true);
        HANDLE waiter = CreateMutexW(nullptr, FALSE, kMutexName);
        ASSERT_NE(waiter, nullptr);
        owner.finish();  // released, then the process ended: the object still exists through `waiter`
        EXPECT_EQ(WaitForSingleObject(waiter, 10000), WAIT_OBJECT_0);
        CloseHandle(waiter);
    }
    // With every handle gone the next creator starts afresh.
    HANDLE fresh = CreateMutexW(nullptr, TRUE, kMutexName);
    // ERROR_ALREADY_EXISTS here would mean that a handle from the blocks above still kept the old
    // object.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(fresh);
}

TEST_F(MutexTest, ANameOfAnotherTypeIsRefused) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Shared");
    ASSERT_NE(event, nullptr);
    // Events and mutexes share one set of names, so the live event blocks the mutex.
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, u"Global\\Shared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace
}  // namespace kova::platform
