/*
 * Wraps Win32 attribute queries, enumeration, removal and creation for paths given without a
 * trailing separator. deleteTree lists a folder through listDirectoryNames and calls itself for
 * each name, so contents go before the folder that held them. Single failures inside that walk are
 * not reported, which is why callers ask pathExists afterwards. Nothing is kept between calls.
 */
#include "updater/recovery/file_tree.h"

#include "kova/platform/files/file_system.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// A link to a folder counts as a folder here, unlike in isPlainDirectory, so ensureDirectoryTree
// accepts a parent reached through a link.
bool isFolder(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool pathExists(std::u16string_view path) {
    const std::u16string text(path);
    return p::GetFileAttributesW(text.c_str()) != p::INVALID_FILE_ATTRIBUTES;
}

bool isPlainDirectory(std::u16string_view path) {
    const std::u16string text(path);
    const p::DWORD attributes = p::GetFileAttributesW(text.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool listDirectoryNames(std::u16string_view folder, std::vector<std::u16string>& names) {
    const std::u16string pattern = std::u16string(folder) + u"\\*";
    p::WIN32_FIND_DATAW data{};
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &data);
    if (find == p::INVALID_HANDLE_VALUE) return p::GetLastError() == p::ERROR_FILE_NOT_FOUND;
    do {
        const std::u16string_view name(data.cFileName);
        if (name != u"." && name != u"..") names.emplace_back(name);
    } while (p::FindNextFileW(find, &data));
    p::FindClose(find);
    return true;
}

void deleteTree(std::u16string_view path) {
    const std::u16string text(path);
    const p::DWORD attributes = p::GetFileAttributesW(text.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // DeleteFileW refuses a read-only file, so its attributes are reset first.
        p::SetFileAttributesW(text.c_str(), p::FILE_ATTRIBUTE_NORMAL);
        p::DeleteFileW(text.c_str());
        return;
    }
    if ((attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::vector<std::u16string> names;
        if (listDirectoryNames(text, names)) {
            for (const std::u16string& name : names) deleteTree(text + u"\\" + name);
        }
    }
    p::RemoveDirectoryW(text.c_str());
}

bool ensureDirectoryTree(std::u16string_view path) {
    const std::u16string text(path);
    if (isFolder(text)) return true;
    // Starting at index 3 skips the root: for "C:\a\b\c" the prefixes are "C:\a" and "C:\a\b", and
    // the call after the loop makes the full path.
    for (std::size_t at = text.find(u'\\', 3); at != std::u16string::npos; at = text.find(u'\\', at + 1)) {
        const std::u16string prefix = text.substr(0, at);
        // Creating an existing folder can also fail with another error, such as denied access, so
        // isFolder has the last word.
        if (!p::CreateDirectoryW(prefix.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS &&
            !isFolder(prefix)) {
            return false;
        }
    }
    // "Already exists" counts only for a folder: a file of that name is no folder afterwards.
    return p::CreateDirectoryW(text.c_str(), nullptr) || isFolder(text);
}

}  // namespace kova::updater
