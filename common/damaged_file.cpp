/*
 * Tries the candidate names in order and renames the file to the first free one.
 */
#include "common/damaged_file.h"

#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

std::u16string moveAsideAsDamaged(const std::u16string& path) {
    if (path.empty()) return {};
    constexpr int kAsideNames = 5;
    for (int n = 0; n < kAsideNames; ++n) {
        std::u16string aside = path + u".bad";
        if (n > 0) aside += u"." + std::u16string(1, static_cast<char16_t>(u'0' + n));
        const bool last = n == kAsideNames - 1;
        // The last name skips this probe, so n = 4 always reaches the move; earlier names lack the
        // replace flag and fail if taken meanwhile.
        if (!last && p::GetFileAttributesW(aside.c_str()) != p::INVALID_FILE_ATTRIBUTES) continue;
        const p::DWORD flags = p::MOVEFILE_WRITE_THROUGH | (last ? p::MOVEFILE_REPLACE_EXISTING : 0);
        return p::MoveFileExW(path.c_str(), aside.c_str(), flags) ? aside : std::u16string();
    }
    return {};
}

}  // namespace kova
