// Holds a file open with chosen share rights, the way another program might, for as long
// as the object lives.
#pragma once

#include <string>

#include "kova/platform/files/file_system.h"

namespace kova::test {

class ShareHolder {
public:
    ShareHolder(const std::u16string& path, platform::DWORD share)
        : handle_(platform::CreateFileW(path.c_str(), platform::GENERIC_READ, share, nullptr, platform::OPEN_EXISTING,
                                        platform::FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~ShareHolder() {
        if (handle_ != platform::INVALID_HANDLE_VALUE) platform::CloseHandle(handle_);
    }
    ShareHolder(const ShareHolder&) = delete;
    ShareHolder& operator=(const ShareHolder&) = delete;
    bool held() const { return handle_ != platform::INVALID_HANDLE_VALUE; }

private:
    platform::HANDLE handle_;
};

}  // namespace kova::test
