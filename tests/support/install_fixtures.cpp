/*
 * Puts a world into the states an installation can be in, using an idle child process, files with
 * chosen contents and access rules, and policy words. Helpers that take a Windows path map it to a
 * host file, write that file, then set its security through the Windows path. Their ASSERT_TRUE
 * returns only from the helper, so the calling test runs on after a failure.
 */
#include "tests/support/install_fixtures.h"
#include "tests/support/installed_engine.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::test {

namespace p = kova::platform;

LeaseOwner::LeaseOwner() {
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child must never leave the constructor, or it would run the rest of the test a
        // second time. The loop is there because pause() returns after a handled signal.
        for (;;) ::pause();
    }
}

LeaseOwner::~LeaseOwner() { end(); }

void LeaseOwner::end() {
    // Covers a failed fork and a repeated call, such as the destructor after an explicit end().
    // Without it, kill(-1) would signal every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Gives 0 once protect() has made the open fail, so a test that needs both reads the time first.
unsigned long long LeaseOwner::startTime() const {
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid());
    if (!process) return 0;
    p::FILETIME created{}, exited{}, kernel{}, user{};
    const bool read = p::GetProcessTimes(process, &created, &exited, &kernel, &user);
    p::CloseHandle(process);
    return read ? p::fileTimeValue(created) : 0;
}

void LeaseOwner::protect(const SimWorld& world) const {
    const std::string dir = world.root() + "/procs/protected";
    std::filesystem::create_directories(dir);
    // The name carries the whole statement, for example "1234.98765" for pid and start ticks. A
    // later process that gets the same pid has other ticks and does not match.
    writeFile(dir + "/" + std::to_string(pid()) + "." + std::to_string(p::processStartTicks(pid())), "");
}

bool setCreationTime(const std::string& hostPath, unsigned long long fileTime) {
    unsigned char bytes[8];
    // Lowest byte first, whatever the host's byte order: 0x0102 is stored as 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(fileTime >> (8 * i));
    return ::setxattr(hostPath.c_str(), "user.kova.ctime", bytes, sizeof bytes, 0) == 0;
}

unsigned long long fileTimeHoursAgo(unsigned hours) {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns units, so an hour is 3600 * 10,000,000 = 36,000,000,000 and two hours
    // take off 72,000,000,000.
    return p::fileTimeValue(now) - static_cast<unsigned long long>(hours) * 36000000000ull;
}

void writeUpdateJournal(const std::string& windowsPath, const std::string& phase, bool trusted) {
    std::string host;
    ASSERT_TRUE(p::mapWindowsPath(p::widen(windowsPath), host));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // The phase goes in unescaped, so it must hold no quotes or backslashes.
    writeFile(host, "{\"schema\":\"com.kova.updater.transaction\",\"version\":2,\"phase\":\"" + phase + "\"}");
    const std::string acl = trusted ? "owner S-1-5-18\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\n"
                                      "ace 0 0 0x120089 S-1-5-32-545\n"
                                    : "owner S-1-5-18\nace 0 0 0x2 S-1-5-32-545\n";
    ASSERT_TRUE(p::setStandInFileSecurity(p::widen(windowsPath).c_str(), acl));
}

void writeAdminProtectedFile(const std::string& windowsPath, const std::string& bytes) {
    std::string host;
    ASSERT_TRUE(p::mapWindowsPath(p::widen(windowsPath), host));
    writeFile(host, bytes);
    // "protected" keeps out entries inherited from the folder, which could otherwise widen the
    // access listed here.
    ASSERT_TRUE(p::setStandInFileSecurity(p::widen(windowsPath).c_str(),
                                          "owner S-1-5-32-544\nprotected\nace 0 0 0x1F01FF S-1-5-18\n"
                                          "ace 0 0 0x1F01FF S-1-5-32-544\nace 0 0 0x120089 S-1-5-11\n"));
}

namespace {

void setPolicy(const SimWorld& world, const std::string& name, const std::string& word) {
    const std::string dir = world.root() + "/policy";
    std::filesystem::create_directories(dir);
    // An empty word withdraws the policy by deleting its file; removing one that was never set is
    // no error.
    if (word.empty()) {
        std::filesystem::remove(dir + "/" + name);
    } else {
        writeFile(dir + "/" + name, word + "\n");
    }
}

}  // namespace

void setElevationConsent(const SimWorld& world, const std::string& word) { setPolicy(world, "elevation-consent", word); }

void writeRecordingProgram(const std::string& hostPath, const std::string& recordPath) {
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    // Quoting "$@" keeps an argument with spaces whole: the arguments a and "b c" are recorded as
    // a, NUL, b c, NUL. Each run overwrites the record, and a run without arguments leaves it
    // empty. The record path must hold no single quote.
    writeFile(hostPath, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + recordPath + "'\n");
    std::filesystem::permissions(hostPath, std::filesystem::perms::owner_all);
}

}  // namespace kova::test

namespace kova::test {

std::string noticesWindowsPath(NoticesPlace place) {
    return std::string(kInstallRoot) + (place == NoticesPlace::uiCompliance ? "\\ui\\compliance" : "\\compliance") +
           "\\THIRD-PARTY-NOTICES.txt";
}

// Takes its path from noticesWindowsPath, so a test that asks for the path gets the file written
// here.
void writeNotices(const SimWorld& world, NoticesPlace place, const std::string& bytes) {
    const std::string host = world.hostPath(noticesWindowsPath(place));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    writeFile(host, bytes);
}

}  // namespace kova::test
