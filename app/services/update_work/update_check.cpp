/*
 * Runs one check, from the installed versions to verified archives that are ready to apply.
 * runUpdateCheck sends the request, lets judgeUpdateCheckAnswer decide with a hold-back callback,
 * and downloads each accepted archive unless a matching one already lies in the Updates folder.
 * The client's state moves from checking through downloading to ready, or ends as idle or error.
 * No lock is held during the request and the downloads, so the locked blocks after them leave
 * state and staged list alone if an apply has started meanwhile.
 */
#include "app/services/update_work/update_check.h"

#include "app/services/drive_file.h"
#include "app/services/transport/body_digest.h"
#include "app/services/os_build.h"
#include "app/services/transport/service_requests.h"
#include "app/services/update_access/data_folder_guard.h"
#include "app/services/update_files/failed_applies.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/update_check_answer.h"
#include "app/services/update_work/verified_download.h"
#include "app/services/versions_json.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/text.h"

#include <array>
#include <vector>

namespace p = kova::platform;

namespace {

// The length test also rejects an empty name, which containsOnly alone would accept. A capital or
// a space is refused too, and the check then ends before anything is sent.
bool validChannel(const juce::String& channel) {
    return channel.length() >= 1 && channel.length() <= 32 &&
           channel.containsOnly("abcdefghijklmnopqrstuvwxyz0123456789_-");
}

// The lower-case SHA-256 of a file, read in 1 MiB pieces; empty when it cannot be read.
juce::String fileSha256(const juce::File& file) {
    juce::FileInputStream in(file);
    if (!in.openedOk()) return {};
    p::BCRYPT_ALG_HANDLE provider = nullptr;
    if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<p::BYTE, 32> digest{};
    bool ok = p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
    std::vector<char> buffer(1 << 20);
    while (ok && !in.isExhausted()) {
        const int got = in.read(buffer.data(), static_cast<int>(buffer.size()));
        // A read error makes the result empty, whereas a read of 0 bytes just ends the loop and
        // the digest is still finished.
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = p::BCRYPT_SUCCESS(p::BCryptHashData(hash, reinterpret_cast<const p::BYTE*>(buffer.data()),
                                                 static_cast<p::ULONG>(got), 0));
    }
    ok = ok && p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash, digest.data(), static_cast<p::ULONG>(digest.size()), 0));
    // The handle is null when its creation failed; otherwise it has to go before the provider it
    // was created on.
    if (hash) p::BCryptDestroyHash(hash);
    p::BCryptCloseAlgorithmProvider(provider, 0);
    return ok ? juce::String::toHexString(digest.data(), static_cast<int>(digest.size()), 0) : juce::String();
}

// Size is compared first, so a missing or cut-off archive is dismissed without being hashed. If
// the file cannot be read, its empty digest does not equal the expected 64 digits and the archive
// is downloaded again.
bool archiveMatches(const juce::File& file, const StagedUpdate& update) {
    return file.existsAsFile() && file.getSize() == update.size &&
           fileSha256(file).equalsIgnoreCase(update.sha256);
}

// Ends a check whose archive could not be staged. runUpdateCheck has already set the failure count
// to 0, so this normally leaves it at 1. Stage "verify" and component "engine" give the error
// "verify failed for engine".
void reportStagingFailure(UpdateClient& client, const StagedUpdate& update, const char* stage,
                          const UpdateCheckContext& context) {
    client.setConsecutiveFailures(client.consecutiveFailures() + 1);
    if (context.recordEvent) {
        auto* properties = new juce::DynamicObject();
        properties->setProperty("component", update.component);
        context.recordEvent("update_failed", juce::var(properties));
    }
    client.setState(UpdateClientState::error, juce::String(stage) + " failed for " + update.component);
}

}  // namespace

bool serviceThreadShouldExit() {
    juce::Thread* thread = juce::Thread::getCurrentThread();
    return thread != nullptr && thread->threadShouldExit();
}

