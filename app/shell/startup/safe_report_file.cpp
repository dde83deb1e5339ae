/*
 * Creates one new report file at the end of a checked path and writes it once. The check goes from
 * cheap to costly: path syntax, drive type, each folder from the root down, then the file itself,
 * whose final path must match its parent's. The handles gathered on the way stay in the
 * SafeReportFile, and a failure at any step leaves them there for its destructor. Writing sets
 * `committed` as its last step; until then, destroying the report removes the file.
 */
#include "app/shell/startup/safe_report_file.h"

#include "app/shell/startup/report_path_syntax.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"


using namespace kova::platform;

namespace {

// CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
// opens a link itself instead of its target, so that its attribute can be seen and refused.
constexpr DWORD kFolderOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// DELETE is what lets the destructor mark the file for deletion through this handle;
// FILE_READ_ATTRIBUTES serves the queries by handle.
constexpr DWORD kReportAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
constexpr DWORD kReportFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
constexpr DWORD kKindBits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;

char16_t foldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equalIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

// The folders of the path from the root ("C:\") down to the report's parent.
std::vector<std::u16string> foldersRootFirst(const std::u16string& path) {
    // "C:\a\b\r.json" gives "C:\", "C:\a" and "C:\a\b". The search starts at 3, past the root's
    // separator, so the root is not listed twice.
    std::vector<std::u16string> folders{path.substr(0, 3)};
    for (std::size_t at = path.find(u'\\', 3); at != std::u16string::npos; at = path.find(u'\\', at + 1))
        folders.push_back(path.substr(0, at));
    return folders;
}

// Each call overwrites `finalPath`, so after the caller's loop it holds the final path of the
// report's parent.
bool openPinnedFolder(SafeReportFile& report, const std::u16string& folder, std::u16string& finalPath) {
    OwnedHandle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   kFolderOpenFlags, nullptr));
    if (!handle.valid() || GetFileType(handle.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle.get(), &information)) return false;
    if ((information.dwFileAttributes & kKindBits) != FILE_ATTRIBUTE_DIRECTORY) return false;
    finalPath = getFinalPathByHandle(handle.get());
    if (finalPath.empty()) return false;
    report.pinnedDirectories.push_back(std::move(handle));
    return true;
}

bool validateReportPathUnguarded(SafeReportFile& report, const std::u16string& path) {
    // A report that already holds a file is refused, so one object serves one path.
    if (report.file.valid() || !isReportPathSyntaxValid(path)) return false;
    const std::u16string root = path.substr(0, 3);
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return false;
    std::u16string parentFinal;
    for (const std::u16string& folder : foldersRootFirst(path))
        if (!openPinnedFolder(report, folder, parentFinal)) return false;

    // CREATE_NEW fails when the name exists, so no earlier file is overwritten, and share mode 0
    // keeps others from opening it for reading or writing meanwhile.
    report.file = OwnedHandle(
        CreateFileW(path.c_str(), kReportAccess, 0, nullptr, CREATE_NEW, kReportFlags, nullptr));
    if (!report.file.valid()) return false;
    if (GetFileType(report.file.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(report.file.get(), &information)) return false;
    if ((information.dwFileAttributes & kKindBits) != 0 || information.nNumberOfLinks != 1) return false;
    // A root's final path ends in its separator already ("\\?\C:\").
    std::u16string expected = parentFinal;
    // back() needs a non-empty string: the root is always in the list, and openPinnedFolder fails
    // on an empty final path.
    if (expected.back() != u'\\') expected.push_back(u'\\');
    expected += path.substr(path.rfind(u'\\') + 1);
    return equalIgnoringCase(getFinalPathByHandle(report.file.get()), expected);
}

}  // namespace

OwnedHandle::~OwnedHandle() { close(); }

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    // Without this test, assigning a handle to itself would close it and lose it.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool OwnedHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void OwnedHandle::close() {
    if (valid()) CloseHandle(handle_);
    // Cleared so that a second close, such as the destructor's after an explicit one, does
    // nothing.
    handle_ = nullptr;
}

SafeReportFile::~SafeReportFile() {
    if (file.valid() && !committed) {
        // This only marks the file; it disappears when its handle closes, so the mark must come
        // before file.close().
        FILE_DISPOSITION_INFO disposition{1};
        SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
    pinnedDirectories.clear();
    file.close();
}

// A throw, such as a failed allocation, counts as a refused path, so the probe answers 73 here
// rather than 74.
bool validateReportPath(SafeReportFile& report, const std::u16string& path) {
    try {
        return validateReportPathUnguarded(report, path);
    } catch (...) {
        return false;
    }
}

bool writeNewFileSafely(SafeReportFile& report, const std::string& data, std::size_t largestSize) {
    // 16384 limits what a caller may pass as its own cap. A committed report takes no second
    // write.
    if (!report.file.valid() || report.committed || largestSize < 1 || largestSize > 16384) return false;
    if (data.empty() || data.size() > largestSize) return false;
    if (!checkOpenFileHandle(report.file.get(), false)) return false;
    DWORD written = 0;
    if (!WriteFile(report.file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size())
        return false;
    if (!FlushFileBuffers(report.file.get())) return false;
    // Asked again after the write: a second hard link made in the meantime raises the link count
    // above 1, and the file stays uncommitted.
    if (!checkOpenFileHandle(report.file.get(), false)) return false;
    report.committed = true;
    return true;
}

bool checkOpenFileHandle(HANDLE handle, bool wantDirectory) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return false;
    const DWORD attributes = information.dwFileAttributes;
    if ((attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
    if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != wantDirectory) return false;
    // The link count matters for files only; a folder skips it.
    return wantDirectory || information.nNumberOfLinks == 1;
}

