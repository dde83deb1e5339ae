// The product's endpoint records below MMDevices\Audio: only those whose cable property is a
// REG_DWORD of 4 bytes from 0 to 9 are deleted, once Windows no longer lists them as present.
#include <algorithm>
#include <string>
#include <vector>

#include "devnode/install/install_steps.h"
#include "devnode/removal/removal.h"
#include "devnode/text_rules.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/registry/registry_get_value.h"
#include "kova/platform/registry/registry_security.h"
#include "kova/platform/security/security.h"
#include "kova/platform/security/token_privileges.h"
#include "kova/platform/processes/system_modules.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

constexpr char16_t kCableProperty[] = u"{4b7a2e8f-3c5d-4e91-8a67-2f9b1e3d5c7a},2";
constexpr p::DWORD kDeviceStateNotPresent = 4;
constexpr p::DWORD kMaxCable = 9;
constexpr p::DWORD kRecordPollMs = 250;
// Covers the three things deleteRegistryTree does with a key: list its children, query it and
// delete it, all in the 64-bit registry view.
constexpr p::REGSAM kDeleteAccess = p::KEY_DELETE | p::KEY_ENUMERATE_SUB_KEYS | p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY;
constexpr p::LSTATUS kCantRead = 1012;
constexpr p::LSTATUS kProcNotFound = 127;

// Formats an error code as eight hex digits, so 5 becomes "00000005". The cast to DWORD keeps a
// negative status at eight digits where long is wider than 32 bits.
std::u16string hex8(p::LSTATUS value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(static_cast<p::DWORD>(value)));
    return p::widen(text);
}

using NtDeleteKeyFunction = p::NTSTATUS (*)(p::HANDLE key);

// Enables SeBackupPrivilege and SeRestorePrivilege for the rest of the process; failures are
// left for the open that needs them to report.
void enableBackupAndRestore() {
    p::HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_ADJUST_PRIVILEGES | p::TOKEN_QUERY, &token)) return;
    for (const char16_t* name : {p::SE_BACKUP_NAME, p::SE_RESTORE_NAME}) {
        p::TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = p::SE_PRIVILEGE_ENABLED;
        if (p::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
            // Adjusting can only enable a privilege the token already holds. One that is missing
            // stays missing, and the reopen in deleteRegistryTree then fails with its own status.
            p::AdjustTokenPrivileges(token, p::FALSE, &privileges, sizeof privileges, nullptr, nullptr);
        }
    }
    p::CloseHandle(token);
}

}  // namespace

// Collects all names before the caller changes anything, since deleting while enumerating by index
// would shift the remaining entries. The 256 units hold the longest key name, 255 characters, and
// its terminator. On failure ok is false and the names found so far are still returned, so callers
// must check ok before treating the list as complete.
std::vector<std::u16string> listSubkeyNames(p::HKEY key, bool& ok) {
    ok = true;
    std::vector<std::u16string> names;
    for (p::DWORD index = 0;; ++index) {
        char16_t name[256] = {};
        p::DWORD units = 256;
        const p::LSTATUS status = p::RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<p::LSTATUS>(p::ERROR_NO_MORE_ITEMS)) break;
        if (status != p::ERROR_SUCCESS) {
            ok = false;
            break;
        }
        names.emplace_back(name, units);
    }
    return names;
}

// Moves "Properties" behind the other subkeys and keeps the rest in order: {Properties,
// FxProperties} becomes {FxProperties, Properties}. The cable property that identifies a record
// lies under Properties, so a deletion that stops at an earlier sibling leaves the record
// recognisable to a later run.
void orderPropertiesLast(std::vector<std::u16string>& names) {
    std::stable_partition(names.begin(), names.end(),
                          [](const std::u16string& name) { return !equalsIgnoringCase(name, u"Properties"); });
}

// Deletes a key depth first, because NtDeleteKey refuses a key that still has subkeys. The first
// failure stops the walk and is returned through each level, so no ancestor of a surviving key is
// deleted. Children already deleted are not restored.
p::LSTATUS deleteRegistryTree(p::HKEY parent, const std::u16string& name) {
    p::HKEY key = nullptr;
    p::LSTATUS status = p::RegOpenKeyExW(parent, name.c_str(), 0, kDeleteAccess, &key);
    // Only a denied open falls back to the privileges: the second open asks for backup and restore
    // access instead of relying on the key's own permissions.
    if (status == static_cast<p::LSTATUS>(p::ERROR_ACCESS_DENIED)) {
        enableBackupAndRestore();
        status = p::RegOpenKeyExW(parent, name.c_str(), p::REG_OPTION_BACKUP_RESTORE, p::KEY_WOW64_64KEY, &key);
    }
    // A key that is already gone counts as deleted, so repeating the removal succeeds.
    if (status == static_cast<p::LSTATUS>(p::ERROR_FILE_NOT_FOUND)) return p::ERROR_SUCCESS;
    if (status != p::ERROR_SUCCESS) return status;
    bool listed = true;
    std::vector<std::u16string> children = listSubkeyNames(key, listed);
    orderPropertiesLast(children);
    // An incomplete child list becomes an error here, which skips both the loop and the delete
    // below.
    status = listed ? p::ERROR_SUCCESS : kCantRead;
    for (const std::u16string& child : children) {
        if (status != p::ERROR_SUCCESS) break;
        status = deleteRegistryTree(key, child);
    }
    if (status == p::ERROR_SUCCESS) {
        crashPoint("registry-key-delete");
        const auto ntDeleteKey =
            reinterpret_cast<NtDeleteKeyFunction>(p::GetProcAddress(p::GetModuleHandleW(u"ntdll.dll"), "NtDeleteKey"));
        const auto toDos = reinterpret_cast<p::RtlNtStatusToDosErrorFunction>(
            p::GetProcAddress(p::GetModuleHandleW(u"ntdll.dll"), "RtlNtStatusToDosError"));
        if (!ntDeleteKey || !toDos) {
            status = kProcNotFound;
        } else {
            const p::NTSTATUS result = ntDeleteKey(reinterpret_cast<p::HANDLE>(key));
            // Failing NTSTATUS values have the top bit set and so are negative. They are
            // translated to Win32 codes to give callers one kind of status: 0xC0000022 becomes 5,
            // access denied.
            status = result < 0 ? static_cast<p::LSTATUS>(toDos(result)) : static_cast<p::LSTATUS>(p::ERROR_SUCCESS);
        }
    }
    p::RegCloseKey(key);
    return status;
}

