/*
 * Stores a process's full 32-bit exit code in a file under the simulation root, because a Linux
 * exit status carries only 8 bits. The file is named after process id and start time, so a reused
 * id does not pick up an older process's record. The writing side builds its paths in fixed
 * buffers and uses raw system calls, while the reading side uses ordinary strings and streams. A
 * process ending itself writes its record first and exits afterwards.
 */
#include "processes/exit_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "kova/platform/world.h"

namespace kova::platform::detail {

namespace {

// A fixed buffer for building paths without allocating (signal handlers use it).
class PathBuffer {
public:
    // Holds at most 4095 characters plus the terminator. A false return can leave part of the text
    // behind, so the caller has to give up on the path.
    bool append(const char* text) {
        while (*text) {
            if (length_ + 1 >= sizeof data_) return false;
            data_[length_++] = *text++;
        }
        data_[length_] = '\0';
        return true;
    }
    bool append(unsigned long long value) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first and are reversed below: 305 is collected as 5, 0, 3. The do
        // loop makes 0 yield one digit, and a 64-bit value has at most 20, so both arrays are
        // large enough.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char text[24];
        for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
        text[n] = '\0';
        return append(text);
    }
    void truncate(std::size_t length) {
        length_ = length;
        data_[length_] = '\0';
    }
    std::size_t length() const { return length_; }
    const char* c_str() const { return data_; }

private:
    char data_[4096] = {};
    std::size_t length_ = 0;
};

// simRoot() without allocating: absolute, trailing slashes dropped.
bool appendRoot(PathBuffer& path) {
    const char* root = ::getenv("KOVA_SIM_ROOT");
    // An unset or relative root makes the record fail, so nothing is written relative to the
    // current directory.
    if (!root || root[0] != '/') return false;
    if (!path.append(root)) return false;
    while (path.length() > 1 && path.c_str()[path.length() - 1] == '/') path.truncate(path.length() - 1);
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        // An interrupted write is retried and a short one continues with the remainder; a result
        // of 0 counts as failure, as looping on it might not end.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Returns 0 when the file cannot be read or has too few fields. One byte of the buffer is held
// back for the terminator that the field scan relies on.
unsigned long long ownStartTicks() {
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (used == sizeof buffer - 1) break;
    }
    ::close(fd);
    buffer[used] = '\0';
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const char* p = nullptr;
    for (std::size_t i = 0; i < used; ++i) {
        if (buffer[i] == ')') p = buffer + i + 1;
    }
    if (!p) return 0;
    // After ')' come fields 3, 4, ...; field 22 is the start time.
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ') ++p;
        if (field == 22) break;
        while (*p && *p != ' ') ++p;
        if (!*p) return 0;
    }
    unsigned long long value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long long>(*p++ - '0');
    return value;
}

// For process 42 with start time 9000 the record is procs/42.9000.exit under the root. It is
// written under a temporary name and renamed, so a reader finds a complete record or none.
bool writeExitRecord(DWORD processId, unsigned long long startTicks, DWORD exitCode) {
    PathBuffer path;
    if (!appendRoot(path) || !path.append("/procs")) return false;
    ::mkdir(path.c_str(), 0755);
    if (!path.append("/") || !path.append(processId) || !path.append(".") || !path.append(startTicks) ||
        !path.append(".exit")) {
        return false;
    }
    PathBuffer temp;
    // The thread id keeps two threads that write the same record from sharing a temporary file.
    if (!temp.append(path.c_str()) || !temp.append(".tmp.") ||
        !temp.append(static_cast<unsigned long long>(::syscall(SYS_gettid)))) {
        return false;
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    PathBuffer text;
    text.append(exitCode);
    bool ok = writeAll(fd, text.c_str(), text.length());
    // close comes first in the expression so that it runs even after a failed write, and its own
    // error also fails the record.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool writeOwnExitRecord(DWORD exitCode) {
    return writeExitRecord(static_cast<DWORD>(::getpid()), ownStartTicks(), exitCode);
}

// Finds a record only while exitRecordPath gives the same name that writeExitRecord builds.
// exitCode is set only on success.
bool readExitRecord(DWORD processId, unsigned long long startTicks, DWORD& exitCode) {
    std::string path = exitRecordPath(processId, startTicks);
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buffer[32];
    in.read(buffer, sizeof buffer);
    auto size = static_cast<std::size_t>(in.gcount());
    std::size_t end = size;
    while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r')) --end;
    // A full buffer means the file may be longer than what was read, so it is refused. The limit
    // of 10 digits keeps the sum below within 64 bits.
    if (end == 0 || end > 10 || size == sizeof buffer) return false;
    unsigned long long value = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (buffer[i] < '0' || buffer[i] > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(buffer[i] - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    exitCode = static_cast<DWORD>(value);
    return true;
}

// A signal not listed, such as SIGKILL or SIGTERM, gives 1.
DWORD exitCodeForSignal(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: return 0xC0000005u;
        case SIGILL: return 0xC000001Du;
        case SIGFPE: return 0xC0000094u;
        case SIGABRT: return 0xC0000409u;
        case SIGINT: return 0xC000013Au;
        default: return 1;
    }
}

// The record has to be written before _exit, which passes on only the low 8 bits: 0xC0000005 would
// reach the parent as 5. _exit does not flush stdio, so with flushStreams false any buffered
// output is lost. A failed record does not stop the exit.
void endOwnProcess(DWORD exitCode, bool flushStreams) {
    writeOwnExitRecord(exitCode);
    if (flushStreams) std::fflush(nullptr);
    ::_exit(static_cast<int>(exitCode & 0xFFu));
}

}  // namespace kova::platform::detail
