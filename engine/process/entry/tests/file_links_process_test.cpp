// The installed engine in background mode with its files replaced by symbolic links: links
// that lead out of the world are never followed, whatever the engine reads or writes, and a
// link that stays inside still serves the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::runChild;

// Shared on purpose: the same id is given to the world's speakers, sent in the select request and
// written to the linked preference file, so the three have to agree.
const std::string kLinkSpeakers = "{0.0.0.00000000}.{links-speakers}";

// Every file of %LOCALAPPDATA%\KOVA the engine reads or writes in a run.
const std::vector<std::string> kEngineFiles = {
    "engine_session.ndjson",       "engine_session.ndjson.bak", "preferred_output.txt",
    "preferred_output.txt.bak",    "audio_latency.txt",         "audio_latency.txt.bak",
    "default_endpoint_policy.bin", "default_endpoint_policy.bin.bak", "engine.log",
    "engine.log.old"};

// Holds a world with speakers and a driver, an installed product engine, and a directory under
// /tmp that lies outside the world. Tests lay their links first and then call runOnce, so the
// engine meets the links from its start.
class EngineFileLinks : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::addDefaultSpeakers(world, kLinkSpeakers));
        driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
        engine = test::installEngine(world, test::productEngine());
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kova-outside-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        outside = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The form with an error code does not throw, so a failed cleanup cannot hide the test's
        // own result. Links inside the directory are removed, not followed.
        std::filesystem::remove_all(outside, ignored);
    }
    // Uses a new client process for each request and returns the text behind "reply ", or the
    // whole output behind "no reply: " when there is none.
    std::string request(const std::string& json) {
        const std::string out = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--open-ms", "20000", "--request", json}).out;
        const std::size_t at = out.find("reply ");
        return at == std::string::npos ? "no reply: " + out : out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // Starts the engine, asks it to read and write each of its files, and stops it.
    std::string runOnce() {
        auto running = std::make_unique<Child>(world, engine, std::vector<std::string>{"--background"});
        // The pipe opens once the engine runs.
        std::string status = request(R"({"cmd":"getStatus"})");
        // Only "open failed 2" is tried again, as the sign that the pipe is not there yet: up to
        // 300 waits of 100 ms, 30 seconds besides the tries themselves. Another failure ends the
        // loop at once and shows up in the status.
        for (int attempt = 0; attempt < 300 && status.rfind("no reply: open failed 2", 0) == 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            status = request(R"({"cmd":"getStatus"})");
        }
        // The replies to these requests are not looked at; what counts is which files the engine
        // touches while it serves them.
        request(R"({"cmd":"selectDevice","deviceId":")" + kLinkSpeakers + R"("})");
        request(R"({"cmd":"setAudioLatency","targetMs":20,"adaptive":false})");
        request(R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":3})");
        request(R"({"cmd":"getSessionSnapshot"})");
        EXPECT_EQ(runChild(world, engine, {"--stop"}).exitCode, 0u);
        // Waits for the engine to end, so that the test reads the files after its last write.
        const auto result = running->wait(30000);
        EXPECT_TRUE(result.exited) << result.out;
        // This status was taken before the requests above, so it shows what the engine read at its
        // start and not the device selected later.
        return status;
    }

    std::unique_ptr<Child> driver;
    std::string engine;
    std::string outside;
};

TEST_F(EngineFileLinks, NoFileIsReadOrWrittenThroughALinkOutOfTheWorld) {
    const std::string data = world.kovaDataDir();
    for (const std::string& name : kEngineFiles) {
        // Each file carries its own name in its text, so a leak or a mixed-up write can be traced
        // to one file.
        test::writeFile(outside + "/" + name, "outside text of " + name + "\nand a second line\n");
        // symlink fails when the name already exists, so success also shows that the link is what
        // the engine will find there.
        ASSERT_EQ(::symlink((outside + "/" + name).c_str(), (data + "/" + name).c_str()), 0) << name;
    }
    const std::string status = runOnce();
    EXPECT_NE(status.find(R"("running":true)"), std::string::npos) << status;
    EXPECT_EQ(status.find("outside text"), std::string::npos) << status;
    // As for a preference it cannot read: no output rather than the system default.
    EXPECT_NE(status.find(R"("outputDevice":"","outputDeviceId":"","desiredOutputDeviceId":"",)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("outputPreferenceError":true)"), std::string::npos) << status;
    for (const std::string& name : kEngineFiles) {
        EXPECT_EQ(test::readFile(outside + "/" + name), "outside text of " + name + "\nand a second line\n") << name;
    }
    // Catches files added or removed through a link, which the content check above could miss.
    // Both lists are sorted because the order of a directory listing means nothing.
    std::vector<std::string> left = test::listDir(outside);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kEngineFiles;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "nothing was made outside";
}

TEST_F(EngineFileLinks, APreferredOutputLinkedInsideTheWorldIsStillRead) {
    // Inside the world but away from the engine's own data folder, so the link really leads to
    // another place.
    const std::string elsewhere = world.hostPath("C:\\elsewhere");
    std::filesystem::create_directories(elsewhere);
    test::writeFile(elsewhere + "/preferred.txt", kLinkSpeakers + "\n");
    ASSERT_EQ(::symlink((elsewhere + "/preferred.txt").c_str(), (world.kovaDataDir() + "/preferred_output.txt").c_str()), 0);
    const std::string status = runOnce();
    // The id can only come from the linked file, because the status predates the select request in
    // runOnce.
    EXPECT_NE(status.find(R"("desiredOutputDeviceId":")" + kLinkSpeakers + "\""), std::string::npos) << status;
}

}  // namespace
}  // namespace kova
