#include "updater/log/user_notices.h"

#include "kova/platform/processes/console_session.h"
#include "kova/platform/shell/dialogs.h"
#include "kova/platform/processes/process.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

void notifyUser(const char16_t* text, const char16_t* caption, platform::UINT flags) {
    platform::DWORD session = 0;
    if (platform::ProcessIdToSessionId(platform::GetCurrentProcessId(), &session) && session != 0) {
        platform::MessageBoxW(nullptr, text, caption, flags);
        return;
    }
    // Nobody could see a box in session 0 (tasks, services): it would block for nothing.
    logLine(u"[headless session 0] %s -- %s", caption, text);
}

}  // namespace kova::updater
