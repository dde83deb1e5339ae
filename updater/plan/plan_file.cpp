/*
 * Gets a plan from disk into an UpdatePlan and names the folders where the broker's plan lives.
 * readPlanFile opens the file with retries, reads it within the size bound and passes the bytes to
 * parsePlan, while the opened file goes back to the caller even when parsing refuses the text.
 */
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/shell/shell.h"
#include "updater/plan/update_plan.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// The last attempt returns without sleeping, so the waits add up to at most 39 × 250 = 9750 ms.
constexpr int kSharedPlanAttempts = 40;
constexpr p::DWORD kSharedPlanRetryMs = 250;

// The plan as the process that wrote or handed it over lets it go: a sharing conflict is waited out.
privileged_input::File openPlan(std::u16string_view path) {
    const privileged_input::NativeApi api = privileged_input::loadNativeApi();
    for (int attempt = 1;; ++attempt) {
        privileged_input::File file =
            privileged_input::File::openAbsolute(path, kMaxPlanBytes, privileged_input::kReadAndDeleteAccess, api);
        if (!file.empty()) return file;
        const p::DWORD error = p::GetLastError();
        // Only sharing and lock conflicts can clear by waiting; a missing file, for example,
        // returns empty on the first attempt.
        if ((error != p::ERROR_SHARING_VIOLATION && error != p::ERROR_LOCK_VIOLATION) || attempt == kSharedPlanAttempts)
            return file;
        p::Sleep(kSharedPlanRetryMs);
    }
}

}  // namespace

bool readPlanFile(std::u16string_view path, UpdatePlan& plan, privileged_input::File& opened, std::string* bytesOut) {
    // Results of an earlier call are cleared first, so a failed open cannot leave them behind.
    plan = UpdatePlan{};
    if (bytesOut != nullptr) bytesOut->clear();
    opened = openPlan(path);
    std::vector<std::uint8_t> bytes;
    if (opened.empty() || !privileged_input::readBounded(opened, bytes)) {
        const std::u16string text(path);
        logLine(u"cannot read plan \"%s\"", text.c_str());
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Copied before parsing, so the caller has the bytes of a refused plan too.
    if (bytesOut != nullptr) bytesOut->assign(text);
    return parsePlan(text, plan);
}

std::u16string programDataDir() {
    char16_t buffer[p::MAX_PATH] = {};
    if (p::SHGetFolderPathW(nullptr, p::CSIDL_COMMON_APPDATA, nullptr, p::SHGFP_TYPE_CURRENT, buffer) != p::S_OK)
        return {};
    return buffer;
}

std::u16string brokerPlanPath() {
    const std::u16string base = programDataDir();
    return base.empty() ? std::u16string() : base + u"\\KOVA\\Updates\\broker-plan.json";
}

}  // namespace kova::updater
