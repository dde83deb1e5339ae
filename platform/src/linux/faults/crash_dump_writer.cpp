/*
 * Leaves a small dump file behind when a process crashes, in two steps that share one static plan.
 * The first runs ahead of time: it reads the policy, the environment and the program name, and
 * stores finished host paths in fixed buffers. The second runs in the crash handler and uses only
 * those buffers, its own stack and system calls, since the heap and its locks may be unusable by
 * then. Without a completed first step the second does nothing.
 */
#include "faults/crash_dump_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/world.h"

namespace kova::platform::detail {
namespace {

constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kBodyBytes = 4096;

// Filled once before any crash; read only by the crash handler.
struct Plan {
    bool on = false;
    char kovaFolder[kPathBytes] = {};
    char dumpFolder[kPathBytes] = {};
    char prefix[kPathBytes] = {};  // "<dump folder>/<exe name>."
};
Plan plan;

// Refuses empty text and text that would not fit with its terminator, so the longest accepted path
// has 4095 bytes.
bool copyInto(char* out, const std::string& text) {
    if (text.empty() || text.size() + 1 > kPathBytes) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Encodes each 16-bit unit by its size: U+00E9 becomes the two bytes C3 A9.
std::string utf8Of(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Appends the decimal digits of `value` (no allocation).
char* appendNumber(char* at, unsigned long value) {
    // Digits come out lowest first and are copied backwards: 407 is stored as 7, 0, 4. A 64-bit
    // value needs at most 20 places, and zero still gives one digit. No terminator is added.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

}  // namespace

void prepareCrashDump() {
    if (worldPolicy("crashdumps") != "on") return;
    WCHAR local[1024] = {};
    const DWORD localLength = GetEnvironmentVariableW(u"LOCALAPPDATA", local, 1024);
    // Zero means unset or empty; 1024 or more means the value did not fit in the buffer.
    if (localLength == 0 || localLength >= 1024) return;
    WCHAR module[1024] = {};
    const DWORD moduleLength = GetModuleFileNameW(nullptr, module, 1024);
    std::u16string program;
    if (moduleLength > 0 && moduleLength < 1024) {
        program.assign(module, moduleLength);
    } else {
        // A program outside the world's drives has no Windows path; its own name stands.
        for (const char* c = program_invocation_short_name; c != nullptr && *c != 0; ++c) {
            program.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
        }
    }
    const std::size_t slash = program.find_last_of(u"\\/");
    // Keeps only what follows the last separator of either kind, or the whole text when there is
    // none.
    std::u16string name = slash == std::u16string::npos ? program : program.substr(slash + 1);
    // Programs of the stand-in world carry no extension; a Windows image is always "<name>.exe".
    if (!name.empty() && name.find(u'.') == std::u16string::npos) name += u".exe";
    std::string kova;
    std::string dumps;
    const std::u16string base(local, localLength);
    if (name.empty() || !mapWindowsPath(base + u"\\KOVA", kova) || !mapWindowsPath(base + u"\\KOVA\\CrashDumps", dumps)) {
        return;
    }
    if (!copyInto(plan.kovaFolder, kova) || !copyInto(plan.dumpFolder, dumps) ||
        !copyInto(plan.prefix, dumps + "/" + utf8Of(name) + ".")) {
        return;
    }
    // Set last, so the handler never sees the plan as ready with a path missing.
    plan.on = true;
}

void writeCrashDump(unsigned exceptionCode) {
    if (!plan.on) return;
    ::mkdir(plan.kovaFolder, 0755);
    ::mkdir(plan.dumpFolder, 0755);
    // The 32 spare bytes hold the process id, at most 20 digits, and the five bytes of the ending.
    char path[kPathBytes + 32];
    const std::size_t prefixLength = std::strlen(plan.prefix);
    std::memcpy(path, plan.prefix, prefixLength);
    char* at = appendNumber(path + prefixLength, static_cast<unsigned long>(::getpid()));
    // Five bytes, so the terminator is copied too and ends the path for open.
    std::memcpy(at, ".dmp", 5);
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    // "MDMP", the format version, then the exception code and the process id; the rest of
    // the body stands for the streams a real minidump holds.
    unsigned char body[kBodyBytes] = {'M', 'D', 'M', 'P', 0x93, 0xA7, 0, 0};
    // The code takes bytes 8 to 11 and the process id bytes 12 to 15, hence the filler starting at
    // 16.
    std::memcpy(body + 8, &exceptionCode, sizeof(exceptionCode));
    const unsigned pid = static_cast<unsigned>(::getpid());
    std::memcpy(body + 12, &pid, sizeof(pid));
    for (std::size_t i = 16; i < kBodyBytes; ++i) body[i] = static_cast<unsigned char>(i * 31 + pid);
    std::size_t written = 0;
    // Continues after a partial write; an error or a zero result ends the loop and leaves a
    // shorter file.
    while (written < kBodyBytes) {
        const ssize_t n = ::write(file, body + written, kBodyBytes - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::fsync(file);
    ::close(file);
}

}  // namespace kova::platform::detail