// Works in three stages: collect matching records under Render and Capture, wait for them to leave
// the present state, then delete them one by one. A failure on one record does not stop the
// others; the result sorts the labels into removed, failed and unreadable, and listedAll turns
// false when a flow key could not be opened or fully enumerated.
EndpointRecordCleanup deleteEndpointRecords(p::HKEY root, const std::u16string& base, std::uint32_t timeoutMs) {
    EndpointRecordCleanup cleanup;
    std::vector<p::HKEY> opened;
    std::vector<EndpointRecordCandidate> candidates;
    for (const char16_t* flow : {u"Render", u"Capture"}) {
        p::HKEY flowKey = nullptr;
        const std::u16string path = base + u"\\" + flow;
        const p::LSTATUS status = p::RegOpenKeyExW(root, path.c_str(), 0, p::KEY_READ | p::KEY_WOW64_64KEY, &flowKey);
        if (status == static_cast<p::LSTATUS>(p::ERROR_FILE_NOT_FOUND)) continue;
        if (status != p::ERROR_SUCCESS) {
            cleanup.listedAll = false;
            continue;
        }
        // Candidates refer to this handle without owning it, so it must stay open until the
        // deletions are done.
        opened.push_back(flowKey);
        bool listed = true;
        const std::vector<std::u16string> ids = listSubkeyNames(flowKey, listed);
        if (!listed) cleanup.listedAll = false;
        for (const std::u16string& id : ids) {
            const std::u16string label = std::u16string(flow) + u"\\" + id;
            const std::u16string properties = id + u"\\Properties";
            p::DWORD type = 0;
            p::DWORD value = 0;
            p::DWORD size = sizeof value;
            // Any type is accepted here so that a value of another type reads normally and is
            // rejected below, not reported as unreadable.
            const p::LSTATUS read = p::RegGetValueW(flowKey, properties.c_str(), kCableProperty,
                                                    p::RRF_RT_ANY | p::RRF_NOEXPAND, &type, &value, &size);
            // A missing Properties key or value, or data longer than four bytes, shows that the
            // record is not the product's. Other errors leave the owner unknown, so the record is
            // reported and kept.
            if (read == static_cast<p::LSTATUS>(p::ERROR_FILE_NOT_FOUND) ||
                read == static_cast<p::LSTATUS>(p::ERROR_MORE_DATA)) {
                continue;
            }
            if (read != p::ERROR_SUCCESS) {
                cleanup.unreadable.push_back(label);
                continue;
            }
            // Type and size are both tested because four bytes of REG_BINARY would also fit in
            // value. A REG_DWORD of 9 qualifies, 10 does not.
            if (type == p::REG_DWORD && size == 4 && value <= kMaxCable) candidates.push_back({flowKey, label, id});
        }
    }

    const p::ULONGLONG deadline = p::GetTickCount64() + timeoutMs;
    for (;;) {
        bool present = false;
        for (const EndpointRecordCandidate& candidate : candidates) {
            p::DWORD state = 0;
            p::DWORD size = sizeof state;
            // Only the low four bits hold the state: 0x10000004 & 0xF is 4, not present, while
            // 0x10000001 gives 1 and keeps the wait going. A record whose state cannot be read
            // does not hold up the wait.
            if (p::RegGetValueW(candidate.flowKey, candidate.endpointId.c_str(), u"DeviceState", p::RRF_RT_REG_DWORD,
                                nullptr, &state, &size) == p::ERROR_SUCCESS &&
                (state & 0xF) != kDeviceStateNotPresent) {
                present = true;
                break;
            }
        }
        // The timeout only bounds the wait. When it passes, the deletions below go ahead whatever
        // the last state was; a timeout of 0 means one look and no sleep.
        if (!present || p::GetTickCount64() >= deadline) break;
        p::Sleep(kRecordPollMs);
    }

    for (const EndpointRecordCandidate& candidate : candidates) {
        const p::LSTATUS status = deleteRegistryTree(candidate.flowKey, candidate.endpointId);
        if (status == p::ERROR_SUCCESS) {
            cleanup.removed.push_back(candidate.label);
        } else {
            cleanup.failed.push_back(candidate.label + u" (error 0x" + hex8(status) + u")");
        }
    }
    for (p::HKEY key : opened) p::RegCloseKey(key);
    return cleanup;
}

}  // namespace kova::devnode
