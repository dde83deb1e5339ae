// The small folder operations the swaps, the copies and recovery share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::updater {

// Every name but "." and ".." in the file system's order. An empty or missing match
// (ERROR_FILE_NOT_FOUND) is an empty listing; any other failure is false.
bool listDirectoryNames(std::u16string_view folder, std::vector<std::u16string>& names);

// Best effort: a link is removed itself, never entered; callers check afterwards whether the
// path is gone.
void deleteTree(std::u16string_view path);

// Creates the folder and its missing parents (default security); true when it is a folder then.
bool ensureDirectoryTree(std::u16string_view path);

// A folder (not a link to one) at the path.
bool isPlainDirectory(std::u16string_view path);
bool pathExists(std::u16string_view path);

}  // namespace kova::updater
