// The service's SHA-256 of the application and engine components of this build, asked for
// once the pipeline needs them and fixed for the run once answered.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <initializer_list>

#include "app/services/transport/https_request.h"

namespace kova::app::telemetry {

class BuildReferenceResolver {
public:
    BuildReferenceResolver(juce::String cohortDigest, juce::String channel, juce::String appVersion,
                           juce::String engineVersion, std::function<bool(const HttpsRequest&, HttpsResponse&)> send,
                           std::function<juce::int64()> clock = {});

    // "app" or "engine": 64 lower-case hex digits, or empty (then no new request for 60 s).
    juce::String resolve(const juce::String& component);

private:
    juce::String cohortDigest_;
    juce::String channel_;
    juce::String appVersion_;
    juce::String engineVersion_;
    std::function<bool(const HttpsRequest&, HttpsResponse&)> send_;
    std::function<juce::int64()> clock_;
    juce::int64 nextAttemptMs_ = 0;
    juce::String appReference_;
    juce::String engineReference_;
};

}  // namespace kova::app::telemetry

bool parseBuildReferenceAnswer(const juce::String& body, const juce::String& cohortDigest, const juce::String& channel,
                               const juce::String& appVersion, const juce::String& engineVersion,
                               juce::String& appReference, juce::String& engineReference);

// As many properties as names, every name among them (methods do not count).
bool hasExactKeys(const juce::var& object, std::initializer_list<const char*> names);
