// The telemetry client's persisted state, "telemetry-v2.json": the user's choices, the last
// consent record seen, the consent change waiting to be sent and the crash-dump claims. Read
// strictly (any fault refuses the whole file) and written in the compact sorted form.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

inline constexpr const char* kTelemetryStateSchema = "kova.telemetry-client-state.v1";
inline constexpr std::size_t kMaxStateFileBytes = 131072;
inline constexpr std::size_t kMaxDumpRecords = 64;
inline constexpr juce::int64 kMaxDumpBytes = 26214400;

struct ConsentOperation {
    juce::String kind;  // empty (none), "consent" or "revoke"
    juce::String id;    // the idempotency key of every attempt
    juce::String body;  // the exact bytes every attempt sends
    bool pending() const { return kind.isNotEmpty(); }
};

struct CrashDumpRecord {
    juce::String sha256;
    juce::String buildSha256;
    juce::String component;
    juce::String claimOperation;
    juce::String uploadOperation;
    juce::String claimId;
    juce::String phase = "claim";
    juce::String fingerprintSha256;
    juce::String fileIdentity;
    juce::int64 bytes = 0;
    juce::int64 mtimeMs = 0;
    juce::int64 createdAtMs = 0;
    juce::int64 consentRevision = 0;
    juce::int64 expiresAtMs = 0;
    juce::int64 completedAtMs = 0;
    bool committedThisRun = false;  // not persisted
};

struct TelemetryClientState {
    juce::String subject;
    bool explicitChoice = false;
    bool events = false;
    bool crashes = false;
    bool offAcknowledged = false;
    bool paused = false;
    bool intentPending = false;
    juce::int64 revision = 0;
    juce::int64 choiceAtMs = 0;
    juce::int64 consentAtMs = 0;
    ConsentOperation operation;
    std::vector<CrashDumpRecord> dumps;
};

// The file's bytes → state; false on any fault (size, UTF-8, grammar, a missing or malformed
// key, an operation whose body is not the one its fields rebuild, a bad dump record).
bool parseTelemetryState(const void* data, std::size_t size, TelemetryClientState& out);
// The state as the file holds it (throws as writeTelemetryJson does).
juce::String writeTelemetryState(const TelemetryClientState& state);
