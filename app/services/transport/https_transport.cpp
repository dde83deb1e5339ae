/*
 * Runs one synchronous HTTPS exchange over WinHTTP and turns a failure into a short error word.
 * execute checks the request, opens the session, connection and request handles in turn, sends the
 * body and reads the answer piece by piece, asking Exchange about the deadline and the cancel flag
 * between steps. SlotHold publishes the request handle in inFlight_, where close can take it from
 * another thread and make a blocked call fail. Whichever side takes the handle out of the slot
 * closes it.
 */
#include "app/services/transport/https_transport.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/transport/service_url_policy.h"
#include "kova/build_settings.h"
#include "kova/platform/text.h"
#include "kova/platform/win_http.h"
#include "kova/text/text_from_utf8.h"

namespace p = kova::platform;

namespace {

constexpr int kTransportReadPiece = 8192;
constexpr juce::uint32 kLongestRetryAfter = 3600;

// Not through juce::String::toUTF16: it writes its conversion into the string's shared
// buffer, and the base URL is read by every exchange, one of them possibly on another thread.
std::u16string wide(const juce::String& text) {
    std::u16string out;
    if (!p::utf8ToUtf16(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()), out)) out.clear();
    return out;
}

// The handles of one exchange, closed on every way out.
struct Handles {
    p::HINTERNET session = nullptr;
    p::HINTERNET connection = nullptr;
    // The connection was opened from the session, so it is closed first. In execute SlotHold is
    // declared after Handles, which closes the request before both.
    ~Handles() {
        if (connection != nullptr) p::WinHttpCloseHandle(connection);
        if (session != nullptr) p::WinHttpCloseHandle(session);
    }
};

// The request handle: put into the transport's slot only when it is empty, and taken back
// out at the end; closed here only when `close` did not take it first.
class SlotHold {
public:
    explicit SlotHold(std::atomic<void*>& slot) : slot_(slot) {}
    ~SlotHold() {
        if (request_ == nullptr) return;
        void* expected = request_;
        if (held_) {
            // When `close` has emptied the slot, the compare fails and the handle is not closed a
            // second time.
            if (slot_.compare_exchange_strong(expected, nullptr)) p::WinHttpCloseHandle(request_);
        } else {
            p::WinHttpCloseHandle(request_);
        }
    }
    void own(p::HINTERNET request) { request_ = request; }
    bool take() {
        void* expected = nullptr;
        // Succeeds only on an empty slot, so a second exchange on the same transport is refused
        // instead of overwriting the first one's handle.
        held_ = slot_.compare_exchange_strong(expected, request_);
        return held_;
    }
    p::HINTERNET request() const { return request_; }

private:
    std::atomic<void*>& slot_;
    p::HINTERNET request_ = nullptr;
    bool held_ = false;
};

class Exchange {
public:
    Exchange(const HttpsRequest& request, HttpsResponse& response, ServiceClock& clock)
        : request_(request), response_(response), clock_(clock) {}

    void start() { start_ = clock_.monotonicMs(); }

    // Whole milliseconds left of the total; below 1 is run out.
    juce::int64 remaining() const {
        // With a total of 5000 and 1200 ms gone since start, the result below is 3800.
        if (request_.totalTimeoutMs < 1) return 0;
        return request_.totalTimeoutMs - (clock_.monotonicMs() - start_);
    }

    // Status and Retry-After stay as they are, so a refused redirect still shows its code. The
    // false result lets execute fail and return in one statement.
    bool fail(const char* word) {
        response_.body.clear();
        response_.error = word;
        return false;
    }

    // A set cancel flag stops the exchange here.
    bool cancelled() {
        if (request_.cancelFlag == nullptr || !request_.cancelFlag->load()) return false;
        fail("cancelled");
        return true;
    }

    // Before a phase: cancellation, the deadline, then all four time-outs set to what is left.
    bool gate(p::HINTERNET handle, const char* phase) {
        if (cancelled()) return false;
        const juce::int64 left = remaining();
        // Also keeps 0 away from WinHttpSetTimeouts, which would take it as no time-out at all.
        if (left < 1) return fail((juce::String("total_timeout_") + phase).toRawUTF8());
        const int limit = static_cast<int>(std::min<juce::int64>(left, 120000));
        if (!p::WinHttpSetTimeouts(handle, limit, limit, limit, limit)) return fail("timeout_setup_failed");
        return true;
    }

private:
    const HttpsRequest& request_;
    HttpsResponse& response_;
    ServiceClock& clock_;
    juce::int64 start_ = 0;
};

}  // namespace

