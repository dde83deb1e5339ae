// The URL stream the service client reads: the operations of juce::WebInputStream it uses
// (JUCE's own class on Windows, through the alias below). On Linux it runs on libcurl's multi
// interface so that `cancel` from another thread cuts a call blocked in any phase, and on the
// world's network rules: "host:443" reaches the loopback port "$KOVA_SIM_ROOT/net/hosts" maps
// it to (an unmapped host does not resolve), only "trust/roots.pem" is trusted, proxies of the
// environment are ignored, HTTPS only, and redirects are never followed (a 3xx is a status).
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace kova::platform {

class ServiceStream {
public:
    // The URL's POST data, when it has some, is the request body.
    ServiceStream(const juce::URL& url, bool addParametersToRequestBody);
    ~ServiceStream();
    ServiceStream(const ServiceStream&) = delete;
    ServiceStream& operator=(const ServiceStream&) = delete;

    // Header lines, each ending in CR LF.
    ServiceStream& withExtraHeaders(const juce::String& headers);
    // Limits the connection and the TLS handshake; 0 or less leaves libcurl's default.
    ServiceStream& withConnectionTimeout(int timeoutMs);
    // Accepted for JUCE's signature; redirects are never followed here.
    ServiceStream& withNumRedirectsToFollow(int count);
    ServiceStream& withCustomRequestCommand(const juce::String& method);

    // Runs the request until the response headers are in. The listener is not supported here
    // (the client passes none).
    bool connect(void* listener = nullptr);
    bool isError() const;
    int getStatusCode() const { return status_; }
    juce::StringPairArray getResponseHeaders() const { return responseHeaders_; }
    // Up to `bytes` body bytes; 0 at the end of the body, after an error or a cancel.
    int read(void* buffer, int bytes);
    bool isExhausted() const;
    // Safe from any thread while the stream lives: the current or next call ends in error.
    void cancel();

private:
    struct Transfer;
    bool drive(bool (*done)(const Transfer&));

    juce::URL url_;
    juce::String headers_;
    juce::String method_;
    int connectTimeoutMs_ = 0;
    int status_ = 0;
    bool connected_ = false;
    juce::StringPairArray responseHeaders_;
    std::unique_ptr<Transfer> transfer_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace kova::platform
