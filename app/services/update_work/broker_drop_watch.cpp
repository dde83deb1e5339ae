#include "app/services/update_work/broker_drop_watch.h"

#include <vector>

#include "app/services/transport/body_digest.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

constexpr int kSliceMs = 100;
// The helper holds the drop only while it reads a file of at most 64 KiB.
constexpr int kHeldSlices = 50;

bool dropGone(const std::u16string& drop) {
    if (p::GetFileAttributesW(drop.c_str()) != p::INVALID_FILE_ATTRIBUTES) return false;
    const p::DWORD error = p::GetLastError();
    return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
}

juce::String digestOf(p::HANDLE file) {
    std::vector<char> bytes(65537);
    std::size_t done = 0;
    while (done < bytes.size()) {
        p::DWORD read = 0;
        if (!p::ReadFile(file, bytes.data() + done, static_cast<p::DWORD>(bytes.size() - done), &read, nullptr) ||
            read == 0)
            break;
        done += read;
    }
    if (done == 0 || done > 65536) return {};
    return sha256LowerHex(bytes.data(), done);
}

// Opened without sharing, as the helper opens it: whichever of the two opens first decides.
BrokerDropFate takeBack(const std::u16string& drop, const juce::String& digest) {
    for (int slice = 0;; ++slice) {
        const p::HANDLE file = p::CreateFileW(drop.c_str(), p::GENERIC_READ | p::DELETE, 0, nullptr, p::OPEN_EXISTING,
                                              p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != p::INVALID_HANDLE_VALUE) {
            // Another plan in its place means ours was consumed.
            if (digestOf(file) != digest) {
                p::CloseHandle(file);
                return BrokerDropFate::taken;
            }
            p::FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = 1;
            const bool deleted =
                p::SetFileInformationByHandle(file, p::FileDispositionInfo, &disposition, sizeof disposition) != p::FALSE;
            p::CloseHandle(file);
            return deleted ? BrokerDropFate::withdrawn : BrokerDropFate::stuck;
        }
        const p::DWORD error = p::GetLastError();
        if (error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND) return BrokerDropFate::taken;
        // Held by the helper while it reads it; or being deleted by it, when opens are refused for
        // a moment as they are for good on a drop this user may not open.
        const bool held = error == p::ERROR_SHARING_VIOLATION;
        if (!held && error != p::ERROR_ACCESS_DENIED) return BrokerDropFate::stuck;
        // Held open past the reading of a small file: the helper is working on it.
        if (slice >= kHeldSlices) return held ? BrokerDropFate::taken : BrokerDropFate::stuck;
        p::Sleep(kSliceMs);
    }
}

}  // namespace

BrokerDropFate awaitBrokerTakesDrop(const std::u16string& drop, const juce::String& digest, int waitMs,
                                    const std::function<bool()>& shouldExit) {
    for (int waited = 0;; waited += kSliceMs) {
        if (dropGone(drop)) return BrokerDropFate::taken;
        if (waited >= waitMs || (shouldExit && shouldExit())) break;
        p::Sleep(kSliceMs);
    }
    return takeBack(drop, digest);
}
