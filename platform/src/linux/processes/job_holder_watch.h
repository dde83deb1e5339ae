// Kill-on-close that holds when the job's holder dies, as on Windows, where the kernel closes
// a dead process's handles: a small watcher process waits on a pipe from the holder and, when
// the pipe ends without the holder's farewell, kills what is left in the job.
#pragma once

#include <sys/types.h>

#include <string>

namespace kova::platform::detail {

class HolderWatch {
public:
    // `cgroupProcs`: the job's "cgroup.procs" file, empty for a job without a cgroup.
    explicit HolderWatch(const std::string& cgroupProcs);
    ~HolderWatch();  // the job ended on its own terms: the watcher leaves without killing
    HolderWatch(const HolderWatch&) = delete;
    HolderWatch& operator=(const HolderWatch&) = delete;

    bool active() const { return pipe_ >= 0; }
    // A member's process group, killed too: it holds the member's children without a cgroup.
    void addGroup(pid_t group);

private:
    int pipe_ = -1;
    pid_t watcher_ = -1;
};

}  // namespace kova::platform::detail
