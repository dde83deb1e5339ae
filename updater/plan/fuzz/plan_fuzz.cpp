// Arbitrary bytes through the plan reader. A plan it accepts must hold only what the reader
// promises the pipeline: 1 to 3 known, distinct components, no driver beside app or engine,
// dotted versions, 64-digit digests and plain local archive paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/state/journal_values.h"
#include "updater/plan/update_plan.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
void logLine(const char16_t*, ...) {}
bool isTrustedInstallDir(std::u16string_view folder) { return folder == u"C:\\Program Files\\KOVA"; }
}  // namespace kova::updater

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::updater;
    UpdatePlan plan;
    if (!parsePlan(std::string_view(reinterpret_cast<const char*>(data), size), plan)) return 0;
    if (plan.installDir != u"C:\\Program Files\\KOVA" || plan.components.empty() || plan.components.size() > 3) std::abort();
    bool driver = false;
    bool other = false;
    for (std::size_t i = 0; i < plan.components.size(); ++i) {
        const PlanComponent& c = plan.components[i];
        if (c.component != u"app" && c.component != u"engine" && c.component != u"driver") std::abort();
        (c.component == u"driver" ? driver : other) = true;
        if (!isDottedVersion(c.version) || c.sha256.size() != 64 || c.authorizedSize != 0) std::abort();
        if (!kova::privileged_input::isValidAbsolutePath(c.zip)) std::abort();
        for (std::size_t j = 0; j < i; ++j) {
            if (plan.components[j].component == c.component) std::abort();
        }
    }
    if (driver && other) std::abort();
    return 0;
}
