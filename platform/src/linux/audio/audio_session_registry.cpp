/*
 * Tracks audio sessions through small files that other processes can read, and keeps a
 * process-local list of injected session-call failures. A stream creates its file on open,
 * rewrites the one character in it as it starts and stops, and unlinks it on close.
 * endpointSessions lists a device's directory, drops entries whose process is gone and merges the
 * rest by pid. The host functions write the system-sounds pid and the idle marker into the same
 * tree, and fill or empty the failure list that takeSessionFault consumes under one mutex.
 */
#include "audio/audio_session_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "audio/audio_world.h"
#include "kova/platform/audio/audio_session_host.h"
#include "kova/platform/world.h"

namespace kova::platform::audio_detail {

namespace {

std::string sessionDir(std::uint32_t serial) { return "audio/sessions/" + std::to_string(serial); }

// A short write counts as failure. O_TRUNC makes the new text replace the old one instead of
// overlaying it, which matters when a longer pid is followed by a shorter one.
bool writeSmallFile(const std::string& path, const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::size_t n = std::char_traits<char>::length(text);
    const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok;
}

// A missing, unreadable or empty file gives an empty string, so callers see "not active" or pid 0,
// not an error. One read of at most 32 bytes is enough for a flag or a pid.
std::string readSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct ParsedName {
    unsigned long long stamp = 0;
    unsigned long pid = 0;
    unsigned long long startTicks = 0;
};

// The three numbers must convert, which rejects ".", ".." and "idle". The name
// 00000000000000000005-42-900-0 gives stamp 5, pid 42 and start ticks 900; the trailing sequence
// number is not read.
bool parseName(const char* name, ParsedName& out) {
    return std::sscanf(name, "%20llu-%10lu-%20llu-", &out.stamp, &out.pid, &out.startTicks) == 3 && out.pid != 0;
}

// A positive remaining counts down, zero marks a spent entry, and a negative one never runs out.
// skip is the number of matching calls let through first.
struct SessionFaultEntry {
    unsigned call;
    HRESULT result;
    unsigned skip;
    int remaining;
};

std::mutex gFaultMutex;
std::vector<SessionFaultEntry> gFaults;

}  // namespace

void SessionStream::open(std::uint32_t deviceSerial) {
    // Reopening must first remove the old file, or it would stay listed with nobody left to unlink
    // it.
    close();
    static std::atomic<unsigned> sequence{0};
    const std::string dir = sessionDir(deviceSerial);
    if (!ensureWorldDir(dir)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long stamp =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
    const DWORD pid = static_cast<DWORD>(::getpid());
    char name[96];
    // Padding the stamp to 20 digits makes name order equal creation order, which endpointSessions
    // relies on. The sequence number separates streams of one process that get the same stamp.
    std::snprintf(name, sizeof name, "/%020llu-%lu-%llu-%u", stamp, static_cast<unsigned long>(pid),
                  processStartTicks(pid), sequence.fetch_add(1));
    std::string path = worldPath(dir) + name;
    // path_ is set only once the file is written, so after a failed open setActive and close do
    // nothing.
    if (writeSmallFile(path, "0")) path_ = std::move(path);
}

void SessionStream::setActive(bool active) {
    if (!path_.empty()) writeSmallFile(path_, active ? "1" : "0");
}

void SessionStream::close() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
}

std::vector<SessionRecord> endpointSessions(std::uint32_t deviceSerial, std::uint32_t flow) {
    std::vector<SessionRecord> out;
    if (flow == eRender) {
        const std::string pidText = readSmallFile(worldPath("audio/sessions/system-pid"));
        out.push_back({static_cast<DWORD>(std::strtoul(pidText.c_str(), nullptr, 10)), false, true});
    }
    const std::string dir = worldPath(sessionDir(deviceSerial));
    if (dir.empty()) return out;
    if (::access((dir + "/idle").c_str(), F_OK) == 0) out.push_back({0, false, false});
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return out;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder)) {
        ParsedName parsed;
        if (parseName(entry->d_name, parsed)) names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    // readdir promises no order; sorting the padded names puts the oldest stream first.
    std::sort(names.begin(), names.end());
    std::vector<std::size_t> byProcess;  // indexes into out, one per pid seen
    for (const std::string& name : names) {
        ParsedName parsed;
        parseName(name.c_str(), parsed);
        const DWORD pid = static_cast<DWORD>(parsed.pid);
        if (processStartTicks(pid) != parsed.startTicks) continue;  // ended, or the pid was reused
        const bool active = readSmallFile(dir + "/" + name) == "1";
        auto same = std::find_if(byProcess.begin(), byProcess.end(), [&](std::size_t i) { return out[i].processId == pid; });
        // A further file of the same pid only adds its activity: files holding "0" and "1" become
        // one active record, placed where the oldest one stood. Searching byProcess rather than
        // out keeps the system-sounds and idle records out of the merge.
        if (same != byProcess.end()) {
            out[*same].active = out[*same].active || active;
            continue;
        }
        byProcess.push_back(out.size());
        out.push_back({pid, active, false});
    }
    return out;
}

// The first entry that matches and has nothing left to skip decides. With skip 1 and count 2, the
// first call passes, the next two fail and the fourth passes.
HRESULT takeSessionFault(unsigned call) {
    std::lock_guard<std::mutex> guard(gFaultMutex);
    for (SessionFaultEntry& fault : gFaults) {
        if (fault.call != call || fault.remaining == 0) continue;
        if (fault.skip > 0) {
            // The search goes on after a skip, so a later entry for the same call can still fire
            // now.
            --fault.skip;
            continue;
        }
        if (fault.remaining > 0) --fault.remaining;
        return fault.result;
    }
    return S_OK;
}

}  // namespace kova::platform::audio_detail

namespace kova::platform::audio_service {

bool setSystemSoundsProcess(DWORD processId) {
    if (!ensureWorldDir("audio/sessions")) return false;
    return audio_detail::writeSmallFile(worldPath("audio/sessions/system-pid"), std::to_string(processId).c_str());
}

bool setIdleSession(std::u16string_view deviceId, bool present) {
    auto world = audio_detail::currentAudioWorld();
    if (!world) return false;
    std::uint32_t serial = 0;
    {
        // Only the serial is read under the world's lock; the file work below runs without it.
        audio_detail::AudioWorld::Lock lock(*world);
        const int slot = world->findDevice(deviceId);
        if (slot < 0) return false;
        serial = world->shared()->devices[slot].serial;
    }
    const std::string dir = audio_detail::sessionDir(serial);
    if (!ensureWorldDir(dir)) return false;
    const std::string path = worldPath(dir) + "/idle";
    // Removing a marker that is not there counts as success, so clearing twice is fine.
    return present ? audio_detail::writeSmallFile(path, "0") : (::unlink(path.c_str()) == 0 || errno == ENOENT);
}

bool injectSessionFault(SessionCall call, HRESULT result, unsigned skip, int count) {
    std::lock_guard<std::mutex> guard(audio_detail::gFaultMutex);
    audio_detail::gFaults.push_back({static_cast<unsigned>(call), result, skip, count});
    return true;
}

void clearSessionFaults() {
    std::lock_guard<std::mutex> guard(audio_detail::gFaultMutex);
    audio_detail::gFaults.clear();
}

}  // namespace kova::platform::audio_service
