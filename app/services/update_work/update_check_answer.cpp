/*
 * Builds the request texts of the update check and turns the service's answer into a list that may
 * be staged. judgeUpdateCheckAnswer tests each entry's types, hold-back, version, channel, url and
 * digest form, and at last whether app and engine would still share a version. It is all or
 * nothing: entries gather in a local list that is handed out only with the verdict accepted, and
 * one bad entry refuses the whole answer.
 */
#include "app/services/update_work/update_check_answer.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "app/services/transport/body_digest.h"
#include "app/services/update_files/version_quad.h"
#include "common/json/json_door_var.h"

namespace {

juce::String installedText(const juce::var& installed, const char* key) {
    const juce::var value = installed.getProperty(key, {});
    return value.isString() ? value.toString() : juce::String();
}

// The rollout key has to be lower case, while the service may send an archive's digest in either
// case.
bool isHex64(const juce::String& text, bool lowerOnly) {
    if (text.length() != 64) return false;
    return text.containsOnly(lowerOnly ? "0123456789abcdef" : "0123456789abcdefABCDEF");
}

// Whole numbers 1..512 MiB, as an integer or a float without fraction.
bool readSize(const juce::var& value, juce::int64& size) {
    if (value.isInt() || value.isInt64()) {
        const juce::int64 v = static_cast<juce::int64>(value);
        if (v < 1 || v > kMaxUpdateArchiveBytes) return false;
        size = v;
        return true;
    }
    if (value.isDouble()) {
        const double v = static_cast<double>(value);
        // The range is tested before the cast, because casting a NaN or a value out of range is
        // undefined. 1048576.0 passes, 1.5 fails as its floor is 1.
        if (!std::isfinite(v) || v < 1.0 || v > static_cast<double>(kMaxUpdateArchiveBytes) || std::floor(v) != v)
            return false;
        size = static_cast<juce::int64>(v);
        return true;
    }
    return false;
}

// The first differing part decides: {1,10,0,0} is newer than {1,9,5,0}, as 10 beats 9 and the 5 is
// not looked at. Equal versions are not newer.
bool newer(const std::array<std::uint32_t, 4>& offered, const std::array<std::uint32_t, 4>& installed) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (offered[i] != installed[i]) return offered[i] > installed[i];
    }
    return false;
}

}  // namespace

