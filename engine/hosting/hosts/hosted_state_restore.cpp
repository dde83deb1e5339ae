/*
 * Finds, reads and applies the saved state of one effect slot or instrument. Each of the two
 * restore functions builds an ordered candidate list plus a set of texts and hooks, then hands
 * both to one shared template. That template reads the first candidate that decodes, rewrites it
 * under the first candidate's name if it came from another, passes the bytes to the plug-in and
 * turns the outcome into a status. File work and changes to the book happen under the book's
 * hostedStateMutex, while setState runs with it released.
 */
#include "engine/hosting/hosts/hosted_state_restore.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "engine/process/engine_log.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "engine/process/persistence/json.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

// Duplicates are judged on all three values, because the same path may need a second try with
// another expected identity or plug-in path. An empty path is dropped silently, so a caller that
// relies on the first entry being the current name has to check that itself.
void addCandidate(std::vector<StateCandidate>& candidates, std::u16string path, const std::string& identity,
                  const std::string& pluginPath) {
    if (path.empty()) return;
    for (const StateCandidate& c : candidates) {
        if (c.path == path && c.identity == identity && c.pluginPath == pluginPath) return;
    }
    candidates.push_back({std::move(path), identity, pluginPath});
}

// One present file settles the answer even if another could not be queried. Absent needs every
// candidate to be absent: with two absent and one unknown the result is Unknown, so a failed query
// is not taken for "nothing saved".
StatePresence combinedPresence(const std::vector<StateCandidate>& candidates) {
    bool unknown = false;
    for (const StateCandidate& c : candidates) {
        const StatePresence presence = stateFilePresence(c.path);
        if (presence == StatePresence::Present) return StatePresence::Present;
        unknown = unknown || presence == StatePresence::Unknown;
    }
    return unknown ? StatePresence::Unknown : StatePresence::Absent;
}

// Ranks IoError over Invalid over Missing over Ok. If one candidate is Invalid and another gives
// IoError, the result is IoError, which leads to leaving the files in place instead of
// quarantining.
StateReadKind worse(StateReadKind a, StateReadKind b) {
    auto rank = [](StateReadKind kind) {
        return kind == StateReadKind::IoError ? 3 : kind == StateReadKind::Invalid ? 2 : kind == StateReadKind::Missing ? 1 : 0;
    };
    return rank(a) >= rank(b) ? a : b;
}

// The texts and hooks where an effect and an instrument differ.
struct RestoreWords {
    // The hooks capture the caller's locals by reference, so this object must not outlive the
    // restore call that built it.
    std::u16string kindWord;
    std::function<void(const std::string&)> logCorrupt;
    std::function<void(const std::string&)> logUnreadable;
    std::function<void(const std::string&)> logMigrationFailed;
    // Optional: the only hook tested before it is called. The others are invoked unchecked on
    // their paths, and an empty std::function would throw there, so each caller has to set them.
    std::function<void(std::size_t)> logBeforeApply;
    std::function<void()> logApplyThrew;
    std::function<void(std::size_t)> logRestored;
    std::function<void(std::size_t)> logRefused;
    std::function<void(std::size_t)> logFaulted;
    std::function<void()> forgetRecord;  // the capture record of what failed
};

struct RestoreResult {
    HostedStateRestoreStatus status = HostedStateRestoreStatus::NoSavedState;
    bool legacyPending = false;  // the slot must keep its legacy-state fields
    // True when the bytes came from any candidate but the first, even if rewriting them under the
    // current name failed.
    bool fromOtherFile = false;
};

// The plug-in keeps its defaults; until they change, saves leave the unread file alone
// (under the mutex).
template <typename Plugin>
void holdUnreadState(HostedStateBook& book, const std::u16string& path, Plugin* plugin) {
    std::vector<std::uint8_t> defaults;
    Sha256Digest digest{};
    // Stays false when getState throws, so a partly filled buffer is not hashed and no hold is
    // registered.
    bool taken = false;
    try {
        taken = plugin->getState(defaults);
    } catch (...) {
    }
    const std::string_view chunk(reinterpret_cast<const char*>(defaults.data()), defaults.size());
    if (taken && hashStateBlob(chunk, digest)) book.holdUnreadState(path, digest);
}

