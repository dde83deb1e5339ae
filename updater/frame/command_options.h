// Reading the options of the helper's command line: pure text work, so that arbitrary
// argument lists can be fed to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::updater {

struct InstallerRecoveryOptions {
    bool relocated = false;
    std::u16string relocationDir;  // as given, not yet trimmed
    std::uint32_t parentPid = 0;
};

struct ApplyOptions {
    bool relocated = false;
    std::u16string relocationDir;  // as given, not yet trimmed
};

// A whole decimal number other than 0 that fits a process id, nothing around it.
bool parseParentPid(const std::u16string& text, std::uint32_t& pid);
// Options from `first` on: "--installer-relocated", "--relocation-dir" <folder>, "--parent-pid"
// <pid>. False for any other word, an option without its value or a bad process id.
bool readInstallerRecoveryOptions(const std::vector<std::u16string>& args, std::size_t first,
                                  InstallerRecoveryOptions& options);
// Options from argument 3 on: "--relocated" and "--relocation-dir" <folder>; anything else is
// ignored.
ApplyOptions readApplyOptions(const std::vector<std::u16string>& args);

}  // namespace kova::updater