juce::String updateArchiveName(const StagedUpdate& update) { return update.component + "-" + update.version + ".zip"; }

// Runs in the calling thread until the downloads are done. With requested set, versions that
// failed here before may be offered again. When cancelled in a download it returns without
// touching the state, which then still says downloading.
void runUpdateCheck(UpdateClient& client, bool requested, const UpdateCheckContext& context) {
    if (!UpdateClient::updaterAllowed()) return;
    // Read and cleared at once, so the permission to go on with a driver holds for this check
    // alone, even if it ends early.
    const bool continueDriver = client.continueDriverStage();
    client.setContinueDriverStage(false);
    client.setSuppressedFailedVersion(false);

    const juce::var installed = readVersionsJson();
    if (installed.getDynamicObject() == nullptr) {
        if (requested) client.withLocked([](UpdateClient::Locked& l) { l.lastResult = "unavailable"; }, true);
        return;
    }
    client.setPeriodicChecksEnabled(true);
    client.noteCheckStarted();
    // Kept because only an unreachable service continues the streak: 3 failures become 4 when
    // offline, while an answer of whatever kind ends it.
    const int previousFailures = client.consecutiveFailures();
    client.setConsecutiveFailures(0);

    auto text = [&installed](const char* key) {
        const juce::var v = installed.getProperty(key, {});
        return v.isString() ? v.toString() : juce::String();
    };
    const juce::String channel = text("channel");
    if (!validChannel(channel)) {
        client.setState(UpdateClientState::error, "installed update channel is missing or invalid");
        return;
    }
    bool countsAsRequested = requested;
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            l.state = UpdateClientState::checking;
            l.error.clear();
            // A request that came in after the call is taken along here, so it lifts the hold-back
            // in this check too.
            if (client.takeCheckRequested()) countsAsRequested = true;
        },
        true);

    const bool sharing = context.eventsSharingEnabled && context.eventsSharingEnabled();
    // The id is asked for only while event sharing is on; otherwise the key stays empty and
    // buildUpdateCheckPath sends "optout".
    const juce::String rolloutKey = sharing && context.installId ? updateRolloutKey(context.installId()) : juce::String();
    juce::String answer;
    const juce::String path = buildUpdateCheckPath(channel, rolloutKey, text("app"), text("engine"), text("driver"),
                                                   kUpdaterProtocol, getOsBuildString());
    if (!getServiceJson(path, answer, 15000)) {
        client.setConsecutiveFailures(previousFailures + 1);
        client.withLocked(
            [](UpdateClient::Locked& l) {
                if (l.state == UpdateClientState::applying) return;
                // Being offline must not lose an update staged earlier, so it is ready again if
                // all its archives are still on disk. One missing file of two gives idle. The loop
                // alone would call an empty list complete, hence the first test.
                bool present = !l.staged.empty();
                for (const StagedUpdate& s : l.staged) present = present && driveFile(p::widen(s.zipPath.toStdString())).existsAsFile();
                l.state = present ? UpdateClientState::ready : UpdateClientState::idle;
                l.error.clear();
                l.lastResult = "offline";
            },
            true);
        return;
    }

    // judgeUpdateCheckAnswer calls this while it walks through the entries. countsAsRequested is
    // captured by reference, so once a recheck request has been taken, later failed versions in
    // the same answer pass as well. Passing also clears the failure record, so the version is not
    // held back again unless it fails anew.
    const HoldBack holdBack = [&](const juce::String& component, const juce::String& version) {
        if (!hasFailedBefore(component, version)) return false;
        if (!countsAsRequested) {
            if (!client.takeRecheckRequested()) {
                juce::Logger::writeToLog("[UpdateClient] not re-offering " + component + " " + version +
                                         ": it has already failed to install here");
                client.setSuppressedFailedVersion(true);
                client.withLocked([](UpdateClient::Locked& l) { l.lastApply = "failed"; }, false);
                return true;
            }
            countsAsRequested = true;
        }
        clearFailedApply(component);
        return false;
    };
    UpdateAnswerJudgement judged = judgeUpdateCheckAnswer(answer, installed, holdBack);
    const juce::int64 now = juce::Time::currentTimeMillis();
    if (judged.verdict != UpdateAnswer::accepted) {
        if (judged.refusedJson.isNotEmpty())
            juce::Logger::writeToLog("[UpdateClient] the update check answer was refused: " + judged.refusedJson);
        const bool cohort = judged.verdict == UpdateAnswer::cohort;
        client.withLocked(
            [&](UpdateClient::Locked& l) {
                if (l.state == UpdateClientState::applying) return;
                l.state = UpdateClientState::error;
                l.error = cohort ? "incompatible app/engine update cohort" : "update service returned an invalid response";
                l.lastResult = cohort ? "invalid_update_cohort" : "invalid_update_response";
                l.staged.clear();
                l.lastCheckedMs = now;
            },
            true);
        return;
    }
    bool applying = false;
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            if (l.state == UpdateClientState::applying) {
                applying = true;
                return;
            }
            // The entries have no archive path yet. The state downloading keeps doUpdateApply,
            // which wants ready, from taking them.
            l.staged = judged.accepted;
            l.state = judged.accepted.empty() ? UpdateClientState::idle : UpdateClientState::downloading;
            l.error.clear();
            l.lastResult = "ok";
            l.lastCheckedMs = now;
        },
        true);
    if (applying || judged.accepted.empty()) return;

    const std::u16string updatesPath = userUpdatesFolder();
    const juce::File updates = driveFile(updatesPath);
    if (updates == juce::File()) {
        reportStagingFailure(client, judged.accepted.front(), "download", context);
        return;
    }
    restoreDataDirectoryAccess(updates.getParentDirectory());
    updates.createDirectory();
    const std::function<bool()> cancel = context.shouldExit ? context.shouldExit : std::function<bool()>(serviceThreadShouldExit);
    // By reference, since the path set at the end of each pass must reach the list that is staged
    // below.
    for (StagedUpdate& update : judged.accepted) {
        const juce::File archive = updates.getChildFile(updateArchiveName(update));
        if (!archiveMatches(archive, update)) {
            const int timeoutMs = updateDownloadTimeoutMs(update.size);
            if (context.onDownload) context.onDownload(update.url, update.size, timeoutMs);
            // Digested while it is written, and renamed only once size and digest match.
            const ArchiveFetch fetched = downloadVerifiedArchive(update.url, archive, update.size, update.sha256, timeoutMs, cancel);
            if (fetched == ArchiveFetch::downloadFailed) {
                // A download cut short by a stop request is no failure, so it is neither counted
                // nor reported.
                if (cancel()) return;
                reportStagingFailure(client, update, "download", context);
                return;
            }
            if (fetched == ArchiveFetch::verifyFailed) {
                archive.deleteFile();
                reportStagingFailure(client, update, "verify", context);
                return;
            }
        }
        update.zipPath = juce::String(p::narrow(updatesPath)) + "\\" + updateArchiveName(update);
    }
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            if (l.state == UpdateClientState::applying) return;
            l.staged = judged.accepted;
            l.state = UpdateClientState::ready;
            l.error.clear();
        },
        true);
    bool driversOnly = true;
    for (const StagedUpdate& u : judged.accepted) driversOnly = driversOnly && u.component == "driver";
    // Goes on by itself only if the flag was set before this check, nothing but drivers was
    // accepted and no stop was requested. With an app or engine in the list the update waits for a
    // separate apply.
    if (continueDriver && driversOnly && !cancel()) {
        juce::Logger::writeToLog("[UpdateClient] driver-only second stage staged by the first post-update check; "
                                 "continuing the apply in the same maintenance moment");
        if (context.doApply) context.doApply(client, false);
    }
}
