// The control pipe of a running engine, with its clients in other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/pipes/named_pipe.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

const std::string kStatus = R"({"cmd":"getStatus"})";

// Fixture with speakers and a cable driver but no engine yet: each test starts the engine itself,
// so it can first write a session file or occupy the pipe name. Clients are separate processes
// that may run side by side.
class EnginePipe : public test::SimWorldTest {
protected:
    void SetUp() override {
        const std::string speakers = "{0.0.0.00000000}.{pipe-speakers}";
        ASSERT_TRUE(test::addDefaultSpeakers(world, speakers));
        driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        // The engine is started only after the driver has reported that it is ready.
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    }
    // Returns once the engine has printed its running line, so clients can be started straight
    // after it.
    void startEngine() {
        ChildOptions keepStdin;
        keepStdin.closeStdin = false;
        engine = std::make_unique<Child>(world, test::devEngine(), std::vector<std::string>{"--console"}, keepStdin);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 30000)) << engine->output();
    }
    void TearDown() override {
        // The engine may be absent, as in the test that runs it through runChild, or already
        // stopped by the test itself.
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // Starts a client and returns without waiting for it. Its standard input stays open, so a
    // client given "--hold" keeps its connection until the test calls closeStdin. The pipe name is
    // put in front of the caller's arguments.
    std::unique_ptr<Child> client(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        ChildOptions options;
        options.closeStdin = false;
        options.env = std::move(env);
        args.insert(args.begin(), test::kEnginePipe);
        return std::make_unique<Child>(world, test::simTool("pipe_client"), args, options);
    }

    // Members are destroyed in reverse order, so the engine's Child goes before the driver's.
    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

// The member names of an object reply's "data", in order (first level only).
std::vector<std::string> dataKeys(const std::string& reply) {
    // For {"ok":true,"data":{"a":1,"b":{"c":2}}} the result is a, b. The reply must contain an
    // object under "data", and its strings must hold no escaped quotes, since a string is taken to
    // end at the next quote.
    std::vector<std::string> keys;
    const std::size_t start = reply.find("\"data\":{");
    int depth = 0;
    // The 8 characters of "data":{ are skipped, so the scan starts inside the object and depth 0
    // means its own members.
    for (std::size_t i = start + 8; i < reply.size(); ++i) {
        const char c = reply[i];
        if (c == '{') ++depth;
        else if (c == '}') {
            // The depth is compared before it is lowered, so the brace that closes "data" itself
            // ends the scan, while a nested object's brace only steps back out.
            if (depth-- == 0) break;
        } else if (c == '"' && depth == 0 && (reply[i - 1] == '{' || reply[i - 1] == ',')) {
            // A quote right after "{" or "," opens a member name. A string value follows ":" and
            // takes the branch below.
            const std::size_t end = reply.find('"', i + 1);
            keys.push_back(reply.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            // Jumps over the whole string, so that braces and commas inside a value are not
            // counted.
            i = reply.find('"', i + 1);
        }
    }
    return keys;
}

// The number after `"key":` in `reply`, or NaN.
double statusNumber(const std::string& reply, const std::string& key) {
    // The 3 added to the key's length covers its two quotes and the colon. For a missing key the
    // NaN fails both the greater-than and the equality checks, so an absent field cannot pass.
    const std::size_t at = reply.find("\"" + key + "\":");
    return at == std::string::npos ? std::nan("") : std::strtod(reply.c_str() + at + key.size() + 3, nullptr);
}

TEST_F(EnginePipe, AnotherProcessGetsTheFullStatusWhileATonePlays) {
    // Demo session: cable 0 plays on the monitor output.
    test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                    test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
    // The session file has to be in place before this, so that the engine finds it when it starts.
    startEngine();
    // The load and latency checks below want values above zero, so audio has to be flowing before
    // the status is asked for.
    EXPECT_EQ(runChild(world, test::simTool("cable_tool"), {"send", "render-start 0 source=tone:440"}).exitCode, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few statistics windows of audio
    auto c = client({"--request", kStatus});
    ASSERT_TRUE(c->waitForOutput("reply ", 20000)) << c->output() << engine->output();
    runChild(world, test::simTool("cable_tool"), {"send", "render-stop 0"});
    const std::string out = c->output();
    const std::string reply = out.substr(out.find("reply ") + 6, out.find('\n', out.find("reply ")) - out.find("reply ") - 6);
    EXPECT_EQ(reply.rfind(R"({"ok":true,"data":{"running":true,"controlReady":true,)", 0), 0u) << reply;
    // Names and order are both compared, so adding, removing or moving a status field needs the
    // same change here.
    const std::vector<std::string> expected = {
        "running", "controlReady", "graphReady", "graphBuildFailed", "graphBuildFailedCount", "wasapiReady", "cableCount",
        "dispatchBusyMs", "dispatchInFlightCmd", "dispatchBusyState", "loadProgress", "wasapiRate", "wasapiChannels",
        "wasapiBitsPerSample", "wasapiBufferFrames", "dspLoad", "pathLatencyMs", "dspLatencyFrames", "graphRate",
        "sinkDropEvents", "sinkDroppedFrames", "sinkQueueMs", "sinkQueueSkips", "sinkQueueSkipFrames",
        "monitorSinkServoActive", "latencyResetEvents", "monitorResyncExcessMs", "rtStarveEvents", "rtCallbackOverruns",
        "rtLateWakeEvents", "sinkStepEvents", "rtCallbackMaxMs", "rtWakeLateMaxMs", "sinkStepMax", "rtMinHeadroomFrac",
        "rtStallMs", "rtStallMaxMsWindow", "graphMutationWaitMs", "rtLivenessState", "renderMmcssTask",
        "captureMmcssUnregistered", "busSinkDroppedFrames", "busSinkDropEvents", "memPrivateBytes", "memWorkingSetBytes",
        "memPeakWorkingSetBytes", "pdcUnknownCableMask", "pluginDegradedCableMask", "pluginModelMissingCableMask",
        "monitorBus", "outputDevice", "outputDeviceId", "desiredOutputDeviceId",
        "desiredOutputDeviceName", "desiredOutputDeviceAvailable", "followingSystemDefaultOutput", "outputPreferenceError"};
    EXPECT_EQ(dataKeys(reply), expected) << reply;
    EXPECT_GT(statusNumber(reply, "dspLoad"), 0.0) << reply;
    EXPECT_GT(statusNumber(reply, "pathLatencyMs"), 0.0) << reply;
    EXPECT_EQ(statusNumber(reply, "rtLivenessState"), 1.0) << reply;
    EXPECT_EQ(statusNumber(reply, "renderMmcssTask"), 2.0) << reply;
    EXPECT_NE(reply.find(R"("cableCount":10,)"), std::string::npos) << reply;
    // The status request being answered does not itself show up as a command in flight.
    EXPECT_NE(reply.find(R"("dispatchBusyMs":0,"dispatchInFlightCmd":"","dispatchBusyState":"idle")"), std::string::npos);
    // The generation's value is not fixed, so the text before it and the text after it are matched
    // separately.
    EXPECT_NE(reply.find(R"("loadProgress":{"active":false,"generation":")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"(","cable":0,"kind":"plugin","name":"","phase":"complete","progress":null,"indeterminate":false},)"),
              std::string::npos)
        << reply;
    // The x delimiter is needed because the device name is followed by a parenthesis and a quote,
    // which would end a plain raw string.
    EXPECT_NE(reply.find(R"x("outputDevice":"Speakers (Sim HD Audio)","outputDeviceId":"{0.0.0.00000000}.{pipe-speakers}")x"), std::string::npos) << reply;
    // The two closing braces also pin these fields to the very end of the reply.
    EXPECT_NE(reply.find(R"("followingSystemDefaultOutput":true,"outputPreferenceError":false}})"), std::string::npos) << reply;
}

// Fills the server with twelve holding clients, shows that one more cannot get in within 1.5 s,
// then frees one place and expects a new client to be served.
TEST_F(EnginePipe, TwelveClientsAreServedAtOnceAndAThirteenthOnlyAfterOneLeaves) {
    startEngine();
    std::vector<std::unique_ptr<Child>> twelve;
    for (int i = 0; i < 12; ++i) {
        twelve.push_back(client({"--request", kStatus, "--hold"}));
        // Each client has to report that it is holding before the next one starts, so all twelve
        // connections are open together afterwards.
        ASSERT_TRUE(twelve.back()->waitForOutput("holding", 20000)) << i << twelve.back()->output();
    }
    // On a socket the thirteenth waits in the listen backlog where Windows would answer busy.
    auto thirteenth = client({"--open-ms", "1500", "--request", kStatus});
    thirteenth->wait(20000);
    // 231 is the Windows error for a pipe whose instances are all busy.
    EXPECT_NE(thirteenth->output().find("open failed 231"), std::string::npos) << thirteenth->output();

    // Closing its input makes the holding client leave. The test waits for "closed" so that the
    // place is given up before the next client tries.
    twelve.front()->closeStdin();
    ASSERT_TRUE(twelve.front()->waitForOutput("closed", 10000));
    twelve.front()->wait(10000);
    auto next = client({"--open-ms", "20000", "--request", kStatus});
    EXPECT_TRUE(next->waitForOutput("reply {\"ok\":true", 30000)) << next->output();
    // Starts at 1 because the first client has already left.
    for (std::size_t i = 1; i < twelve.size(); ++i) twelve[i]->closeStdin();
}

TEST_F(EnginePipe, ClientsOfAnotherSessionAreRefusedAtAcceptOrAtTheirFirstRequest) {
    startEngine();
    // Between a refused connection's instance and the next one the name is briefly gone.
    auto finished = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        std::string out;
        // Tries again only while the output starts with the failed open. Any other outcome,
        // including a refusal, is returned at once. The pauses add up to 5 s at most.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto c = client(args, env);
            c->wait(20000);
            out = c->output();
            if (out.rfind("open failed 2", 0) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    };
    // Only the client is given session 5 while the engine is in session 1, so the connection is
    // dropped at accept and the client reports no reply.
    const std::string otherSession = finished({"--request", kStatus}, {{"KOVA_SIM_SESSION", "5"}});
    EXPECT_NE(otherSession.find("no reply"), std::string::npos) << otherSession;
    EXPECT_TRUE(engine->waitForOutput("[IPC] Rejected client from unknown/wrong session (client 5, engine 1)\n", 10000))
        << engine->output();

    // Here only the token's session differs. The client gets past the check at accept and is
    // turned away at its first request, hence the different log line.
    const std::string otherToken = finished({"--request", kStatus}, {{"KOVA_SIM_TOKEN_SESSION", "5"}});
    EXPECT_NE(otherToken.find("no reply"), std::string::npos) << otherToken;
    EXPECT_TRUE(engine->waitForOutput("[IPC] Rejected request whose caller token session does not match the engine\n", 10000))
        << otherToken << engine->output();

    // The check runs once: a second request on a passed connection is answered.
    const std::string twice = finished({"--request", kStatus, "--request", kStatus});
    EXPECT_EQ(twice.find("no reply"), std::string::npos) << twice;
}

// A forked child gives up root and tries to open the pipe directly, reporting the outcome through
// its exit code. Afterwards a client of the engine's own user must still be served.
TEST_F(EnginePipe, AClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    startEngine();
    const pid_t child = ::fork();
    // The child leaves only through _exit, so it never runs the fixture's teardown or the rest of
    // the tests.
    if (child == 0) {
        // The group is changed first, because after giving up the root user id the process may no
        // longer change it. Exit code 10 means the drop failed, 11 that the pipe opened, 12
        // another error, and 0 the expected denial.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        platform::PipeClient stranger;
        platform::DWORD error = 0;
        const bool opened = stranger.openExisting(u"\\\\.\\pipe\\KovaAudioEngine", 10000, error);
        ::_exit(opened ? 11 : (error == platform::ERROR_ACCESS_DENIED ? 0 : 12));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto own = client({"--request", kStatus});
    EXPECT_TRUE(own->waitForOutput("reply {\"ok\":true", 20000)) << own->output();
}

// The client connects but sends no request, so the server is waiting to read from it when the stop
// arrives. The engine must still end by itself with exit code 0.
TEST_F(EnginePipe, StopReturnsWhileAClientIsBlockedInItsIdleRead) {
    startEngine();
    auto idle = client({"--hold"});
    ASSERT_TRUE(idle->waitForOutput("holding", 20000));
    // "holding" only speaks for the client's side. This line shows that the server has accepted
    // the connection before it is told to stop.
    ASSERT_TRUE(engine->waitForOutput("[IPC] Client connected", 10000));
    engine->writeStdin("\n");
    const auto result = engine->wait(30000);
    EXPECT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_NE(result.out.find("[IPC] Pipe server stopped\n"), std::string::npos) << result.out;
}

// The test process creates the pipe first, so the engine cannot create the first instance and has
// to give up with an error instead of sharing the name.
TEST_F(EnginePipe, ASecondOwnerCannotTakeThePipeName) {
    std::u16string sid;
    ASSERT_TRUE(platform::getProcessUserSidString(sid));
    // A protected access list that gives full access to the system account and read and write to
    // the current user.
    const std::u16string sddl = u"D:P(A;;GA;;;SY)(A;;GRGW;;;" + sid + u")";
    platform::HANDLE squatter = platform::CreateNamedPipeW(
        u"\\\\.\\pipe\\KovaAudioEngine", platform::PIPE_ACCESS_DUPLEX | platform::FILE_FLAG_OVERLAPPED | platform::FILE_FLAG_FIRST_PIPE_INSTANCE,
        platform::PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, sddl.c_str());
    ASSERT_NE(squatter, platform::INVALID_HANDLE_VALUE);
    ChildOptions options;
    // runChild is used instead of startEngine, which would wait for a running line that must not
    // come. The engine ends by itself after its 5000 ms limit.
    auto result = runChild(world, test::devEngine(), {"--console"}, options);
    EXPECT_NE(result.exitCode, 0u);
    // Error 5 is access denied, which Windows gives when a first instance is asked for and the
    // name already exists.
    EXPECT_NE(result.out.find("[IPC] WARNING: Pipe name already exists (possible squatting). Error 5\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[IPC] FATAL: secure first pipe instance was not created within 5000 ms\n"), std::string::npos);
    // Held until the engine has ended, so the name stays taken through all its attempts.
    platform::CloseHandle(squatter);
}

// After the subscription is acknowledged, the client reads two frames from the same connection
// without sending anything more.
TEST_F(EnginePipe, AMeterSubscriptionTurnsTheConnectionIntoAFrameStream) {
    startEngine();
    auto meters = client({"--request", R"({"cmd":"subscribeMeters"})", "--frames", "2"});
    ASSERT_TRUE(meters->waitForOutput("reply {\"ok\":true}\n", 20000)) << meters->output();
    // The client ends after its two frames, so its output is complete when it is searched.
    meters->wait(30000);
    const std::string out = meters->output();
    EXPECT_NE(out.find("frame {\"event\":\"cables\",\"data\":["), std::string::npos) << out;
    EXPECT_EQ(out.find("no frame"), std::string::npos) << out;
    // The stream is its own: a status request on another connection is still answered.
    auto status = client({"--request", kStatus});
    EXPECT_TRUE(status->waitForOutput("reply {\"ok\":true", 20000));
}

}  // namespace
}  // namespace kova
