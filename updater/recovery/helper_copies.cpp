/*
 * Makes copies of the helper program in folders beside the installation, either under a random
 * name for one run or under a fixed name per recovery kind. selfRelocate builds on
 * createStagingDir, leaves the plan in the new folder and starts the copy, which collects the plan
 * through takeHandedPlan. stageRecoveryCopy fills the fixed folder through a temporary file and a
 * rename, and leaves a folder it made queued for deletion until arming succeeds. Failures undo
 * what the call itself made, files before the folder, since RemoveDirectoryW needs an empty one.
 */
#include "updater/recovery/helper_copies.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_info.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/trust/install_paths.h"
#include "updater/recovery/random_draw.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/recovery/recovery_names.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// Bounds the draws when random names are already taken; other failures end the loop at once.
constexpr int kStagingNameAttempts = 8;

unsigned long code(p::DWORD error) { return static_cast<unsigned long>(error); }

// The copies sit next to the installation, not in it: for "C:\Apps\KOVA" the parent is "C:\Apps".
std::u16string copyParent(std::u16string_view installDir) { return parentDirectory(trimTrailingSeparators(installDir)); }

// A converted descriptor, freed on scope exit.
struct Descriptor {
    // Null marks a failed conversion. Callers must check it before using attributes(), because a
    // null descriptor there would create the folder with default security.
    p::PSECURITY_DESCRIPTOR value = nullptr;
    explicit Descriptor(const char16_t* sddl) {
        if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, p::SDDL_REVISION_1, &value, nullptr)) value = nullptr;
    }
    ~Descriptor() {
        if (value != nullptr) p::LocalFree(value);
    }
    // The result borrows the descriptor, so it may be used only while this object lives.
    p::SECURITY_ATTRIBUTES attributes() const { return {sizeof(p::SECURITY_ATTRIBUTES), value, p::FALSE}; }
};

