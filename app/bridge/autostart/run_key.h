// The current user's Run value "KOVA" (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), the
// one place both editions' start-with-Windows functions read, write and remove it.
#pragma once

#include <optional>
#include <string>

#include "kova/platform/registry/registry.h"

namespace kova::bridge {

class RunKey {
public:
    // Opens the key with `access`; `create` makes it first when it is missing (as JUCE's
    // registry write does).
    explicit RunKey(platform::REGSAM access, bool create = false);
    ~RunKey();
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;

    bool open() const { return key_ != nullptr; }
    bool missing() const { return status_ == platform::ERROR_FILE_NOT_FOUND; }
    // The value's text without its terminator; nothing when it does not exist or is no text.
    std::optional<std::u16string> read() const;
    bool write(const std::u16string& text) const;
    bool remove() const;

private:
    platform::HKEY key_ = nullptr;
    platform::LSTATUS status_ = platform::ERROR_SUCCESS;
};

// The program's path as its module file name gives it ("C:\...\KOVA.exe"), as a Run entry
// names it; empty when it cannot be had.
std::u16string moduleFilePath();

}  // namespace kova::bridge
