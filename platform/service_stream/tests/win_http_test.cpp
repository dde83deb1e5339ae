// The WinHTTP subset against the fake update service process: URL splitting, one exchange
// phase by phase, the error numbers of each phase's failure, and a close from another thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kova/platform/win_http.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/loopback_port.h"

namespace {

using namespace kova::platform;

// Closes whatever it holds, as every caller of the API must.
struct Handles {
    // Null means not held. A test that closes a handle itself must set its field to null, or the
    // destructor would close it a second time.
    HINTERNET session = nullptr, connection = nullptr, request = nullptr;
    ~Handles() {
        // Children go before their parents: the request, then its connection, then the session.
        for (HINTERNET handle : {request, connection, session}) {
            if (handle != nullptr) WinHttpCloseHandle(handle);
        }
    }
};

// The three flags are reached in order, so they tell how far the exchange got. A body dropped
// halfway leaves sent and received true, read false, and the bytes that did arrive in body.
struct Exchange {
    bool sent = false, received = false, read = false;
    DWORD error = 0;  // of the first call that failed
    DWORD status = 0;
    std::string body;
};

// The defaults make a plain secure GET of /ok with generous limits; a test sets only the fields it
// is about.
struct Plan {
    std::u16string host = u"updates.kova-test.example";
    std::u16string verb = u"GET";
    std::u16string path = u"/ok";
    std::u16string headers;  // added before sending
    std::string body;
    int sendMs = 10000, receiveMs = 10000;
    DWORD flags = WINHTTP_FLAG_SECURE;
};

// Declared ahead because run() needs it. It is separate from open() so that the close test can
// start its second thread between the two.
Exchange finish(HINTERNET request, const std::string& body);

// Opens the three handles of `plan`; false when the request could not be opened.
bool open(const Plan& plan, Handles& handles) {
    handles.session = WinHttpOpen(u"KOVA-test/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    // The standard HTTPS port, not the service's own: the world's host map supplies the real one.
    handles.connection = WinHttpConnect(handles.session, plan.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0);
    // The list of accepted types ends with a null pointer. Its one entry is what the test later
    // looks for as the Accept header.
    LPCWSTR accept[] = {u"application/json", nullptr};
    handles.request = WinHttpOpenRequest(handles.connection, plan.verb.c_str(), plan.path.c_str(), nullptr, nullptr,
                                         accept, plan.flags);
    if (handles.request == nullptr) return false;
    // The order is resolve, connect, send, receive. Only the last two vary by plan, and they have
    // to be in place before the request is sent.
    WinHttpSetTimeouts(handles.request, 10000, 10000, plan.sendMs, plan.receiveMs);
    if (!plan.headers.empty()) {
        // A length of -1 tells the call to measure the terminated string itself. ADD together with
        // REPLACE overwrites a header that is present and adds one that is not.
        WinHttpAddRequestHeaders(handles.request, plan.headers.c_str(), static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    return true;
}

// The caller owns the handles and keeps them open afterwards, so it can still query response
// headers or try further calls on the finished request.
Exchange run(const Plan& plan, Handles& handles) {
    if (!open(plan, handles)) {
        Exchange out;
        // Read straight after the failing call, before another API call can overwrite the thread's
        // last error.
        out.error = GetLastError();
        return out;
    }
    return finish(handles.request, plan.body);
}

// Sends, receives and reads the whole body.
Exchange finish(HINTERNET request, const std::string& plannedBody) {
    Exchange out;
    // The API takes a pointer to mutable data, hence the copy. It lives until this function
    // returns, so it outlasts both the send and the wait for the response.
    std::string body = plannedBody;
    // The length given here and the total length are equal, so the whole body goes out with this
    // call and no separate write has to follow.
    out.sent = WinHttpSendRequest(request, nullptr, 0, body.empty() ? nullptr : body.data(),
                                  static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) == TRUE;
    if (!out.sent) {
        out.error = GetLastError();
        return out;
    }
    out.received = WinHttpReceiveResponse(request, nullptr) == TRUE;
    if (!out.received) {
        out.error = GetLastError();
        return out;
    }
    // Goes in as the size of the buffer in bytes. The NUMBER flag makes the call store a DWORD
    // instead of text.
    DWORD size = sizeof out.status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &out.status,
                        &size, nullptr);
    // Each turn asks how much is ready and reads that much; zero ready is the end of the body. A
    // failure in either call returns with the earlier pieces still in out.body, which is how the
    // failure table can expect 2000 bytes next to an error.
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            out.error = GetLastError();
            return out;
        }
        if (available == 0) break;
        std::string piece(available, '\0');
        DWORD got = 0;
        if (!WinHttpReadData(request, piece.data(), available, &got)) {
            out.error = GetLastError();
            return out;
        }
        // A read may deliver fewer bytes than were announced, so only the part that was filled is
        // kept.
        out.body.append(piece.data(), got);
    }
    // Reached only through the end of the body, so a body that was cut short can't pass for a
    // complete one.
    out.read = true;
    return out;
}


class WinHttpTest : public kova::test::SimWorldTest {
protected:
    kova::test::FakeUpdateService service{world};
};

// Splitting a URL needs neither a world nor a service, so this test uses no fixture.
TEST(WinHttpCrackUrl, SplitsHttpsUrlsAndRefusesWhatTheTransportMayNotUse) {
    // The rows that expect an error leave host and path null; the loop goes on to the next row
    // before it would look at them.
    struct Row {
        const char16_t* url;
        DWORD flags;
        DWORD error;  // 0: split
        const char16_t* host;
        INTERNET_PORT port;
        INTERNET_SCHEME scheme;
        const char16_t* path;
    };
    // A missing port comes from the scheme, 443 or 80, and a missing path is empty rather than a
    // slash. The same URL with a user and password splits with flags 0 and fails only under
    // ICU_REJECT_USERPWD. 99999 is beyond the 65535 a port can hold, and a colon with no digits
    // after it is refused as well.
    const Row rows[] = {
        {u"https://updates.kova-test.example", ICU_REJECT_USERPWD, 0, u"updates.kova-test.example", 443,
         INTERNET_SCHEME_HTTPS, u""},
        {u"https://updates.kova-test.example:443/v1?x=1", ICU_REJECT_USERPWD, 0, u"updates.kova-test.example", 443,
         INTERNET_SCHEME_HTTPS, u"/v1"},
        {u"https://updates.kova-test.example:8443", ICU_REJECT_USERPWD, 0, u"updates.kova-test.example", 8443,
         INTERNET_SCHEME_HTTPS, u""},
        {u"HTTP://a.example", 0, 0, u"a.example", 80, INTERNET_SCHEME_HTTP, u""},
        {u"https://user:pw@a.example", 0, 0, u"a.example", 443, INTERNET_SCHEME_HTTPS, u""},
        {u"https://user:pw@a.example", ICU_REJECT_USERPWD, ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr},
        {u"https://a.example:99999", 0, ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr},
        {u"https://a.example:", 0, ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr},
        {u"https:///path", 0, ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr},
        {u"ftp://a.example", 0, ERROR_WINHTTP_UNRECOGNIZED_SCHEME, nullptr, 0, 0, nullptr},
        {u"a.example", 0, ERROR_WINHTTP_UNRECOGNIZED_SCHEME, nullptr, 0, 0, nullptr},
    };
    for (const Row& row : rows) {
        char16_t host[256] = {};
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A buffer asks for a copy of the host. The path has a length but no buffer, which asks
        // for a pointer instead; components with neither are not requested.
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.dwUrlPathLength = 1;  // a pointer into the URL
        // Cleared so that an error left by an earlier row can't satisfy this row's check.
        SetLastError(0);
        const BOOL ok = WinHttpCrackUrl(row.url, 0, row.flags, &parts);
        // Narrowing unit by unit is enough for the trace because the URLs in the table are plain
        // ASCII.
        const std::u16string url(row.url);
        SCOPED_TRACE(std::string(url.begin(), url.end()));
        if (row.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), row.error);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::u16string(host), row.host);
        // On success the length is rewritten without the terminator, 25 for
        // updates.kova-test.example, although it went in as the buffer's 256.
        EXPECT_EQ(parts.dwHostNameLength, std::u16string(row.host).size());
        EXPECT_EQ(parts.nPort, row.port);
        EXPECT_EQ(parts.nScheme, row.scheme);
        // The path is not terminated where it ends: for /v1?x=1 the pointer runs on into the
        // query, and only the length of 3 limits it to /v1.
        EXPECT_EQ(std::u16string(parts.lpszUrlPath, parts.dwUrlPathLength), row.path);
    }
    // A host buffer too small for the host and its terminator.
    char16_t small[5] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = small;
    parts.dwHostNameLength = 5;
    EXPECT_FALSE(WinHttpCrackUrl(u"https://a.example", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // On failure the length is the room needed: a.example has 9 units and the terminator makes 10.
    // On success it would have been 9.
    EXPECT_EQ(parts.dwHostNameLength, 10u);
}

TEST_F(WinHttpTest, OneExchangeCarriesItsHeadersAndBodyAndShowsStatusesAsSent) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /ok":{"body":"hello"},"POST /v2/telemetry/events":{"status":202,"body":"{}"},)"
                        R"("GET /moved":{"status":302,"body":"moved","headers":{"Location":"https://x.example/"}},)"
                        R"("GET /busy":{"status":503,"retryAfter":7,"body":"later"},"GET /big":{"bodyBytes":3000000}})");
    {
        Handles handles;
        Plan plan;
        plan.verb = u"POST";
        plan.path = u"/v2/telemetry/events";
        // One block names Content-Type twice. Added with REPLACE, the later application/json must
        // displace text/plain.
        plan.headers = u"Content-Type: text/plain\r\nIdempotency-Key: key-1\r\nContent-Type: application/json\r\n";
        plan.body = "{\"a\":1}";
        const Exchange got = run(plan, handles);
        EXPECT_TRUE(got.read) << got.error;
        EXPECT_EQ(got.status, 202u);
        EXPECT_EQ(got.body, "{}");
        const auto lines = service.requestLines();
        // The checks below index the first entry, so the test has to stop here if nothing was
        // logged.
        ASSERT_EQ(lines.size(), 1u);
        // Replaced, not doubled; the accepted type and the agent travel; no Expect of libcurl's.
        EXPECT_NE(lines[0].find(R"("Content-Type":"application/json")"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("text/plain"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(R"("Idempotency-Key":"key-1")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(R"("Accept":"application/json")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(R"("User-Agent":"KOVA-test/1.0")"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("Expect"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"), std::string::npos);
    }
    struct Row {
        const char16_t* path;
        DWORD status;
        const char* body;
        DWORD retryAfter;  // 0: none
    };
    const Row rows[] = {
        {u"/ok", 200, "hello", 0},
        {u"/moved", 302, "moved", 0},  // a status, not followed
        {u"/busy", 503, "later", 7},
        {u"/missing", 404, "{\"error\":\"not_found\"}", 0},
        {u"/big", 200, nullptr, 0},  // through paused and resumed transfers
    };
    for (const Row& row : rows) {
        // A request handle serves one exchange, so each row opens its own. They stay open to the
        // end of the turn because Retry-After is queried after the body has been read.
        Handles handles;
        Plan plan;
        plan.path = row.path;
        const Exchange got = run(plan, handles);
        EXPECT_TRUE(got.read) << got.error;
        EXPECT_EQ(got.status, row.status);
        if (row.body != nullptr) {
            EXPECT_EQ(got.body, row.body);
        } else {
            // The only row without a text is /big, whose body is compared in full, length and
            // content, to catch a piece lost or repeated between reads.
            EXPECT_EQ(got.body, std::string(3000000, 'x'));
        }
        // The size is both input and output, so it is set afresh for each query.
        DWORD retry = 0, size = sizeof retry;
        const BOOL hasRetry = WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_RETRY_AFTER | WINHTTP_QUERY_FLAG_NUMBER,
                                                  nullptr, &retry, &size, nullptr);
        if (row.retryAfter != 0) {
            EXPECT_TRUE(hasRetry);
            EXPECT_EQ(retry, row.retryAfter);
        } else {
            EXPECT_FALSE(hasRetry);
            EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
        }
    }
    // The POST from the first block and the five rows.
    EXPECT_EQ(service.requestLines().size(), 6u);
}

TEST_F(WinHttpTest, EachPhaseFailsWithItsNumber) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},)"
                        R"("GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"},)"
                        R"("GET /drop":{"bodyBytes":4000,"fault":"drop_body"}})");
    // A row describes how the world is bent and how far the exchange then gets. The two flags and
    // the error together pin down the failing phase, and bodyBytes is what was read before it.
    struct Row {
        const char* name;
        std::u16string host;
        std::u16string path;
        int mapTo;        // -1: the service, -2: the silent listener, -3: a closed port, 0: unmapped
        bool untrusted;
        bool sent, received;
        DWORD error;
        std::size_t bodyBytes;
    };
    const std::u16string mapped = u"updates.kova-test.example";
    // Finding the host, connecting and the handshake all happen inside the send, so those four
    // rows never get past it. Withheld headers fail the receive. The last two rows fail while
    // reading, after half of their 4000 bytes.
    const Row rows[] = {
        {"unmapped host", u"nowhere.kova-test.example", u"/ok", 0, false, false, false, ERROR_WINHTTP_NAME_NOT_RESOLVED, 0},
        {"refused", mapped, u"/ok", -3, false, false, false, ERROR_WINHTTP_CANNOT_CONNECT, 0},
        {"handshake never completes", mapped, u"/ok", -2, false, false, false, ERROR_WINHTTP_TIMEOUT, 0},
        {"another root", mapped, u"/ok", -1, true, false, false, ERROR_WINHTTP_SECURE_FAILURE, 0},
        {"headers withheld", mapped, u"/stall-headers", -1, false, true, false, ERROR_WINHTTP_TIMEOUT, 0},
        {"body stopped", mapped, u"/stall-body", -1, false, true, true, ERROR_WINHTTP_TIMEOUT, 2000},
        {"body dropped", mapped, u"/drop", -1, false, true, true, ERROR_WINHTTP_CONNECTION_ERROR, 2000},
    };
    // Kept so that each row can put the right root back; without that, the rows after "another
    // root" would fail on the certificate.
    const std::string root = kova::test::readFile(kova::test::FakeUpdateService::testRootPath());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The unmapped row also takes the last branch and gets a port, but the next line leaves it
        // unused.
        const int port = row.mapTo == -1 ? service.port() : row.mapTo == -2 ? service.stallPort() : kova::test::unusedLoopbackPort();
        // Mapped again for each row, so the closed port and the silent listener of earlier rows
        // don't carry over. The unmapped row needs no change to the map, since its own host name
        // was never in it.
        if (row.mapTo != 0) service.mapHost(kova::test::kTestServiceHost, port);
        kova::test::writeFile(world.root() + "/trust/roots.pem",
                              row.untrusted ? kova::test::readFile(kova::test::buildTreeDir() + "/sim/pki/other-root.pem")
                                            : root);
        Handles handles;
        Plan plan;
        plan.host = row.host;
        plan.path = row.path;
        // Long enough that a loaded machine's handshake and upload finish inside it.
        plan.sendMs = 1500;
        // The rows with withheld headers and with a stopped body wait this limit out, so it sets
        // how long the test takes.
        plan.receiveMs = 1500;
        Exchange got = run(plan, handles);
        EXPECT_EQ(got.sent, row.sent);
        EXPECT_EQ(got.received, row.received);
        // No row reaches the end of its body, not even the two that receive a status.
        EXPECT_FALSE(got.read);
        EXPECT_EQ(got.error, row.error);
        EXPECT_EQ(got.body.size(), row.bodyBytes);
    }
}

