// The registry over folders of the world: "$ROOT/registry/<view>/" holds the root key;
// every key folder holds "name" (its name as written), "values" (its values) and a
// "keys" folder with one folder per subkey, named by the subkey's name with ASCII
// capitals made small and "%" and "/" escaped.
#include "kova/platform/registry/registry.h"
#include "kova/platform/registry/registry_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kova/platform/processes/environment.h"
#include "kova/platform/registry/registry_security.h"
#include "kova/platform/security/token_privileges.h"
#include "files/file_system_internal.h"
#include "security/security_internal.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "kova/platform/world_setup.h"

namespace kova::platform {

// What an HKEY points to. The two predefined roots are static objects; other handles are allocated
// by RegOpenKeyExW and freed by RegCloseKey. A handle holds a path rather than an open file, so
// values are read afresh on each call and the folder can vanish while the handle lives.
struct RegistryKey {
    std::string dir;  // host folder of the key; empty for a predefined root
    int root = 0;     // predefined: 1 machine, 2 user
    // The subkey names, read at the first enumeration of this handle.
    bool listed = false;
    // A snapshot: indexes stay stable while a caller deletes subkeys during enumeration, but keys
    // created afterwards show up only through a newly opened handle.
    std::vector<std::u16string> subkeys;
    bool writable = false;  // opened with KEY_SET_VALUE
    bool deletable = false;  // opened with DELETE, or for backup and restore
};

namespace {

RegistryKey gMachine{{}, 1, false, {}, false, false};
RegistryKey gUser{{}, 2, false, {}, false, false};
constexpr detail::GenericMapping kRegistryMapping = {KEY_READ, 0x20006, KEY_READ, 0xF003F};
// One-shot switches, armed by the registry_host functions. The call they affect takes them with
// exchange, so one arming changes one call even with several threads. A zero status means no
// failure.
std::atomic<bool> gSkewNextWrite{false};
std::atomic<LSTATUS> gFailNextDelete{0};
std::atomic<bool> gKeepNextDelete{false};
// Indexed by registry_host::View.
std::atomic<LSTATUS> gFailNextWriteOpen[3]{};
std::atomic<LSTATUS> gFailNextValueWrite[3]{};
std::atomic<LSTATUS> gFailNextFlush{0};

const char* viewFolder(registry_host::View view) {
    switch (view) {
        case registry_host::View::Machine64: return "registry/machine64";
        case registry_host::View::Machine32: return "registry/machine32";
        case registry_host::View::User: return "registry/user";
    }
    return "registry/user";
}

// The view a key's host folder belongs to.
registry_host::View viewOfFolder(const std::string& dir) {
    // Machine64 is not tested because it is the fallback for every other folder.
    for (registry_host::View view : {registry_host::View::Machine32, registry_host::View::User}) {
        const std::string base = worldPath(viewFolder(view));
        // The character after the prefix must be "/" or the end, or a sibling folder whose name
        // merely starts with the view's name would match.
        if (!base.empty() && dir.rfind(base, 0) == 0 && (dir.size() == base.size() || dir[base.size()] == '/')) return view;
    }
    return registry_host::View::Machine64;
}

// "Soft/A%" becomes "soft%2Fa%25". Escaping "%" too keeps names apart: a literal "%2F" becomes
// "%252f". Letters outside ASCII keep their case. An empty result means the name could not be
// converted, and path builders refuse it.
std::string folderName(std::u16string_view name) {
    std::string utf8;
    if (!utf16ToUtf8(std::u16string(name), utf8)) return {};
    std::string out;
    for (char c : utf8) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
        else if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

// The host folder of `path` below `dir`; false for an empty component or a bad name.
bool appendPath(std::string& dir, std::u16string_view path) {
    // "Software\Kova" adds "/keys/software/keys/kova". An empty path leaves dir as it is, and one
    // trailing backslash is accepted, while a leading or doubled one is refused. On failure dir
    // may already hold some components, so callers must discard it.
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view part = path.substr(pos, end - pos);
        if (part.empty()) return false;
        const std::string name = folderName(part);
        // "." and ".." would name the "keys" folder or its parent on the host rather than a
        // subkey.
        if (name.empty() || name == "." || name == "..") return false;
        dir += "/keys/" + name;
        pos = end + 1;
    }
    return true;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A missing file reads as an empty string; callers that must tell the two apart test for the file
// first.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One registry value. An empty name is the key's default value, and data holds the raw bytes
// without interpretation.
struct StoredValue {
    DWORD type = 0;
    std::u16string name;
    std::string data;
};

// Each record is type, name length, UTF-8 name, data length, data, with 32-bit numbers in host
// byte order. A four-byte value named "A" takes 4 + 4 + 1 + 4 + 4 = 17 bytes. Reading stops at a
// truncated record and keeps those before it; a missing file gives no values.
std::vector<StoredValue> readValues(const std::string& dir) {
    std::vector<StoredValue> out;
    const std::string bytes = readAll(dir + "/values");
    std::size_t at = 0;
    auto take32 = [&](std::uint32_t& v) {
        // The offset never passes the end, so this subtraction cannot wrap.
        if (bytes.size() - at < 4) return false;
        std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return true;
    };
    while (at < bytes.size()) {
        std::uint32_t type, nameBytes, dataBytes;
        if (!take32(type) || !take32(nameBytes) || bytes.size() - at < nameBytes) break;
        StoredValue v;
        v.type = type;
        utf8ToUtf16(bytes.substr(at, nameBytes), v.name);
        at += nameBytes;
        if (!take32(dataBytes) || bytes.size() - at < dataBytes) break;
        v.data = bytes.substr(at, dataBytes);
        at += dataBytes;
        out.push_back(std::move(v));
    }
    return out;
}

// Replaces the whole value list, so callers read, change and write back everything. The record
// layout must match readValues.
bool writeValues(const std::string& dir, const std::vector<StoredValue>& values) {
    std::string bytes;
    auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    for (const StoredValue& v : values) {
        std::string name;
        utf16ToUtf8(v.name, name);
        put32(v.type);
        put32(static_cast<std::uint32_t>(name.size()));
        bytes += name;
        put32(static_cast<std::uint32_t>(v.data.size()));
        bytes += v.data;
    }
    const std::string tmp = dir + "/values.tmp";
    {
        // The block closes the stream, and so flushes it, before the rename. Renaming within one
        // folder swaps the file in one step, so a reader finds the old list or the new one.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) return false;
    }
    return ::rename(tmp.c_str(), (dir + "/values").c_str()) == 0;
}

// Folds ASCII letters only, the same rule folderName applies to keys, so value and key names agree
// on what counts as equal.
bool sameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &gMachine;
const HKEY HKEY_CURRENT_USER = &gUser;

// Checks run in a fixed order: parameters, supported rights, backup privilege, elevation, armed
// failure, existence, stored descriptor. The order decides which error a caller sees when several
// apply. The result is null on every failure once the pointer itself is accepted.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!key || (options != 0 && options != REG_OPTION_BACKUP_RESTORE)) return ERROR_INVALID_PARAMETER;
    const REGSAM views = desired & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (views == (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) return ERROR_INVALID_PARAMETER;
    // Everything a key grants; the stand-in keeps what it models of it.
    if (desired == (KEY_ALL_ACCESS | views)) desired = KEY_READ | KEY_SET_VALUE | KEY_DELETE | views;
    // Rights outside the modelled set are refused rather than silently dropped.
    if ((desired & ~(KEY_READ | KEY_SET_VALUE | KEY_DELETE | views)) != 0) return ERROR_ACCESS_DENIED;
    // Backup and restore semantics pass every check of the key's descriptor.
    const bool backupRestore = options == REG_OPTION_BACKUP_RESTORE;
    if (backupRestore && !detail::backupAndRestoreEnabled()) return ERROR_PRIVILEGE_NOT_HELD;
    registry_host::View view = key->root == 2 ? registry_host::View::User
                               : views == KEY_WOW64_32KEY ? registry_host::View::Machine32
                                                          : registry_host::View::Machine64;
    // Below an opened key the folder fixes the view; the WOW64 flags choose one only from the
    // machine root.
    if (key->root == 0) view = viewOfFolder(key->dir);
    // The machine's keys take changes from elevated programs only.
    if ((desired & (KEY_SET_VALUE | KEY_DELETE)) != 0 && view != registry_host::View::User && !standInTokenIsElevated())
        return ERROR_ACCESS_DENIED;
    // Taken after the rights and elevation checks, so a call refused there leaves the switch
    // armed. It comes before the lookup, so it also fires for a key that does not exist.
    if ((desired & KEY_SET_VALUE) != 0) {
        if (const LSTATUS error = gFailNextWriteOpen[static_cast<int>(view)].exchange(0); error != 0) return error;
    }
    std::string dir = key->dir;
    if (key->root != 0) {
        dir = worldPath(viewFolder(view));
        if (dir.empty()) return ERROR_FILE_NOT_FOUND;
    }
    // A null or empty subKey opens the same key again, possibly with other rights.
    if (subKey && *subKey && !appendPath(dir, subKey)) return ERROR_FILE_NOT_FOUND;
    if (!isFolder(dir)) return ERROR_FILE_NOT_FOUND;
    const REGSAM rights = desired & ~views;
    // A key without a "security" file has no descriptor to satisfy. A request with no rights
    // besides view flags is checked as KEY_QUERY_VALUE.
    if (!backupRestore && ::access((dir + "/security").c_str(), F_OK) == 0 &&
        !detail::storedDescriptorGrants(readAll(dir + "/security"), rights == 0 ? KEY_QUERY_VALUE : rights,
                                        kRegistryMapping)) {
        return ERROR_ACCESS_DENIED;
    }
    *result = new RegistryKey{dir, 0, false, {}, (desired & KEY_SET_VALUE) != 0,
                              backupRestore || (desired & KEY_DELETE) != 0};
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    // Roots are static and must not be deleted; closing one simply succeeds.
    if (key->root == 0) delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* reserved, LPWSTR className,
                      DWORD* classUnits, FILETIME* lastWriteTime) {
    (void)reserved;
    (void)className;
    // A predefined root has no folder of its own in dir, so it must first be opened with an empty
    // subkey before it can be enumerated.
    if (!key || key->root != 0 || !name || !nameUnits) return ERROR_INVALID_PARAMETER;
    if (classUnits) *classUnits = 0;
    if (!key->listed) {
        std::vector<std::pair<std::string, std::u16string>> names;
        // A key without a "keys" folder has no subkeys, which is not an error.
        if (DIR* folder = ::opendir((key->dir + "/keys").c_str())) {
            while (dirent* entry = ::readdir(folder)) {
                const std::string child = entry->d_name;
                if (child == "." || child == "..") continue;
                std::u16string wide;
                if (!utf8ToUtf16(readAll(key->dir + "/keys/" + child + "/name"), wide)) continue;
                names.emplace_back(child, wide);
            }
            ::closedir(folder);
        }
        // readdir gives no fixed order. Sorting by folder name makes the indexes repeatable.
        std::sort(names.begin(), names.end());
        for (auto& entry : names) key->subkeys.push_back(std::move(entry.second));
        key->listed = true;
    }
    // The file written by failListingAfter holds the first index that fails. With 2, indexes 0 and
    // 1 work and 2 is denied, even when the key has just two subkeys, because this test precedes
    // the end-of-list test.
    if (::access((key->dir + "/list-fails-after").c_str(), F_OK) == 0 &&
        index >= std::strtoul(readAll(key->dir + "/list-fails-after").c_str(), nullptr, 10)) {
        return ERROR_ACCESS_DENIED;
    }
    if (index >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& found = key->subkeys[index];
    // On entry the count is the capacity with terminator, on success the length without it: "Run"
    // needs 4 and returns 3.
    if (found.size() + 1 > *nameUnits) return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), (found.size() + 1) * sizeof(char16_t));
    *nameUnits = static_cast<DWORD>(found.size());
    if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes) {
    (void)reserved;
    if (!key || key->root != 0 || (data && !dataBytes)) return ERROR_INVALID_PARAMETER;
    // A null name and an empty one both mean the default value.
    const std::u16string_view wanted = valueName ? std::u16string_view(valueName) : std::u16string_view();
    for (const StoredValue& v : readValues(key->dir)) {
        if (!sameName(v.name, wanted)) continue;
        if (type) *type = v.type;
        if (!dataBytes) return ERROR_SUCCESS;
        const DWORD size = static_cast<DWORD>(v.data.size());
        // A null data pointer makes this a size query that succeeds. A buffer that is too small
        // gets the needed size and ERROR_MORE_DATA, with the type already set. Bytes are returned
        // as stored, with no terminator added.
        if (data && *dataBytes < size) {
            *dataBytes = size;
            return ERROR_MORE_DATA;
        }
        if (data) std::memcpy(data, v.data.data(), size);
        *dataBytes = size;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes) {
    if (!key || key->root != 0 || reserved != 0 || (!data && dataBytes != 0)) return ERROR_INVALID_PARAMETER;
    if (!key->writable) return ERROR_ACCESS_DENIED;
    if (const LSTATUS error = gFailNextValueWrite[static_cast<int>(viewOfFolder(key->dir))].exchange(0); error != 0)
        return error;
    const std::u16string name = valueName ? std::u16string(valueName) : std::u16string();
    std::vector<StoredValue> values = readValues(key->dir);
    // The old value is removed and the new one appended, so a rewritten value takes the new
    // spelling of its name and moves to the end of the RegEnumValueW order.
    values.erase(std::remove_if(values.begin(), values.end(), [&](const StoredValue& v) { return sameName(v.name, name); }),
                 values.end());
    std::string bytes(reinterpret_cast<const char*>(data), dataBytes);
    // Flips the lowest bit of the first byte, such as 0x41 to 0x40, so reading back shows
    // different data although the call succeeds. The switch is used up even when the data is
    // empty.
    if (gSkewNextWrite.exchange(false) && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 1);
    values.push_back({type, name, std::move(bytes)});
    return writeValues(key->dir, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    if (!key || key->root != 0) return ERROR_INVALID_PARAMETER;
    if (!key->writable) return ERROR_ACCESS_DENIED;
    if (const LSTATUS error = gFailNextDelete.exchange(0); error != 0) return error;
    // Reports success and leaves the value in place, so that callers which verify a deletion can
    // be exercised.
    if (gKeepNextDelete.exchange(false)) return ERROR_SUCCESS;
    const std::u16string_view name = valueName ? std::u16string_view(valueName) : std::u16string_view();
    std::vector<StoredValue> values = readValues(key->dir);
    const auto kept = std::remove_if(values.begin(), values.end(), [&](const StoredValue& v) { return sameName(v.name, name); });
    // Nothing matched, so the file is not rewritten.
    if (kept == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(kept, values.end());
    return writeValues(key->dir, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        void* securityAttributes, HKEY* result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!key || reserved != 0 || className != nullptr || options != REG_OPTION_NON_VOLATILE || securityAttributes != nullptr ||
        !subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    // Opening comes first so that an existing key goes through the usual checks. Only "not found"
    // leads on to creation; other errors are returned as they are.
    const LSTATUS opened = RegOpenKeyExW(key, subKey, 0, desired, result);
    if (opened != ERROR_FILE_NOT_FOUND) {
        if (opened == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return opened;
    }
    const REGSAM views = desired & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    registry_host::View view = key->root == 2 ? registry_host::View::User
                               : views == KEY_WOW64_32KEY ? registry_host::View::Machine32
                                                          : registry_host::View::Machine64;
    if (key->root == 0) return ERROR_FILE_NOT_FOUND;  // below an open key: only its existing subkeys
    // Needed again here, because the open above asks for elevation only when write or delete
    // rights are requested, while creating a machine key is a change whatever the rights.
    if (view != registry_host::View::User && !standInTokenIsElevated()) return ERROR_ACCESS_DENIED;
    if (!registry_host::createKey(view, subKey)) return ERROR_ACCESS_DENIED;
    // createKey makes missing parents too but returns no handle, so the second open supplies it
    // and applies the requested rights.
    const LSTATUS made = RegOpenKeyExW(key, subKey, 0, desired, result);
    if (made == ERROR_SUCCESS && disposition) *disposition = REG_CREATED_NEW_KEY;
    return made;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataBytes) {
    if (!key || key->root != 0 || !name || !nameUnits || reserved || (data && !dataBytes)) return ERROR_INVALID_PARAMETER;
    // Values are read again for each index, unlike the subkey snapshot. After deleting index 0,
    // the former index 1 is at 0, so a loop that deletes as it goes must not advance.
    const std::vector<StoredValue> values = readValues(key->dir);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const StoredValue& v = values[index];
    if (v.name.size() + 1 > *nameUnits) return ERROR_MORE_DATA;
    const DWORD size = static_cast<DWORD>(v.data.size());
    // Tested before the name is copied, so a call with too small a data buffer leaves the name and
    // its count untouched.
    if (data && *dataBytes < size) {
        *dataBytes = size;
        return ERROR_MORE_DATA;
    }
    std::copy(v.name.begin(), v.name.end(), name);
    name[v.name.size()] = 0;
    *nameUnits = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    if (data) std::memcpy(data, v.data.data(), size);
    if (dataBytes) *dataBytes = size;
    return ERROR_SUCCESS;
}

// Syncs this key's own files, not those of its subkeys. A root syncs the common registry folder.
LSTATUS RegFlushKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (const LSTATUS error = gFailNextFlush.exchange(0); error != 0) return error;
    const std::string dir = key->root == 0 ? key->dir : worldPath("registry");
    if (dir.empty()) return ERROR_FILE_NOT_FOUND;
    // The folder is synced as well because writeValues renames a new file into it, and the rename
    // lasts through a crash only once the directory is on disk.
    for (const std::string& path : {dir + "/values", dir}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // a key without values has no values file
        const int rc = ::fsync(fd);
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (rc != 0) return static_cast<LSTATUS>(win32ErrorFromErrno(err));
    }
    return ERROR_SUCCESS;
}

namespace {

// "HKLM\SOFTWARE\..." style path of a key's folder, its names as written.
std::string keyPathOf(const std::string& dir) {
    // Rebuilds the path from the "name" files, since folder names have lost their capitals. Below
    // the Machine64 base, "/keys/software/keys/kova" gives "HKLM\Software\Kova" if the files hold
    // those spellings.
    for (registry_host::View view :
         {registry_host::View::Machine64, registry_host::View::Machine32, registry_host::View::User}) {
        const std::string base = worldPath(viewFolder(view));
        if (base.empty() || dir.rfind(base, 0) != 0) continue;
        std::string path = view == registry_host::View::User ? "HKCU" : view == registry_host::View::Machine32 ? "HKLM32" : "HKLM";
        std::string at = base;
        std::size_t pos = base.size();
        while (pos < dir.size()) {
            // Searching from pos + 1 skips the "/keys/" that starts at pos and finds the next
            // component's, or the end.
            const std::size_t next = dir.find("/keys/", pos + 1);
            const std::size_t end = next == std::string::npos ? dir.size() : next;
            at = dir.substr(0, end);
            path += "\\" + readAll(at + "/name");
            pos = end;
        }
        return path;
    }
    return dir;
}

}  // namespace

// Removes a key through its own handle, which must have been opened with delete rights or for
// backup and restore. The handle stays allocated and still needs RegCloseKey.
NTSTATUS builtinNtDeleteKey(HANDLE handle) {
    HKEY key = static_cast<HKEY>(handle);
    if (!key || key->root != 0) return static_cast<NTSTATUS>(0xC0000008u);  // STATUS_INVALID_HANDLE
    if (!key->deletable) return static_cast<NTSTATUS>(0xC0000022u);         // STATUS_ACCESS_DENIED
    if (DIR* folder = ::opendir((key->dir + "/keys").c_str())) {
        bool children = false;
        while (dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") children = true;
        }
        ::closedir(folder);
        // A key with anything in its "keys" folder is refused, so callers delete from the leaves
        // upward.
        if (children) return STATUS_CANNOT_DELETE;
    }
    // Must be built before the removal, because the names it reads lie in the folder about to go.
    const std::string path = keyPathOf(key->dir);
    if (std::system(("rm -rf '" + key->dir + "'").c_str()) != 0) return static_cast<NTSTATUS>(0xC0000022u);
    // Only completed deletions are logged, in order, for operationLog to return.
    if (ensureWorldDir("registry")) {
        std::ofstream(worldPath("registry/ops.log"), std::ios::app) << "delete " << path << "\n";
    }
    return 0;
}

// Returns the length needed with the terminator, whether or not it fitted; zero means a null
// source. A result "ab" returns 3, and a smaller buffer is left unwritten.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string text(source);
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
        // A "%" with no partner, or directly followed by another, is copied as a plain character
        // and scanning resumes at the next one.
        if (close == std::u16string::npos || close == i + 1) {
            out += text[i++];
            continue;
        }
        const std::u16string name = text.substr(i + 1, close - i - 1);
        // The flag separates a variable set to nothing, which expands to nothing, from one that is
        // not set, which falls back to the standard environment.
        bool found = false;
        std::u16string value = environmentVariable(name.c_str(), &found);
        if (!found) {
            for (const WorldVariable& standard : standardEnvironment()) {
                if (sameName(name, widen(standard.name))) {
                    value = widen(standard.value);
                    found = true;
                }
            }
        }
        if (found) {
            out += value;
            i = close + 1;
        } else {
            // In "%NO%PATH%" with NO unknown, this writes "%NO" and resumes at "%PATH%", which can
            // still expand.
            out += text.substr(i, close - i);  // the closing "%" may open the next name
            i = close;
        }
    }
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination && size >= needed) std::memcpy(destination, out.c_str(), needed * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return needed;
}

}  // namespace kova::platform

namespace kova::platform::registry_host {

namespace {

// Creates each missing level of the path and leaves the key's folder in dir. An empty path makes
// just the view's root. A bad component further along fails the call but leaves the parents
// already made.
bool makeKeyFolders(View view, const std::u16string& path, std::string& dir) {
    dir = worldPath(viewFolder(view));
    if (dir.empty() || !ensureWorldDir(viewFolder(view))) return false;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string part = path.substr(pos, end - pos);
        const std::string name = folderName(part);
        if (part.empty() || name.empty() || name == "." || name == "..") return false;
        ::mkdir((dir + "/keys").c_str(), 0755);
        dir += "/keys/" + name;
        // Only a newly made folder gets a "name" file, so an existing key keeps its first
        // spelling. If the "keys" folder could not be made, this mkdir fails with something other
        // than EEXIST and ends the call.
        if (::mkdir(dir.c_str(), 0755) == 0) {
            std::string utf8;
            utf16ToUtf8(part, utf8);
            std::ofstream(dir + "/name", std::ios::binary) << utf8;
        } else if (errno != EEXIST) {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

}  // namespace

// These arm the switches above. Arming again before use replaces the earlier setting, and a zero
// status disarms a failure.
void skewNextValueWrite() { gSkewNextWrite.store(true); }
void failNextWriteOpen(View view, LSTATUS error) { gFailNextWriteOpen[static_cast<int>(view)].store(error); }
void failNextValueWrite(View view, LSTATUS error) { gFailNextValueWrite[static_cast<int>(view)].store(error); }
void failNextValueDelete(LSTATUS error) { gFailNextDelete.store(error); }
void keepNextValueDelete() { gKeepNextDelete.store(true); }
void failNextFlush(LSTATUS error) { gFailNextFlush.store(error); }

// Succeeds for a key that already exists and leaves its contents alone.
bool createKey(View view, const std::u16string& path) {
    std::string dir;
    return makeKeyFolders(view, path, dir);
}

// Writes straight to the folders, creating the key if needed. Handle rights, elevation and the
// armed failures do not apply here, so a state can be set up without using up a switch.
bool setValue(View view, const std::u16string& path, const std::u16string& name, DWORD type,
              const std::vector<BYTE>& data) {
    std::string dir;
    if (!makeKeyFolders(view, path, dir)) return false;
    std::vector<StoredValue> values = readValues(dir);
    values.erase(std::remove_if(values.begin(), values.end(), [&](const StoredValue& v) { return sameName(v.name, name); }),
                 values.end());
    values.push_back({type, name, std::string(data.begin(), data.end())});
    return writeValues(dir, values);
}

bool setString(View view, const std::u16string& path, const std::u16string& name, const std::u16string& text,
               DWORD type) {
    // The terminator is stored as part of the data: "ab" becomes (2 + 1) * 2 = 6 bytes.
    std::vector<BYTE> data((text.size() + 1) * sizeof(char16_t));
    std::memcpy(data.data(), text.c_str(), data.size());
    return setValue(view, path, name, type, data);
}

bool setDword(View view, const std::u16string& path, const std::u16string& name, DWORD value) {
    std::vector<BYTE> data(4);
    std::memcpy(data.data(), &value, 4);
    return setValue(view, path, name, REG_DWORD, data);
}

// Stores the descriptor in the form RegOpenKeyExW later checks. The key must already exist, and
// handles opened earlier keep their rights.
bool setKeySecurity(View view, const std::u16string& path, const std::u16string& sddl) {
    std::string dir = worldPath(viewFolder(view));
    if (dir.empty() || !appendPath(dir, path) || !isFolder(dir)) return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1, &descriptor, nullptr)) return false;
    std::string text;
    const bool stored = detail::descriptorStoreText(descriptor, text);
    // Freed before the result is tested, so both outcomes release it.
    LocalFree(descriptor);
    if (!stored) return false;
    std::ofstream out(dir + "/security", std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The limit lives in the key's folder and is read at every enumeration call, so it also affects
// handles already open and other processes using the same world. It stays until the file is
// removed.
bool failListingAfter(View view, const std::u16string& path, unsigned n) {
    std::string dir = worldPath(viewFolder(view));
    if (dir.empty() || !appendPath(dir, path) || !isFolder(dir)) return false;
    std::ofstream out(dir + "/list-fails-after", std::ios::trunc);
    out << n;
    return static_cast<bool>(out);
}

std::string operationLog() { return readAll(worldPath("registry/ops.log")); }

// Removes the key with its subkeys and writes no log entry, unlike builtinNtDeleteKey. An empty
// path names the view's root, so the whole view goes.
bool deleteKey(View view, const std::u16string& path) {
    std::string dir = worldPath(viewFolder(view));
    if (dir.empty() || !appendPath(dir, path) || !isFolder(dir)) return false;
    return std::system(("rm -rf '" + dir + "'").c_str()) == 0;
}

}  // namespace kova::platform::registry_host

// Whole keys: RegDeleteTreeW, RegDeleteKeyExW, RegQueryInfoKeyW.
namespace kova::platform {

namespace {

std::atomic<LSTATUS> gFailNextTreeDelete[3]{};

// Counts folders only, so a stray file in "keys" is not taken for a subkey. A missing "keys"
// folder counts as zero.
std::size_t countSubkeys(const std::string& dir) {
    std::size_t count = 0;
    if (DIR* listing = ::opendir((dir + "/keys").c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                isFolder(dir + "/keys/" + entry->d_name))
                ++count;
        }
        ::closedir(listing);
    }
    return count;
}

// A folder that does not exist is no error for remove_all, so clearing a key that never had
// subkeys succeeds.
bool removeFolderTree(const std::string& dir) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return !error;
}

}  // namespace

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    if (!key) return ERROR_INVALID_HANDLE;
    // Needs a handle opened with KEY_SET_VALUE. This also covers elevation, since RegOpenKeyExW
    // gives such handles on machine keys to elevated programs only.
    if (key->root != 0 || !key->writable) return ERROR_ACCESS_DENIED;
    const registry_host::View view = viewOfFolder(key->dir);
    if (const LSTATUS error = gFailNextTreeDelete[static_cast<int>(view)].exchange(0); error != 0) return error;
    // For programs a test starts: "policy/registry-faults" lines "tree-delete <view> <error>".
    {
        // Read at every call and never used up, so a rule such as "tree-delete machine32 5" fails
        // each matching call until the file changes. The user view has no name here and never
        // matches. Parsing stops at the first entry that does not fit the three fields.
        std::istringstream rules(readAll(worldPath("policy/registry-faults")));
        std::string call, where;
        LSTATUS error = 0;
        while (rules >> call >> where >> error) {
            const bool sameView = (where == "machine64" && view == registry_host::View::Machine64) ||
                                  (where == "machine32" && view == registry_host::View::Machine32);
            if (call == "tree-delete" && sameView && error != 0) return error;
        }
    }
    std::string dir = key->dir;
    if (subKey && *subKey) {
        if (!appendPath(dir, subKey) || !isFolder(dir)) return ERROR_FILE_NOT_FOUND;
        // With a subkey given, that key itself goes along with everything below it.
        return removeFolderTree(dir) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    // The key stays; what it holds goes.
    if (!removeFolderTree(dir + "/keys")) return ERROR_ACCESS_DENIED;
    // Writes an empty value list; the key's "name" and "security" files are untouched.
    return writeValues(dir, {}) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
    if (!key || !subKey || !*subKey || reserved != 0) return ERROR_INVALID_PARAMETER;
    std::string dir = key->dir;
    registry_host::View where = viewOfFolder(key->dir);
    // The view flags matter only for a predefined root. Below an opened key its folder has already
    // settled the view.
    if (key->root != 0) {
        where = key->root == 2 ? registry_host::View::User
                : (view & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)) == KEY_WOW64_32KEY ? registry_host::View::Machine32
                                                                              : registry_host::View::Machine64;
        dir = worldPath(viewFolder(where));
        if (dir.empty()) return ERROR_FILE_NOT_FOUND;
    }
    if (where != registry_host::View::User && !standInTokenIsElevated()) return ERROR_ACCESS_DENIED;
    if (!appendPath(dir, subKey) || !isFolder(dir)) return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys can be deleted this way; RegDeleteTreeW handles whole trees.
    if (countSubkeys(dir) != 0) return ERROR_ACCESS_DENIED;
    return removeFolderTree(dir) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classUnits, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyUnits, DWORD* maxClassUnits, DWORD* values, DWORD* maxValueNameUnits,
                         DWORD* maxValueBytes, DWORD* securityDescriptorBytes, FILETIME* lastWriteTime) {
    if (!key || key->root != 0) return ERROR_INVALID_HANDLE;
    if (className != nullptr || classUnits != nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    // The handle may outlive its folder, for example after builtinNtDeleteKey, so existence is
    // tested at each call.
    if (!isFolder(key->dir)) return ERROR_FILE_NOT_FOUND;
    // Counted on disk now, so it can differ from the list a handle kept at its first RegEnumKeyExW
    // call.
    if (subKeys) *subKeys = static_cast<DWORD>(countSubkeys(key->dir));
    if (values) *values = static_cast<DWORD>(readValues(key->dir).size());
    for (DWORD* zero : {maxSubKeyUnits, maxClassUnits, maxValueNameUnits, maxValueBytes, securityDescriptorBytes})
        if (zero) *zero = 0;
    if (lastWriteTime) *lastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

}  // namespace kova::platform

namespace kova::platform::registry_host {

// RegDeleteTreeW takes this after its handle checks, so a call refused for its handle leaves the
// failure armed.
void failNextTreeDelete(View view, LSTATUS error) { gFailNextTreeDelete[static_cast<int>(view)].store(error); }

}  // namespace kova::platform::registry_host
