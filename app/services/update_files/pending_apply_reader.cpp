/*
 * Turns the bytes of a pending-apply record into a PendingApply, all or nothing. Size and UTF-8
 * are checked on the raw bytes before parsing, then the entries one after another. The result
 * grows in a local record that reaches the caller after the last check, so a refusal leaves the
 * output empty.
 */
#include <array>

#include "app/services/transport/strict_json.h"
#include "app/services/update_files/pending_apply.h"
#include "app/services/update_files/version_quad.h"

namespace {

bool isVersionText(const juce::var& value) {
    std::array<std::uint32_t, 4> quad{};
    // isString comes first because toString would turn the number 2 into "2", which reads as a
    // version.
    return value.isString() && value.toString().length() <= 64 && parseVersionQuad(value.toString(), quad);
}

}  // namespace

bool readPendingApply(std::string_view bytes, PendingApply& out) {
    out = PendingApply{};
    if (bytes.empty() || bytes.size() > kMaxPendingApplyBytes) return false;
    // The casts to int cannot overflow, as the size is at most 65536 by now.
    if (!juce::CharPointer_UTF8::isValidString(bytes.data(), static_cast<int>(bytes.size()))) return false;
    juce::var root;
    if (!parseStrictJson(juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())), root) ||
        root.getDynamicObject() == nullptr || root.isArray()) {
        return false;
    }
    const juce::var components = root.getProperty("components", {});
    const juce::Array<juce::var>* list = components.getArray();
    if (list == nullptr || list->isEmpty() || list->size() > 3) return false;
    PendingApply read;
    for (const juce::var& entry : *list) {
        if (entry.getDynamicObject() == nullptr || entry.isArray()) return false;
        const juce::var component = entry.getProperty("component", {});
        const juce::var from = entry.getProperty("from", {});
        const juce::var to = entry.getProperty("to", {});
        if (!component.isString() || !from.isString() || !to.isString()) return false;
        const juce::String word = component.toString();
        if (word.length() > 16 || (word != "app" && word != "engine" && word != "driver")) return false;
        if (!isVersionText(from) || !isVersionText(to)) return false;
        for (const PendingComponent& earlier : read.components) {
            if (earlier.component == word) return false;
        }
        read.components.push_back({word, from.toString(), to.toString()});
    }
    const juce::var digest = root.getProperty("brokerDropSha256", {});
    // Both optional keys are lenient: a value of the wrong type does not refuse the record but
    // leaves the default, so the text "true" gives false.
    if (digest.isString()) read.brokerDropSha256 = digest.toString();
    const juce::var userStarted = root.getProperty("userStarted", {});
    read.userStarted = userStarted.isBool() && static_cast<bool>(userStarted);
    out = std::move(read);
    return true;
}
