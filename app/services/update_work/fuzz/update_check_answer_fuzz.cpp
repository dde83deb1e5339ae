// Arbitrary bytes as the answer to an update check. What is accepted keeps to the answer's
// rules: at most three distinct known components, each newer than installed with the exact
// download path, and no driver beside an app or engine update.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/update_files/version_quad.h"
#include "app/services/update_work/update_check_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const juce::var installed =
        juce::JSON::parse(R"({"channel":"stable","app":"1.0.0.0","engine":"1.0.0.0","driver":"1.4.0.1"})");
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const UpdateAnswerJudgement judged = judgeUpdateCheckAnswer(text, installed, {});
    if (judged.verdict != UpdateAnswer::accepted) {
        if (!judged.accepted.empty()) std::abort();
        return 0;
    }
    if (judged.accepted.size() > 3) std::abort();
    bool appOrEngine = false, driver = false;
    for (std::size_t i = 0; i < judged.accepted.size(); ++i) {
        const StagedUpdate& u = judged.accepted[i];
        if (u.component != "app" && u.component != "engine" && u.component != "driver") std::abort();
        for (std::size_t j = 0; j < i; ++j) {
            if (judged.accepted[j].component == u.component) std::abort();
        }
        std::array<std::uint32_t, 4> q{};
        if (!parseVersionQuad(u.version, q) || u.fromVersion.isEmpty()) std::abort();
        if (u.url != buildUpdateDownloadPath(u.component, u.version, "stable", kUpdaterProtocol)) std::abort();
        if (u.size < 1 || u.size > kMaxUpdateArchiveBytes || u.sha256.length() != 64) std::abort();
        appOrEngine = appOrEngine || u.component != "driver";
        driver = driver || u.component == "driver";
    }
    if (appOrEngine && driver) std::abort();
    return 0;
}
