#include "tests/support/machine_stall_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kova::test {
namespace {

// A process stopped for 60 ms while its watch runs, as a host stalls a virtual processor:
// the watch sees the stall and no longer judges gaps. The child reports through its exit code.
TEST(MachineStallWatch, AStoppedProcessIsSeenAsAStalledMachine) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MachineStallWatch watch;
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const bool seen = watch.stalls() >= 1 && watch.longestMs() >= 40.0;
        _exit(seen && !watch.judgeGaps() ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    kill(child, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the watch did not see the stall";
}

}  // namespace
}  // namespace kova::test
