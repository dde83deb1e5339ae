// Installation-folder fixtures for the desktop application's start guard and install-health
// readers: a live lease owner, stated creation times, update journals, the reboot hint and the
// store edition's layout.
#pragma once

#include <string>

#include "tests/support/sim_world.h"

namespace kova::test {

// A child process that does nothing until it is ended: the owner a lease names.
class LeaseOwner {
public:
    LeaseOwner();
    ~LeaseOwner();  // ends and reaps it
    LeaseOwner(const LeaseOwner&) = delete;
    LeaseOwner& operator=(const LeaseOwner&) = delete;

    unsigned pid() const { return static_cast<unsigned>(pid_); }
    // Its creation time as a FILETIME value (0 when it cannot be read).
    unsigned long long startTime() const;
    void end();  // ends and reaps it: its id names no process afterwards
    // OpenProcess on it fails with ERROR_ACCESS_DENIED, as for a protected process.
    void protect(const SimWorld& world) const;

private:
    int pid_ = -1;
};

// The FILETIME a file reports as its creation time (the "user.kova.ctime" attribute).
bool setCreationTime(const std::string& hostPath, unsigned long long fileTime);
// A FILETIME value `hours` before now.
unsigned long long fileTimeHoursAgo(unsigned hours);

// An update journal. Trusted: writable only by SYSTEM and Administrators, as the update
// helper leaves it; otherwise ordinary users may write it.
void writeUpdateJournal(const std::string& windowsPath, const std::string& phase, bool trusted);

// A file as the installation's protected writers leave one: owned by Administrators, a protected
// DACL that lets only SYSTEM and Administrators write.
void writeAdminProtectedFile(const std::string& windowsPath, const std::string& bytes);

// The world's answer to the elevation prompt ("accept" or "decline").
void setElevationConsent(const SimWorld& world, const std::string& word);

// A stub program at `hostPath` that records its arguments, NUL-separated, in `recordPath`.
void writeRecordingProgram(const std::string& hostPath, const std::string& recordPath);

}  // namespace kova::test

namespace kova::test {

// THIRD-PARTY-NOTICES.txt of the installation, in "ui\compliance" or in "compliance".
enum class NoticesPlace { uiCompliance, compliance };
void writeNotices(const SimWorld& world, NoticesPlace place, const std::string& bytes);
std::string noticesWindowsPath(NoticesPlace place);

}  // namespace kova::test
