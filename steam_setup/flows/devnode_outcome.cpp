/*
 * Maps one helper run to the install loop's next step: finish, leave the switch pending, try
 * again, or fail with or without a rollback. A run that did not complete and an unlisted code both
 * take the rollback class.
 */
#include "steam_setup/exit_codes.h"
#include "steam_setup/flows/install_flow.h"

namespace kova::steam_setup {

DevnodeOutcome classifyDevnodeResult(bool ran, std::uint32_t code, std::uint32_t attempt) {
    if (!ran) return {DevnodeClass::FailedRollback, kExitInternalError};
    switch (code) {
        case 0: return {DevnodeClass::Ok, kExitOk};
        case 10:
        case 14: return {DevnodeClass::Pending, kExitOk};
        // With kDevnodeAttempts at 3, attempts 1 and 2 retry and attempt 3 fails, so the loop
        // cannot end on Retry.
        case 15:
            return attempt < kDevnodeAttempts ? DevnodeOutcome{DevnodeClass::Retry, kExitOk}
                                              : DevnodeOutcome{DevnodeClass::FailedRollback, kExitBusyRetriesExhausted};
        case 11:
        case 12:
        case 16: return {DevnodeClass::FailedRollback, kExitDeviceNotStarted};
        case 17: return {DevnodeClass::FailedNoRollback, kExitDeviceBusy};
        // Usage, arguments and an unreadable INF changed nothing on the machine.
        case 1:
        case 2:
        case 9: return {DevnodeClass::FailedNoRollback, kExitInternalError};
        default: return {DevnodeClass::FailedRollback, kExitInternalError};
    }
}

}  // namespace kova::steam_setup
