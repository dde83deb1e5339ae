/*
 * Sets unusable state files aside under a time-stamped name and deletes old copies.
 * logStateQuarantine drives it: quarantineStateFile compares the file with the caller's stamp,
 * then renames it and its .bak with one shared suffix, and after a move pruneStateQuarantine lists
 * the copies in the same folder and trims them. Both take stateFileLock themselves, and std::mutex
 * is not recursive, so they run one after the other and must not be called with the lock held.
 * Pruning sorts and ages copies by the seconds in their names, not by file times.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/process/persistence/atomic_file.h"
#include "engine/process/engine_log.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_lock.h"
#include "engine/process/persistence/sharing_retry.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_info.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

// FILETIME counts 100 ns steps from 1601; this is the start of 1970 on that scale.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr int kQuarantineSuffixes = 64;
constexpr std::size_t kMaxSuffixChars = 63;
constexpr std::size_t kMaxListedCopies = 4096;
constexpr std::size_t kKeptGenerations = 8;
constexpr std::uint64_t kMaxCopyAgeSeconds = 7776000;  // 90 days

// Zero means the real clock, since unixTimeNow takes only a nonzero value as the fixed time.
std::atomic<std::uint64_t> testingUnixTime{0};

bool exists(const std::u16string& path) { return p::GetFileAttributesW(path.c_str()) != p::INVALID_FILE_ATTRIBUTES; }

// A source that does not exist counts as success and leaves newPath alone, so a state without a
// .bak can still be quarantined, and an empty newPath tells the caller that nothing was moved.
bool moveToQuarantine(const std::u16string& source, const std::u16string& suffix, std::u16string* newPath,
                      std::string* error) {
    if (p::GetFileAttributesW(source.c_str()) == p::INVALID_FILE_ATTRIBUTES) {
        const p::DWORD code = p::GetLastError();
        if (code == p::ERROR_FILE_NOT_FOUND || code == p::ERROR_PATH_NOT_FOUND) return true;
        setWin32Error(error, "GetFileAttributesW(quarantine source)", code);
        return false;
    }
    const std::u16string target = source + suffix;
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the target exists, so an earlier copy is
    // not overwritten.
    if (!retryOnSharing([&] { return p::MoveFileExW(source.c_str(), target.c_str(), p::MOVEFILE_WRITE_THROUGH) != 0; })) {
        setWin32Error(error, "MoveFileExW(quarantine)", p::GetLastError());
        return false;
    }
    if (newPath != nullptr) *newPath = target;
    return true;
}

struct QuarantinedCopy {
    std::u16string name;
    std::uint64_t seconds = 0;
    std::uint64_t counter = 0;
};

// Reads "<seconds>[.<counter>]" with nothing after it.
bool parseQuarantineStamp(std::u16string_view text, QuarantinedCopy& copy) {
    // Takes the leading digits off the front of text, and fails when there are none.
    auto number = [&](std::uint64_t& value) {
        std::size_t digits = 0;
        value = 0;
        while (digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - u'0');
            // Tests for overflow before multiplying. With value 1844674407370955161 a further 5
            // gives exactly UINT64_MAX and passes, while a 6 is refused.
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
            ++digits;
        }
        text.remove_prefix(digits);
        return digits > 0;
    };
    if (!number(copy.seconds)) return false;
    // No counter reads as 0, matching the first suffix tried when quarantining. "1700000000.3"
    // gives counter 3, and "1700000000." fails because no digit follows the dot.
    copy.counter = 0;
    if (text.empty()) return true;
    if (text.front() != u'.') return false;
    text.remove_prefix(1);
    return number(copy.counter) && text.empty();
}

}  // namespace

void setUnixTimeForTesting(std::uint64_t seconds) { testingUnixTime.store(seconds); }

std::uint64_t unixTimeNow() {
    if (const std::uint64_t fixed = testingUnixTime.load()) return fixed;
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    const std::uint64_t value = p::fileTimeValue(now);
    // Ten million 100 ns steps make a second. A clock at or before 1970 gives 0 instead of
    // wrapping the unsigned subtraction.
    return value <= kUnixEpochAsFileTime ? 0 : (value - kUnixEpochAsFileTime) / 10000000ull;
}

// An empty path, a failed query and a directory all return the stamp as constructed; only a real
// file gets its time, size and exists set.
FileStamp fileStamp(const std::u16string& path) {
    FileStamp stamp;
    if (path.empty()) return stamp;
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return stamp;
    }
    stamp.lastWriteTime = p::fileTimeValue(data.ftLastWriteTime);
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.exists = true;
    return stamp;
}

bool quarantineStateFile(const std::u16string& path, const FileStamp& expected, std::u16string* quarantinePath,
                         std::string* error) {
    std::lock_guard<std::mutex> guard(stateFileLock());
    if (quarantinePath != nullptr) quarantinePath->clear();
    if (error != nullptr) error->clear();
    if (path.empty()) {
        if (error != nullptr) *error = "quarantine source path is empty";
        return false;
    }
    // A stamp with exists set must still match in time and size, so a file saved anew since the
    // failed apply is not set aside. Without it the file is moved unchecked. The test runs under
    // the lock, so no other holder of the lock can rewrite the file before the move.
    if (expected.exists) {
        const FileStamp now = fileStamp(path);
        if (!now.exists || now.lastWriteTime != expected.lastWriteTime || now.size != expected.size) {
            if (error != nullptr) *error = "state file changed after the failed apply; not quarantined";
            return false;
        }
    }
    const unsigned long long now = unixTimeNow();
    const std::u16string backup = path + u".bak";
    // The first try has the seconds alone, as in ".quarantine.1700000000"; later tries in the same
    // second add ".1" up to ".63".
    for (int n = 0; n < kQuarantineSuffixes; ++n) {
        char text[96];
        const int length = n == 0 ? std::snprintf(text, sizeof text, "%s%llu", ".quarantine.", now)
                                  : std::snprintf(text, sizeof text, "%s%llu.%u", ".quarantine.", now,
                                                  static_cast<unsigned>(n));
        if (length <= 0 || static_cast<std::size_t>(length) > kMaxSuffixChars) {
            if (error != nullptr) *error = "could not construct a quarantine path";
            return false;
        }
        const std::u16string suffix(text, text + length);
        // The suffix must be free for both the file and its backup, so that the pair shares one
        // stamp and pruning counts it as one generation.
        if (exists(path + suffix) || exists(backup + suffix)) continue;
        if (!moveToQuarantine(path, suffix, quarantinePath, error)) return false;
        std::string backupError;
        // The main file has already moved by now, so a backup that cannot follow only fills the
        // error text and the result stays true.
        if (!moveToQuarantine(backup, suffix, nullptr, &backupError) && error != nullptr) *error = backupError;
        return true;
    }
    if (error != nullptr) *error = "could not allocate a unique quarantine path";
    return false;
}

std::uint64_t pruneStateQuarantine(const std::u16string& path) {
    if (path.empty()) return 0;
    std::lock_guard<std::mutex> guard(stateFileLock());
    const std::size_t split = path.find_last_of(u"\\/");
    // Gives up when there is no separator, or when it is the first or last character, since a
    // folder and a file name are both needed.
    if (split == std::u16string::npos || split == 0 || split + 1 >= path.size()) return 0;
    const std::u16string folder = path.substr(0, split);
    const std::u16string file = path.substr(split + 1);
    const std::u16string ownPrefix = file + u".quarantine.";
    const std::u16string backupPrefix = file + u".bak.quarantine.";
    std::vector<QuarantinedCopy> copies;
    p::WIN32_FIND_DATAW found{};
    const std::u16string pattern = folder + u"\\" + file + u"*.quarantine.*";
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &found);
    if (find != p::INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            const std::u16string name(found.cFileName);
            std::u16string_view stamp;
            // The search pattern is wider than wanted: for "a.bin" it also finds
            // "a.bin2.quarantine.5". Only these two exact prefixes, followed by a stamp that
            // parses, make a file a candidate for deletion.
            if (name.compare(0, ownPrefix.size(), ownPrefix) == 0) {
                stamp = std::u16string_view(name).substr(ownPrefix.size());
            } else if (name.compare(0, backupPrefix.size(), backupPrefix) == 0) {
                stamp = std::u16string_view(name).substr(backupPrefix.size());
            } else {
                continue;
            }
            QuarantinedCopy copy;
            if (!parseQuarantineStamp(stamp, copy)) continue;
            copy.name = name;
            copies.push_back(std::move(copy));
        } while (copies.size() < kMaxListedCopies && p::FindNextFileW(find, &found));
        p::FindClose(find);
    }
    // Newest first, which also puts copies with the same seconds and counter next to each other
    // for the generation count below.
    std::sort(copies.begin(), copies.end(), [](const QuarantinedCopy& a, const QuarantinedCopy& b) {
        return a.seconds != b.seconds ? a.seconds > b.seconds : a.counter > b.counter;
    });
    const std::uint64_t now = unixTimeNow();
    std::uint64_t deleted = 0;
    std::size_t generation = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // A new generation starts where the stamp changes, so a file and its backup count once:
        // stamps 50, 50, 40 are generations 1, 1, 2.
        if (i == 0 || copies[i].seconds != copies[i - 1].seconds || copies[i].counter != copies[i - 1].counter) {
            ++generation;
        }
        // The first test keeps the unsigned subtraction from wrapping when a stamp lies in the
        // future. A copy exactly 7776000 seconds old is still kept.
        const bool tooOld = copies[i].seconds < now && now - copies[i].seconds > kMaxCopyAgeSeconds;
        if (generation > kKeptGenerations || tooOld) {
            const std::u16string victim = folder + u"\\" + copies[i].name;
            if (p::DeleteFileW(victim.c_str())) ++deleted;
        }
    }
    return deleted;
}

bool logStateQuarantine(const std::u16string& path, const FileStamp& expected, const std::u16string& kindWord,
                        std::uint32_t cable) {
    if (path.empty()) return false;
    std::u16string moved;
    std::string error;
    const bool ok = quarantineStateFile(path, expected, &moved, &error);
    // Success with an empty path means the file was already gone, so there is no copy to report or
    // prune. The quarantine call has released the lock, so pruning can take it.
    if (ok && !moved.empty()) {
        logWide(u"[Engine] Quarantined unusable %s state (cable %u) as %s\n", kindWord.c_str(), cable, moved.c_str());
        pruneStateQuarantine(path);
        if (!error.empty()) {
            logWide(u"[Engine] Quarantined %s state (cable %u), but its backup generation could not be moved: %hs\n",
                    kindWord.c_str(), cable, error.c_str());
        }
    } else if (!ok) {
        logWide(u"[Engine] Could not quarantine unusable %s state (cable %u): %hs\n", kindWord.c_str(), cable,
                error.c_str());
    }
    return ok;
}

}  // namespace kova