juce::String escapeUpdateQueryValue(const juce::String& value) {
    static const char* hex = "0123456789ABCDEF";
    juce::String out;
    const std::string bytes = value.toStdString();
    for (const char raw : bytes) {
        // The cast keeps bytes from 0x80 up positive for the two table lookups below. A slash,
        // byte 0x2F, becomes "%2F".
        const auto c = static_cast<unsigned char>(raw);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.' || c == '~' || c == '(' || c == ')';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

juce::String buildUpdateCheckPath(const juce::String& channel, const juce::String& rolloutKey, const juce::String& app,
                                  const juce::String& engine, const juce::String& driver, int protocol,
                                  const juce::String& osBuild) {
    // Anything but a well-formed key, an empty one included, is sent as "optout".
    const juce::String install = isHex64(rolloutKey, true) ? rolloutKey : juce::String("optout");
    return "/v1/update/check?channel=" + escapeUpdateQueryValue(channel) + "&install=" + escapeUpdateQueryValue(install) +
           "&app=" + escapeUpdateQueryValue(app) + "&engine=" + escapeUpdateQueryValue(engine) +
           "&driver=" + escapeUpdateQueryValue(driver) + "&updaterProtocol=" + juce::String(protocol) +
           "&os=" + escapeUpdateQueryValue(osBuild);
}

// judgeUpdateCheckAnswer compares an offered url with this text character by character, so a
// change here makes it refuse answers unless the service changes too. Only a driver's path carries
// the protocol, as in "?channel=stable&updaterProtocol=3".
juce::String buildUpdateDownloadPath(const juce::String& component, const juce::String& version,
                                     const juce::String& channel, int protocol) {
    juce::String path = "/v1/update/download/" + component + "/" + version + "?channel=" + escapeUpdateQueryValue(channel);
    if (component == "driver") path += "&updaterProtocol=" + juce::String(protocol);
    return path;
}

juce::String updateRolloutKey(const juce::String& id) {
    if (id.length() != 36) return {};
    for (int i = 0; i < 36; ++i) {
        const juce::juce_wchar c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return {};
        } else if (!juce::CharacterFunctions::isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return {};
        }
    }
    // The first digit of the third group is the UUID version, and the first of the fourth carries
    // the variant; a random UUID has 4 there and one of 8, 9, a or b.
    if (id[14] != '4' || !juce::String("89abAB").containsChar(id[19])) return {};
    const std::string text = ("kova-update-rollout-v1:" + id.toLowerCase()).toStdString();
    return sha256LowerHex(text.data(), text.size());
}

// Stricter than equal numbers: two spellings that parse to the same four parts still do not match.
bool versionsMatch(const juce::String& a, const juce::String& b) {
    std::array<std::uint32_t, 4> qa{}, qb{};
    return parseVersionQuad(a, qa) && parseVersionQuad(b, qb) && a == b;
}

int updateDownloadTimeoutMs(juce::int64 size) {
    // Adding 131071 rounds the division up. 10 MiB gives 80000 and so 110000 ms in all; 1 byte
    // gives 30001, raised to 60000; the largest archive, 512 MiB, gives 4096000 and so exactly the
    // upper limit.
    const juce::int64 perSize = (size * 1000 + 131071) / 131072;
    return static_cast<int>(juce::jlimit<juce::int64>(60000, 4126000, 30000 + perSize));
}

UpdateAnswerJudgement judgeUpdateCheckAnswer(const juce::String& text, const juce::var& installed,
                                             const HoldBack& holdBack) {
    UpdateAnswerJudgement out;
    juce::var root;
    const kova::json::DoorVerdict read = kova::json::readJsonVarText(text, {}, root);
    if (!read.accepted()) {
        out.refusedJson = juce::String(kova::json::refusalText(read.refusal)) + " at byte " + juce::String(static_cast<juce::int64>(read.offset));
        return out;
    }
    if (root.getDynamicObject() == nullptr) return out;
    const juce::Array<juce::var>* updates = root.getProperty("updates", {}).getArray();
    if (updates == nullptr || updates->size() > 3) return out;
    const juce::String channel = installedText(installed, "channel");
    std::vector<StagedUpdate> accepted;
    for (const juce::var& entry : *updates) {
        if (entry.getDynamicObject() == nullptr) return out;
        const juce::var component = entry.getProperty("component", {}), version = entry.getProperty("version", {}),
                        url = entry.getProperty("url", {}), sha = entry.getProperty("sha256", {}),
                        notes = entry.getProperty("notes", {}), entryChannel = entry.getProperty("channel", {}),
                        mandatory = entry.getProperty("mandatory", {});
        juce::int64 size = 0;
        if (!component.isString() || !version.isString() || !url.isString() || !sha.isString() || !notes.isString() ||
            !entryChannel.isString() || !mandatory.isBool() || !readSize(entry.getProperty("size", {}), size))
            return out;
        StagedUpdate update;
        update.component = component.toString();
        update.version = version.toString();
        update.url = url.toString();
        update.sha256 = sha.toString();
        update.notes = notes.toString();
        update.size = size;
        for (const char* known : {"app", "engine", "driver"}) {
            if (update.component == known) update.fromVersion = installedText(installed, known);
        }
        // A held-back entry counts as not offered: if the app is skipped, an engine beside it is
        // compared with the installed app further down. What the callback changes stays changed
        // even if a later entry refuses the answer.
        if (holdBack && holdBack(update.component, update.version)) continue;
        std::array<std::uint32_t, 4> offered{}, current{};
        if (update.component.length() > 16 || update.version.length() > 64 || update.url.length() > 512 ||
            update.notes.length() > 65536)
            return out;
        if (update.component != "app" && update.component != "engine" && update.component != "driver") return out;
        // An equal or older version refuses the whole answer; it is not just skipped.
        if (!parseVersionQuad(update.version, offered) || !parseVersionQuad(update.fromVersion, current) ||
            !newer(offered, current))
            return out;
        // The url has to be the very path this client would build, so the answer cannot point the
        // download elsewhere.
        if (entryChannel.toString() != channel ||
            update.url != buildUpdateDownloadPath(update.component, update.version, channel, kUpdaterProtocol) ||
            !isHex64(update.sha256, false))
            return out;
        for (const StagedUpdate& earlier : accepted) {
            if (earlier.component == update.component) return out;
        }
        accepted.push_back(update);
    }
    const StagedUpdate* app = nullptr;
    const StagedUpdate* engine = nullptr;
    // These pointers lead into accepted, so the list must not change until the cohort test is
    // done; the driver removal comes after it.
    for (const StagedUpdate& u : accepted) {
        if (u.component == "app") app = &u;
        if (u.component == "engine") engine = &u;
    }
    if (app || engine) {
        const bool cohort = app && engine ? versionsMatch(app->version, engine->version)
                            : app         ? versionsMatch(app->version, installedText(installed, "engine"))
                                          : versionsMatch(engine->version, installedText(installed, "app"));
        if (!cohort) {
            out.verdict = UpdateAnswer::cohort;
            return out;
        }
        // The driver is left for a later check, so the list holds either a driver alone or no
        // driver.
        std::erase_if(accepted, [](const StagedUpdate& u) { return u.component == "driver"; });
    }
    out.verdict = UpdateAnswer::accepted;
    out.accepted = std::move(accepted);
    return out;
}
