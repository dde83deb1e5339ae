// The URL stream against the fake update service process: statuses, bodies, the world's
// network rules, faults, and cancellation from another thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "kova/platform/service_stream.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_update_service.h"

namespace {

using kova::platform::ServiceStream;

// The URL carries no port, so streams ask for 443 and the world's host map leads them to the port
// the service really has.
juce::URL serviceUrl(const juce::String& path) { return juce::URL(juce::String("https://") + kova::test::kTestServiceHost + path); }

struct Outcome {
    bool connected = false;
    int status = 0;
    std::string body;
    bool error = true;
};

// Reads until read() gives zero or less, and asks isError() only after that, because a transfer
// can connect well and still break in the middle of its body.
Outcome fetch(ServiceStream& stream) {
    Outcome out;
    out.connected = stream.connect(nullptr);
    out.status = stream.getStatusCode();
    if (out.connected) {
        char buffer[8192];
        for (int got; (got = stream.read(buffer, sizeof(buffer))) > 0;) out.body.append(buffer, static_cast<std::size_t>(got));
    }
    out.error = stream.isError();
    return out;
}

class ServiceStreamTest : public kova::test::SimWorldTest {
protected:
    // Built from the base fixture's world, so it starts after the world exists and goes away
    // before it.
    kova::test::FakeUpdateService service{world};
};

TEST_F(ServiceStreamTest, StatusesAndBodiesAsTheServiceSentThem) {
    ASSERT_NE(service.port(), 0);
    // Keys are method and path. /missing is left out on purpose: the service answers it with 404
    // and its own 21-byte body.
    service.setScenario(R"({"GET /ok":{"body":"hello"},"GET /moved":{"status":302,"body":"moved",)"
                        R"("headers":{"Location":"https://updates.kova-test.example/ok"}},)"
                        R"("GET /busy":{"status":503,"retryAfter":7,"body":"later"},"GET /big":{"bodyBytes":3000000}})");
    // Proxies of the environment are not used.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    // Both spellings are set because libcurl reads either one. A stream that obeyed them would go
    // to port 9 and fail to connect.
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    struct Row {
        const char* path;
        int status;
        std::size_t bytes;
        const char* body;
    };
    const Row rows[] = {
        {"/ok", 200, 5, "hello"},
        {"/moved", 302, 5, "moved"},  // not followed
        {"/busy", 503, 5, "later"},
        {"/missing", 404, 21, nullptr},
        {"/big", 200, 3000000, nullptr},  // through paused and resumed transfers
    };
    for (const Row& row : rows) {
        ServiceStream stream(serviceUrl(row.path), false);
        stream.withConnectionTimeout(10000);
        const Outcome got = fetch(stream);
        EXPECT_TRUE(got.connected) << row.path;
        EXPECT_FALSE(got.error) << row.path;
        EXPECT_EQ(got.status, row.status) << row.path;
        EXPECT_EQ(got.body.size(), row.bytes) << row.path;
        if (row.body != nullptr) {
            EXPECT_EQ(got.body, row.body);
        }
        EXPECT_TRUE(stream.isExhausted());
        if (row.status == 503) {
            EXPECT_EQ(stream.getResponseHeaders()["Retry-After"], "7");
        }
    }
    // The environment belongs to the whole process, so later tests would inherit these.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    // One request for each of the five rows; following the redirect to /ok would have logged a
    // sixth.
    EXPECT_EQ(service.requestLines().size(), 5u);
}

TEST_F(ServiceStreamTest, PostsTheBodyWithTheGivenHeadersAndMethod) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"PUT /v1/items":{"status":201,"body":"{}"}})");
    // Seven characters plus the terminator, which the length of 7 below keeps out of the body.
    const char body[] = "{\"a\":1}";
    ServiceStream stream(serviceUrl("/v1/items").withPOSTData(juce::MemoryBlock(body, 7)), false);
    // POST data alone would make this a POST; the custom command has to win over it, and only PUT
    // is scripted to answer 201.
    stream.withExtraHeaders("Content-Type: application/json\r\nIdempotency-Key: k-9\r\n").withCustomRequestCommand("PUT");
    const Outcome got = fetch(stream);
    EXPECT_EQ(got.status, 201);
    const auto lines = service.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("method":"PUT")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("Content-Type":"application/json")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("Idempotency-Key":"k-9")"), std::string::npos) << lines[0];
    // libcurl can add an Expect header of its own to uploads; none may reach the service.
    EXPECT_EQ(lines[0].find("Expect"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"), std::string::npos);
}

TEST_F(ServiceStreamTest, WorldRulesRefuseBeforeAnythingIsSent) {
    ASSERT_NE(service.port(), 0);
    struct Row {
        const char* url;
    };
    const Row rows[] = {
        {"https://unmapped.kova-test.example/ok"},      // the name does not resolve
        {"http://updates.kova-test.example/ok"},        // HTTPS only
        {"https://updates.kova-test.example:8443/ok"},  // real ports stay 443
    };
    // Status 0 shows that no response was seen at all, and the empty request log at the end covers
    // these rows too.
    for (const Row& row : rows) {
        ServiceStream stream(juce::URL(row.url), false);
        EXPECT_FALSE(stream.connect(nullptr)) << row.url;
        EXPECT_TRUE(stream.isError()) << row.url;
        EXPECT_EQ(stream.getStatusCode(), 0) << row.url;
    }
    // Only the world's trust store counts: another root refuses the service's certificate.
    kova::test::writeFile(world.root() + "/trust/roots.pem",
                          kova::test::readFile(kova::test::buildTreeDir() + "/sim/pki/other-root.pem"));
    // Host, port and scheme are right here, so the replaced trust store is the only thing left to
    // refuse the connection.
    ServiceStream untrusted(serviceUrl("/ok"), false);
    EXPECT_FALSE(untrusted.connect(nullptr));
    EXPECT_TRUE(service.requestLines().empty());
}

TEST_F(ServiceStreamTest, FaultsEndInError) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /drop":{"bodyBytes":4000,"fault":"drop_body"}})");
    ServiceStream stream(serviceUrl("/drop"), false);
    const Outcome got = fetch(stream);
    // The status and headers arrived before the cut, so connecting succeeds and the fault shows up
    // only while reading.
    EXPECT_TRUE(got.connected);
    // Half of the 4000 bytes came through before the drop, and they stay delivered despite the
    // error.
    EXPECT_EQ(got.body.size(), 2000u);
    EXPECT_TRUE(got.error);
}

