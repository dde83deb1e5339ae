// Requests to the update and telemetry service over URL streams: one routine with a watchdog
// per request and a process-wide registry through which the telemetry thread's shutdown cuts
// every open stream, and its two wrappers (JSON text into memory, a file through ".part").
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

#include "app/services/transport/service_stream_alias.h"

struct ServiceRequest {
    juce::String path;                      // appended to the service base URL
    const void* body = nullptr;             // optional request body
    std::size_t bodySize = 0;
    juce::String contentType;               // empty: no Content-Type line
    int timeoutMs = 0;                      // connection time-out and limit on the whole request, >= 1
    juce::int64 responseLimit = 0;          // the most response bytes taken
    std::function<bool()> cancel;           // answering true stops the transfer as a failure
    juce::String extraHeaderLines;          // "Name: value\r\n"...
    juce::String method;                    // "", "GET" or "POST"
    int redirects = 0;
};

// true only for a 2xx status with the whole body read within the limit into `out`.
bool performServiceRequest(const ServiceRequest& request, juce::OutputStream& out, int* status = nullptr,
                           bool* completed = nullptr);

// GET of `path` into memory (1 MiB at most); `text` is what came, whatever the answer.
bool getServiceJson(const juce::String& path, juce::String& text, int timeoutMs,
                    const juce::String& extraHeaderLines = {});

// GET of `path` into `target` through its sibling "<name>.part"; a failure leaves no part file
// and the target untouched. The body may be shorter than `expectedSize`: callers verify.
bool downloadServiceFile(const juce::String& path, const juce::File& target, juce::int64 expectedSize, int timeoutMs,
                         std::function<bool()> cancel = {}, const juce::String& extraHeaderLines = {});

// The shutdown's cut: no request starts any more and every open stream is cancelled. Never
// undone in the product.
void stopServiceRequests();
bool serviceRequestsStopped();
// Tests run many shutdowns in one process.
void resetServiceRequestsForTesting();
// Streams open at the moment.
int openServiceStreamCount();