// The clock is held by reference, so one that is passed in must outlive the transport.
WinHttpTransport::WinHttpTransport(const juce::String& url, ServiceClock* clock)
    : baseUrl_(url == kova::build::serviceBaseUrl ? url : juce::String()),
      clock_(clock != nullptr ? *clock : systemServiceClock()) {}

bool WinHttpTransport::execute(const HttpsRequest& request, HttpsResponse& response) {
    response = HttpsResponse{};
    Exchange exchange(request, response, clock_);
    if (exchange.cancelled()) return false;
    if (!isValidHttpsRequest(request) || !isAllowedServiceUrl(baseUrl_)) return exchange.fail("invalid_request");
    if (exchange.cancelled()) return false;
    // The deadline starts after validation, so hashing a large body does not use up its time.
    exchange.start();

    const std::u16string url = wide(baseUrl_);
    char16_t host[256] = {};
    p::URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    // Only the host is used from the base URL; embedded credentials, other schemes and other ports
    // are refused. A host of 255 characters still leaves room for the terminator in the 256-unit
    // buffer.
    if (!p::WinHttpCrackUrl(url.c_str(), static_cast<p::DWORD>(url.size()), p::ICU_REJECT_USERPWD, &parts) ||
        parts.nScheme != p::INTERNET_SCHEME_HTTPS || parts.nPort != p::INTERNET_DEFAULT_HTTPS_PORT ||
        parts.dwHostNameLength < 1 || parts.dwHostNameLength > 255) {
        return exchange.fail("invalid_authority");
    }

    Handles handles;
    const std::u16string agent = wide(juce::String("KOVA/") + kova::build::applicationVersion);
    handles.session = p::WinHttpOpen(agent.c_str(), p::WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    if (handles.session == nullptr) return exchange.fail("open_failed");
    const juce::int64 left = exchange.remaining();
    if (left < 1) return exchange.fail("total_timeout_open");
    const int total = static_cast<int>(std::min<juce::int64>(left, 120000));
    const int phase = static_cast<int>(std::min<juce::int64>(request.phaseTimeoutMs, total));
    if (!p::WinHttpSetTimeouts(handles.session, phase, phase, total, total)) return exchange.fail("timeout_setup_failed");

    handles.connection = p::WinHttpConnect(handles.session, host, p::INTERNET_DEFAULT_HTTPS_PORT, 0);
    if (handles.connection == nullptr) return exchange.fail("connect_failed");
    if (exchange.remaining() < 1) return exchange.fail("total_timeout_connect");

    const std::u16string method = wide(request.method);
    const std::u16string path = wide(request.path);
    p::LPCWSTR accept[] = {u"application/json", nullptr};
    SlotHold slot(inFlight_);
    slot.own(p::WinHttpOpenRequest(handles.connection, method.c_str(), path.c_str(), nullptr, nullptr, accept,
                                   p::WINHTTP_FLAG_SECURE));
    if (slot.request() == nullptr) return exchange.fail("request_failed");
    if (!slot.take()) return exchange.fail("request_busy");
    // A canceller that set the flag and called `close` before take found an empty slot and closed
    // nothing; this check catches that case before anything is sent.
    if (exchange.cancelled()) return false;
    const p::HINTERNET handle = slot.request();

    // WinHTTP can follow redirects by itself; with this policy a 3xx answer comes back as it is
    // and is refused below.
    p::DWORD never = p::WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!p::WinHttpSetOption(handle, p::WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
        return exchange.fail("redirect_policy_failed");
    }
    for (const auto& [name, value] : request.headers) {
        // validHeaders has refused line breaks in names and values, so each pair makes exactly one
        // line.
        const std::u16string line = wide(name + ": " + value + "\r\n");
        if (!p::WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<p::DWORD>(line.size()),
                                         p::WINHTTP_ADDREQ_FLAG_ADD | p::WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return exchange.fail("header_failed");
        }
    }

    // WinHTTP needs the body to stay in place until the response has arrived, and this copy lives
    // to the end of execute. Validation has made sure that a binary body comes with an empty text
    // body.
    std::vector<char> body;
    if (request.binaryBody != nullptr) {
        const auto* bytes = static_cast<const char*>(request.binaryBody->getData());
        body.assign(bytes, bytes + request.binaryBody->getSize());
    } else if (request.body.isNotEmpty()) {
        const char* text = request.body.toRawUTF8();
        body.assign(text, text + request.body.getNumBytesAsUTF8());
    }

    if (!exchange.gate(handle, "send")) return false;
    if (exchange.cancelled()) return false;
    // At most 26214400 after validation, which fits a DWORD. It is passed both as the bytes given
    // now and as the whole length, because nothing is written later.
    const auto size = static_cast<p::DWORD>(body.size());
    if (!p::WinHttpSendRequest(handle, nullptr, 0, body.empty() ? nullptr : body.data(), size, size, 0)) {
        return exchange.fail("send_failed");
    }
    if (!exchange.gate(handle, "headers")) return false;
    if (!p::WinHttpReceiveResponse(handle, nullptr)) return exchange.fail("receive_failed");
    if (exchange.cancelled()) return false;

    p::DWORD status = 0, length = sizeof status;
    if (!p::WinHttpQueryHeaders(handle, p::WINHTTP_QUERY_STATUS_CODE | p::WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                &length, nullptr)) {
        return exchange.fail("status_failed");
    }
    response.status = status;
    p::DWORD retryAfter = 0;
    // The query overwrites `length`, so it is set again for the second value.
    length = sizeof retryAfter;
    // A missing or non-numeric Retry-After fails this query and leaves 0, which is no error; 7200
    // is cut to 3600.
    if (p::WinHttpQueryHeaders(handle, p::WINHTTP_QUERY_RETRY_AFTER | p::WINHTTP_QUERY_FLAG_NUMBER, nullptr, &retryAfter,
                               &length, nullptr)) {
        response.retryAfterSeconds = std::min(retryAfter, kLongestRetryAfter);
    }
    if (status >= 300 && status <= 399) return exchange.fail("redirect_rejected");

    juce::MemoryOutputStream received(256);
    std::vector<char> buffer(kTransportReadPiece);
    for (;;) {
        if (!exchange.gate(handle, "body")) return false;
        p::DWORD available = 0;
        const bool asked = p::WinHttpQueryDataAvailable(handle, &available);
        // A wait cut by the deadline is the deadline's; a body that stopped otherwise failed.
        if (exchange.remaining() < 1) return exchange.fail("total_timeout_body");
        if (!asked) return exchange.fail("read_failed");
        if (available == 0) {
            if (exchange.cancelled()) return false;
            // A body that is not UTF-8 is no text: it reaches the caller empty, which no reader takes.
            kova::text::textFromUtf8(static_cast<const char*>(received.getData()), received.getDataSize(),
                                     response.body);
            return true;
        }
        const juce::uint64 held = received.getDataSize();
        // Refused before the bytes are read: with a limit of 98304 and 98000 held, 400 available
        // fail while 304 pass.
        if (request.responseLimit < held || held + available > request.responseLimit) {
            return exchange.fail("response_too_large");
        }
        // Takes what was announced in pieces of at most 8192, so 20000 bytes need at least three
        // reads. The gate runs before each one, so a slow server gets only the time still left,
        // not a fresh time-out per read.
        while (available > 0) {
            if (!exchange.gate(handle, "body")) return false;
            if (exchange.cancelled()) return false;
            p::DWORD got = 0;
            const auto wanted = std::min<p::DWORD>(available, kTransportReadPiece);
            // A read of 0 bytes would leave `available` unchanged and the loop turning, so it
            // counts as a failure.
            if (!p::WinHttpReadData(handle, buffer.data(), wanted, &got) || got == 0) return exchange.fail("read_failed");
            if (exchange.cancelled()) return false;
            if (!received.write(buffer.data(), got)) return exchange.fail("allocation_failed");
            available -= got;
        }
    }
}

void WinHttpTransport::close() {
    // The swap empties the slot in the same step, so two callers cannot both close the handle.
    // With no exchange in flight nothing happens, and later exchanges still run.
    if (void* request = inFlight_.exchange(nullptr); request != nullptr) p::WinHttpCloseHandle(request);
}