// Process 4242 with random value 0x1f gives ".kova-update-4242-000000000000001f". The longest
// result is 13 + 10 + 1 + 16 = 40 characters, which fits the buffer with its terminator.
std::u16string stagingName(std::uint64_t random) {
    char text[64];
    std::snprintf(text, sizeof text, ".kova-update-%lu-%016" PRIx64, static_cast<unsigned long>(p::GetCurrentProcessId()),
                  random);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

bool flushFile(const std::u16string& path) {
    // FlushFileBuffers needs a handle with write access, though nothing is written here.
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    const bool flushed = p::FlushFileBuffers(file) != p::FALSE;
    return p::CloseHandle(file) != p::FALSE && flushed;
}

// A staging copy lives for one run: queued for deletion at the next restart the moment each
// part of it exists, the folder again after what it holds, so that no kill leaves one behind.
void queueAtReboot(const std::u16string& path) { p::MoveFileExW(path.c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT); }

// A new file in the fresh staging folder, written through to the disk.
bool writeNewFile(const std::u16string& path, std::string_view bytes) {
    // CREATE_NEW fails if anything already has the name, so an existing file is not overwritten,
    // and share mode 0 keeps others out while it is written.
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW,
                                    p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::DWORD written = 0;
    // WriteFile takes a 32-bit length, so larger input is refused, and a short write counts as a
    // failure. Empty input skips the write and leaves an empty file.
    const bool ok = bytes.size() <= 0xFFFFFFFFu &&
                    (bytes.empty() || (p::WriteFile(file, bytes.data(), static_cast<p::DWORD>(bytes.size()), &written,
                                                    nullptr) &&
                                       written == bytes.size())) &&
                    p::FlushFileBuffers(file) != p::FALSE;
    // A failed close also counts, and the partial file is removed so that no reader takes it for a
    // whole plan.
    if (p::CloseHandle(file) == p::FALSE || !ok) {
        p::DeleteFileW(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::u16string handedPlanPath(std::u16string_view relocationDir) {
    return trimTrailingSeparators(relocationDir) + u"\\handed-plan.json";
}

std::string takeHandedPlan(std::u16string_view relocationDir) {
    const std::u16string path = handedPlanPath(relocationDir);
    std::vector<std::uint8_t> bytes;
    // An unreadable file gives the same empty result as a missing one. Deletion is attempted
    // either way, because the plan is meant to be taken once.
    if (!privileged_input::readFileByPath(path, bytes)) bytes.clear();
    p::DeleteFileW(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

bool createStagingFolder(std::u16string_view installDir, std::u16string& folder) {
    folder.clear();
    Descriptor descriptor(kStagingCopySddl);
    if (descriptor.value == nullptr) return false;
    const std::u16string parent = copyParent(installDir);
    // An empty parent skips the loop and ends in the same logged failure as a failed draw.
    for (int attempt = 0; attempt < kStagingNameAttempts && !parent.empty(); ++attempt) {
        std::uint64_t random = 0;
        if (!drawRandom64(random)) break;
        const std::u16string candidate = parent + u"\\" + stagingName(random);
        p::SECURITY_ATTRIBUTES attributes = descriptor.attributes();
        if (p::CreateDirectoryW(candidate.c_str(), &attributes)) {
            // Queued before anything else is done, so that being killed from here on still leaves
            // the folder due for deletion.
            queueAtReboot(candidate);
            p::SetFileAttributesW(candidate.c_str(), p::FILE_ATTRIBUTE_HIDDEN);
            folder = candidate;
            return true;
        }
        // Only a name collision is worth another draw; any other error would meet the next name as
        // well.
        if (p::GetLastError() != p::ERROR_ALREADY_EXISTS) break;
    }
    logLine(u"could not create a protected updater staging directory");
    return false;
}

bool createStagingDir(std::u16string_view source, std::u16string_view installDir, std::u16string& folder,
                      PinnedExecutable& pin) {
    folder.clear();
    std::u16string made;
    if (!createStagingFolder(installDir, made)) return false;
    const std::u16string copy = made + u"\\" + kCopyProgramName;
    const std::u16string from(source);
    const bool copied = p::CopyFileW(from.c_str(), copy.c_str(), p::TRUE) != p::FALSE;
    if (copied) {
        queueAtReboot(copy);
        // The folder was queued when it was made, but queued deletions run in order and a folder
        // must be empty to go. It is therefore queued again after the file.
        queueAtReboot(made);
    }
    // On failure the pin's path is cleared too, so the caller gets back neither a folder nor a
    // program path.
    if (!copied || !pinExecutable(pin, copy)) {
        pin.release();
        pin.path.clear();
        p::DeleteFileW(copy.c_str());
        p::RemoveDirectoryW(made.c_str());
        return false;
    }
    folder = made;
    return true;
}

bool stageRecoveryCopy(unsigned kind, std::u16string_view source, std::u16string_view installDir,
                       std::u16string& folder, PinnedExecutable& pin) {
    folder.clear();
    // An unknown kind has index -1 and so an empty name, which ends the call before anything is
    // touched. The name is fixed per kind and installation, so a later arming finds the same
    // folder.
    const std::u16string name = recoveryCopyFolderName(recoveryKindIndex(kind), installDir);
    const std::u16string parent = copyParent(installDir);
    if (name.empty() || parent.empty()) return false;
    const std::u16string target = parent + u"\\" + name;
    // A folder made here is queued for deletion at the next restart as it is made, and what
    // it gets after it: until the arming that wanted it withdraws that, no kill and no full
    // disk leaves it behind unqueued. A folder left from an earlier arming may be armed.
    bool made = false;
    {
        Descriptor descriptor(kRecoveryCopySddl);
        if (descriptor.value == nullptr) return false;
        p::SECURITY_ATTRIBUTES attributes = descriptor.attributes();
        if (p::CreateDirectoryW(target.c_str(), &attributes)) {
            made = true;
            queueAtReboot(target);
            p::SetFileAttributesW(target.c_str(), p::FILE_ATTRIBUTE_HIDDEN);
        } else if (p::GetLastError() != p::ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    // Only a folder made by this call is removed; one left from earlier may still serve an armed
    // task.
    const auto failed = [&target, made] {
        if (made) p::RemoveDirectoryW(target.c_str());
        return false;
    };
    // New or left from an earlier arming: it must be a real folder only trusted principals write.
    std::u16string canonical;
    if (!privileged_input::canonicalDirectoryPath(target, canonical) || !equalsIgnoringCase(canonical, target)) {
        logLine(u"recovery staging directory is not admin-protected: \"%s\"", target.c_str());
        return false;
    }
    const std::u16string copy = target + u"\\" + kCopyProgramName;
    // A run started from the recovery copy may arm again with itself as the source. The file is
    // then already in place and only needs pinning, as a running program could not be replaced by
    // the rename below.
    if (equalsIgnoringCase(source, copy)) {
        if (!pinExecutable(pin, copy)) return false;
        folder = target;
        return true;
    }
    // Process 4242 writes "kova_updater.exe.tmp.4242". A leftover of that name is cleared first,
    // because the copy below is told to fail when its target exists.
    const std::u16string temporary = copy + u".tmp." + p::widen(std::to_string(p::GetCurrentProcessId()));
    p::SetFileAttributesW(temporary.c_str(), p::FILE_ATTRIBUTE_NORMAL);
    p::DeleteFileW(temporary.c_str());
    const std::u16string from(source);
    if (!p::CopyFileW(from.c_str(), temporary.c_str(), p::TRUE)) {
        p::DeleteFileW(temporary.c_str());
        return failed();
    }
    if (made) queueAtReboot(temporary);
    // The contents must reach the disk before the rename, or a power loss could leave the final
    // name on incomplete data.
    if (!flushFile(temporary)) {
        logLine(u"recovery copy could not be flushed to disk: \"%s\"", temporary.c_str());
        p::DeleteFileW(temporary.c_str());
        return failed();
    }
    // The temporary is checked before it replaces anything, so a bad source does not cost an
    // earlier good copy. This pin is released before the move, and the caller's pin is taken on
    // the final name.
    PinnedExecutable check;
    const bool verified = pinExecutable(check, temporary);
    check.release();
    if (!verified ||
        !p::MoveFileExW(temporary.c_str(), copy.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH) ||
        !pinExecutable(pin, copy)) {
        p::DeleteFileW(temporary.c_str());
        return failed();
    }
    // Only a folder made here had deletions queued. The copy and then the folder are queued under
    // their final names, and armRecoveryTaskFrom withdraws both once the registration is on disk.
    if (made) {
        // The temporary's name is the copy's now.
        p::WithdrawPendingDeletionW(temporary.c_str());
        queueAtReboot(copy);
        queueAtReboot(target);
    }
    folder = target;
    return true;
}

bool selfRelocate(std::u16string_view operand, std::u16string_view installDir, bool recovery,
                  std::string_view planBytes, const char** refusal, void (*staged)()) {
    const auto refuse = [refusal](const char* reason) {
        if (refusal != nullptr) *refusal = reason;
        return false;
    };
    std::u16string folder;
    PinnedExecutable pin;
    if (!createStagingDir(currentExecutablePath(), installDir, folder, pin)) {
        logLine(u"self-relocate: could not stage a trusted protected copy");
        return refuse("relocation-failed");
    }
    if (staged != nullptr) staged();
    // The path is copied out before the pin is released, so the deletion does not depend on what
    // the release leaves in it.
    const auto removeCopy = [&pin, &folder] {
        const std::u16string copy = pin.path;
        pin.release();
        p::DeleteFileW(copy.c_str());
        p::RemoveDirectoryW(folder.c_str());
    };
    // The copy's one way to tell a plan it cannot read where its user looks: no hand-off without it.
    if (!planBytes.empty()) {
        if (!writeNewFile(handedPlanPath(folder), planBytes)) {
            logLine(u"self-relocate: the plan could not be left beside the copy (error 0x%08lX); not handing off",
                    code(p::GetLastError()));
            // Whatever took the name in the fresh folder goes with it (a link itself, never its target).
            const std::u16string handed = handedPlanPath(folder);
            if (!p::DeleteFileW(handed.c_str())) p::RemoveDirectoryW(handed.c_str());
            removeCopy();
            return refuse("plan-not-handed");
        }
        // The plan is queued, then the folder once more, to keep the folder after everything it
        // holds.
        queueAtReboot(handedPlanPath(folder));
        queueAtReboot(folder);
    }
    // The copy's command line reads "recover" or "apply", the operand, then "--relocated
    // --relocation-dir" and the folder, which tells the copy where its plan file is.
    const std::u16string arguments = std::u16string(recovery ? u"recover " : u"apply ") + quoteArgument(operand) +
                                     u" --relocated --relocation-dir " + quoteArgument(folder);
    p::PROCESS_INFORMATION child{};
    if (startPinnedChild(pin, arguments, 0, nullptr, child)) {
        logLine(u"self-relocate: handed off to \"%s\"", pin.path.c_str());
        // Closing the handles does not end the child; this process does not wait for it.
        p::CloseHandle(child.hThread);
        p::CloseHandle(child.hProcess);
        return true;
    }
    // Logged before the clean-up, whose own calls would overwrite the last error.
    logLine(u"self-relocate: re-exec failed (error 0x%08lX)", code(p::GetLastError()));
    // The plan goes first, since removeCopy can only remove an empty folder. Without a plan this
    // deletion simply finds nothing.
    p::DeleteFileW(handedPlanPath(folder).c_str());
    removeCopy();
    return refuse("relocation-failed");
}

}  // namespace kova::updater
