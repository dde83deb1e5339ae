// One telemetry exchange with the service as the transport takes it, its answer, and the
// checks every request passes before anything is sent.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

struct HttpsRequest {
    juce::String method;   // "GET" or "POST"
    juce::String path;     // path and query, starting with "/"
    juce::String body;     // JSON text; empty for none
    juce::String subject;  // the installation the request is made for (a UUID text)
    std::shared_ptr<juce::MemoryBlock> binaryBody;  // octet-stream body, or null
    const std::atomic<bool>* cancelFlag = nullptr;  // set and true: the exchange stops, "cancelled"
    std::vector<std::pair<juce::String, juce::String>> headers;
    juce::uint32 phaseTimeoutMs = 0;  // name resolution and connecting
    juce::int32 totalTimeoutMs = 0;   // the whole exchange
    juce::uint64 responseLimit = 0;   // the largest body accepted
};

struct HttpsResponse {
    juce::uint32 status = 0;
    juce::String body;   // empty unless the exchange succeeded
    juce::String error;  // empty, or one short word
    juce::uint32 retryAfterSeconds = 0;  // the numeric Retry-After, at most 3600
};

// Method, path, sizes, time-outs and headers within their bounds; an octet-stream body only on
// its path, with its type and its lower-case SHA-256 among the headers.
bool isValidHttpsRequest(const HttpsRequest& request);
