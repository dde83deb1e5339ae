// A job's limit on its active processes. A cgroup's pids.max counts threads, so the count
// is kept another way: each limited member runs under a seccomp filter that lets threads
// through and stops before every new process until the job's supervisor answers, which
// refuses the creation (EAGAIN) once the job holds its limit of processes.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kova::platform::detail {

// In a freshly forked child, before execve: installs the filter and returns its listener
// descriptor, or -1. Async-signal-safe.
int installProcessCreationFilter();

class ProcessCountSupervisor {
public:
    // `activeProcesses` counts the job's live processes; a creation is refused when it is at
    // `limit` or above.
    ProcessCountSupervisor(unsigned limit, std::function<unsigned()> activeProcesses);
    ~ProcessCountSupervisor();
    ProcessCountSupervisor(const ProcessCountSupervisor&) = delete;
    ProcessCountSupervisor& operator=(const ProcessCountSupervisor&) = delete;

    // Takes ownership of a filter's listener descriptor.
    void watch(int listener);

private:
    void run();

    unsigned limit_;
    std::function<unsigned()> activeProcesses_;
    int wake_;  // eventfd: a new listener or the end
    std::mutex mutex_;
    std::vector<int> listeners_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kova::platform::detail
