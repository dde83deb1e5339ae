// A report file written only where a command line may safely name one: a plain new file on
// a fixed local drive, reached through folders that are neither links nor devices, held open
// from the check until the file is done, and verified by handle to be the file named.
#pragma once

#include <string>
#include <vector>

#include "app/store/path_services.h"
#include "kova/platform/base.h"


// Owns one handle; closes it when destroyed.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(kova::platform::HANDLE handle) : handle_(handle) {}
    ~OwnedHandle();
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    kova::platform::HANDLE get() const { return handle_; }
    bool valid() const;
    void close();

private:
    kova::platform::HANDLE handle_ = nullptr;
};

// One report file, created empty, used once. Disposal deletes a created file that was not
// committed (through its handle), then closes the folders and the file.
struct SafeReportFile {
    SafeReportFile() = default;
    ~SafeReportFile();
    SafeReportFile(const SafeReportFile&) = delete;
    SafeReportFile& operator=(const SafeReportFile&) = delete;

    OwnedHandle file;
    std::vector<OwnedHandle> pinnedDirectories;  // root first
    bool committed = false;
};

// Checks the path and every folder on it, pins the folders and creates the file new.
bool validateReportPath(SafeReportFile& report, const std::u16string& path);

// Writes `data` whole into the created file, flushes it and commits it.
bool writeNewFileSafely(SafeReportFile& report, const std::string& data, std::size_t largestSize);

// A disk object that is no device and no reparse point, a folder exactly when one is
// wanted, and a file with exactly one name.
bool checkOpenFileHandle(kova::platform::HANDLE handle, bool wantDirectory);

