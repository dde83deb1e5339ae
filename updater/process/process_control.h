// Stopping the installed programs, terminating a process only while it is still the expected
// program, and running the helper's children from pinned, verified program files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/processes/process_create.h"

namespace kova::updater {

inline constexpr platform::DWORD kAppExitWaitMs = 15000;
inline constexpr platform::DWORD kEngineExitWaitMs = 30000;
inline constexpr platform::DWORD kTerminateSettleMs = 2000;
inline constexpr platform::DWORD kTerminatedExitCode = 1067;

// A program file held open without write or delete sharing: while the value lives, nobody
// can replace, rename or delete it.
struct PinnedExecutable {
    std::u16string path;
    platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;

    PinnedExecutable() = default;
    ~PinnedExecutable();
    PinnedExecutable(const PinnedExecutable&) = delete;
    PinnedExecutable& operator=(const PinnedExecutable&) = delete;
    void release();
};

std::u16string installedAppPath(std::u16string_view installDir);
std::u16string installedEnginePath(std::u16string_view installDir);

bool processImagePath(platform::HANDLE process, std::u16string& out);
std::vector<platform::DWORD> findProcessesByImage(std::u16string_view program);
bool waitForImageExit(std::u16string_view program, platform::DWORD limitMs);
bool terminateExactProcess(std::u16string_view program);
bool stopInstalledApp(std::u16string_view installDir);

bool pinExecutable(PinnedExecutable& pin, std::u16string_view path);
// `folder` null: the helper's own working folder. The caller closes both handles and keeps
// the pin until the child has ended.
bool startPinnedChild(const PinnedExecutable& pin, std::u16string_view arguments, platform::DWORD flags,
                      const char16_t* folder, platform::PROCESS_INFORMATION& out);
bool runPinnedChild(const PinnedExecutable& pin, std::u16string_view arguments, platform::DWORD limitMs,
                    platform::DWORD& exitCode);

}  // namespace kova::updater
