/*
 * Makes, re-protects and removes folders, giving them the descriptor written in kProtectionSddl.
 * ensureProtectedFolder keeps an existing folder with its contents and replaces its DACL, while
 * recreateProtectedFolder removes the whole tree and starts with an empty one. Both look for
 * reparse points in the path, and look again after creating a folder. removeTree works depth first
 * and carries on past an entry it cannot remove, reporting that in its result.
 */
#include "steam_setup/protected_folders.h"

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/setup_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

// Reading attributes serves the directory check and WRITE_DAC the SetSecurityInfo call, both made
// on one handle.
constexpr p::DWORD kProtectAccess = 0x60080;  // READ_CONTROL, WRITE_DAC, FILE_READ_ATTRIBUTES

// The converted protection descriptor, freed with the scope.
struct ProtectionDescriptor {
    // Null when the conversion failed. Users must test it, because creating a folder with a null
    // descriptor would give it default protection instead of failing.
    p::PSECURITY_DESCRIPTOR value = nullptr;
    ProtectionDescriptor() {
        if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectionSddl, 1, &value, nullptr))
            value = nullptr;
    }
    ~ProtectionDescriptor() {
        if (value) p::LocalFree(value);
    }
    // A copy would free the same descriptor a second time.
    ProtectionDescriptor(const ProtectionDescriptor&) = delete;
    ProtectionDescriptor& operator=(const ProtectionDescriptor&) = delete;
};

// Both bits are masked and only the directory bit may remain: a folder gives 0x10, a plain file 0,
// and a folder link 0x410, which is refused.
bool isRealDirectory(p::DWORD attributes) {
    return attributes != p::INVALID_FILE_ATTRIBUTES &&
           (attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) == p::FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace

bool createProtectedFolder(const std::u16string& path) {
    ProtectionDescriptor descriptor;
    if (!descriptor.value) return false;
    // The descriptor goes in with the creation, so the folder never exists with permissions
    // inherited from its parent.
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.value, p::FALSE};
    if (p::CreateDirectoryW(path.c_str(), &attributes)) return true;
    logLine(u"could not create \"%ls\" (error %lu)", path.c_str(), p::GetLastError());
    return false;
}

bool protectExistingFolder(const std::u16string& path) {
    ProtectionDescriptor descriptor;
    if (!descriptor.value) return false;
    p::BOOL present = p::FALSE, defaulted = p::FALSE;
    p::ACL* dacl = nullptr;
    // dacl points into the descriptor, which must therefore live until SetSecurityInfo has run. A
    // missing DACL is refused, since setting a null one would grant everyone full access.
    if (!p::GetSecurityDescriptorDacl(descriptor.value, &present, &dacl, &defaulted) || !present) return false;
    // Backup semantics are required to open a folder at all. The check and the change both use
    // this handle, so they act on the same object even if the path is replaced meanwhile.
    const p::HANDLE folder = p::CreateFileW(path.c_str(), kProtectAccess,
                                            p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                            p::OPEN_EXISTING,
                                            p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == p::INVALID_HANDLE_VALUE) return false;
    p::BY_HANDLE_FILE_INFORMATION info{};
    // The folder itself, opened without following a link: a link put there is refused.
    bool ok = p::GetFileInformationByHandle(folder, &info) && isRealDirectory(info.dwFileAttributes);
    // Only the DACL is set; the null owner and group leave those as they are.
    ok = ok && p::SetSecurityInfo(folder, p::SE_FILE_OBJECT,
                                  p::DACL_SECURITY_INFORMATION | p::PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr) == p::ERROR_SUCCESS;
    p::CloseHandle(folder);
    if (!ok) logLine(u"could not protect existing \"%ls\"", path.c_str());
    return ok;
}

bool ensureProtectedFolder(const std::u16string& path) {
    if (pathHasReparsePoint(path)) {
        logLine(u"refusing a reparse point on \"%ls\"", path.c_str());
        return false;
    }
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // A plain file at the path falls through to the creation, which fails because the name is
    // taken.
    if (attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0)
        return protectExistingFolder(path);
    if (!createProtectedFolder(path)) return false;
    // Catches a link that came into the path between the first look and the creation.
    return !pathHasReparsePoint(path);
}

bool recreateProtectedFolder(const std::u16string& path) {
    // The order matters: creation fails on an existing folder, so success means a new one and no
    // leftover of the old tree.
    return removeTree(path) && createProtectedFolder(path) && !pathHasReparsePoint(path);
}

namespace {

constexpr p::DWORD kClearedByNormal = p::FILE_ATTRIBUTE_READONLY | p::FILE_ATTRIBUTE_HIDDEN | p::FILE_ATTRIBUTE_SYSTEM;

// A file, or a link of any kind, goes itself: a read-only one would refuse its deletion, and a
// folder link is removed as a link, never what it points to. Attributes that NORMAL would not
// change are left as they are (most entries of a tree).
bool removeEntry(const std::u16string& path, p::DWORD attributes) {
    // The result is not needed, as the deletion that follows decides.
    if ((attributes & kClearedByNormal) != 0) p::SetFileAttributesW(path.c_str(), p::FILE_ATTRIBUTE_NORMAL);
    return (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0 ? p::RemoveDirectoryW(path.c_str()) != p::FALSE
                                                            : p::DeleteFileW(path.c_str()) != p::FALSE;
}

}  // namespace

bool removeTree(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) {
        const p::DWORD error = p::GetLastError();
        // A path that is already gone counts as removed. With another error, such as access
        // denied, something may still be there, so the answer is false.
        return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
    }
    // This has to come before the listing: searching below a folder link would list, and then
    // delete, the contents of its target.
    if ((attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return removeEntry(path, attributes);
    bool allRemoved = true;
    p::WIN32_FIND_DATAW entry{};
    const std::u16string pattern = path + u"\\*";
    const p::HANDLE search =
        p::FindFirstFileExW(pattern.c_str(), p::FindExInfoBasic, &entry, p::FindExSearchNameMatch, nullptr, 0);
    // A failed search is not reported by itself: the folder's own removal below fails if anything
    // is left in it.
    if (search != p::INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name = entry.cFileName;
            if (name == u"." || name == u"..") continue;
            const std::u16string child = path + u"\\" + name;
            // A plain file as listed goes at once (its deletion checks what it is again); a
            // folder, or anything that is no plain file, is looked at afresh.
            const bool plainFile =
                (entry.dwFileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
            const bool removed = plainFile ? removeEntry(child, entry.dwFileAttributes) : removeTree(child);
            if (!removed) allRemoved = false;
        } while (p::FindNextFileW(search, &entry));
        // The search holds the folder open, so it is closed before the folder is removed.
        p::FindClose(search);
    }
    // A child that could not be removed keeps the result false even if the folder itself goes.
    if (p::RemoveDirectoryW(path.c_str())) return allRemoved;
    logLine(u"could not remove \"%ls\" (error %lu)", path.c_str(), p::GetLastError());
    return false;
}

}  // namespace kova::steam_setup
