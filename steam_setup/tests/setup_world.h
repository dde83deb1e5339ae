// Shared pieces of the store setup's tests: an elevated or plain token for this process, the
// store key's raw values, and a log file to read the setup's lines back from.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/steam_registry.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup::test_world {

namespace p = kova::platform;

// This process's token record for the scope.
struct TokenScope {
    explicit TokenScope(const char* record) {
        if (record) ::setenv("KOVA_SIM_TOKEN", record, 1);
        else ::unsetenv("KOVA_SIM_TOKEN");
    }
    ~TokenScope() { ::unsetenv("KOVA_SIM_TOKEN"); }
};

struct RawValue {
    bool present = false;
    p::DWORD type = 0;
    std::vector<p::BYTE> bytes;
};

inline RawValue readRaw(const std::u16string& key, const std::u16string& name,
                        p::REGSAM view = p::KEY_WOW64_64KEY) {
    RawValue value;
    p::HKEY handle = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, key.c_str(), 0, view | p::KEY_QUERY_VALUE, &handle) != 0) return value;
    p::DWORD bytes = 0;
    if (p::RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, nullptr, &bytes) == 0) {
        value.bytes.resize(bytes);
        value.present = p::RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, value.bytes.data(), &bytes) == 0;
    }
    p::RegCloseKey(handle);
    return value;
}

inline std::vector<p::BYTE> wideBytes(const std::u16string& text, bool terminator = true) {
    std::vector<p::BYTE> bytes(reinterpret_cast<const p::BYTE*>(text.c_str()),
                               reinterpret_cast<const p::BYTE*>(text.c_str() + text.size() + (terminator ? 1 : 0)));
    return bytes;
}

// The setup's lines go to a file of the world for the scope.
struct LogCapture {
    const kova::test::SimWorld& world;
    std::string windowsPath;
    LogCapture(const kova::test::SimWorld& w, std::string path = "C:\\Temp\\capture.log")
        : world(w), windowsPath(std::move(path)) {
        std::filesystem::create_directories(std::filesystem::path(world.hostPath(windowsPath)).parent_path());
        logHandle = p::CreateFileW(p::widen(windowsPath).c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ, nullptr,
                                   p::CREATE_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~LogCapture() { closeLog(); }
    std::string text() const { return kova::test::readFile(world.hostPath(windowsPath)); }
    // The messages, without their stamps and line ends.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        const std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find("\r\n", start);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(start, end - start);
            const std::size_t space = line.find("] ");
            out.push_back(space == std::string::npos ? line : line.substr(space + 2));
            start = end + 2;
        }
        return out;
    }
};

}  // namespace kova::steam_setup::test_world
