/*
 * Takes one dropped plan to an apply of the installation the task serves. The drop is read and
 * marked for deletion through a single handle, its installDir is compared with the served folder,
 * and the same bytes then go into a protected copy whose path is handed to runApplyTransaction.
 * Nothing reads the drop's path again once that handle is closed, so the bytes that were compared
 * are the bytes applied. If the copy cannot be written, the plan still in memory supplies the
 * component list for a not-attempted outcome, recorded under the apply lock.
 */
#include "updater/apply/broker_apply.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/plain_file.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/apply/apply_transaction.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"
#include "updater/plan/update_plan.h"
#include "updater/process/apply_lock.h"
#include "updater/recovery/update_broker.h"
#include "updater/state/apply_outcome.h"
#include "updater/state/protected_write.h"
#include "updater/text/utf8_text.h"
#include "updater/trust/install_paths.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// Unparsable or too deeply nested JSON, a root that is no object and an absent or non-string
// installDir all give an empty name, which applyBroker compares like any other.
std::u16string installDirOfDrop(const std::string& bytes) {
    const nlohmann::json root = kova::json::parseWithinNesting(bytes);
    if (root.is_discarded() || !root.is_object()) return {};
    const auto it = root.find("installDir");
    if (it == root.end() || !it->is_string()) return {};
    return trimTrailingSeparators(wideFromUtf8(it->get<std::string>()));
}

int refuseNonRegular(const std::u16string& drop) {
    logLine(u"apply-broker refused a redirected, linked or non-regular drop at \"%s\"", drop.c_str());
    return 1;
}

// The whole drop, consumed: read through one unshared handle, then deleted by it.
int readAndConsumeDrop(const std::u16string& drop, std::string& bytes) {
    if (holdsNonPlainFile(drop)) return refuseNonRegular(drop);
    // Share mode 0 keeps other openers out while the handle lives, DELETE access is what the
    // disposition call below needs, and the reparse flag opens a link itself instead of its
    // target, so the attribute check can see it.
    const p::HANDLE file = openWithContentionRetry(drop, p::GENERIC_READ | p::DELETE, 0, p::OPEN_EXISTING,
                                                   p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == p::INVALID_HANDLE_VALUE || file == nullptr) {
        // Swapped for one between the look and the open.
        if (holdsNonPlainFile(drop)) return refuseNonRegular(drop);
        logLine(u"apply-broker: no staged plan at \"%s\"", drop.c_str());
        return 1;
    }
    p::BY_HANDLE_FILE_INFORMATION info{};
    // These questions go to the open handle, not the name, so a swap after the first look still
    // shows. The size limit also bounds the allocation that follows.
    const bool regular = p::GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                         info.nNumberOfLinks == 1 && info.nFileSizeHigh == 0 &&
                         info.nFileSizeLow <= kMaxPlanBytes && finalPathEquals(file, drop);
    if (!regular) {
        p::CloseHandle(file);
        return refuseNonRegular(drop);
    }
    bytes.assign(info.nFileSizeLow, '\0');
    std::size_t done = 0;
    // A read may return less than was asked, so the loop asks for the rest; a zero-byte read ends
    // it and the length check below reports the shortfall.
    while (done < bytes.size()) {
        p::DWORD read = 0;
        const p::DWORD ask = static_cast<p::DWORD>(bytes.size() - done);
        if (!p::ReadFile(file, bytes.data() + done, ask, &read, nullptr) || read == 0) break;
        done += read;
    }
    if (done != bytes.size()) {
        p::CloseHandle(file);
        logLine(u"apply-broker could not read the staged plan");
        return 1;
    }
    // The file disappears when the handle closes. The returns above leave the drop in place.
    p::FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = 1;
    if (!p::SetFileInformationByHandle(file, p::FileDispositionInfo, &disposition, sizeof disposition)) {
        logLine(u"apply-broker could not consume the staged plan (0x%08lX)", static_cast<unsigned long>(p::GetLastError()));
    }
    p::CloseHandle(file);
    return 0;
}

}  // namespace

std::u16string brokerConsumedPlanPath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-broker-consumed.json";
}

int applyBroker(std::u16string_view installDir) {
    handlerSeam();
    const std::u16string install(installDir);
    logLine(u"apply-broker serving install \"%s\"", install.c_str());
    const std::u16string drop = brokerPlanPath();
    if (drop.empty() || !ensureBrokerDropDir()) {
        logLine(u"apply-broker refused an unresolvable or unsafe drop directory");
        return 2;
    }
    std::string bytes;
    if (const int refused = readAndConsumeDrop(drop, bytes); refused != 0) return refused;

    const std::u16string named = installDirOfDrop(bytes);
    // The drop is already consumed here, so a mismatch uses it up. Only the drop's side had its
    // trailing separators trimmed.
    if (named.size() != install.size() || !equalsIgnoringCase(named, install)) {
        logLine(u"apply-broker: drop names install \"%s\", task serves \"%s\"; refusing", named.c_str(), install.c_str());
        return 1;
    }
    const std::u16string copy = brokerConsumedPlanPath(install);
    if (!failurePoint("consumed-copy-write") && atomicWriteProtected(copy, bytes, kConsumedPlanSddl)) return runApplyTransaction(copy, false, false);

    logLine(u"apply-broker could not stage a protected plan copy");
    UpdatePlan plan;
    if (parsePlan(bytes, plan)) {
        // The outcome is written only while the lock is held; without it nothing is recorded, and
        // the result is 2 either way.
        const p::HANDLE lock = acquireApplyLock(install);
        if (lock != nullptr) {
            std::vector<PlannedComponent> components;
            for (const PlanComponent& c : plan.components) components.push_back({c.component, c.version});
            writeNotAttemptedOutcome(install, components);
            p::CloseHandle(lock);
        }
    }
    return 2;
}

}  // namespace kova::updater
