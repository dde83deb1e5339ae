/*
 * Describes a drive in layers: values derived from its letter come first, then the matching line
 * of drives.conf overrides them. A drive exists when its folder does, so a table line alone does
 * not create one. Lookup by host path takes the letter from the path and goes through the same
 * lookup by letter. Nothing is cached: each successful lookup reads the table again, so an edit
 * shows at the next call.
 */
#include "files/drive_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::detail {

namespace {

// Returns 0 for anything but an ASCII letter, which callers take as no drive.
char upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
    if (c >= u'A' && c <= u'Z') return static_cast<char>(c);
    return 0;
}

std::u16string ascii16(const std::string& text) {
    std::u16string out;
    if (!utf8ToUtf16(text, out)) out.clear();
    return out;
}

// For 'C' the index is 3: the device ends in HarddiskVolume3, the serial is 0x4B560003 and the
// GUID's last group ends in 03.
void defaults(char letter, DriveEntry& entry) {
    const int index = letter - 'A' + 1;
    entry.letter = letter;
    entry.type = "fixed";
    entry.device = ascii16("\\Device\\HarddiskVolume" + std::to_string(index));
    char guid[64];
    std::snprintf(guid, sizeof guid, "{6b6f7661-%04x-4000-8000-0000000000%02x}", 0x5644, index);
    entry.guid = ascii16(guid);
    entry.serial = 0x4B560000u + static_cast<DWORD>(index);
}

// The whole table; it is small and read on every open of a volume, so without streams.
std::string tableText() {
    std::string text;
    const int fd = ::open(worldPath("drives.conf").c_str(), O_RDONLY | O_CLOEXEC);
    // A missing table reads as empty text, which leaves the defaults in force.
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

void readTable(DriveEntry& entry) {
    const std::string text = tableText();
    std::istringstream table(text);
    std::string line;
    while (!text.empty() && std::getline(table, line)) {
        // The letter must be the line's first character, in either case. A bare "C:" is too short
        // and is passed over.
        if (line.size() < 3 || std::toupper(static_cast<unsigned char>(line[0])) != entry.letter || line[1] != ':')
            continue;
        std::istringstream words(line.substr(2));
        std::string word;
        if (!(words >> word)) return;
        entry.type = word;
        // Set before the options are read, so a device= on the same line still wins.
        if (entry.type == "remote")
            entry.device = ascii16(std::string("\\Device\\LanmanRedirector\\;") + entry.letter + ":0\\server\\share");
        while (words >> word) {
            // Splitting at the first '=' lets a value contain more of them, but not spaces, as
            // words end there.
            const auto equals = word.find('=');
            if (word == "noletter") entry.letterless = true;
            if (equals == std::string::npos) continue;
            const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
            if (key == "device") entry.device = ascii16(value);
            if (key == "guid") {
                std::string lower = value;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                entry.guid = ascii16(lower);
            }
            // Base 0 accepts 0x for hexadecimal and a leading 0 for octal; text that is no number
            // gives 0.
            if (key == "serial") entry.serial = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
        }
        // The first line for the letter decides; later ones are not read.
        return;
    }
}

}  // namespace

bool findDrive(char16_t letter, DriveEntry& entry) {
    const char up = upper(letter);
    if (up == 0) return false;
    const std::string folder = worldPath(std::string("drives/") + static_cast<char>(std::tolower(up)));
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Cleared once the folder is known to exist, so a failed lookup leaves the caller's entry
    // alone.
    entry = DriveEntry{};
    defaults(up, entry);
    readTable(entry);
    return true;
}

bool driveOfHostPath(const std::string& hostPath, DriveEntry& entry, std::string& rest) {
    const std::string drives = worldPath("drives") + "/";
    // If worldPath gives nothing, drives is just "/" and would match any absolute path, hence the
    // size test.
    if (drives.size() <= 1 || hostPath.compare(0, drives.size(), drives) != 0) return false;
    const std::string tail = hostPath.substr(drives.size());
    // Below the drives folder, "c/a/b" gives drive C and rest "/a/b", and "c" gives an empty rest;
    // "cd/x" and "C/x" are refused.
    if (tail.empty() || tail[0] < 'a' || tail[0] > 'z' || (tail.size() > 1 && tail[1] != '/')) return false;
    if (!findDrive(static_cast<char16_t>(tail[0]), entry)) return false;
    rest = tail.substr(1);
    return true;
}

}  // namespace kova::platform::detail
