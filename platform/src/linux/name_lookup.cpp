/*
 * Finds a name in an open folder, trying the exact spelling with one fstatat call before it reads
 * the whole folder for a spelling that differs in case. The comparison works on UTF-16 units, so
 * both the wanted name and each entry are converted from UTF-8 first.
 */
#include "name_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>

#include "kova/platform/text.h"

namespace kova::platform::detail {

namespace {

// As NTFS compares names: unit by unit through an upper-case table (surrogates as they are).
char16_t upperUnit(char16_t unit) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    if ((unit >= 0xD800 && unit <= 0xDFFF) || utf8 == static_cast<locale_t>(nullptr)) return unit;
    const wint_t upper = ::towupper_l(static_cast<wint_t>(unit), utf8);
    // An upper-case form beyond one UTF-16 unit cannot be stored here, so the unit stays as it is.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

bool sameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperUnit(a[i]) != upperUnit(b[i])) return false;
    }
    return true;
}

}  // namespace

NameMatch findNameInFolder(int dirfd, const std::string& name, std::string& onDisk) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        onDisk = name;
        return NameMatch::Found;
    }
    // Only a missing name justifies the scan; other errors go back to the caller in errno.
    if (errno != ENOENT) return NameMatch::Failed;
    std::u16string wanted;
    if (!utf8ToUtf16(name, wanted)) return NameMatch::Missing;
    // An O_PATH descriptor cannot be read, so the folder is opened anew through it. After
    // fdopendir succeeds, closedir also closes this descriptor.
    const int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return NameMatch::Failed;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(listFd);
        errno = err;
        return NameMatch::Failed;
    }
    NameMatch result = NameMatch::Missing;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string candidate(entry->d_name);
        if (candidate == "." || candidate == "..") continue;
        std::u16string wide;
        if (!utf8ToUtf16(candidate, wide) || !sameIgnoringCase(wide, wanted)) continue;
        // With "README" and "Readme" on disk, "readme" matches twice and is ambiguous. `onDisk`
        // then still holds the first match, so it counts only with Found.
        if (result == NameMatch::Found) {
            result = NameMatch::Ambiguous;
            break;
        }
        onDisk = candidate;
        result = NameMatch::Found;
    }
    ::closedir(dir);
    return result;
}

}  // namespace kova::platform::detail
