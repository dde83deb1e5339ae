// GetCommandLineW from the process's own argument vector, and CommandLineToArgvW.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "processes/command_line.h"
#include "kova/platform/processes/command_line.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"

namespace kova::platform {

namespace {

// Error that the next CommandLineToArgvW call is to fail with; 0 means none is pending.
std::atomic<DWORD> gSplitFault{0};

// Each argument in /proc/self/cmdline ends in a zero byte, so an empty one shows up as two zero
// bytes in a row and is kept: "a", 0, 0, "b", 0 gives a, an empty string and b. A file that cannot
// be opened gives no arguments.
std::vector<std::string> ownArguments() {
    std::string all;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::u16string buildOwnCommandLine() {
    std::vector<std::u16string> wide;
    for (const std::string& arg : ownArguments()) {
        std::u16string text;
        // Text that does not convert becomes an empty argument instead of being dropped, so the
        // later ones keep their positions.
        if (!utf8ToUtf16(arg, text)) text.clear();
        wide.push_back(std::move(text));
    }
    // The line the parent wrote, when it is the one this process was started with (a program
    // started by other means inherits the variable with other arguments).
    const std::string_view name(detail::kCommandLineVariable, sizeof detail::kCommandLineVariable - 2);
    // The constant ends in '=' and a terminator; taking 2 off its size drops both and leaves the
    // bare name that getenv expects.
    if (const char* given = std::getenv(std::string(name).c_str())) {
        std::u16string line;
        if (utf8ToUtf16(given, line) && detail::splitCommandLine(line) == wide) return line;
    }
    return detail::joinCommandLine(wide);
}

}  // namespace

// The line is built on the first call and kept, so the pointer stays valid between calls and later
// changes to the environment do not alter the answer.
LPCWSTR GetCommandLineW() {
    static const std::u16string line = buildOwnCommandLine();
    return line.c_str();
}

void failNextCommandLineSplit(DWORD error) { gSplitFault.store(error); }

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The exchange clears the fault as it reads it, so one armed error fails one call. A call
    // turned away for a null numArgs leaves it armed.
    if (const DWORD error = gSplitFault.exchange(0); error != 0) {
        SetLastError(error);
        return nullptr;
    }
    std::vector<std::u16string> args;
    if (commandLine == nullptr || commandLine[0] == 0) {
        WCHAR path[32768];
        const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
        // A result that fills the whole buffer counts as cut off and gives an empty program name.
        args.emplace_back(path, n < 32768 ? n : 0);
    } else {
        args = detail::splitCommandLine(commandLine);
    }
    // One block: the pointer array (null-terminated), then the texts.
    std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    // With 8-byte pointers, the texts a and bc need 3 * 8 bytes for the array and (2 + 3) * 2 for
    // the characters, 34 in all.
    for (const std::u16string& arg : args) bytes += (arg.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<LPWSTR*>(std::malloc(bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The pointers come first because they need the stricter alignment. The texts live in the same
    // block, so they are released with the array and must not be freed one by one.
    auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *numArgs = static_cast<int>(args.size());
    return block;
}

}  // namespace kova::platform