// Needs a non-empty list whose first entry is the current name, since that entry is also the
// migration target. The caller must not hold hostedStateMutex, because it is locked here. With
// legacyFlag false, legacyPending comes back false on every path.
template <typename Plugin>
RestoreResult restoreFromCandidates(HostedStateBook& book, std::uint32_t cable, Plugin* plugin,
                                    const std::vector<StateCandidate>& candidates, const RestoreWords& words,
                                    bool legacyFlag) {
    RestoreResult result;
    result.legacyPending = legacyFlag;
    {
        // Whatever an earlier restore could not read is decided again now.
        std::lock_guard<std::mutex> guard(book.hostedStateMutex);
        book.releaseUnreadState(candidates.front().path);
    }
    const StatePresence presence = combinedPresence(candidates);
    // A plug-in that cannot take state is acceptable only when no candidate exists. If one is
    // present or its presence is unknown, the result is FailClosed and legacyPending keeps the
    // caller's flag.
    if (!plugin->hasStateBlob()) {
        if (presence == StatePresence::Absent) {
            result.legacyPending = false;
            result.status = HostedStateRestoreStatus::NoSavedState;
        } else {
            result.status = HostedStateRestoreStatus::FailClosed;
        }
        return result;
    }
    const StateCandidate& current = candidates.front();
    std::vector<std::uint8_t> blob;
    // The list size stands for "nothing read"; a successful read replaces it with a real index.
    std::size_t readIndex = candidates.size();
    FileStamp currentStamp;
    FileStamp sourceStamp;
    {
        std::unique_lock<std::mutex> guard(book.hostedStateMutex);
        StateReadKind worst = StateReadKind::Missing;
        std::string lastError;
        // The first readable candidate wins, so an older file is consulted only when those before
        // it are missing, invalid or unreadable. Missing files leave lastError alone, so the
        // logged reason comes from a file that gave a real error.
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            std::string error;
            StateReadKind kind = StateReadKind::Ok;
            if (readHostedStateFile(candidates[i].path, candidates[i].identity, candidates[i].pluginPath, blob, &error,
                                    &kind)) {
                readIndex = i;
                break;
            }
            worst = worse(worst, kind);
            if (kind != StateReadKind::Missing) lastError = error;
        }
        if (readIndex == candidates.size()) {
            // With every candidate absent there is nothing left to migrate, so the legacy fields
            // may go; otherwise they stay.
            result.legacyPending = legacyFlag && presence != StatePresence::Absent;
            if (presence == StatePresence::Absent) {
                // Quarantine needs proof that a file exists and that content faults were the worst
                // result. An I/O error, an unknown presence, or a file seen earlier but missing at
                // the read falls to the last branch, which moves nothing.
                result.status = HostedStateRestoreStatus::NoSavedState;
            } else if (presence == StatePresence::Present && worst == StateReadKind::Invalid) {
                words.logCorrupt(lastError.empty() ? "content fault" : lastError);
                const bool moved = logStateQuarantine(current.path, FileStamp{}, words.kindWord, cable);
                // Called with the mutex held, as the effect's hook erases from a map in the book.
                words.forgetRecord();
                result.status = moved ? HostedStateRestoreStatus::DroppedState : HostedStateRestoreStatus::FailClosed;
            } else {
                words.logUnreadable(lastError.empty() ? "no reason reported" : lastError);
                holdUnreadState(book, current.path, plugin);
                result.status = HostedStateRestoreStatus::StateUnreadable;
            }
            return result;
        }
        result.fromOtherFile = readIndex != 0;
        std::string migrationError;
        bool migrationFailed = false;
        // The copy is written with the current entry's identity and plug-in path, not those it was
        // read with, so the next restore finds it as the first candidate. A failed write does not
        // stop the restore: the bytes are already in memory and are still applied.
        if (result.fromOtherFile) {
            const std::string_view chunk(reinterpret_cast<const char*>(blob.data()), blob.size());
            migrationFailed =
                !writeHostedStateFile(current.path, current.identity, current.pluginPath, chunk, &migrationError);
        }
        // Reading the current file, or migrating successfully, releases the legacy fields. After a
        // failed write they are still needed to find the old file next time.
        result.legacyPending = migrationFailed && legacyFlag;
        // Taken after the migration write and before the mutex is released, so the stamps passed
        // to the quarantine below date from before the plug-in ran.
        currentStamp = fileStamp(current.path);
        if (result.fromOtherFile) sourceStamp = fileStamp(candidates[readIndex].path);
        // Released here so that setState, which is plug-in code of unknown duration, does not run
        // under the book's mutex.
        guard.unlock();
        if (migrationFailed) words.logMigrationFailed(migrationError);
    }
    if (words.logBeforeApply) words.logBeforeApply(blob.size());
    bool applied = false;
    // An exception counts as not applied; whether it is treated as a refusal or a fault depends on
    // hasStateBlob below.
    try {
        applied = plugin->setState(blob.data(), blob.size());
    } catch (...) {
        words.logApplyThrew();
    }
    if (applied) {
        words.logRestored(blob.size());
        result.status = HostedStateRestoreStatus::Restored;
        return result;
    }
    // A plug-in that still offers state after the failure has refused these bytes and can keep
    // running without them. One that no longer does is treated as faulted, and its files stay
    // untouched.
    if (plugin->hasStateBlob()) {
        words.logRefused(blob.size());
        std::lock_guard<std::mutex> guard(book.hostedStateMutex);
        bool moved = logStateQuarantine(current.path, currentStamp, words.kindWord, cable);
        if (result.fromOtherFile) {
            // The call stands before "&& moved" so that the source file is tried even when moving
            // the current one failed. Left in place, it would be read and migrated again at the
            // next restore.
            moved = logStateQuarantine(candidates[readIndex].path, sourceStamp, words.kindWord, cable) && moved;
        }
        words.forgetRecord();
        result.status = moved ? HostedStateRestoreStatus::DroppedState : HostedStateRestoreStatus::FailClosed;
        if (moved) result.legacyPending = false;
        return result;
    }
    words.logFaulted(blob.size());
    result.status = HostedStateRestoreStatus::FailClosed;
    return result;
}

}  // namespace

