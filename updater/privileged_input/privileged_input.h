// Opening what a less trusted user could influence, for elevated programs: one component at a
// time relative to the parent's handle, never through a reparse point, only plain files and
// folders of a local hard-disk volume, with names Windows gives no special meaning. Every
// folder of a chain stays open, sharing only reading, while anything below it lives.
//
// Every operation reports failure by an empty result and a Win32 error in the thread's last
// error; an operation given an empty object fails without touching it, so the error of the
// open that produced the empty object stays readable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/security/security.h"

namespace kova::privileged_input {

using platform::HANDLE;

using QueryDosDeviceFunction = platform::DWORD (*)(platform::LPCWSTR, platform::LPWSTR, platform::DWORD);

struct NativeApi {
    QueryDosDeviceFunction QueryDosDeviceW = nullptr;
    platform::NtCreateFileFunction NtCreateFile = nullptr;
    platform::RtlNtStatusToDosErrorFunction RtlNtStatusToDosError = nullptr;
};

// Access mode of a file open: 1 read and delete; any other value read.
using FileAccess = std::uint32_t;
inline constexpr FileAccess kReadAccess = 0;
inline constexpr FileAccess kReadAndDeleteAccess = 1;

inline constexpr platform::DWORD kFolderAccess = 0x1200A1;       // list, traverse, attributes, control, synchronize
inline constexpr platform::DWORD kReadDeleteMask = 0x80030100u;  // read, delete, control, write attributes
inline constexpr platform::DWORD kReadMask = 0x80020000u;        // read, control
inline constexpr platform::DWORD kCreatedFolderAccess = 0x300A1;  // delete, control, list, traverse, attributes
inline constexpr platform::DWORD kCreatedFileAccess = 0xC0030000u; // read, write, delete, control
inline constexpr std::size_t kCopyChunkBytes = 1048576;
inline constexpr std::size_t kMaxPathUnits = 32760;
inline constexpr std::size_t kVolumeGuidPathUnits = 49;
inline constexpr std::size_t kListingBufferBytes = 65536;

class File;

class Directory {
public:
    struct State;
    struct Entry {
        std::u16string name;
        std::uint32_t attributes = 0;
    };

