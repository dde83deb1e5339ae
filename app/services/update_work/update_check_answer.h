// The update check's request paths and its strict reading of the service's answer.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

#include "app/services/update_client.h"

inline constexpr int kUpdaterProtocol = 3;
inline constexpr juce::int64 kMaxUpdateArchiveBytes = 536870912;

// Letters, digits and "_-.~()" stay; every other UTF-8 byte becomes %XX (upper case).
juce::String escapeUpdateQueryValue(const juce::String& value);

juce::String buildUpdateCheckPath(const juce::String& channel, const juce::String& rolloutKey, const juce::String& app,
                                  const juce::String& engine, const juce::String& driver, int protocol,
                                  const juce::String& osBuild);
juce::String buildUpdateDownloadPath(const juce::String& component, const juce::String& version,
                                     const juce::String& channel, int protocol);

// SHA-256 of "kova-update-rollout-v1:" and the lower-cased id, for a version-4 UUID text; else
// empty.
juce::String updateRolloutKey(const juce::String& installId);

// Both parse as version texts and are the same text.
bool versionsMatch(const juce::String& a, const juce::String& b);

// 30 s plus 128 KiB a second, between 60000 and 4126000 ms.
int updateDownloadTimeoutMs(juce::int64 size);

enum class UpdateAnswer { accepted, invalid, cohort };

struct UpdateAnswerJudgement {
    UpdateAnswer verdict = UpdateAnswer::invalid;
    std::vector<StagedUpdate> accepted;  // drivers beside app or engine already removed
    // Why the JSON door refused the text, empty when it read it.
    juce::String refusedJson;
};

// Asked for each entry of a component and version that failed here before; true holds it
// back (it is then skipped without further checks).
using HoldBack = std::function<bool(const juce::String& component, const juce::String& version)>;

// The answer's text against the installed versions object (its "channel", "app", "engine" and
// "driver").
UpdateAnswerJudgement judgeUpdateCheckAnswer(const juce::String& text, const juce::var& installed,
                                             const HoldBack& holdBack);
