#include "app/store/cloud/cloud_settings.h"

#include <memory>
#include <mutex>

#include "app/store/cloud/kept_copies.h"
#include "app/store/runtime_rules.h"
#include "app/store/steamworks_runtime.h"
#include "app/store/store_clock.h"
#include "kova/build_settings.h"
#include "steam_bridge/kova_steam_api.h"

namespace kova::steam {

namespace {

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

constexpr const char* kRefusedPrefix = "cloud-refused-";
// Each is the only copy of what another release saved; the oldest go past this many.
constexpr int kRefusedCopiesKept = 5;

// The cloud file as the bridge reads it for the account: its answer, and the bytes read. The
// buffer is the cap's size and is not zeroed first: only the bytes read are looked at.
struct CloudBytes {
    std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(kSettingsDocumentMaxBytes);
    std::uint32_t size = 0;
};
std::int32_t readCloudFile(std::uint64_t id, CloudBytes& bytes) {
    bytes.size = 0;
    return SteamworksRuntime::instance().callBridge([&](const KovaSteamApi& api) {
        return api.readCloudSettings(id, bytes.data.get(), static_cast<std::uint32_t>(kSettingsDocumentMaxBytes), &bytes.size);
    });
}

// The cloud file this process last wrote or found readable, as the store described it: while
// the store's size and time still say so, a write replaces it without reading it again.
struct KnownCloudFile {
    std::uint64_t id = 0;
    std::int64_t bytes = -1;
    std::int64_t timestamp = 0;
};
std::mutex& knownMutex() {
    static std::mutex mutex;
    return mutex;
}
KnownCloudFile& knownFile() {
    static KnownCloudFile known;
    return known;
}
bool isKnownCloudFile(std::uint64_t id, const CloudStatus& status) {
    std::lock_guard<std::mutex> lock(knownMutex());
    const KnownCloudFile& known = knownFile();
    return status.fileExists && known.id == id && known.bytes == status.fileBytes && known.timestamp == status.fileTimestamp;
}
void rememberCloudFile(std::uint64_t id, const CloudStatus& status) {
    std::lock_guard<std::mutex> lock(knownMutex());
    knownFile() = status.statusValid && status.fileExists ? KnownCloudFile{id, status.fileBytes, status.fileTimestamp} : KnownCloudFile{};
}

// A cloud file that this release's read refuses (a newer release's settings, say) is the only
// copy of what another machine saved: its bytes are kept in the settings folder before a write
// replaces it. False when they could not be read or kept, and the write must not go ahead.
bool keepWhatTheWriteReplaces(std::uint64_t id, const CloudStatus& status) {
    // Fewer than 2 bytes are no document of any release, and the bridge reads none of them.
    if (status.fileExists && status.fileBytes < 2) return true;
    if (isKnownCloudFile(id, status)) return true;
    CloudBytes buffer;
    const std::int32_t answer = readCloudFile(id, buffer);
    const std::uint32_t bytesRead = buffer.size;
    if (answer == kKovaSteamNoCloudFile) return true;
    if (answer != kKovaSteamOk || bytesRead > kSettingsDocumentMaxBytes) {
        juce::Logger::writeToLog("[steam] cloud write refused: the cloud file it would replace could not be read (answer " +
                                 juce::String(answer) + ")");
        return false;
    }
    if (bytesRead == 0) return true;
    juce::String document;
    if (cloudDocumentOfBytes(buffer.data.get(), bytesRead, document) == cloud_read_ok) {
        // The whole file was read and found readable: what the store reported is that file.
        if (static_cast<std::int64_t>(bytesRead) == status.fileBytes) rememberCloudFile(id, status);
        return true;
    }
    const juce::MemoryBlock bytes(buffer.data.get(), bytesRead);
    const juce::File folder = settingsFolder();
    // A write that failed after the copy was made comes again: one copy of the same bytes is enough.
    if (keptCopyHolding(folder, kRefusedPrefix, bytes) != juce::File()) return true;
    const juce::File file = newKeptCopyFile(folder, kRefusedPrefix, storeCurrentTimeMillis());
    // JUCE writes a temporary beside the file and renames it into place.
    if (file == juce::File() || !file.replaceWithData(bytes.getData(), bytes.getSize())) {
        juce::Logger::writeToLog(
            "[steam] cloud write refused: the cloud file this release cannot read could not be kept in the settings folder");
        return false;
    }
    retireOldKeptCopies(folder, kRefusedPrefix, kRefusedCopiesKept);
    juce::Logger::writeToLog("[steam] the cloud file this release cannot read was kept as " + file.getFullPathName() +
                             " before the write over it");
    return true;
}

}  // namespace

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

CloudReadResult readCloudSettingsDocument(juce::String& text, const juce::String& accountId) {
    text.clear();
    const std::uint64_t id = parseSteamAccountId(accountId);
    if (!cloudAllowed() || id == 0) return cloud_read_unavailable;
    CloudBytes buffer;
    const std::int32_t answer = readCloudFile(id, buffer);
    if (answer == kKovaSteamUnavailable) return cloud_read_unavailable;
    if (answer == kKovaSteamNoCloudFile) return cloud_read_missing;
    if (answer != kKovaSteamOk) return cloud_read_invalid;
    if (buffer.size > kSettingsDocumentMaxBytes) return cloud_read_invalid;
    juce::String document;
    if (cloudDocumentOfBytes(buffer.data.get(), buffer.size, document) != cloud_read_ok) return cloud_read_invalid;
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
    if (!keepWhatTheWriteReplaces(id, status)) return cloud_write_unavailable;
    const char* utf8 = text.toRawUTF8();
    const std::int32_t answer = SteamworksRuntime::instance().callBridge([&](const KovaSteamApi& api) {
        return api.writeCloudSettings(id, reinterpret_cast<const std::uint8_t*>(utf8), static_cast<std::uint32_t>(bytes));
    });
    if (answer == kKovaSteamOk) {
        const CloudStatus written = queryCloudStatus();
        rememberCloudFile(id, written.fileBytes == static_cast<std::int64_t>(bytes) ? written : CloudStatus{});
        return cloud_write_ok;
    }
    rememberCloudFile(id, {});
    if (answer == kKovaSteamWriteFailed) return cloud_write_quota_exceeded;
    return cloud_write_unavailable;
}

void setBeforeAccountRecheckForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    recheckHook() = std::move(hook);
}

}  // namespace kova::steam
