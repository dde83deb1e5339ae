// The update helper's entry: opens the log, splits the command line, picks the command, checks
// its arguments and runs its handler. Answers the process exit code: 0 success, 1 usage or
// authority refusal, 2 refusal or failure after the command started, 3 device in use.
#pragma once

#include <string>

namespace kova::updater {

inline constexpr char16_t kUsageLine[] =
    u"usage: kova_updater.exe apply <path-to-plan.json> | recover <install-directory> | register-broker "
    u"<install-directory> | unregister-broker <install-directory> | apply-broker <install-directory> | stop "
    u"<install-directory> | stop-setup <install-directory> | resume <install-directory> | verify-driver-resume "
    u"<install-directory> <expected-INF-version> <expected-INF-date> | arm-installer-recovery <install-directory> | "
    u"recover-installer <install-directory> | recover-installer-driver <install-directory> <expected-INF-version> "
    u"<expected-INF-date> | remove-driver <install-directory>";

// "KOVA_UPDATER_RELEASE_AUTHORITY;environment=production;host=…;signer-cert-sha256=…"
std::u16string releaseAuthorityDescriptor();

int main();

}  // namespace kova::updater
