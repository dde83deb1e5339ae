// updater_log_probe <action> [arguments]
//
// Drives the update helper's log and notices the way the helper does, in its own process:
//   lines <tag> <count>            the user log, <count> lines "<tag> <i>"
//   install <folder> [<folder>]    the user log, then the installation log for each folder, one line
//   long <units>                   one line of <units> 'x'
//   formats                        one line with %S, %lu, 0x%08lX and %zu
//   notice <error|warning|information|setup>   one notice
// Every action ends with closeLog; exit 0, or 2 for a usage error.
#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/platform/text.h"
#include "updater/log/updater_log.h"
#include "updater/log/user_notices.h"

namespace u = kova::updater;

namespace {

int run(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view action = argv[1];
    u::openUserLog();
    if (action == "lines" && argc == 4) {
        const std::u16string tag = kova::platform::widen(argv[2]);
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) u::logLine(u"%s %d", tag.c_str(), i);
    } else if (action == "install" && argc >= 3) {
        for (int i = 2; i < argc; ++i) u::openInstallLog(kova::platform::widen(argv[i]));
        u::logLine(u"after the installation log");
    } else if (action == "long" && argc == 3) {
        const std::u16string text(static_cast<std::size_t>(std::atoi(argv[2])), u'x');
        u::logLine(u"%s", text.c_str());
    } else if (action == "formats" && argc == 2) {
        u::logLine(u"%S pid %lu error 0x%08lX count %zu", "narrow", 4321ul, 0x20ul, std::size_t{7});
    } else if (action == "notice" && argc == 3) {
        const std::string_view kind = argv[2];
        if (kind == "error") u::notifyUser(u::kNoticeUpdateUnfinishedRepair);
        else if (kind == "warning") u::notifyUser(u::kNoticeUpdateUnfinishedRecovery);
        else if (kind == "information") u::notifyUser(u::kNoticeRestartToFinish);
        else if (kind == "setup") u::notifyUser(u::kNoticeSetupUnfinished);
        else return 2;
    } else {
        u::closeLog();
        return 2;
    }
    u::closeLog();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
