// The checked telemetry send against the fake update service process: what is refused leaves
// nothing in the service's log, and what is sent carries its content headers and subject.
#include <gtest/gtest.h>

#include <atomic>

#include "app/services/transport/body_digest.h"
#include "app/services/telemetry/telemetry_request.h"
#include "kova/build_settings.h"
#include "tests/support/fake_update_service.h"

namespace {

// Drives sendTelemetryRequest from both sides: a table of requests that must be turned down before
// they are sent, and three that must arrive. telemetryPost builds a request that would be
// accepted, and the cases then spoil or adapt it, so a refusal can be traced to the change. The
// fixture holds the fake service and a transport aimed at the build's service address. The proof
// lies in the service's request log, which has to stay empty in the first test and hold three
// lines in sending order in the second.
const char* kInstallSubject = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char* kClaimedCrashId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* kOperationKey = "op-0123456789abcdef";

// The headers and binaryBody stay unset. Callers that need a GET or an octet body change method or
// binaryBody afterwards and pass an empty text body.
HttpsRequest telemetryPost(const juce::String& path, const juce::String& body) {
    HttpsRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    request.subject = kInstallSubject;
    request.phaseTimeoutMs = 5000;
    request.totalTimeoutMs = 10000;
    request.responseLimit = 98304;
    return request;
}

class TelemetryRequestTest : public kova::test::SimWorldTest {
protected:
    kova::test::FakeUpdateService service{world};
    WinHttpTransport transport{kova::build::serviceBaseUrl};
};

TEST_F(TelemetryRequestTest, RefusedSendsReachNoService) {
    // A port of 0 ends the test here; otherwise the empty log demanded at the end could come from
    // a service that was not listening.
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"POST /v2/telemetry/events":{"status":202,"body":"{}"}})");
    const juce::String events = "/v2/telemetry/events";
    const juce::String crashBody = juce::String("/v2/telemetry/crashes/") + kClaimedCrashId + "/body";
    struct Row {
        const char* name;
        HttpsRequest request;
        juce::String key;
    };
    std::vector<Row> rows;
    const auto add = [&](const char* name, HttpsRequest request, const juce::String& key = kOperationKey) {
        rows.push_back({name, std::move(request), key});
    };
    add("a space after a colon", telemetryPost(events, R"({"a": 1})"));
    add("keys out of order", telemetryPost(events, R"({"b":1,"a":2})"));
    add("a floating-point number", telemetryPost(events, R"({"a":1.5})"));
    add("an array", telemetryPost(events, R"([1])"));
    add("not JSON", telemetryPost(events, R"({"a":)"));
    add("an empty body", telemetryPost(events, ""));
    // Six characters before the run and two after it make 32763 + 8 = 32771 bytes, three past the
    // limit.
    add("a body over 32768 bytes", telemetryPost(events, "{\"a\":\"" + juce::String::repeatedString("x", 32763) + "\"}"));
    add("a key of 15 characters", telemetryPost(events, R"({"a":1})"), "op-0123456789ab");
    // This key is 19 characters long like the default one, so the slash is the only difference.
    add("a key with a slash", telemetryPost(events, R"({"a":1})"), "op/0123456789abcdef");
    HttpsRequest noSubject = telemetryPost(events, R"({"a":1})");
    noSubject.subject = "not-a-uuid";
    add("a subject that is no UUID", noSubject);
    HttpsRequest ownHeaders = telemetryPost(events, R"({"a":1})");
    ownHeaders.headers = {{"X-A", "1"}};
    add("headers of its own", ownHeaders);
    HttpsRequest getEvents = telemetryPost(events, "");
    getEvents.method = "GET";
    // The key "-" means no key: the second test sends a GET with it and no Idempotency-Key reaches
    // the log. Here it keeps the key from being the reason for the refusal; the next case does the
    // reverse, on a path where a GET is accepted.
    add("GET of the events", getEvents, "-");
    HttpsRequest getWithKey = telemetryPost("/v2/telemetry/consent", "");
    getWithKey.method = "GET";
    add("GET with an operation key", getWithKey, kOperationKey);
    // The same path is accepted in the second test, where the bytes are in binaryBody and the text
    // body is empty.
    HttpsRequest octetsAsText = telemetryPost(crashBody, "{}");
    add("a crash body as text", octetsAsText);
    HttpsRequest jsonAsOctets = telemetryPost(events, "");
    jsonAsOctets.binaryBody = std::make_shared<juce::MemoryBlock>("MDMP", 4);
    add("JSON path with octets", jsonAsOctets);
    for (const Row& row : rows) {
        HttpsResponse response;
        // A value set beforehand, so that the 0 checked below shows a refusal clearing what an
        // earlier call left in the response.
        response.status = 7;
        EXPECT_FALSE(sendTelemetryRequest(transport, row.request, row.key, nullptr, response)) << row.name;
        EXPECT_EQ(response.status, 0u) << row.name;
    }
    // The flag is set before the call, so the send has to give up before anything goes out.
    std::atomic<bool> cancel{true};
    HttpsResponse response;
    EXPECT_FALSE(sendTelemetryRequest(transport, telemetryPost(events, R"({"a":1})"), kOperationKey, &cancel, response));
    WinHttpTransport elsewhere("https://other.kova-test.example");
    EXPECT_FALSE(sendTelemetryRequest(elsewhere, telemetryPost(events, R"({"a":1})"), kOperationKey, nullptr, response));
    EXPECT_TRUE(service.requestLines().empty());
}