    Directory() = default;
    explicit Directory(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static Directory openAbsolute(std::u16string_view path, const NativeApi& api);
    static Directory openSubdirectory(const Directory& from, std::u16string_view relative);
    static File openFile(const Directory& from, std::u16string_view relative, std::uint64_t sizeLimit,
                         FileAccess access);
    // A new folder or file named `name` directly below `parent` (never an existing one), with
    // `securityDescriptor` as its security; `created` stays empty on failure (true on success).
    static bool createSubdirectory(const Directory& parent, Directory& created, std::u16string_view name,
                                   void* securityDescriptor);
    static bool createFile(const Directory& parent, File& created, std::u16string_view name, std::uint64_t sizeLimit,
                           void* securityDescriptor);

    // Empty text when the object is empty or its handle not valid.
    std::u16string path() const;
    // The children without "." and ".." in the file system's order; false past `maximum`.
    bool listEntries(std::vector<Entry>& entries, std::size_t maximum) const;

    bool empty() const;
    HANDLE handle() const;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct Directory::State {
    HANDLE handle = nullptr;
    Directory parent;
    NativeApi api;
    std::u16string path;
    std::uint8_t created = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();  // path, then parent, then the handle; the last error survives
};

class File {
public:
    struct State;

    File() = default;
    explicit File(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static File openAbsolute(std::u16string_view path, std::uint64_t sizeLimit, FileAccess access,
                             const NativeApi& api);
    // Empties both owner slots.
    void close();
    std::u16string path() const;
    // A C stream "rb" over a duplicate of the handle at offset 0, or null; the File stays open.
    std::FILE* openReadStream() const;
    // Volume serial, file index and size of the open handle; one link, within the limit.
    bool captureIdentity();

    bool empty() const;
    HANDLE handle() const;
    const std::shared_ptr<State>& state() const { return state_; }
    const std::shared_ptr<void>& keepAlive() const { return keepAlive_; }
    void setKeepAlive(std::shared_ptr<void> owner) { keepAlive_ = std::move(owner); }

private:
    // Declared first so it goes last: the owner outlives the handle it keeps alive.
    std::shared_ptr<void> keepAlive_;
    std::shared_ptr<State> state_;
};

struct File::State {
    HANDLE handle = nullptr;
    Directory parent;
    std::u16string path;
    std::uint32_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    std::uint8_t identityValid = 0;
    std::uint64_t size = 0;
    std::uint64_t sizeLimit = 0;
    std::uint8_t deleteAccess = 0;
    std::uint8_t created = 0;
    std::uint8_t writable = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
};

// A private copy of the folder that holds a given file: every file and folder below it copied
// by handle into a new folder of the temporary directory that only the descriptor's principals
// may change, each copy re-opened read-only and held for the package's life. Releasing the last
// share dismantles it: copies are removed only while their identity is still the one written.
struct PackageFile {
    std::u16string relativeName;  // below the snapshot folder, components joined by "\"
    File file;                    // the re-opened copy (or the writing handle of a failed copy)
};

class PrivatePackage {
public:
    struct Data {
        std::vector<Directory> directories;  // in order of creation, the snapshot folder first
        std::vector<PackageFile> files;      // in order of copying

        Data() = default;
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        ~Data();  // dismantles the snapshot
    };

    // Empty on any failure, with the failing step's error in the thread's last error. An empty
    // `temporaryRoot` means the user's temporary folder.
    static PrivatePackage create(std::u16string_view inputPath, std::u16string_view temporaryRoot,
                                 const char16_t* sddl, bool verifyProtection);

    // The copy named as the input file (any letter case); it shares ownership of the package.
    File primaryFile() const;
    bool empty() const { return !data_; }
    const std::u16string& primaryName() const { return primaryName_; }
    const std::shared_ptr<Data>& data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
    std::u16string primaryName_;
};

inline constexpr std::uint64_t kPackageInputLimit = 0x400000;
inline constexpr std::uint64_t kPackageCopyLimit = 0x20000000;
inline constexpr std::size_t kPackageEntryLimit = 4096;
inline constexpr std::size_t kPackageDepthLimit = 16;

// Test hook: runs between closing the copies and removing them again by identity.
void setDismantlePauseHook(void (*hook)());

NativeApi loadNativeApi();

// Building blocks.
HANDLE ntOpenRelative(const NativeApi& api, HANDLE root, std::u16string_view name, platform::DWORD access,
                      bool folder, platform::ULONG disposition, void* securityDescriptor);
bool isPlainDiskObject(HANDLE handle, bool folderWanted);
std::u16string volumeGuidPath(HANDLE handle);

// Reading.
bool readBounded(const File& file, std::vector<std::uint8_t>& bytes);
// The source's captured size from offset 0 into a destination made by createFile, then cut,
// flushed and its identity captured again (one link, within its limit).
bool copyFileContents(File& destination, const File& source);
bool deleteByHandle(const File& file);

// Security of an open handle.
bool isAdminOwnedProtected(HANDLE handle);
bool hasOnlyTrustedWriters(HANDLE handle);
bool isTrustedPrincipal(platform::PSID sid);

// Path-level operations.
bool canonicalDirectoryPath(std::u16string_view path, std::u16string& canonical);
bool readFileByPath(std::u16string_view path, std::vector<std::uint8_t>& bytes);
bool deleteProtectedFile(std::u16string_view path);

// Path grammar.
bool parsePath(std::u16string_view path, std::vector<std::u16string>& components);
bool splitComponents(std::u16string_view text, std::size_t start, std::vector<std::u16string>& components);
bool isSafeComponentName(std::u16string_view name);
bool isValidAbsolutePath(std::u16string_view path);
std::u16string leafName(std::u16string_view path);

// One batch of FileIdBothDirectoryInfo records (`batch` is the whole buffer the call filled)
// appended to `entries`; false on a record that breaks the layout, a name that fails
// isSafeComponentName, or more than `maximum` entries in all. "." and ".." are skipped.
bool appendDirectoryRecords(const std::uint8_t* batch, std::size_t batchSize, std::vector<Directory::Entry>& entries,
                            std::size_t maximum);

}  // namespace kova::privileged_input