// Checks the file and its ".bak" sibling together. Either one present gives Present and both
// absent gives Absent; a missing file with a backup that cannot be queried gives Unknown. A
// directory under the name also counts as Unknown, and an empty path as Absent.
StatePresence stateFilePresence(const std::u16string& path) {
    if (path.empty()) return StatePresence::Absent;
    auto one = [](const std::u16string& name) {
        const p::DWORD attributes = p::GetFileAttributesW(name.c_str());
        if (attributes == p::INVALID_FILE_ATTRIBUTES) {
            const p::DWORD code = p::GetLastError();
            return code == p::ERROR_FILE_NOT_FOUND || code == p::ERROR_PATH_NOT_FOUND ? StatePresence::Absent
                                                                                      : StatePresence::Unknown;
        }
        return (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0 ? StatePresence::Unknown : StatePresence::Present;
    };
    const StatePresence file = one(path);
    const StatePresence backup = one(path + u".bak");
    if (file == StatePresence::Present || backup == StatePresence::Present) return StatePresence::Present;
    if (file == StatePresence::Absent && backup == StatePresence::Absent) return StatePresence::Absent;
    return StatePresence::Unknown;
}

// Yields at most six entries: two for the instance id, two for the older instance key and two by
// chain position. Without legacy data, with an empty legacy identity, or with a source version
// outside 1 to 4, only the first two are considered.
std::vector<StateCandidate> chainSlotStateCandidates(std::uint32_t cable, const std::string& instanceId,
                                                     const std::string& typeId, bool hasLegacy,
                                                     std::uint32_t legacySourceVersion, std::uint32_t position,
                                                     const std::string& legacyIdentity) {
    std::vector<StateCandidate> candidates;
    const std::u16string folder = hostedStateDirectory();
    addCandidate(candidates, hostedStatePathIn(folder, chainStateFileName(cable, instanceId, typeId)), typeId, instanceId);
    addCandidate(candidates, hostedStatePathIn(folder, legacyChainStateFileName(cable, instanceId, typeId)), typeId,
                 instanceId);
    if (hasLegacy && legacySourceVersion >= 1 && legacySourceVersion <= 4 && !legacyIdentity.empty()) {
        const std::string key = legacyInstanceKey(legacySourceVersion, cable, position, legacyIdentity);
        // An equal key would only repeat the first two entries. The key is also the plug-in path
        // expected inside those files, while a migrated copy carries instanceId instead.
        if (isValidParameterId(key) && key != instanceId) {
            addCandidate(candidates, hostedStatePathIn(folder, chainStateFileName(cable, key, typeId)), typeId, key);
            addCandidate(candidates, hostedStatePathIn(folder, legacyChainStateFileName(cable, key, typeId)), typeId, key);
        }
        addCandidate(candidates, legacyChainPositionStatePath(cable, position, typeId), typeId, "");
        // Position files are tried under the present type id first, then under the older identity
        // if that differs.
        if (legacyIdentity != typeId) {
            addCandidate(candidates, legacyChainPositionStatePath(cable, position, legacyIdentity), legacyIdentity, "");
        }
    }
    return candidates;
}

HostedStateRestoreStatus restoreChainSlotStates(HostedStateBook& book, std::uint32_t cable,
                                                const std::string& instanceId, std::uint32_t legacySourceVersion,
                                                std::uint32_t position, PluginBase* plugin,
                                                const std::string& legacyIdentity, bool hasLegacy,
                                                bool* legacyPending, bool* restoredFromLegacy) {
    // Set before any early return, so a rejected request reports the legacy fields as still
    // needed.
    if (legacyPending != nullptr) *legacyPending = hasLegacy;
    if (restoredFromLegacy != nullptr) *restoredFromLegacy = false;
    const std::string typeId = plugin != nullptr && plugin->typeId() != nullptr ? plugin->typeId() : "";
    if (plugin == nullptr || cable >= HostedStateBook::kCables || !isValidParameterId(instanceId) || typeId.empty()) {
        return HostedStateRestoreStatus::DroppedState;
    }
    const std::vector<StateCandidate> candidates =
        chainSlotStateCandidates(cable, instanceId, typeId, hasLegacy, legacySourceVersion, position, legacyIdentity);
    // addCandidate drops an empty path, which would move an older name to the front and make it
    // the migration target. Comparing with the expected path stops that.
    if (candidates.empty() || candidates.front().path !=
                                  hostedStatePath(chainStateFileName(cable, instanceId, typeId))) {
        return HostedStateRestoreStatus::DroppedState;
    }
    RestoreWords words;
    words.kindWord = u"effect";
    words.logCorrupt = [&](const std::string& why) {
        logNarrow("[Engine] Effect state is corrupt (cable %u pos %u): %s; quarantining it and keeping the effect\n",
                  cable, position, why.c_str());
    };
    words.logUnreadable = [&](const std::string& why) {
        logNarrow("[Engine] Effect state present but could not be read (cable %u pos %u): %s; leaving it in place\n",
                  cable, position, why.c_str());
    };
    words.logMigrationFailed = [](const std::string& why) {
        logNarrow("[Engine] Could not migrate legacy effect state: %s\n", why.c_str());
    };
    words.logApplyThrew = [&] { logNarrow("[Engine] Chain slot setState threw (cable %u pos %u)\n", cable, position); };
    words.logRestored = [&](std::size_t size) {
        logNarrow("[Engine] Restored chain slot state (cable %u pos %u, %zu bytes)\n", cable, position, size);
    };
    words.logRefused = [&](std::size_t size) {
        logNarrow(
            "[Engine] Effect refused its saved state (cable %u pos %u, %zu bytes); quarantining it and keeping the "
            "plugin\n",
            cable, position, size);
    };
    words.logFaulted = [&](std::size_t size) {
        logNarrow(
            "[Engine] Effect FAULTED applying its saved state (cable %u pos %u, %zu bytes); leaving the state file in "
            "place and failing closed\n",
            cable, position, size);
    };
    words.forgetRecord = [&] { book.chainStateRecords[cable].erase(chainStateKey(instanceId, typeId)); };
    const RestoreResult result = restoreFromCandidates(book, cable, plugin, candidates, words, hasLegacy);
    if (legacyPending != nullptr) *legacyPending = result.legacyPending;
    // Requires that the plug-in accepted the bytes. It can be true together with legacyPending,
    // when the state was applied but its rewrite failed.
    if (restoredFromLegacy != nullptr) {
        *restoredFromLegacy = result.status == HostedStateRestoreStatus::Restored && result.fromOtherFile;
    }
    return result.status;
}

HostedStateRestoreStatus restoreChannelInstrumentState(HostedStateBook& book, std::uint32_t cable,
                                                       const std::string& format, const std::string& modulePath,
                                                       instruments::IInstrument* instrument,
                                                       const std::string& classId) {
    if (instrument == nullptr || cable >= HostedStateBook::kCables) return HostedStateRestoreStatus::DroppedState;
    // These formats have no state file here, so no path is built for them.
    if (format.empty() || format == "builtin") return HostedStateRestoreStatus::NoSavedState;
    const std::string typeId = instrument->typeId() != nullptr ? instrument->typeId() : "";
    // With a type id, that id is both key and identity and the plug-in path is empty. Without one,
    // the module path is the key and the format serves as identity, so the module path must match
    // as well.
    const std::string& key = typeId.empty() ? modulePath : typeId;
    const std::string identity = typeId.empty() ? format : typeId;
    const std::string pluginPath = typeId.empty() ? modulePath : "";
    std::vector<StateCandidate> candidates;
    const std::u16string currentPath = instrumentStatePath(cable, format, key);
    // Checked before the list is built, for otherwise an older name would become the first entry
    // and the migration target.
    if (currentPath.empty()) return HostedStateRestoreStatus::DroppedState;
    addCandidate(candidates, currentPath, identity, pluginPath);
    addCandidate(candidates, legacyInstrumentStatePath(cable, format, key), identity, pluginPath);
    if (!classId.empty() && classId != typeId) {
        addCandidate(candidates, instrumentStatePath(cable, format, classId), classId, "");
        addCandidate(candidates, legacyInstrumentStatePath(cable, format, classId), classId, "");
    }
    // Looks up the same key, identity and plug-in path that are used above when no type id is
    // known, so state stored in that form is still found once the instrument reports one.
    if (!typeId.empty() && !modulePath.empty()) {
        addCandidate(candidates, instrumentStatePath(cable, format, modulePath), format, modulePath);
        addCandidate(candidates, legacyInstrumentStatePath(cable, format, modulePath), format, modulePath);
    }
    RestoreWords words;
    words.kindWord = u"instrument";
    words.logCorrupt = [&](const std::string& why) {
        logNarrow("[Engine] Instrument state is corrupt (cable %u): %s; quarantining it and keeping the instrument\n",
                  cable, why.c_str());
    };
    words.logUnreadable = [&](const std::string& why) {
        logNarrow("[Engine] Instrument state present but could not be read (cable %u): %s; leaving it in place\n",
                  cable, why.c_str());
    };
    words.logMigrationFailed = [](const std::string& why) {
        logNarrow("[Engine] Could not migrate legacy instrument state: %s\n", why.c_str());
    };
    words.logBeforeApply = [&](std::size_t size) {
        logNarrow("[Engine] Restoring instrument state (cable %u, %zu bytes)...\n", cable, size);
    };
    words.logApplyThrew = [&] { logNarrow("[Engine] Instrument setState threw (cable %u)\n", cable); };
    words.logRestored = [&](std::size_t) { logNarrow("[Engine] Instrument state restored (cable %u)\n", cable); };
    words.logRefused = [&](std::size_t size) {
        logNarrow(
            "[Engine] Instrument refused its saved state (cable %u, %zu bytes); quarantining it and keeping the "
            "instrument\n",
            cable, size);
    };
    words.logFaulted = [&](std::size_t size) {
        logNarrow(
            "[Engine] Instrument FAULTED applying its saved state (cable %u, %zu bytes); leaving the state file in "
            "place and failing closed\n",
            cable, size);
    };
    // Must be a callable even though it does nothing, because the shared template invokes it
    // without a check.
    words.forgetRecord = [] {};
    // Instruments have no legacy slot fields, so the flag is false and only the status is passed
    // on.
    return restoreFromCandidates(book, cable, instrument, candidates, words, false).status;
}

}  // namespace kova
