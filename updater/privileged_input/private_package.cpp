// The private package snapshot: a protected copy of a whole folder, held open read-only, and
// its dismantling by identity.
#include <cstdint>
#include <vector>

#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/security/security.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Copies the folder that holds an input file into a new, randomly named folder under a temporary
// root, creating its contents with the caller's security descriptor, and reopens each copy
// read-only. PrivatePackage::create opens the input and the target, then CopyRun walks the tree
// and records what it makes in a shared Data object. When the last reference to Data goes, whether
// after a failed copy or at the end of use, its destructor deletes the recorded files and folders.
// Files handed out by primaryFile hold such a reference, so the snapshot outlives the package
// object if need be.
constexpr p::DWORD kTempPathUnits = 32768;
constexpr char16_t kHex[] = u"0123456789abcdef";

// Called, when set, between closing the package's files and reopening them for deletion. It is a
// plain global with no locking, so set it before another thread can release a package.
void (*dismantlePause)() = nullptr;

// Frees a converted descriptor on every way out.
struct OwnedDescriptor {
    p::PSECURITY_DESCRIPTOR value = nullptr;
    ~OwnedDescriptor() {
        if (value != nullptr) {
            const p::DWORD error = p::GetLastError();
            p::LocalFree(value);
            p::SetLastError(error);
        }
    }
};

// Folds ASCII letters only; accented letters that differ in case count as different.
bool foldedEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool temporaryRootPath(std::u16string& root) {
    std::vector<char16_t> buffer(kTempPathUnits);
    const p::DWORD length = p::GetTempPathW(kTempPathUnits, buffer.data());
    if (length == 0 || length > kTempPathUnits - 1) return false;
    root.assign(buffer.data(), length);
    while (root.size() > 3 && root.back() == u'\\') root.pop_back();
    return true;
}

