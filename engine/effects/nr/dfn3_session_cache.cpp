/*
 * Lets backends that name the same model path share one loaded session. A request first looks for
 * a live session under the lock; failing that, it reads the file, tries the graph with the tap
 * added and falls back to the plain file. The cache holds weak references, so a session ends with
 * its last backend and the next request loads it again.
 */
#include "engine/effects/nr/dfn3_session_cache.h"

#include <map>
#include <mutex>

#include "engine/effects/nr/dfn3_tap_patch.h"
#include "engine/process/engine_log.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace {

// Both maps are keyed by the exact path text, so two spellings of one file load two sessions.
struct SessionCache {
    std::mutex mutex;
    std::map<std::u16string, std::weak_ptr<OnnxSession>> sessions;
    std::map<std::u16string, bool> taps;
};

SessionCache& cache() {
    static SessionCache c;
    return c;
}

}  // namespace

std::vector<std::uint8_t> readModelFile(const std::u16string& path) {
    using namespace platform;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::vector<std::uint8_t> bytes;
    LARGE_INTEGER size{};
    // The 2 GiB limit keeps the size within the DWORD that ReadFile takes.
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31)) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD read = 0;
            // A read may deliver less than asked, hence the loop; zero bytes means the file ended
            // early, and stopping there avoids spinning forever.
            if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read, nullptr) ||
                read == 0)
                break;
            done += read;
        }
        if (done != bytes.size()) bytes.clear();
    }
    CloseHandle(file);
    return bytes;
}

std::shared_ptr<OnnxSession> acquireDfn3Session(const std::u16string& modelPath, bool& hasTap) {
    SessionCache& c = cache();
    // Held through the load, so a second caller for the same path waits and then finds the
    // finished session.
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = c.sessions.find(modelPath);
    if (found != c.sessions.end()) {
        if (std::shared_ptr<OnnxSession> live = found->second.lock()) {
            hasTap = c.taps[modelPath];
            return live;
        }
        c.sessions.erase(found);
        c.taps.erase(modelPath);
    }
    std::shared_ptr<OnnxSession> session;
    hasTap = false;
    std::vector<std::uint8_t> bytes = readModelFile(modelPath);
    if (!bytes.empty()) {
        std::vector<std::uint8_t> patched = addSpectralTapOutput(bytes);
        if (!patched.empty()) {
            try {
                session = std::make_shared<OnnxSession>(patched.data(), patched.size(), OnnxProvider::CPU, 0);
                // Set only after the constructor returns, so a throw leaves it false for the plain
                // graph.
                hasTap = true;
            } catch (const std::exception& error) {
                logWide(u"[DFN3] spectral tap unavailable (%hs) \u2014 loading the graph unmodified\n", error.what());
            }
        }
    }
    // A throw here reaches the caller before anything is stored, so the next request tries afresh.
    if (!session) session = std::make_shared<OnnxSession>(modelPath.c_str(), OnnxProvider::CPU, 0);
    c.sessions[modelPath] = session;
    c.taps[modelPath] = hasTap;
    return session;
}

}  // namespace kova
