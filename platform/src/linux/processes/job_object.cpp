// Job objects on a v1 memory cgroup, or on process groups alone (a degraded job).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processes/exit_record.h"
#include "sync/handle_table.h"
#include "processes/job_holder_watch.h"
#include "processes/process_internal.h"
#include "processes/process_limit.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/system/version_info.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

constexpr DWORD kKnownJobLimits = JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_JOB_MEMORY |
                                  JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
constexpr const char* kMemoryHierarchy = "/sys/fs/cgroup/memory";

// One armed error per kind of call, indexed by JobCallFault; 0 means none is armed.
std::atomic<DWORD> gJobCallFaults[3] = {0, 0, 0};
std::atomic<unsigned> gJobSerial{0};

// The exchange disarms the fault while reading it, so one armed error fails exactly one call even
// when threads race.
bool takeJobCallFault(JobCallFault call) {
    const DWORD error = gJobCallFaults[static_cast<int>(call)].exchange(0);
    if (error == 0) return false;
    SetLastError(error);
    return true;
}

// This process's own memory cgroup folder, from /proc/self/cgroup.
std::string ownMemoryCgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // Splits "id:controllers:path". For "9:memory:/user" the colons are at 1 and 8, giving
        // "memory" and "/user", hence "/sys/fs/cgroup/memory/user". The controller field must be
        // exactly "memory".
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        if (line.substr(first + 1, second - first - 1) == "memory") return kMemoryHierarchy + line.substr(second + 1);
    }
    return {};
}

// The flush comes before the state is read because the kernel's refusal of a value shows up only
// when the buffer is written out. Without it the failure would surface in the destructor, after
// the result was returned.
bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

class JobObject;

// Which live job each assigned process belongs to, for the exit code of a member the kernel
// killed at the job's memory limit.
std::mutex gMembershipMutex;
// Weak references, so an entry here does not keep a job alive once its last handle is closed; that
// matters because the job's destructor does the kill on close.
std::map<DWORD, std::weak_ptr<JobObject>> gMemberships;

// Sweeps out entries of ended jobs on each call, which keeps the map from growing without bound. A
// process id already present is moved to the new job.
void noteMembership(DWORD processId, const std::shared_ptr<JobObject>& job) {
    std::lock_guard lock(gMembershipMutex);
    for (auto it = gMemberships.begin(); it != gMemberships.end();)
        it = it->second.expired() ? gMemberships.erase(it) : std::next(it);
    gMemberships[processId] = job;
}

std::shared_ptr<JobObject> jobOfMember(DWORD processId) {
    std::lock_guard lock(gMembershipMutex);
    const auto it = gMemberships.find(processId);
    if (it == gMemberships.end()) return nullptr;
    // Taking a strong reference under the lock keeps the job alive for the caller, even if its
    // last handle closes meanwhile.
    auto job = it->second.lock();
    if (!job) gMemberships.erase(it);
    return job;
}