bool randomFolderName(std::u16string& name) {
    p::BYTE bytes[16] = {};
    if (p::BCryptGenRandom(nullptr, bytes, sizeof bytes, p::BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        p::SetLastError(p::ERROR_GEN_FAILURE);
        return false;
    }
    name = u"KOVA-input-";
    // Each byte gives two digits, high half first, so 0x3F becomes 3f. Sixteen bytes after the
    // 11-unit prefix make a name of 43 units.
    for (p::BYTE b : bytes) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return true;
}

// Both files must be open, since their states are dereferenced unchecked. The values compared are
// those recorded when each was opened.
bool sameIdentity(const File& a, const File& b) {
    const File::State& x = *a.state();
    const File::State& y = *b.state();
    return x.volumeSerial == y.volumeSerial && x.fileIndex == y.fileIndex && x.size == y.size;
}

struct WorkItem {
    Directory source;
    Directory destination;
    // Path from the top folder, empty there and otherwise ending in a backslash, so that an entry
    // name can be appended directly.
    std::u16string prefix;
    std::size_t depth = 0;
};

struct CopyRun {
    PrivatePackage::Data& data;
    void* descriptor;
    bool verifyProtection;
    const File& heldInput;          // the input file as checked, open until the copy is done
    std::u16string_view inputLeaf;  // its name in the top folder
    // Counts files and folders over the whole tree, while the limit given to listEntries covers
    // one folder at a time.
    std::size_t entries = 0;
    std::uint64_t total = 0;

    bool copyFile(const WorkItem& item, const std::u16string& name, const std::u16string& relative) {
        const File source = Directory::openFile(item.source, name, kPackageCopyLimit, kReadAccess);
        if (source.empty()) return false;
        // The top folder's input file must still be the one whose size was checked.
        if (item.depth == 0 && name == inputLeaf && !sameIdentity(source, heldInput)) {
            p::SetLastError(p::ERROR_FILE_INVALID);
            return false;
        }
        const std::uint64_t size = source.state()->size;
        // Subtracting avoids an overflow that total + size could have, and total never exceeds the
        // limit, so the difference cannot wrap. With a limit of 100 and a total of 90, a file of
        // 15 is refused because 15 > 10.
        if (size > kPackageCopyLimit - total) {
            p::SetLastError(p::ERROR_FILE_INVALID);
            return false;
        }
        total += size;
        File written;
        if (!Directory::createFile(item.destination, written, name, size, descriptor)) return false;
        if (!copyFileContents(written, source)) {
            // A half-written copy is recorded too, so that Data's destructor finds it and removes
            // it.
            data.files.push_back({relative, written});
            return false;
        }
        // The write handle must be closed first, because the read-only open does not share write
        // access and would fail beside it. The reopen takes size as its limit, so a copy that has
        // grown is refused.
        written.close();
        File copy = Directory::openFile(item.destination, name, size, kReadAccess);
        if (copy.empty()) return false;
        // Recorded before the protection check, so a copy that fails it is still removed with the
        // package.
        data.files.push_back({relative, copy});
        return !verifyProtection || isAdminOwnedProtected(copy.handle());
    }

    // Walks the tree with an explicit stack instead of recursion. A folder is recorded in
    // data.directories before its children are, and the destructor depends on that order to remove
    // children first.
    bool run(const Directory& sourceRoot, const Directory& snapshotRoot) {
        std::vector<WorkItem> stack;
        stack.push_back({sourceRoot, snapshotRoot, {}, 0});
        while (!stack.empty()) {
            const WorkItem item = std::move(stack.back());
            stack.pop_back();
            if (item.depth > kPackageDepthLimit) {
                p::SetLastError(p::ERROR_FILE_INVALID);
                return false;
            }
            std::vector<Directory::Entry> listing;
            if (!item.source.listEntries(listing, kPackageEntryLimit)) return false;
            for (const Directory::Entry& entry : listing) {
                if (++entries > kPackageEntryLimit || (entry.attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                    p::SetLastError(p::ERROR_FILE_INVALID);
                    return false;
                }
                const std::u16string relative = item.prefix + entry.name;
                if ((entry.attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    if (!copyFile(item, entry.name, relative)) return false;
                    continue;
                }
                const Directory sourceChild = Directory::openSubdirectory(item.source, entry.name);
                if (sourceChild.empty()) return false;
                Directory made;
                if (!Directory::createSubdirectory(item.destination, made, entry.name, descriptor)) return false;
                data.directories.push_back(made);
                if (verifyProtection && !isAdminOwnedProtected(made.handle())) return false;
                stack.push_back({sourceChild, made, relative + u"\\", item.depth + 1});
            }
        }
        return true;
    }
};

// What is needed to find a file again once its handle is closed. Keeping the parent open lets the
// leaf be reopened relative to the same folder, not through a full path.
struct Remembered {
    Directory parent;
    std::u16string leaf;
    std::uint32_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    std::uint64_t size = 0;
};

}  // namespace

void setDismantlePauseHook(void (*hook)()) { dismantlePause = hook; }

PrivatePackage::Data::~Data() {
    // A failed create runs this destructor on its way out, and the caller still needs the error
    // that caused the failure.
    const p::DWORD error = p::GetLastError();
    std::vector<Remembered> remembered;
    for (PackageFile& entry : files) {
        if (entry.file.empty()) continue;
        const File::State& state = *entry.file.state();
        if (state.writable == 0) {
            // Read-only copies were opened without delete access, so they are noted here, closed,
            // and reopened with that access below. Writable ones are deleted through the handle
            // they already have.
            remembered.push_back({state.parent, leafName(state.path), state.volumeSerial, state.fileIndex, state.size});
        } else {
            deleteByHandle(entry.file);
        }
        entry.file.close();
    }
    files.clear();
    if (dismantlePause != nullptr) dismantlePause();
    for (Remembered& item : remembered) {
        // The size limit is lifted so that it cannot stop the reopen; the recorded size is
        // compared below instead. The open fails, and the file stays, if someone else still holds
        // a read handle to it.
        File again = Directory::openFile(item.parent, item.leaf, UINT64_MAX, kReadAndDeleteAccess);
        if (again.empty()) continue;
        const File::State& state = *again.state();
        // The name may by now belong to another file, so only the one recorded earlier is deleted.
        if (state.volumeSerial == item.volumeSerial && state.fileIndex == item.fileIndex && state.size == item.size) {
            deleteByHandle(again);
        }
        again.close();
        item.parent = Directory();
    }
    remembered.clear();
    while (!directories.empty()) {
        // Taken from the back, so subfolders come before their parents. The local handle closes at
        // the end of each pass, which lets a subfolder vanish before its parent is marked; Windows
        // refuses to mark a folder that still has contents.
        Directory folder = std::move(directories.back());
        directories.pop_back();
        if (!folder.empty() && folder.state()->created != 0) {
            p::FILE_DISPOSITION_INFO disposition{1};
            p::SetFileInformationByHandle(folder.handle(), p::FileDispositionInfo, &disposition, sizeof disposition);
        }
    }
    p::SetLastError(error);
}

PrivatePackage PrivatePackage::create(std::u16string_view inputPath, std::u16string_view temporaryRoot,
                                      const char16_t* sddl, bool verifyProtection) {
    std::vector<std::u16string> components;
    if (!parsePath(inputPath, components)) return {};
    if (components.empty()) {
        p::SetLastError(p::ERROR_INVALID_NAME);
        return {};
    }
    const NativeApi api = loadNativeApi();
    const std::size_t separator = inputPath.rfind(u'\\');
    const std::u16string_view folderText = separator <= 2 ? inputPath.substr(0, 3) : inputPath.substr(0, separator);
    const Directory source = Directory::openAbsolute(folderText, api);
    if (source.empty()) return {};
    const std::u16string& leaf = components.back();
    // Held until the copy is done, so the file checked here is the file copied.
    const File input = Directory::openFile(source, leaf, kPackageInputLimit, kReadAccess);
    if (input.empty()) return {};

    std::u16string rootText(temporaryRoot);
    if (rootText.empty() && !temporaryRootPath(rootText)) return {};
    const Directory temporary = Directory::openAbsolute(rootText, api);
    if (temporary.empty()) return {};

    OwnedDescriptor descriptor;
    if (sddl == nullptr || !p::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, &descriptor.value, nullptr)) {
        return {};
    }
    std::u16string name;
    if (!randomFolderName(name)) return {};

    auto data = std::make_shared<Data>();
    // Declared after data, so on an early return this reference is released first and does not
    // hold the folder open while data is being dismantled.
    Directory snapshot;
    if (!Directory::createSubdirectory(temporary, snapshot, name, descriptor.value)) return {};
    // Recorded at once, so the returns below remove the folder through data's destructor.
    data->directories.push_back(snapshot);
    if (verifyProtection && !isAdminOwnedProtected(snapshot.handle())) return {};

    CopyRun copy{*data, descriptor.value, verifyProtection, input, leaf};
    if (!copy.run(source, snapshot)) return {};

    PrivatePackage package;
    package.data_ = std::move(data);
    package.primaryName_ = leaf;
    // Succeeds only if the walk really copied the input file. data_ and primaryName_ have to be
    // set first, because primaryFile reads both.
    if (package.primaryFile().empty()) {
        p::SetLastError(p::ERROR_FILE_NOT_FOUND);
        return {};
    }
    return package;
}

File PrivatePackage::primaryFile() const {
    if (!data_ || primaryName_.empty()) return {};
    for (const PackageFile& entry : data_->files) {
        // The case typed in the input path may differ from the one the listing returned, so
        // Setup.EXE matches setup.exe. A file in a subfolder has a backslash in its relative name
        // and cannot match.
        if (!foldedEqual(entry.relativeName, primaryName_) || entry.file.empty()) continue;
        File file = entry.file;
        // Set on the returned copy, not on the stored entry: a file inside data_ that held data_
        // would be a reference cycle, and the package would never be dismantled.
        file.setKeepAlive(data_);
        return file;
    }
    return {};
}

}  // namespace kova::privileged_input