TEST_F(TelemetryRequestTest, TheServiceSeesTheContentHeadersAndTheSubject) {
    ASSERT_NE(service.port(), 0);
    const juce::String crash = juce::String("/v2/telemetry/crashes/") + kClaimedCrashId;
    service.setScenario(std::string(R"({"POST /v2/telemetry/events":{"status":202,"body":"{\"accepted\":1}"},)") +
                        R"("GET /v2/telemetry/consent":{"body":"{}"},"POST )" + crash.toStdString() +
                        R"(/body":{"status":204}})");
    HttpsResponse response;
    ASSERT_TRUE(sendTelemetryRequest(transport, telemetryPost("/v2/telemetry/events", R"({"events":[],"schema":"x"})"), kOperationKey,
                                     nullptr, response));
    EXPECT_EQ(response.status, 202u);
    EXPECT_EQ(response.body, R"({"accepted":1})");

    HttpsRequest consent = telemetryPost("/v2/telemetry/consent", "");
    consent.method = "GET";
    ASSERT_TRUE(sendTelemetryRequest(transport, consent, "-", nullptr, response));

    // The dump is 17 bytes long and its fifth and sixth are not valid UTF-8, so handling it as
    // text would change the digest. The length passed below leaves out the terminating zero that
    // sizeof counts.
    const char dump[] = "MDMP\x93\xa7 dump bytes";
    HttpsRequest body = telemetryPost(crash + "/body", "");
    body.binaryBody = std::make_shared<juce::MemoryBlock>(dump, sizeof dump - 1);
    ASSERT_TRUE(sendTelemetryRequest(transport, body, kOperationKey, nullptr, response));
    EXPECT_EQ(response.status, 204u);

    const auto lines = service.requestLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string subject = std::string(R"("X-KOVA-Installation":")") + kInstallSubject + "\"";
    for (const std::string& line : lines) EXPECT_NE(line.find(subject), std::string::npos) << line;
    EXPECT_NE(lines[0].find(R"("Content-Type":"application/json")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(R"("Idempotency-Key":")") + kOperationKey + "\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("Idempotency-Key"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("Content-Type"), std::string::npos) << lines[1];
    // The digest is taken here over the same 17 bytes, then held against both the header the
    // client sent and the log's own bodySha256 field.
    const std::string digest = sha256LowerHex(dump, sizeof dump - 1).toStdString();
    EXPECT_NE(lines[2].find(R"("Content-Type":"application/octet-stream")"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(R"("X-KOVA-Body-SHA256":")" + digest + "\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(R"("bodySha256":")" + digest + "\""), std::string::npos) << lines[2];
}

}  // namespace
