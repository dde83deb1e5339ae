// The fake service as an outside HTTPS client sees it (libcurl, trusting only the test root,
// reaching the build host through the loopback port): answers, faults and the request log.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/fake_update_service.h"

namespace {

using kova::test::FakeUpdateService;

// What one transfer gave. The status stays 0 when no response line arrived, so a timeout before
// the headers differs from an answered request.
struct Exchange {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

// One request to make. A port of 0 and an empty caFile are placeholders that exchange() fills in,
// because a Call is built without knowing the service.
struct Call {
    std::string method = "GET";
    std::string path = "/v1/ping";
    std::string body;
    std::vector<std::string> headers;
    long timeoutMs = 20000;
    int port = 0;                  // the TLS port unless given
    std::string caFile;            // the test root unless given
};

Call call(std::string method, std::string path, std::string body = {}, std::vector<std::string> headers = {}) {
    Call made;
    made.method = std::move(method);
    made.path = std::move(path);
    made.body = std::move(body);
    made.headers = std::move(headers);
    return made;
}

// Serves both body and headers, so the target must be a std::string. libcurl may deliver a body in
// several pieces, hence the append, and takes a return value other than the bytes handed over as a
// write error that ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// Performs one blocking request on a handle of its own, so no connection is reused and every call
// makes a new TLS handshake.
Exchange exchange(const FakeUpdateService& service, const Call& call) {
    Exchange out;
    CURL* curl = curl_easy_init();
    std::string url = "https://";
    url += kova::test::kTestServiceHost;
    url += call.path;
    std::string connectTo = kova::test::kTestServiceHost;
    connectTo += ":443:127.0.0.1:";
    connectTo += std::to_string(call.port != 0 ? call.port : service.port());
    curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    const std::string caFile = call.caFile.empty() ? FakeUpdateService::testRootPath() : call.caFile;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // CAINFO alone could leave a default directory of system roots in force; clearing it makes
    // caFile the one source of trust.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // An empty string turns proxies off, even one named by the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty()) {
        // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The limit covers the whole transfer, connecting and handshake included, which is what ends a
    // call to the stall port.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    out.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // The lists are used by pointer during the transfer, so they can be freed only after it.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect);
    curl_easy_cleanup(curl);
    return out;
}

class UpdateServiceProcess : public kova::test::SimWorldTest {
protected:
    // Built from the base class's world, which exists before this member and outlives it.
    FakeUpdateService service{world};
};

TEST_F(UpdateServiceProcess, AnswersFromTheScenarioAndLogsEveryRequest) {
    ASSERT_NE(service.port(), 0);
    // Keys hold method and path without the query, so the request with "?lang=en" below still
    // finds its answer.
    service.setScenario(R"({"POST /v1/feedback":{"status":200,"body":"{\"ok\":true}"},)"
                        R"("GET /v1/update/check":{"status":302,"body":"moved","headers":{"Location":"https://elsewhere.example/"}},)"
                        R"("GET /v1/busy":{"status":503,"retryAfter":30,"body":"{}"}})");
    struct Row {
        Call call;
        long status;
        std::string body;
        std::string header;  // a response header line that must be there
    };
    const Row rows[] = {
        {call("POST", "/v1/feedback?lang=en", "{\"a\":1}", {"Content-Type: application/json", "Idempotency-Key: k-1"}),
         200, "{\"ok\":true}", "Content-Type: application/json"},
        // A redirect is a status with its body: nothing follows it.
        {call("GET", "/v1/update/check"), 302, "moved", "Location: https://elsewhere.example/"},
        {call("GET", "/v1/busy"), 503, "{}", "Retry-After: 30"},
        {call("GET", "/v1/unknown"), 404, "{\"error\":\"not_found\"}", ""},
    };
    for (const Row& row : rows) {
        const Exchange got = exchange(service, row.call);
        EXPECT_EQ(got.result, CURLE_OK) << row.call.path;
        EXPECT_EQ(got.status, row.status) << row.call.path;
        EXPECT_EQ(got.body, row.body) << row.call.path;
        if (!row.header.empty()) {
            EXPECT_NE(got.headers.find(row.header), std::string::npos) << got.headers;
        }
    }
    const std::vector<std::string> lines = service.requestLines();
    // The service logs a request before answering it, so the log is complete once the last
    // exchange returns. The assertion also guards the indexing below, which relies on the order of
    // the rows.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("method":"POST","path":"/v1/feedback","query":"lang=en")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("Idempotency-Key":"k-1")"), std::string::npos) << lines[0];
    // SHA-256 of {"a":1}.
    EXPECT_NE(lines[0].find(R"("bodySha256":"015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862")"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[3].find(R"("path":"/v1/unknown")"), std::string::npos);
}

TEST_F(UpdateServiceProcess, ABodyFileIsServedByteForByte) {
    ASSERT_NE(service.port(), 0);
    // Every byte value, as in a signed archive.
    std::string bytes;
    // Each of the 256 values twice, zero bytes and line ends included, so treating the file as a C
    // string or as translated text would show.
    for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i & 0xFF);
    const std::string path = world.root() + "/archive.zip";
    kova::test::writeFile(path, bytes);
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. With no
    // "status" given, the answer is 200.
    service.setScenario("{\"GET /v1/update/download/app/1.0.1.0\":{\"bodyFile\":\"" + path + "\"}}");
    const Exchange got = exchange(service, call("GET", "/v1/update/download/app/1.0.1.0?channel=stable"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
}

TEST_F(UpdateServiceProcess, ScenarioIsReadAgainForEveryRequest) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /v1/ping":{"status":500,"body":"first"}})");
    EXPECT_EQ(exchange(service, call("GET", "/v1/ping")).status, 500);
    service.setScenario(R"({"GET /v1/ping":{"status":200,"body":"second"}})");
    const Exchange second = exchange(service, call("GET", "/v1/ping"));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second");
}

TEST_F(UpdateServiceProcess, FaultsCutTheExchangeWhereTheyShould) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /drop":{"bodyBytes":4000,"fault":"drop_body"},)"
                        R"("GET /trickle":{"bodyBytes":100000,"fault":"trickle","trickleMs":20},)"
                        R"("GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"},)"
                        R"("GET /stall-headers":{"fault":"stall_headers"},)"
                        R"("GET /drop-long":{"bodyBytes":300001,"fault":"drop_body"},)"
                        R"("GET /none":{"bodyBytes":0},)"
                        R"("GET /long":{"bodyBytes":3000001}})");
    struct Row {
        const char* path;
        CURLcode result;
        // Inclusive bounds, equal where the count is exact. Dropped and stalled bodies end at
        // half, rounded down: 300001 / 2 gives 150000. A trickle of one byte per 20 ms yields
        // roughly 50 bytes in its 1000 ms, so its wide range only says that it began and did not
        // finish.
        std::size_t minBytes, maxBytes;
        long timeoutMs;
        long long announced;  // the Content-Length, or -1 when none is checked
    };
    // Lengths that are no multiple of the pieces the service writes a large body in.
    const Row rows[] = {
        {"/drop", CURLE_PARTIAL_FILE, 2000, 2000, 20000, 4000},
        {"/drop-long", CURLE_PARTIAL_FILE, 150000, 150000, 20000, 300001},
        {"/trickle", CURLE_OPERATION_TIMEDOUT, 1, 99999, 1000, 100000},
        {"/stall-body", CURLE_OPERATION_TIMEDOUT, 2000, 2000, 1000, 4000},
        {"/stall-headers", CURLE_OPERATION_TIMEDOUT, 0, 0, 1000, -1},
        {"/none", CURLE_OK, 0, 0, 20000, 0},
        {"/long", CURLE_OK, 3000001, 3000001, 20000, 3000001},
    };
    for (const Row& row : rows) {
        Call faulty = call("GET", row.path);
        faulty.timeoutMs = row.timeoutMs;
        const Exchange got = exchange(service, faulty);
        EXPECT_EQ(got.result, row.result) << row.path << ": " << curl_easy_strerror(got.result);
        EXPECT_GE(got.body.size(), row.minBytes) << row.path;
        EXPECT_LE(got.body.size(), row.maxBytes) << row.path;
        // Also holds for an empty body, as in the rows that expect no bytes.
        EXPECT_EQ(got.body.find_first_not_of('x'), std::string::npos) << row.path;
        if (row.announced >= 0) {
            // The line end is part of the search so that 4000 cannot match the start of 40001.
            const std::string length = "Content-Length: " + std::to_string(row.announced) + "\r\n";
            EXPECT_NE(got.headers.find(length), std::string::npos) << row.path << ": " << got.headers;
        }
    }
}

TEST_F(UpdateServiceProcess, HandshakeStallAndTrust) {
    ASSERT_NE(service.port(), 0);
    Call silent;
    // This listener accepts the connection but never writes, so the client waits in the handshake
    // until its timeout.
    silent.port = service.stallPort();
    silent.timeoutMs = 1500;
    EXPECT_EQ(exchange(service, silent).result, CURLE_OPERATION_TIMEDOUT);
    // Another root does not vouch for the service.
    Call untrusted;
    untrusted.caFile = kova::test::buildTreeDir() + "/sim/pki/other-root.pem";
    EXPECT_EQ(exchange(service, untrusted).result, CURLE_PEER_FAILED_VERIFICATION);
    // Neither attempt got past the handshake, so no HTTP request reached the handler that writes
    // the log.
    EXPECT_TRUE(service.requestLines().empty());
}

}  // namespace