// The watchdog's and the shutdown's cut: cancel from another thread while the owner is blocked.
TEST_F(ServiceStreamTest, CancelFromAnotherThreadCutsABlockedCall) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},)"
                        R"("GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"}})");
    for (const char* path : {"/stall-headers", "/stall-body"}) {
        // The log grows across both paths, so the canceller waits for one entry more than this
        // rather than for a fixed number.
        const std::size_t before = service.requestLines().size();
        ServiceStream stream(serviceUrl(path), false);
        std::thread canceller([&] {
            // Once the request is logged it has been sent, so the cancel hits the wait for the
            // answer and not the connection setup.
            kova::test::eventually([&] { return service.requestLines().size() > before; }, 20000);
            stream.cancel();
        });
        const Outcome got = fetch(stream);
        // The thread uses the stream and the locals by reference, so it must end before they do.
        // An ASSERT placed before the join could return early and destroy a running thread, which
        // terminates the process.
        canceller.join();
        EXPECT_TRUE(got.error) << path;
        // The cancel may come before, during or after the half body that the service sends, so
        // only the upper bound is certain.
        EXPECT_LE(got.body.size(), 2000u) << path;
        char byte;
        // A cancelled stream stays ended: a later read returns at once with nothing.
        EXPECT_EQ(stream.read(&byte, 1), 0) << path;
    }
}

TEST_F(ServiceStreamTest, AHandshakeThatNeverCompletesIsCutByCancel) {
    ASSERT_NE(service.port(), 0);
    // The name still resolves, but now to a listener that never answers the handshake.
    service.mapHost(kova::test::kTestServiceHost, service.stallPort());
    ServiceStream stream(serviceUrl("/ok"), false);
    std::thread canceller([&] {
        // No request is logged before the handshake ends, so there is nothing to wait for; the
        // pause gives connect() time to block.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stream.cancel();
    });
    EXPECT_FALSE(stream.connect(nullptr));
    canceller.join();
    EXPECT_TRUE(stream.isError());
}

}  // namespace
