#include "sync/name_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>

#include "kova/platform/text.h"

namespace kova::platform::detail {

namespace {

// As NTFS compares names: unit by unit through an upper-case table (ICU's simple mapping
// stands in for the volume's table; surrogates compare as they are).
char16_t upperUnit(char16_t unit) {
    if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const UChar32 upper = u_toupper(static_cast<UChar32>(unit));
    return upper >= 0 && upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Two ASCII names match as their bytes do; only a name with other letters needs the table
// (some of them, such as U+017F, have an ASCII capital).
bool sameAsciiIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperUnit(static_cast<unsigned char>(a[i])) != upperUnit(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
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
    if (errno != ENOENT) return NameMatch::Failed;
    std::u16string wanted;
    if (!utf8ToUtf16(name, wanted)) return NameMatch::Missing;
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
    const bool asciiName = isAscii(name);
    while (const dirent* entry = ::readdir(dir)) {
        // Large folders are listed once per missing name: the candidates are judged in place,
        // and one no match could reach is passed over before anything is built from it.
        const std::string_view candidate(entry->d_name);
        if (candidate == "." || candidate == "..") continue;
        // Each of the name's units is at least one byte of the candidate's.
        if (candidate.size() < wanted.size()) continue;
        if (asciiName && isAscii(candidate)) {
            if (!sameAsciiIgnoringCase(candidate, name)) continue;
        } else if (std::u16string wide; !utf8ToUtf16(candidate, wide) || !sameIgnoringCase(wide, wanted)) {
            continue;
        }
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

bool resolveNameCase(const std::string& folder, const std::vector<std::string>& components, std::string& hostPath,
                     bool* linkFree) {
    if (linkFree != nullptr) *linkFree = false;
    if (components.empty()) return true;
    // The exact spelling first: the common case costs one lookup. A caller that asks about
    // links gets its answer from the same lookup.
    if (linkFree != nullptr) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, hostPath.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            *linkFree = true;
            return true;
        }
    }
    // Refused with no link met: a component is missing, and lstat would say so again.
    const bool missing = linkFree != nullptr && errno == ENOENT;
    struct stat st {};
    if (!missing && (::lstat(hostPath.c_str(), &st) == 0 || errno != ENOENT)) return true;
    std::string out = folder;
    int dirfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t i = 0;
    while (i < components.size() && dirfd >= 0) {
        std::string onDisk;
        const NameMatch match = findNameInFolder(dirfd, components[i], onDisk);
        if (match == NameMatch::Ambiguous) {
            ::close(dirfd);
            return false;
        }
        if (match != NameMatch::Found) break;
        out += '/';
        out += onDisk;
        ++i;
        if (i == components.size()) break;
        // Not through links: what lies beyond one is the operation's to judge.
        const int next = ::openat(dirfd, onDisk.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dirfd);
        dirfd = next;
    }
    if (dirfd >= 0) ::close(dirfd);
    for (; i < components.size(); ++i) {
        out += '/';
        out += components[i];
    }
    hostPath = std::move(out);
    return true;
}

}  // namespace kova::platform::detail
