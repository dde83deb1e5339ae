// The few outcomes of the update helper that a person must see: a message box in a user's
// session, a log line where nobody could see one (session 0).
#pragma once

#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr platform::UINT kNoticeError = 0x10010;        // MB_ICONERROR | MB_SETFOREGROUND
inline constexpr platform::UINT kNoticeWarning = 0x10030;      // MB_ICONWARNING | MB_SETFOREGROUND
inline constexpr platform::UINT kNoticeInformation = 0x10040;  // MB_ICONINFORMATION | MB_SETFOREGROUND

struct Notice {
    const char16_t* caption;
    const char16_t* text;
    platform::UINT flags;
};

// The update record was kept but its recovery could not be scheduled.
inline constexpr Notice kNoticeUpdateUnfinishedRepair = {
    u"KOVA update didn't finish",
    u"This update didn't finish. Open Settings in KOVA and choose Repair, or run KOVA Setup again.", kNoticeError};
// The update did not complete; recovery runs at the next logon.
inline constexpr Notice kNoticeUpdateUnfinishedRecovery = {
    u"KOVA update didn't finish",
    u"This update didn't finish. KOVA will try to restore its previous version the next time you sign in. If KOVA "
    u"still doesn't work, open Settings in KOVA and choose Repair.",
    kNoticeWarning};
// A driver update waits for the next boot.
inline constexpr Notice kNoticeRestartToFinish = {u"Restart to finish updating KOVA",
                                                  u"Restart Windows to finish updating KOVA.", kNoticeInformation};
// A complete rollback that left working files behind.
inline constexpr Notice kNoticeNotUpdated = {
    u"KOVA wasn't updated", u"This update couldn't be installed, so KOVA is back on its previous version.",
    kNoticeInformation};
// The driver could not be set up after the restart.
inline constexpr Notice kNoticeSetupUnfinished = {
    u"KOVA Setup didn't finish",
    u"KOVA couldn't finish setting up its audio driver after the restart. Run KOVA Setup again.", kNoticeError};

// Blocks until the user closes the box.
void notifyUser(const char16_t* text, const char16_t* caption, platform::UINT flags);
inline void notifyUser(const Notice& notice) { notifyUser(notice.text, notice.caption, notice.flags); }

}  // namespace kova::updater
