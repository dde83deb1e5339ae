/*
 * Asks the release authority over HTTPS about one planned component and hands back the archive
 * size it confirmed. authorizeRelease checks the channel, opens a WinHTTP session, connection and
 * request, collects the bounded body of a 200 answer and leaves the comparison with the plan to
 * checkReleaseAnswer. Before each network step setHttpsDeadline cuts the time-outs to what is left
 * of one budget counted from the start of the attempt. The caller's size becomes non-zero only
 * after the whole answer has matched.
 */
#include "updater/release/release_authority.h"

#include <string>

#include "kova/build_settings.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"
#include "updater/release/release_rules.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

// Owns one WinHTTP handle and closes it on every return path. Copying is deleted because two
// owners would close the same handle twice. Locals are destroyed in reverse order, so in
// authorizeRelease the request closes before its connection, and the connection before the
// session.
class Handle {
public:
    explicit Handle(p::HINTERNET handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) p::WinHttpCloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    p::HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    p::HINTERNET handle_;
};

unsigned long lastError() { return static_cast<unsigned long>(p::GetLastError()); }

}  // namespace

// Works from the absolute start, not from the previous step, so the steps share one budget: 12000
// ms after the start, 18000 ms remain for whatever follows.
bool setHttpsDeadline(std::uint64_t startMs, p::HINTERNET request, const char16_t* phase) {
    const std::uint64_t now = p::GetTickCount64();
    // A start later than now counts as no time elapsed; the unsigned subtraction would otherwise
    // wrap to a huge value and expire the deadline at once.
    const std::uint64_t elapsed = now >= startMs ? now - startMs : 0;
    std::uint64_t remaining = elapsed >= kReleaseDeadlineMs ? 0 : kReleaseDeadlineMs - elapsed;
    if (remaining > 2147483647) remaining = 2147483647;
    // Nothing left has to fail here, because WinHTTP takes a time-out of 0 as waiting without
    // limit.
    if (elapsed >= kReleaseDeadlineMs || remaining == 0) {
        logLine(u"release authorization: total HTTPS deadline expired during %s", phase);
        return false;
    }
    const int ms = static_cast<int>(remaining);
    if (!p::WinHttpSetTimeouts(request, ms, ms, ms, ms)) {
        logLine(u"release authorization: could not set %s deadline", phase);
        return false;
    }
    return true;
}

bool authorizeRelease(const PlanComponent& component, std::u16string_view channel, std::uint64_t& size) {
    // Cleared before the first check so that every refusal below leaves 0.
    size = 0;
    const std::uint64_t start = p::GetTickCount64();
    // The channel goes into the query string unescaped, so it must pass this test before the path
    // is built.
    if (!isValidChannel(channel)) {
        logLine(u"release authorization: refusing invalid channel scope");
        return false;
    }
    const char16_t* name = component.component.c_str();
    const char16_t* version = component.version.c_str();
    Handle session(p::WinHttpOpen(kReleaseUserAgent, p::WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0));
    if (!session) {
        logLine(u"release authorization: WinHttpOpen failed (0x%08lX)", lastError());
        return false;
    }
    // Starting values for what is opened from this session; setHttpsDeadline replaces them on the
    // request before it is sent.
    if (!p::WinHttpSetTimeouts(session.get(), 10000, 10000, 10000, 15000)) {
        logLine(u"release authorization: could not set initial HTTP timeouts");
        return false;
    }
    const std::u16string host = p::widen(kova::build::releaseAuthorityHost);
    Handle connection(p::WinHttpConnect(session.get(), host.c_str(), p::INTERNET_DEFAULT_HTTPS_PORT, 0));
    if (!connection) {
        logLine(u"release authorization: WinHttpConnect failed (0x%08lX)", lastError());
        return false;
    }
    const std::u16string path = releaseRequestPath(component.component, component.version, channel);
    Handle request(p::WinHttpOpenRequest(connection.get(), u"GET", path.c_str(), nullptr, nullptr, nullptr,
                                         p::WINHTTP_FLAG_SECURE));
    if (!request) {
        logLine(u"release authorization: WinHttpOpenRequest failed (0x%08lX)", lastError());
        return false;
    }
    // With redirects off, a 302 comes back as its own status and fails the test for 200, instead
    // of another address answering for the authority.
    p::DWORD never = p::WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!p::WinHttpSetOption(request.get(), p::WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
        logLine(u"release authorization: could not disable redirects");
        return false;
    }
    if (!setHttpsDeadline(start, request.get(), u"send")) return false;
    if (!p::WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0)) {
        logLine(u"release authorization: HTTPS request failed (0x%08lX)", lastError());
        return false;
    }
    if (!setHttpsDeadline(start, request.get(), u"response headers") ||
        !p::WinHttpReceiveResponse(request.get(), nullptr)) {
        logLine(u"release authorization: HTTPS request failed (0x%08lX)", lastError());
        return false;
    }
    p::DWORD status = 0;
    p::DWORD statusSize = sizeof status;
    if (!p::WinHttpQueryHeaders(request.get(), p::WINHTTP_QUERY_STATUS_CODE | p::WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                &status, &statusSize, nullptr)) {
        // A status that cannot be read becomes 0 and is refused like any other status but 200.
        status = 0;
    }
    if (status != 200) {
        logLine(u"release authorization: server returned HTTP %lu for %s %s", static_cast<unsigned long>(status), name,
                version);
        return false;
    }
    std::string body;
    // The deadline is set afresh before both calls of each round, so a body arriving in small
    // pieces cannot prolong the attempt by restarting the time-outs.
    for (;;) {
        if (!setHttpsDeadline(start, request.get(), u"body availability")) return false;
        p::DWORD available = 0;
        if (!p::WinHttpQueryDataAvailable(request.get(), &available)) return false;
        if (available == 0) break;
        // Tested before the buffer grows, which bounds the memory used: 65000 bytes held plus 536
        // available passes, plus 537 is refused.
        if (body.size() + available > kMaxReleaseAnswerBytes) {
            logLine(u"release authorization: oversized server response");
            return false;
        }
        if (!setHttpsDeadline(start, request.get(), u"body read")) return false;
        const std::size_t at = body.size();
        body.resize(at + available);
        p::DWORD read = 0;
        if (!p::WinHttpReadData(request.get(), body.data() + at, available, &read)) return false;
        // A read may deliver fewer bytes than were available; the unused tail is cut off so that
        // no zero bytes end up inside the JSON.
        body.resize(at + read);
    }
    std::uint64_t answered = 0;
    switch (checkReleaseAnswer(body, component.component, component.version, channel, component.sha256, answered)) {
        case ReleaseAnswer::Malformed: logLine(u"release authorization: malformed server response"); return false;
        case ReleaseAnswer::Mismatch:
            logLine(u"release authorization: response does not match plan for %s %s", name, version);
            return false;
        case ReleaseAnswer::Matches: break;
    }
    size = answered;
    logLine(u"release authorization: HTTPS-authorized %s %s (%llu bytes)", name, version,
            static_cast<unsigned long long>(answered));
    return true;
}

}  // namespace kova::updater
