// An executable of the world opened for its resources.
#pragma once

#include <sys/types.h>

#include "kova/platform/base.h"
#include "kova/platform/system/pe_resources.h"

namespace kova::platform::detail {

class PeFile {
public:
    PeFile() = default;
    ~PeFile();
    PeFile(const PeFile&) = delete;
    PeFile& operator=(const PeFile&) = delete;

    // False with the last error: the file's error, or ERROR_RESOURCE_TYPE_NOT_FOUND when
    // it is a file without a resource tree.
    bool open(LPCWSTR path);
    const pe::ResourceReader& resources() const { return reader_; }

private:
    int fd_ = -1;
    pe::ResourceReader reader_;
};

}  // namespace kova::platform::detail