TEST_F(WinHttpTest, OnlySecureRequestsAndTheNeverRedirectPolicy) {
    ASSERT_NE(service.port(), 0);
    Handles handles;
    Plan plan;
    // Without the secure flag the request still opens, as the options set on it below show; the
    // refusal comes from the send.
    plan.flags = 0;
    const Exchange got = run(plan, handles);
    EXPECT_FALSE(got.sent);
    EXPECT_EQ(got.error, ERROR_WINHTTP_SECURE_FAILURE);
    // The transport reports a redirect as a plain status, so "never" is the one policy it can
    // honour and a policy of 2 has to be turned down.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER, always = 2;
    EXPECT_TRUE(WinHttpSetOption(handles.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never));
    EXPECT_FALSE(WinHttpSetOption(handles.request, WINHTTP_OPTION_REDIRECT_POLICY, &always, sizeof always));
    EXPECT_TRUE(service.requestLines().empty());
    // A failed request takes no second send.
    EXPECT_FALSE(WinHttpSendRequest(handles.request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST_F(WinHttpTest, CloseFromAnotherThreadAbortsABlockedCall) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},)"
                        R"("GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"}})");
    // Compared again at the end: the destructor of Handles runs on every turn, so handles opened
    // by the loop must all be gone by then.
    const int before = openWinHttpHandleCountForTesting();
    for (const char16_t* path : {u"/stall-headers", u"/stall-body"}) {
        // Taken before the request is made, as the log still holds the previous path's entry on
        // the second turn.
        const std::size_t logged = service.requestLines().size();
        Handles handles;
        Plan plan;
        plan.path = path;
        plan.sendMs = 0;  // no limits: only the close ends the wait
        plan.receiveMs = 0;
        // An ASSERT is fine here because the thread that would need joining has not started yet.
        ASSERT_TRUE(open(plan, handles));
        // A copy of the handle's value for both threads, so that neither depends on the field that
        // is set to null below.
        HINTERNET request = handles.request;
        std::thread closer([&] {
            kova::test::eventually([&] { return service.requestLines().size() > logged; }, 20000);
            // The body stall comes after half the body.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(WinHttpCloseHandle(request));
        });
        // For the first path this blocks waiting for the headers, for the second while reading the
        // body. The close has to end either wait with the same error.
        const Exchange got = finish(request, {});
        closer.join();
        EXPECT_FALSE(got.read);
        EXPECT_EQ(got.error, ERROR_WINHTTP_OPERATION_CANCELLED);
        EXPECT_FALSE(WinHttpCloseHandle(request));  // closed once
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The other thread has closed it already, so the destructor must not try again; the
        // connection and the session are still its job.
        handles.request = nullptr;
    }
    EXPECT_EQ(openWinHttpHandleCountForTesting(), before);
}

}  // namespace
