#include "app/store/cloud/cloud_settings.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/store/runtime_rules.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "steam_bridge/kova_steam_api.h"

namespace kova::steam {

namespace {

std::atomic<int> gParses{0};

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& recheckHook() {
    static std::function<void()> hook;
    return hook;
}

bool cloudAllowed() { return SteamworksRuntime::instance().snapshot().cloudAllowed; }

juce::String decimal(std::uint64_t value) { return juce::String(static_cast<juce::uint64>(value)); }

}  // namespace

bool isValidSettingsDocument(const juce::String& text) {
    const std::size_t bytes = text.getNumBytesAsUTF8();
    if (bytes < 2 || bytes > kSettingsDocumentMaxBytes) return false;
    ++gParses;
    juce::var parsed;
    if (juce::JSON::parse(text, parsed).failed() || !parsed.isObject()) return false;
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || !object->hasProperty("schema") || !object->hasProperty("version")) return false;
    return object->getProperty("schema") == juce::var("com.kova.settings") && object->getProperty("version") == juce::var(2);
}

int settingsDocumentParseCount() { return gParses.load(); }

bool isCloudUtf8(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead == 0) return true;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead < 0xC0 || lead > 0xF4) return false;
        const std::size_t followers = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        if (size - i - 1 < followers) return false;
        std::uint32_t value = lead;
        for (std::size_t k = 1; k <= followers; ++k) {
            const std::uint8_t next = bytes[i + k];
            // The ranges below alone would let C3 41 through: every follower must continue.
            if (next < 0x80 || next > 0xBF) return false;
            value = (value << 8) | next;
        }
        const bool inRange = (value >= 0xC280 && value <= 0xDFBF) || (value >= 0xE0A080 && value <= 0xEDA07F) ||
                             (value >= 0xEDBFC0 && value <= 0xEFBFBF) || (value >= 0xF0908080u && value <= 0xF48FBFBFu);
        if (!inRange) return false;
        i += followers + 1;
    }
    return true;
}

std::uint64_t parseSteamAccountId(const juce::String& text) {
    const int length = text.length();
    if (length < 1 || length > 20) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        const juce::juce_wchar c = text[i];
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

const char* cloudReadResultName(int result) {
    switch (result) {
        case cloud_read_ok: return "ok";
        case cloud_read_missing: return "missing";
        case cloud_read_unavailable: return "steam_unavailable";
        default: return "invalid";
    }
}

const char* cloudWriteResultName(int result) {
    switch (result) {
        case cloud_write_ok: return "ok";
        case cloud_write_disabled: return "cloud_disabled";
        case cloud_write_too_large: return "too_large";
        case cloud_write_quota_exceeded: return "quota_exceeded";
        case cloud_write_invalid: return "invalid";
        default: return "steam_unavailable";
    }
}

CloudStatus queryCloudStatus() {
    if (!cloudAllowed()) return {};
    SteamCloudStatus record{};
    record.size = sizeof record;
    const std::int32_t result =
        SteamworksRuntime::instance().callBridge([&record](const KovaSteamApi& api) { return api.getCloudStatus(&record); });
    const auto flag = [](std::uint32_t v) { return v <= 1; };
    if (result != kKovaSteamOk || record.size != sizeof record || record.steamId == 0 || !flag(record.accountEnabled) ||
        !flag(record.appEnabled) || !flag(record.fileExists) || record.quotaAvailable > record.quotaTotal ||
        static_cast<std::uint64_t>(record.fileSize) > kSettingsDocumentMaxBytes)
        return {};
    CloudStatus status;
    status.accountId = decimal(record.steamId);
    status.statusValid = true;
    status.accountEnabled = record.accountEnabled == 1;
    status.appEnabled = record.appEnabled == 1;
    status.totalBytes = record.quotaTotal;
    status.availableBytes = record.quotaAvailable;
    status.fileExists = record.fileExists == 1;
    status.fileBytes = record.fileSize;
    status.fileTimestamp = record.fileTimestamp;
    return status;
}

juce::var cloudStatusToJson(const CloudStatus& status) {
    auto* object = new juce::DynamicObject();
    object->setProperty("steamRunning", status.statusValid);
    object->setProperty("accountId", status.accountId);
    object->setProperty("enabled", status.accountEnabled && status.appEnabled);
    object->setProperty("accountEnabled", status.accountEnabled);
    object->setProperty("appEnabled", status.appEnabled);
    object->setProperty("totalBytes", static_cast<juce::int64>(status.totalBytes));
    object->setProperty("availableBytes", static_cast<juce::int64>(status.availableBytes));
    object->setProperty("fileExists", status.fileExists);
    object->setProperty("fileBytes", static_cast<juce::int64>(status.fileBytes));
    object->setProperty("fileTimestamp", static_cast<juce::int64>(status.fileTimestamp));
    object->setProperty("maximumBytes", static_cast<juce::int64>(kSettingsDocumentMaxBytes));
    return juce::var(object);
}

CloudReadResult cloudDocumentOfBytes(const std::uint8_t* bytes, std::size_t size, juce::String& text) {
    text.clear();
    if (size < 2 || size > kSettingsDocumentMaxBytes) return cloud_read_invalid;
    if (!isCloudUtf8(bytes, size)) return cloud_read_invalid;
    const void* nul = std::memchr(bytes, 0, size);
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes) : size;
    juce::String document = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    if (!isValidSettingsDocument(document)) return cloud_read_invalid;
    text = std::move(document);
    return cloud_read_ok;
}

