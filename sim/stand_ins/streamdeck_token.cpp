// streamdeck_token <variant> [--pid N]
// The Stream Deck companion's stand-in: writes %APPDATA%\KOVA\streamdeck-link-token.json
// and prints the token it wrote. "valid" is the version 2 document with a 43-character
// URL-safe token from 32 random bytes, port 27620 and the pid of a live process (this
// tool's parent unless --pid names one). The other variants each break one rule:
//   fifth-member version-1 token-42 token-44 token-plus token-slash token-padded
//   port-27621 pid-0 not-object empty oversized (4097 bytes) missing (removes the file)
// and two that the reader takes although their form differs: version-text, port-fraction.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kova/platform/com.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

namespace {

namespace p = kova::platform;

// A character's position is its 6-bit value, so 0 gives A and 63 gives _. Places 62 and 63 hold -
// and _ where plain Base64 has + and /, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes at a time into 24 bits and cuts those into four 6-bit indexes. Ten full groups
// give 40 characters and the last two bytes give three more, 43 in all. A failed random call
// returns an empty string, which main catches by the length.
std::string urlSafeToken() {
    unsigned char bytes[33] = {};
    if (!p::BCRYPT_SUCCESS(p::BCryptGenRandom(nullptr, bytes, 32, p::BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
    std::string token;
    for (int i = 0; i < 32; i += 3) {  // the last group holds two bytes: three characters, no padding
        // Bytes 1, 2, 3 make 0x010203, whose indexes 0, 16, 8, 3 spell AQID. In the last round i
        // is 30, so a zero stands in for the third byte and its character is left out.
        const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | (i + 2 < 32 ? bytes[i + 2] : 0);
        token += kAlphabet[(value >> 18) & 63];
        token += kAlphabet[(value >> 12) & 63];
        token += kAlphabet[(value >> 6) & 63];
        if (i + 2 < 32) token += kAlphabet[value & 63];
    }
    return token;
}

std::u16string linkFolder() {
    p::LPWSTR roaming = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_RoamingAppData, 0, nullptr, &roaming) != p::S_OK || !roaming) return {};
    std::u16string folder = std::u16string(roaming) + u"\\KOVA";
    // The shell allocated this string and the caller has to release it; the path was copied into
    // folder first.
    p::CoTaskMemFree(roaming);
    return folder;
}

// Creates each level from the top down, because CreateDirectoryW makes only the last component of
// a path and fails when its parent is absent.
bool makeFolders(const std::u16string& folder) {
    // The search starts at index 3 to step over the backslash of a drive root such as C:\, which
    // is not a folder to create.
    for (std::size_t at = folder.find(u'\\', 3); ; at = folder.find(u'\\', at + 1)) {
        const std::u16string part = folder.substr(0, at);
        // A level that already exists counts as success, so repeated runs pass.
        if (!p::CreateDirectoryW(part.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS) return false;
        // With no backslash left, substr has just taken the whole path, so the final folder is
        // made before this returns.
        if (at == std::u16string::npos) return true;
    }
}

bool writeWhole(const std::u16string& path, const std::string& content) {
    // CREATE_ALWAYS cuts an existing file to zero length, so a short variant leaves no tail of a
    // longer one written earlier.
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::DWORD wrote = 0;
    // Empty content needs no write, since opening has already left an empty file. Otherwise a
    // short write counts as failure.
    const bool ok = content.empty() ||
                    (p::WriteFile(file, content.data(), static_cast<p::DWORD>(content.size()), &wrote, nullptr) &&
                     wrote == content.size());
    p::CloseHandle(file);
    return ok;
}

// Only the token is quoted here; the other values go in as raw JSON text. The caller thus picks
// the type: 2 becomes a number, while a 2 passed with its own quotes becomes a string. Text in
// extra must bring its leading comma.
std::string document(const std::string& version, const std::string& token, const std::string& port,
                     const std::string& pid, const std::string& extra = {}) {
    return "{\"version\":" + version + ",\"token\":\"" + token + "\",\"port\":" + port + ",\"pid\":" + pid + extra + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: streamdeck_token <variant> [--pid N]\n"
                              "  Writes the Stream Deck companion's link token file of the world and prints the token.\n"
                              "  Variants: valid fifth-member version-1 token-42 token-44 token-plus token-slash token-padded\n")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: streamdeck_token <variant> [--pid N]\n");
        return 2;
    }
    const std::string variant = argv[1];
    // The parent is the default because this tool exits right after writing, and its own pid would
    // then name no live process.
    std::string pid = std::to_string(::getppid());
    if (argc >= 4 && std::strcmp(argv[2], "--pid") == 0) pid = argv[3];
    const std::string token = urlSafeToken();
    if (token.size() != 43) {
        std::fprintf(stderr, "no random bytes\n");
        return 1;
    }
    // Stays empty for "empty" and "missing". An unknown variant returns below before any folder or
    // file is touched.
    std::string text;
    if (variant == "valid") text = document("2", token, "27620", pid);
    else if (variant == "fifth-member") text = document("2", token, "27620", pid, ",\"extra\":true");
    else if (variant == "version-1") text = document("1", token, "27620", pid);
    else if (variant == "token-42") text = document("2", token.substr(0, 42), "27620", pid);
    else if (variant == "token-44") text = document("2", token + "A", "27620", pid);
    else if (variant == "token-plus") text = document("2", "+" + token.substr(1), "27620", pid);
    else if (variant == "token-slash") text = document("2", token.substr(0, 42) + "/", "27620", pid);
    else if (variant == "token-padded") text = document("2", token.substr(0, 42) + "=", "27620", pid);
    else if (variant == "port-27621") text = document("2", token, "27621", pid);
    else if (variant == "pid-0") text = document("2", token, "27620", "0");
    else if (variant == "not-object") text = "[\"" + token + "\",27620]";
    else if (variant == "version-text") text = document("\"2\"", token, "27620", pid);
    else if (variant == "port-fraction") text = document("2", token, "27620.7", pid);
    else if (variant == "oversized") {
        text = document("2", token, "27620", pid);
        // Spaces after the closing brace are still valid JSON, so the size is the only thing that
        // differs from the valid document.
        text.append(4097 - text.size(), ' ');
    } else if (variant != "empty" && variant != "missing") {
        std::fprintf(stderr, "unknown variant %s\n", variant.c_str());
        return 2;
    }
    const std::u16string folder = linkFolder();
    if (folder.empty() || !makeFolders(folder)) {
        std::fprintf(stderr, "no application-data folder\n");
        return 1;
    }
    const std::u16string path = folder + u"\\streamdeck-link-token.json";
    // Handled after the folders are made, so the folder exists and only the file is absent. The
    // delete result is not checked, so a file that was already gone also ends with 0.
    if (variant == "missing") {
        p::DeleteFileW(path.c_str());
        return 0;
    }
    if (!writeWhole(path, text)) {
        std::fprintf(stderr, "could not write %s\n", p::narrow(path).c_str());
        return 1;
    }
    // Printed only after the write succeeded, so a caller that reads a token knows the file is in
    // place.
    std::printf("%s\n", token.c_str());
    return 0;
}
