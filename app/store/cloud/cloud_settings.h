// The page's settings document in the store's cloud: its validity rule, the account id text,
// the cloud status, and the read and write of the one cloud file through the bridge.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kova::steam {

inline constexpr std::size_t kSettingsDocumentMaxBytes = 8388608;

// At least 2 and at most 8 MiB of UTF-8 that the cloud read accepts, no deeper than the
// tree's nesting bound, one JSON object with nothing but white space around it, "schema" the
// string "com.kova.settings" and "version" written as the integer 2. Sizes are checked before
// anything is parsed. The read, the write and the conflict copy all judge by this one rule.
bool isValidSettingsDocument(const juce::String& text);
// How many texts passed the size rule and were read further so far (the size rule's tests).
int settingsDocumentParseCount();

// Well-formed UTF-8 up to the first 0 byte: no overlong forms, no surrogates, nothing above
// U+10FFFF, and every byte after a lead byte a continuation byte.
bool isCloudUtf8(const std::uint8_t* bytes, std::size_t size);

// 1 to 20 decimal digits whose value fits 64 bits; 0 for anything else.
std::uint64_t parseSteamAccountId(const juce::String& text);

enum CloudReadResult : int { cloud_read_ok = 0, cloud_read_missing = 1, cloud_read_unavailable = 2, cloud_read_invalid = 3 };
const char* cloudReadResultName(int result);

enum CloudWriteResult : int {
    cloud_write_ok = 0,
    cloud_write_unavailable = 1,
    cloud_write_disabled = 2,
    cloud_write_too_large = 3,
    cloud_write_quota_exceeded = 4,
    cloud_write_invalid = 5,
};
const char* cloudWriteResultName(int result);

struct CloudStatus {
    juce::String accountId;
    bool statusValid = false;
    bool accountEnabled = false;
    bool appEnabled = false;
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    bool fileExists = false;
    std::int64_t fileBytes = 0;
    std::int64_t fileTimestamp = 0;
};

CloudStatus queryCloudStatus();
juce::var cloudStatusToJson(const CloudStatus& status);

// The document in the cloud file's bytes as the bridge read them: "invalid" unless they are
// 2 to 8 MiB, UTF-8 and a settings document (the text ends at a 0 byte).
CloudReadResult cloudDocumentOfBytes(const std::uint8_t* bytes, std::size_t size, juce::String& text);

// The cloud file of the signed-in account named by `accountId`, checked again after the read.
CloudReadResult readCloudSettingsDocument(juce::String& text, const juce::String& accountId);
// A cloud file that the read would refuse is kept as it is in the settings folder, as
// "cloud-refused-YYYYMMDD-HHMMSS[-n].json", before the write replaces it; when it cannot be
// read or kept, nothing is written and the answer is "steam_unavailable".
CloudWriteResult writeCloudSettingsDocument(const juce::String& text, const juce::String& accountId);

// Runs between a read and the second account check (tests change the account there).
void setBeforeAccountRecheckForTests(std::function<void()> hook);

}  // namespace kova::steam