CloudReadResult readCloudSettingsDocument(juce::String& text, const juce::String& accountId) {
    text.clear();
    const std::uint64_t id = parseSteamAccountId(accountId);
    if (!cloudAllowed() || id == 0) return cloud_read_unavailable;
    std::vector<std::uint8_t> buffer(kSettingsDocumentMaxBytes);
    std::uint32_t bytesRead = 0;
    const std::int32_t answer = SteamworksRuntime::instance().callBridge([&](const KovaSteamApi& api) {
        return api.readCloudSettings(id, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &bytesRead);
    });
    if (answer == kKovaSteamUnavailable) return cloud_read_unavailable;
    if (answer == kKovaSteamNoCloudFile) return cloud_read_missing;
    if (answer != kKovaSteamOk) return cloud_read_invalid;
    if (bytesRead > buffer.size()) return cloud_read_invalid;
    juce::String document;
    if (cloudDocumentOfBytes(buffer.data(), bytesRead, document) != cloud_read_ok) return cloud_read_invalid;
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(hookMutex());
            hook = recheckHook();
        }
        if (hook) hook();
    }
    // The account may have changed while the file was read: it is asked for again.
    if (!cloudAllowed()) return cloud_read_unavailable;
    SteamSessionStatus session{};
    session.size = sizeof session;
    const std::int32_t sessionAnswer = SteamworksRuntime::instance().callBridge(
        [&session](const KovaSteamApi& api) { return api.getSessionStatus(&session); });
    if (!acceptSessionStatus(sessionAnswer, session, kova::build::steamAppId) || session.steamId == 0 ||
        decimal(session.steamId) != accountId)
        return cloud_read_unavailable;
    text = std::move(document);
    return cloud_read_ok;
}

CloudWriteResult writeCloudSettingsDocument(const juce::String& text, const juce::String& accountId) {
    if (!isValidSettingsDocument(text)) return cloud_write_invalid;
    const std::size_t bytes = text.getNumBytesAsUTF8();
    const CloudStatus status = queryCloudStatus();
    if (!status.statusValid) return cloud_write_unavailable;
    if (!status.accountEnabled || !status.appEnabled) return cloud_write_disabled;
    if (bytes < 2 || bytes > kSettingsDocumentMaxBytes) return cloud_write_too_large;
    const std::uint64_t existing = status.fileExists && status.fileBytes > 0 ? static_cast<std::uint64_t>(status.fileBytes) : 0;
    // Both terms are at most 8 MiB plus a quota total: no wrap-around before the comparison.
    const std::uint64_t room = status.availableBytes > UINT64_MAX - existing ? UINT64_MAX : status.availableBytes + existing;
    if (bytes > room) return cloud_write_quota_exceeded;
    const std::uint64_t id = parseSteamAccountId(accountId);
    if (id == 0 || !cloudAllowed()) return cloud_write_unavailable;
    const char* utf8 = text.toRawUTF8();
    const std::int32_t answer = SteamworksRuntime::instance().callBridge([&](const KovaSteamApi& api) {
        return api.writeCloudSettings(id, reinterpret_cast<const std::uint8_t*>(utf8), static_cast<std::uint32_t>(bytes));
    });
    if (answer == kKovaSteamOk) return cloud_write_ok;
    if (answer == kKovaSteamWriteFailed) return cloud_write_quota_exceeded;
    return cloud_write_unavailable;
}

void setBeforeAccountRecheckForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    recheckHook() = std::move(hook);
}

}  // namespace kova::steam
