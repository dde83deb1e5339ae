#include <vector>

#include "kova/platform/shell/shell.h"
#include "updater/plan/update_plan.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

bool readPlanFile(std::u16string_view path, UpdatePlan& plan, privileged_input::File& opened) {
    plan = UpdatePlan{};
    opened = privileged_input::File::openAbsolute(path, kMaxPlanBytes, privileged_input::kReadAndDeleteAccess,
                                                  privileged_input::loadNativeApi());
    std::vector<std::uint8_t> bytes;
    if (opened.empty() || !privileged_input::readBounded(opened, bytes)) {
        const std::u16string text(path);
        logLine(u"cannot read plan \"%s\"", text.c_str());
        return false;
    }
    return parsePlan(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), plan);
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
