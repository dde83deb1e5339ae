/*
 * Opens the Run key under HKEY_CURRENT_USER and reads, writes or deletes a single value in it; a
 * separate function gives the running program's path. The constructor opens or creates the key and
 * keeps the status, and a failure leaves the handle null, which open() reports and the destructor
 * checks. Test open() before read, write or remove, since they pass the handle on as it is.
 */
#include "app/bridge/autostart/run_key.h"

#include "app/store/registry_text.h"
#include "kova/platform/processes/process_info.h"

namespace kova::bridge {

namespace p = kova::platform;

namespace {

constexpr const char16_t* kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char16_t* kRunValue = u"KOVA";

}  // namespace

RunKey::RunKey(p::REGSAM access, bool create) {
    status_ = create ? p::RegCreateKeyExW(p::HKEY_CURRENT_USER, kRunKey, 0, nullptr, p::REG_OPTION_NON_VOLATILE, access,
                                          nullptr, &key_, nullptr)
                     : p::RegOpenKeyExW(p::HKEY_CURRENT_USER, kRunKey, 0, access, &key_);
    if (status_ != p::ERROR_SUCCESS) key_ = nullptr;
}

RunKey::~RunKey() {
    if (key_) p::RegCloseKey(key_);
}

std::optional<std::u16string> RunKey::read() const { return kova::steam::readRegistryText(key_, kRunValue); }

bool RunKey::write(const std::u16string& text) const {
    // The size counts the terminating zero, as REG_SZ data should: "ab" is stored as (2 + 1) * 2 =
    // 6 bytes.
    return p::RegSetValueExW(key_, kRunValue, 0, p::REG_SZ, reinterpret_cast<const p::BYTE*>(text.c_str()),
                             static_cast<p::DWORD>((text.size() + 1) * sizeof(char16_t))) == p::ERROR_SUCCESS;
}

bool RunKey::remove() const { return p::RegDeleteValueW(key_, kRunValue) == p::ERROR_SUCCESS; }

std::u16string moduleFilePath() {
    std::u16string path(32767, u'\0');
    const p::DWORD n = p::GetModuleFileNameW(nullptr, path.data(), 32767);
    // Zero means failure and a full buffer means the path was cut short; both give an empty
    // string, so a truncated path is not returned.
    if (n == 0 || n >= 32767) return {};
    path.resize(n);
    return path;
}

}  // namespace kova::bridge
