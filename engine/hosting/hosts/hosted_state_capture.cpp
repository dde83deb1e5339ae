/*
 * Saves the state of hosted instruments and effects to files, writing only when there is something
 * new. Both savers take the book's mutex, ask the plug-in for its chunk, and drop it if it is
 * empty, too large, unchanged or held back for an unread file. Only after a successful write is
 * the digest recorded, and the next capture compares against it. True means saved or nothing to
 * save; false means the state could not be stored now.
 */
#include "engine/hosting/hosts/hosted_state_capture.h"

#include <string_view>
#include <vector>

#include "engine/process/engine_log.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "engine/process/persistence/json.h"

namespace kova {

namespace {

std::string_view bytes(const std::vector<std::uint8_t>& blob) {
    return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

// The too-large back-off: true to skip this capture. A reported change ends the back-off.
bool skipOversized(HostedStateBook& book, std::atomic<std::uint32_t>& changedMask, std::uint32_t cable,
                   bool& tooLarge, std::uint64_t retryAfterTick) {
    if (!tooLarge) return false;
    const std::uint32_t bit = 1u << cable;
    // Only this cable's bit is cleared, in one atomic step, so reports for other cables survive;
    // cable 3 uses bit value 8. The caller has checked the cable against kCables, which keeps the
    // shift in range.
    const bool changed = (changedMask.fetch_and(~bit) & bit) != 0;
    if (!changed && book.tick() < retryAfterTick) return true;
    tooLarge = false;
    return false;
}

// Starts the back-off after a chunk above the cap; true the first time, when it is logged.
bool startOversizedBackoff(HostedStateBook& book, StateCaptureRecord& record) {
    record.tooLarge = true;
    // With a tick of 1,000,000 ms, captures are skipped until 1,600,000, and the one at exactly
    // that tick is tried again.
    record.retryAfterTick = book.tick() + HostedStateBook::kTooLargeBackoffMs;
    if (record.tooLargeLogged) return false;
    record.tooLargeLogged = true;
    return true;
}

}  // namespace

bool saveInstrumentStateFile(HostedStateBook& book, std::uint32_t cable, const std::string& format,
                             const std::string& modulePath, instruments::IInstrument* instrument) {
    if (cable >= HostedStateBook::kCables) return false;
    // No instrument, a built-in one or one without a state chunk has nothing to save, which counts
    // as success.
    if (instrument == nullptr || format.empty() || format == "builtin" || !instrument->hasStateBlob()) return true;
    std::lock_guard<std::mutex> guard(book.hostedStateMutex);
    InstrumentStateRecord& record = book.instruments[cable];
    // Checked before getState, so a back-off also spares the cost of fetching a huge chunk.
    if (skipOversized(book, book.instrumentStateChangedMask, cable, record.tooLarge, record.retryAfterTick)) {
        return true;
    }
    std::vector<std::uint8_t> blob;
    if (!instrument->getState(blob)) {
        logNarrow("[Engine] Hosted instrument state capture failed (cable %u)\n", cable);
        return false;
    }
    if (blob.empty()) return true;
    // A chunk of exactly the cap still passes.
    if (blob.size() > book.sizeCap) {
        if (startOversizedBackoff(book, record)) {
            logNarrow(
                "[Engine] Instrument state chunk is too large to persist (cable %u, %zu bytes > %llu); skipping this "
                "instrument's autosave\n",
                cable, blob.size(), static_cast<unsigned long long>(book.sizeCap));
        }
        return true;
    }
    Sha256Digest digest{};
    const bool digested = hashStateBlob(bytes(blob), digest);
    // The valid flag matters because a fresh record holds a zeroed digest that stands for no
    // written chunk.
    if (digested && record.valid && record.digest == digest) return true;
    const std::string typeId = instrument->typeId() != nullptr ? instrument->typeId() : "";
    // An instrument without a type id is filed under its module path, and the write below then
    // stores format and path in place of the type id.
    const std::string& key = typeId.empty() ? modulePath : typeId;
    const std::u16string path = instrumentStatePath(cable, format, key);
    if (path.empty()) {
        logNarrow("[Engine] Failed to resolve instrument-state path (cable %u)\n", cable);
        return false;
    }
    // The held file stays as it is and the record is left alone, so the next capture asks again.
    if (book.unreadStateHeld(path, digested, digest)) return true;
    std::string error;
    const bool written = typeId.empty() ? writeHostedStateFile(path, format, modulePath, bytes(blob), &error)
                                        : writeHostedStateFile(path, typeId, "", bytes(blob), &error);
    if (!written) {
        logNarrow("[Engine] Failed to save instrument state (cable %u): %s\n", cable, error.c_str());
        return false;
    }
    record.digest = digest;
    // If hashing failed, the record stays invalid and the next capture writes again instead of
    // trusting an unset digest.
    record.valid = digested;
    logNarrow("[Engine] Saved instrument state (cable %u, %zu bytes)\n", cable, blob.size());
    return true;
}

// The effect-slot counterpart, with records keyed by instance and type. A slot whose state came
// from a legacy source is saved only after its migration, and its first successful write clears
// the legacy marks.
bool saveChainSlotState(HostedStateBook& book, std::uint32_t cable, std::uint32_t position, ChainSlot& slot) {
    if (cable >= HostedStateBook::kCables) return false;
    try {
        std::lock_guard<std::mutex> guard(book.hostedStateMutex);
        PluginBase* plugin = slot.plugin.get();
        if (plugin == nullptr || !plugin->hasStateBlob()) return true;
        const bool legacy = slot.legacyStateSourceVersion != 0;
        if (legacy && !slot.legacyStateMigrated) {
            logNarrow("[Engine] Deferring chain-state save while legacy migration is pending (cable %u pos %u)\n",
                      cable, position);
            return false;
        }
        const std::string typeId = plugin->typeId() != nullptr ? plugin->typeId() : "";
        // Without a type id and a valid instance id there is no file name or record key; such a
        // slot fails only if it does return a chunk.
        const bool nameable = !typeId.empty() && isValidParameterId(slot.instanceId);
        auto& records = book.chainStateRecords[cable];
        const std::string key = chainStateKey(slot.instanceId, typeId);
        if (nameable) {
            // Uses find so that merely looking does not create a record.
            auto found = records.find(key);
            if (found != records.end() &&
                skipOversized(book, book.chainStateChangedMask, cable, found->second.tooLarge,
                              found->second.retryAfterTick)) {
                return true;
            }
        }
        std::vector<std::uint8_t> blob;
        if (!plugin->getState(blob)) {
            logNarrow("[Engine] Hosted effect state capture failed (cable %u pos %u)\n", cable, position);
            return false;
        }
        // An empty chunk is fine for an ordinary slot, but a legacy slot still has state to carry
        // over, so it reports failure.
        if (blob.empty()) return !legacy;
        if (!nameable) return false;
        // Bounds the map: with 257 records, a further new key empties it first. The cost is lost
        // digests and back-offs, so those slots may be written again. It must run before the
        // reference below is taken.
        if (records.size() > HostedStateBook::kMaxChainRecords && records.count(key) == 0) records.clear();
        ChainStateRecord& record = records[key];
        if (blob.size() > book.sizeCap) {
            if (startOversizedBackoff(book, record)) {
                logNarrow(
                    "[Engine] Effect state chunk is too large to persist (cable %u pos %u, %zu bytes > %llu); skipping "
                    "this slot's autosave\n",
                    cable, position, blob.size(), static_cast<unsigned long long>(book.sizeCap));
            }
            return true;
        }
        // A chunk back under the cap ends the back-off and lets a later oversize be logged anew.
        record.tooLargeLogged = false;
        record.tooLarge = false;
        Sha256Digest digest{};
        const bool digested = hashStateBlob(bytes(blob), digest);
        // A legacy slot skips this shortcut, because its file must be written before the legacy
        // marks may go.
        if (!legacy && digested && record.valid && record.digest == digest) return true;
        const std::u16string path = hostedStatePath(chainStateFileName(cable, slot.instanceId, typeId));
        if (path.empty()) return false;
        if (book.unreadStateHeld(path, digested, digest)) return true;
        std::string error;
        if (!writeHostedStateFile(path, typeId, slot.instanceId, bytes(blob), &error)) {
            logNarrow("[Engine] Failed to save chain slot state (cable %u pos %u): %s\n", cable, position,
                      error.c_str());
            // After a failed write the old digest no longer vouches for the file, so the next
            // capture tries again even with an unchanged chunk.
            record.valid = false;
            return false;
        }
        record.digest = digest;
        record.valid = digested;
        if (legacy) {
            slot.legacyStateSourceVersion = 0;
            slot.legacyStateIdentity.clear();
            slot.legacyStateMigrated = false;
            // The slot's legacy fields have just changed, so the session is marked dirty; the
            // callback is optional.
            if (book.markSessionDirty) book.markSessionDirty();
        }
        logNarrow("[Engine] Saved chain slot state (cable %u pos %u, %zu bytes)\n", cable, position, blob.size());
        return true;
    } catch (...) {
        logNarrow("[Engine] Chain-slot state save threw (cable %u slot %u)\n", cable, slot.slotId);
        return false;
    }
}

}  // namespace kova
