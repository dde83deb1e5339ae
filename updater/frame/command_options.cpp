/*
 * Turns the words of a command line into option structs with two readers of different strictness.
 * The installer recovery reader fails at the first word it cannot place, while the apply reader
 * passes over it. Both step the index past an option's value, so the word after "--relocation-dir"
 * is taken as the folder even if it looks like an option.
 */
#include "updater/frame/command_options.h"

namespace kova::updater {

bool parseParentPid(const std::u16string& text, std::uint32_t& pid) {
    // Ten digits are the length of 4294967295, and the largest ten-digit number fits the 64-bit
    // sum easily, so the loop cannot overflow before the range test.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<unsigned>(c - u'0');
    }
    if (value == 0 || value > 0xFFFFFFFFull) return false;
    pid = static_cast<std::uint32_t>(value);
    return true;
}

bool readInstallerRecoveryOptions(const std::vector<std::u16string>& args, std::size_t first,
                                  InstallerRecoveryOptions& options) {
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::u16string& option = args[i];
        if (option == u"--installer-relocated") {
            options.relocated = true;
        } else if (option == u"--relocation-dir" && i + 1 < args.size()) {
            options.relocationDir = args[++i];
        } else if (option == u"--parent-pid" && i + 1 < args.size()) {
            if (!parseParentPid(args[++i], options.parentPid)) return false;
        } else {
            return false;
        }
    }
    return true;
}

ApplyOptions readApplyOptions(const std::vector<std::u16string>& args) {
    ApplyOptions options;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == u"--relocated") options.relocated = true;
        else if (args[i] == u"--relocation-dir" && i + 1 < args.size()) options.relocationDir = args[++i];
    }
    return options;
}

}  // namespace kova::updater
