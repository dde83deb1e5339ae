/*
 * Finds the notices file below the application folder and returns its whole text or a message for
 * the user. The candidates are tried in order, and the first plain file not reached through a link
 * is opened, measured, read in full and checked as UTF-8 before it becomes a JUCE string. The size
 * is tested before memory is allocated for it.
 */
#include "app/bridge/native_support/third_party_notices.h"

#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace p = kova::platform;

namespace {

// In order of preference. Each begins with a backslash, as it is appended to a folder without a
// trailing one.
constexpr const char16_t* kCandidates[] = {u"\\ui\\compliance\\THIRD-PARTY-NOTICES.txt",
                                           u"\\compliance\\THIRD-PARTY-NOTICES.txt"};

juce::String windowsText(const std::u16string& path) { return juce::String(p::narrow(path)); }

bool isFile(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // A folder of that name does not count.
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A link below the application folder could lead anywhere; the stand-in cannot tell where, so
// a candidate reached through one does not count as lying inside the folder.
bool reachedThroughLink(const std::u16string& folder, const std::u16string& relative) {
    // Starts at 1 to pass the leading backslash, then tests one more path component each round:
    // first "\compliance", then the file itself. The application folder is not tested.
    for (std::size_t at = relative.find(u'\\', 1);; at = relative.find(u'\\', at + 1)) {
        const std::u16string step = folder + relative.substr(0, at);
        const p::DWORD attributes = p::GetFileAttributesW(step.c_str());
        if (attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
        // Tested after the attributes so that the last component is covered, and before the loop
        // step, where adding 1 to `npos` would wrap to 0.
        if (at == std::u16string::npos) return false;
    }
}

NoticesResult failure(const juce::String& message) { return {false, {}, message}; }

// Opens in the constructor and owns the handle until destruction, so `valid()` tells whether the
// open worked. Copying is deleted to keep one owner.
class FileHandle {
public:
    explicit FileHandle(const std::u16string& path)
        : handle_(p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                 p::FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileHandle() {
        if (valid()) p::CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != p::INVALID_HANDLE_VALUE && handle_ != nullptr; }
    p::HANDLE get() const { return handle_; }

private:
    p::HANDLE handle_;
};

// The size, or -1 when it cannot be told.
long long sizeOf(const FileHandle& file) {
    p::LARGE_INTEGER size{};
    if (!file.valid() || !p::GetFileSizeEx(file.get(), &size)) return -1;
    return size.QuadPart;
}

// The vector's size sets how many bytes are required; the caller sizes it from the measured
// length.
bool readExactly(const FileHandle& file, std::vector<unsigned char>& bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        p::DWORD got = 0;
        // At most 1 MiB a call, which also keeps the value within a DWORD.
        const auto want = static_cast<p::DWORD>(std::min<std::size_t>(bytes.size() - total, 1u << 20));
        if (!p::ReadFile(file.get(), bytes.data() + total, want, &got, nullptr)) return false;
        // The file ended before its measured size. Going on would loop forever.
        if (got == 0) return false;
        total += got;
    }
    return total == bytes.size();
}

}  // namespace

// The lead byte decides how many continuation bytes follow and which range the second one may
// take. The later ones may take the full 80 to BF.
bool isWellFormedNoticesText(const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        // NUL is valid UTF-8, but it would end the text early wherever it is handled as a C
        // string.
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuations = 0;
        unsigned char low = 0x80, high = 0xBF;
        // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead == 0xE0) {
            // E0 followed by less than A0 would be an overlong form of a two-byte character.
            continuations = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            continuations = 2;
        } else if (lead == 0xED) {
            // ED A0 80 would encode the surrogate D800, so the second byte ends at 9F.
            continuations = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            // Below 90 the character would fit in three bytes.
            continuations = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuations = 3;
        } else if (lead == 0xF4) {
            // F4 8F BF BF is 10FFFF, the last code point.
            continuations = 3, high = 0x8F;
        } else {
            return false;  // C0, C1, F5-FF or a continuation byte in lead position
        }
        // Must precede the reads below: with E2 as the final byte, 0 bytes remain where 2 are
        // needed.
        if (size - i - 1 < continuations) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k <= continuations; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += continuations + 1;
    }
    return true;
}

NoticesResult readThirdPartyNotices(const std::u16string& applicationFolder) {
    juce::StringArray lookedIn;
    std::u16string chosen;
    for (const char16_t* candidate : kCandidates) {
        const std::u16string path = applicationFolder + candidate;
        lookedIn.add(windowsText(path));
        // Keeps the first match while the loop goes on collecting paths for the message. An empty
        // folder is refused because the candidate would then be looked up from the root of the
        // current drive.
        if (chosen.empty() && !applicationFolder.empty() && isFile(path) &&
            !reachedThroughLink(applicationFolder, candidate)) {
            chosen = path;
        }
    }
    if (chosen.empty()) {
        return failure("Third-party notices were not installed with this copy of KOVA. Repair or reinstall KOVA to "
                       "restore them. Looked in: " +
                       lookedIn.joinIntoString("; ") + ".");
    }
    const juce::String path = windowsText(chosen);
    const FileHandle file(chosen);
    const long long size = sizeOf(file);
    if (size <= 0) {
        return failure("The third-party notices file is empty, so it is not the file KOVA shipped. Repair or "
                       "reinstall KOVA. File: " +
                       path + ".");
    }
    if (static_cast<unsigned long long>(size) > kNoticesSizeLimit) {
        return failure("The third-party notices file is larger than the " +
                       juce::File::descriptionOfSizeInBytes(static_cast<juce::int64>(kNoticesSizeLimit)) +
                       " KOVA will display, so it is not the file KOVA shipped. Repair or reinstall KOVA. File: " +
                       path + ".");
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    if (!readExactly(file, bytes)) {
        return failure("The third-party notices file could not be read. It may be locked by another program, or "
                       "KOVA may not have permission to open it. File: " +
                       path + ".");
    }
    if (!isWellFormedNoticesText(bytes.data(), bytes.size())) {
        return failure("The third-party notices file is not valid UTF-8 text, so it is damaged. Repair or reinstall "
                       "KOVA. File: " +
                       path + ".");
    }
    // The size limit keeps the length well within an int.
    return {true, juce::String::fromUTF8(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())), {}};
}