class JobObject final : public detail::KernelObject {
public:
    // The process id and a serial number keep folder names apart between processes and between
    // jobs of one process. If no memory cgroup is found or mkdir fails, cgroup_ stays empty and
    // the job is degraded, not refused.
    JobObject() {
        const std::string parent = ownMemoryCgroup();
        if (parent.empty()) return;
        const std::string dir = parent + "/kova-job-" + std::to_string(::getpid()) + "-" +
                                std::to_string(gJobSerial.fetch_add(1));
        if (::mkdir(dir.c_str(), 0755) == 0) cgroup_ = dir;
    }
    // The kill comes before the watcher's farewell, so a holder that dies between the two is still
    // covered by the watcher. No exit record is written here. Removing the folder is retried for
    // about one second (200 waits of 5 ms) while it is busy; any other error ends the attempts.
    ~JobObject() override {
        if (killOnClose_) killAll(0, false);
        watch_.reset();
        supervisor_.reset();
        if (!cgroup_.empty()) {
            // The members are dying; the folder goes once the last one has left.
            for (int i = 0; i < 200 && ::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool degraded() const { return cgroup_.empty(); }

    // The memory controller's count of the members it has killed ("oom_kill" of
    // memory.oom_control).
    bool memoryLimitKilled() const {
        // The file is read as pairs of key and number. The key must match in full, so
        // "oom_kill_disable 1" is passed over while "oom_kill 2" gives true.
        if (cgroup_.empty()) return false;
        std::ifstream in(cgroup_ + "/memory.oom_control");
        std::string key;
        unsigned long long value = 0;
        while (in >> key >> value)
            if (key == "oom_kill") return value > 0;
        return false;
    }

    // Unknown flags and a refused memory limit return before any field changes. A degraded job
    // accepts the memory limit without applying it, as it has no cgroup to write to.
    bool setLimits(const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& info) {
        const DWORD flags = info.BasicLimitInformation.LimitFlags;
        if ((flags & ~kKnownJobLimits) != 0) return false;
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 && !cgroup_.empty() &&
            !writeText(cgroup_ + "/memory.limit_in_bytes", std::to_string(info.JobMemoryLimit)))
            return false;
        std::lock_guard lock(mutex_);
        killOnClose_ = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
        // The last handle also closes when the holder dies, however it dies.
        if (killOnClose_ && !watch_)
            watch_ = std::make_unique<detail::HolderWatch>(cgroup_.empty() ? std::string() : cgroup_ + "/cgroup.procs");
        // Destroying the watch sends the farewell, so a job that no longer kills on close is also
        // spared when its holder dies.
        if (!killOnClose_) watch_.reset();
        // 0 stands for no process limit, which limitProcesses tests for.
        processLimit_ = (flags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0 ? info.BasicLimitInformation.ActiveProcessLimit : 0;
        return true;
    }

    // Only a cgroup can count the job's processes; a degraded job goes without the limit.
    void limitProcesses(DWORD processId, const std::shared_ptr<JobObject>& self) {
        {
            std::lock_guard lock(mutex_);
            if (processLimit_ == 0 || cgroup_.empty()) return;
            // One supervisor serves the whole job; each later member only adds its listener to it.
            // The counter captures the path by value and so needs neither the job object nor its
            // lock. It counts the pids listed in the file at that moment, children included, and
            // gives 0 if the file can't be opened.
            if (!supervisor_) {
                const std::string procs = cgroup_ + "/cgroup.procs";
                supervisor_ = std::make_unique<detail::ProcessCountSupervisor>(processLimit_, [procs] {
                    std::ifstream in(procs);
                    unsigned count = 0;
                    for (DWORD pid = 0; in >> pid;) ++count;
                    return count;
                });
            }
        }
        // Not under the job's lock: resuming the thread takes its own lock and then calls back
        // into watchListener, which takes the job's.
        std::weak_ptr<JobObject> job = self;
        // The callback holds the job weakly, so a pending listener does not delay the kill on
        // close. It owns the descriptor it is given: either the job takes it or it is closed.
        detail::limitProcessCreation(processId, [job](int listener) {
            if (auto alive = job.lock()) alive->watchListener(listener);
            else ::close(listener);
        });
    }

    // Takes over the listener descriptor, and closes it when there is no supervisor to pass it to.
    void watchListener(int listener) {
        std::lock_guard lock(mutex_);
        if (supervisor_) supervisor_->watch(listener);
        else ::close(listener);
    }

    // The cgroup write comes first because it can fail; the sets then stay untouched and the
    // caller reports the refusal. A degraded job has no such step, so this returns true there.
    bool assign(DWORD processId) {
        if (!cgroup_.empty() && !writeText(cgroup_ + "/cgroup.procs", std::to_string(processId))) return false;
        std::lock_guard lock(mutex_);
        groups_.insert(static_cast<pid_t>(processId));  // the layer's children lead their own group
        members_.insert(processId);
        if (watch_) watch_->addGroup(static_cast<pid_t>(processId));
        return true;
    }

    // Copies the sets under the lock and does the file reads and signals without it. The cgroup's
    // list adds descendants that were never assigned by hand; the group kill at the end reaches
    // children that a degraded job cannot list.
    void killAll(DWORD exitCode, bool record) {
        std::set<DWORD> members;
        std::set<pid_t> groups;
        {
            std::lock_guard lock(mutex_);
            members = members_;
            groups = groups_;
        }
        if (!cgroup_.empty()) {
            std::ifstream procs(cgroup_ + "/cgroup.procs");
            DWORD pid = 0;
            while (procs >> pid) members.insert(pid);
        }
        for (DWORD pid : members) {
            const unsigned long long ticks = processStartTicks(pid);
            // No start ticks means there is no process to identify, and the record's file name
            // needs them.
            if (ticks == 0) continue;
            // Must come before the SIGKILL: a killed process can't write its own record, and a
            // waiter could otherwise see the end before the code is there.
            if (record) detail::writeExitRecord(pid, ticks, exitCode);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        for (pid_t group : groups) ::killpg(group, SIGKILL);
    }

private:
    // Set only in the constructor and empty for a degraded job, which is why it is read without
    // the mutex.
    std::string cgroup_;
    std::mutex mutex_;
    bool killOnClose_ = false;
    DWORD processLimit_ = 0;
    std::unique_ptr<detail::ProcessCountSupervisor> supervisor_;
    std::unique_ptr<detail::HolderWatch> watch_;
    std::set<DWORD> members_;
    std::set<pid_t> groups_;
};

std::shared_ptr<JobObject> jobOf(HANDLE job) {
    auto object = detail::lookupHandleAs<JobObject>(job);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

// Arms a failure for the next call of this kind; a second call replaces the first, and error 0
// disarms it.
void failNextJobCall(JobCallFault call, DWORD error) { gJobCallFaults[static_cast<int>(call)].store(error); }

// Only unnamed jobs with default security are served. A job without a cgroup still gets a valid
// handle; isDegradedJob tells the two apart.
HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* jobAttributes, LPCWSTR name) {
    if (jobAttributes != nullptr || name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (takeJobCallFault(JobCallFault::Create)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return detail::insertHandle(std::make_shared<JobObject>());
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length) {
    auto object = jobOf(job);
    if (!object) return FALSE;
    if (infoClass != JobObjectExtendedLimitInformation || info == nullptr ||
        length != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An armed fault is used up only by a call that passed the argument checks, so a malformed
    // call leaves it waiting.
    if (takeJobCallFault(JobCallFault::SetInformation)) return FALSE;
    if (!object->setLimits(*static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
    auto object = jobOf(job);
    if (!object) return FALSE;
    const DWORD processId = GetProcessId(process);
    if (processId == 0) return FALSE;
    if (takeJobCallFault(JobCallFault::Assign)) return FALSE;
    if (!object->assign(processId)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Noted only after the assignment succeeded, so a refused process is never looked up as a
    // member of this job.
    noteMembership(processId, object);
    // The job is passed as its own shared pointer too, from which the listener callback makes its
    // weak reference.
    object->limitProcesses(processId, object);
    return TRUE;
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
    auto object = jobOf(job);
    if (!object) return FALSE;
    object->killAll(exitCode, true);
    return TRUE;
}

namespace detail {

// The kernel's count is kept for the cgroup, so this answers for the job as a whole. It is false
// for a process without a live job and for a degraded job.
bool killedAtJobMemoryLimit(DWORD processId) {
    const auto job = jobOfMember(processId);
    return job && job->memoryLimitKilled();
}

}  // namespace detail

bool isDegradedJob(HANDLE job) {
    auto object = detail::lookupHandleAs<JobObject>(job);
    return object && object->degraded();
}

// Returns the length without the terminator when the path was copied, else the size needed with
// it. "C:\Temp" becomes "C:\Temp\", 8 units: a buffer of 9 gets the text and 8 is returned, while
// a buffer of 8 stays untouched and 9 is returned.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    // Windows' order: TMP, TEMP, USERPROFILE, then the Windows folder; none is checked to exist.
    std::u16string path;
    for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
        // A variable set to an empty string counts as unset, and the next one is tried.
        path = environmentVariable(name);
        if (!path.empty()) break;
    }
    if (path.empty()) {
        char16_t windows[MAX_PATH];
        const UINT units = GetWindowsDirectoryW(windows, MAX_PATH);
        if (units == 0 || units >= MAX_PATH) return 0;
        path.assign(windows, units);
    }
    // A relative value is taken from the current folder, as Windows makes it full.
    const DWORD fullUnits = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (fullUnits == 0) return 0;
    std::u16string full(fullUnits, u'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), fullUnits, full.data(), nullptr);
    // The first call gave the size with the terminator, so a result that is not smaller means the
    // path grew between the two calls, and the text can't be used.
    if (written == 0 || written >= fullUnits) return 0;
    full.resize(written);
    if (full.back() != u'\\') full.push_back(u'\\');
    const auto needed = static_cast<DWORD>(full.size() + 1);
    SetLastError(ERROR_SUCCESS);
    if (buffer == nullptr || bufferLength < needed) return needed;
    std::copy(full.begin(), full.end(), buffer);
    buffer[full.size()] = u'\0';
    return needed - 1;
}

}  // namespace kova::platform
