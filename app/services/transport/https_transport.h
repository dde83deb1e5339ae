// The telemetry side's one HTTPS client: synchronous exchanges over WinHTTP with the build's
// service only, HTTPS on port 443, no redirects, every phase bounded by a share of one total
// deadline, and `close` from another thread to abort an exchange that is blocked.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

#include "app/services/transport/https_request.h"
#include "app/services/transport/service_clock.h"

class HttpsTransport {
public:
    virtual ~HttpsTransport() = default;
    // true when a response with a status outside 300..399 and its whole body came (4xx and 5xx
    // included: callers judge the status); false with the reason in the response's error word.
    virtual bool execute(const HttpsRequest& request, HttpsResponse& response) = 0;
    // Safe from any thread: the exchange in flight fails in the step that was waiting.
    virtual void close() = 0;
};

class WinHttpTransport final : public HttpsTransport {
public:
    // Keeps `url` only when it is the build's service base URL; any other leaves the transport
    // without one, and every exchange is then "invalid_request". The deadline is read from
    // `clock` (the system's when null).
    explicit WinHttpTransport(const juce::String& url, ServiceClock* clock = nullptr);
    ~WinHttpTransport() override = default;
    WinHttpTransport(const WinHttpTransport&) = delete;
    WinHttpTransport& operator=(const WinHttpTransport&) = delete;

    bool execute(const HttpsRequest& request, HttpsResponse& response) override;
    void close() override;

    const juce::String& baseUrl() const { return baseUrl_; }

private:
    juce::String baseUrl_;
    ServiceClock& clock_;
    std::atomic<void*> inFlight_{nullptr};
};
