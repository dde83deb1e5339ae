// The update loop end to end in a stand-in world: the client checks the fake service, downloads
// and stages app and engine 1.0.1.0, the apply goes to the real update helper (through the
// broker task, or through the elevation prompt), the next start reports the outcome and the
// driver update that waited behind them follows by itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/services/install_folders.h"
#include "app/services/telemetry/telemetry.h"
#include "app/services/transport/service_requests.h"
#include "app/services/update_work/update_work.h"
#include "app/services/update_work/tests/loop/log_lines.h"
#include "app/store/steamworks_runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/fast_service_clock.h"
#include "tests/support/message_queue.h"
#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

// Scaled waits for the loop, the real wall clock for consent and events.
using LoopClock = kova::test::RealWallFastClock;

enum class Route { broker, elevated };

class UpdateLoop : public ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        steam::SteamworksRuntime::instance().setContextForTests({});
        bridge::setApplicationFolderForTesting(platform::widen(kInstall));
        // This process is the application the user runs in session 1.
        ::setenv("KOVA_SIM_SESSION", "1", 1);
    }
    void TearDown() override {
        juce::Logger::setCurrentLogger(nullptr);
        ::unsetenv("KOVA_SIM_SESSION");
        bridge::setApplicationFolderForTesting({});
        // The relaunched stand-ins end when this appears.
        test::writeFile(world.root() + "/log/app-quit", "");
        ApplyWorldTest::TearDown();
    }

    // The check offers these archives (made by the installer tool), the service serves their
    // bytes and the release authority knows them.
    void offer(const std::vector<std::pair<std::string, std::string>>& offered) {
        json updates = json::array();
        json scenario = json::object();
        for (const auto& [component, version] : offered) {
            std::string info;
            const std::string zip = templateArchive(component, version, info);
            std::istringstream in(info);
            std::string word, sha256;
            unsigned long long size = 0;
            in >> word >> size >> word >> sha256;
            const std::string url = "/v1/update/download/" + component + "/" + version + "?channel=stable" +
                                    (component == "driver" ? "&updaterProtocol=3" : "");
            updates.push_back({{"component", component}, {"version", version}, {"url", url}, {"sha256", sha256},
                               {"notes", ""}, {"channel", "stable"}, {"size", size}, {"mandatory", false}});
            scenario["GET /v1/update/download/" + component + "/" + version] = {{"bodyFile", zip}};
            known_.push_back({{"component", component}, {"version", version}, {"channel", "stable"},
                              {"sha256", sha256}, {"size", size}});
        }
        for (const json& k : known_) {
            scenario["GET /v1/update/verify/" + k["component"].get<std::string>() + "/" + k["version"].get<std::string>()] =
                {{"body", k.dump()}};
        }
        scenario["GET /v1/update/check"] = {{"body", json{{"updates", updates}}.dump()}};
        service_->setScenario(scenario.dump());
    }

    // One run of the application's service side, as the web view builds it.
    std::unique_ptr<Telemetry> startClient() {
        TelemetrySeams seams;
        seams.productParts = true;
        seams.clock = &clock_;
        auto telemetry = std::make_unique<Telemetry>(seams);
        telemetry->postToMessageThread = messages_.poster();
        UpdateClient& client = telemetry->getUpdateClient();
        client.postToMessageThread = messages_.poster();
        client.onStatus = [this](const juce::String& status) {
            const json parsed = json::parse(status.toStdString(), nullptr, false);
            if (parsed.is_object()) statuses_.push_back(parsed);
        };
        client.setWork(updateClientWork(*telemetry));
        return telemetry;
    }
    // Runs the posted status calls until one is in `state`.
    bool statusReaches(const std::string& state) {
        return messages_.runUntil(
            [&] {
                for (const json& s : statuses_) {
                    if (s.value("state", "") == state) return true;
                }
                return false;
            },
            60000);
    }
    // The last statuses the client reported and requests the service took, for a failure's message.
    std::string lastStatuses() const {
        std::string text = "statuses:\n";
        for (std::size_t i = statuses_.size() > 4 ? statuses_.size() - 4 : 0; i < statuses_.size(); ++i)
            text += statuses_[i].dump() + "\n";
        const std::vector<std::string> requests = service_->requestLines();
        text += "requests:\n";
        for (std::size_t i = requests.size() > 6 ? requests.size() - 6 : 0; i < requests.size(); ++i) text += requests[i] + "\n";
        return text;
    }
    std::vector<std::string> statesSeen() const {
        std::vector<std::string> seen;
        for (const json& s : statuses_) {
            const std::string state = s.value("state", "");
            if (seen.empty() || seen.back() != state) seen.push_back(state);
        }
        return seen;
    }
    std::vector<std::string> stagedOf(const std::string& state) const {
        std::vector<std::string> staged;
        for (const json& s : statuses_) {
            if (s.value("state", "") != state || !s.contains("components")) continue;
            staged.clear();
            for (const json& u : s["components"]) staged.push_back(u.value("component", "") + " " + u.value("to", ""));
        }
        return staged;
    }
    // Waits (bounded) until the helper's outcome record names every component of `words`.
    bool outcomeIs(const std::map<std::string, std::string>& words) const {
        for (int i = 0; i < 12000; ++i) {
            if (outcomeWords() == words) return true;
            ::usleep(10000);
        }
        return false;
    }
    // "name:component" of every update event the service took, in order.
    std::vector<std::string> acceptedEvents() const {
        std::vector<std::string> names;
        const std::string path = world.root() + "/update_service/events.log";
        if (!test::fileExists(path)) return names;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) {
            const json batch = json::parse(line, nullptr, false);
            if (!batch.is_object() || !batch.contains("events")) continue;
            for (const json& e : batch["events"]) {
                const std::string name = e.value("name", "");
                if (name.rfind("update_", 0) == 0) names.push_back(name + ":" + e.value("component", ""));
            }
        }
        return names;
    }
    // The hand-off is complete once its record for the next start is written and the broker's
    // helper, when the route has one, took the drop.
    bool handedOff() const {
        return test::eventually([&] {
            return fs::exists(world.hostPath(std::string(kUpdates) + "\\pending-apply.json")) &&
                   !fs::exists(world.hostPath("C:\\ProgramData\\KOVA\\Updates\\broker-plan.json"));
        });
    }

    void runLoop(Route route);

    LoopClock clock_;
    test::MessageQueue messages_;
    std::vector<json> statuses_;
    std::vector<json> known_;
    test::LogLines log_;
};

void UpdateLoop::runLoop(Route route) {
    const std::string broker = "[UpdateClient] apply handed to the update broker task (no elevation prompt)";
    juce::Logger::setCurrentLogger(&log_);
    if (route == Route::broker) {
        const test::ChildResult registered = runHelper({"register-broker", kInstall});
        ASSERT_EQ(registered.exitCode, 0u) << registered.out;
        // No prompt may be raised on this route.
        test::setElevationConsent(world, "decline");
    } else {
        // An installation without its broker task: the user accepts the prompt.
        test::setElevationConsent(world, "accept");
    }
    fs::create_directories(world.hostPath("C:\\ProgramData\\KOVA\\Updates"));

    // First run: consent, check, download, stage, the user's apply.
    offer({{"app", "1.0.1.0"}, {"engine", "1.0.1.0"}});
    std::size_t startsBefore = appStarts().size();
    {
        auto first = startClient();
        ASSERT_TRUE(first->setTelemetryChoices(true, false));
        first->startSession();
        ASSERT_TRUE(statusReaches("ready")) << joined(log_.lines);
        EXPECT_EQ(statesSeen(), (std::vector<std::string>{"checking", "downloading", "ready"}));
        EXPECT_EQ(stagedOf("ready"), (std::vector<std::string>{"app 1.0.1.0", "engine 1.0.1.0"}));
        ASSERT_TRUE(first->getUpdateClient().requestApply());
        ASSERT_TRUE(statusReaches("applying")) << joined(log_.lines) << lastStatuses();
        ASSERT_TRUE(handedOff()) << joined(log_.lines);
        // The line follows the helper's taking of the drop.
        EXPECT_EQ(route == Route::broker ? test::eventually([&] { return log_.has(broker); }) : log_.has(broker),
                  route == Route::broker)
            << joined(log_.lines);
        // The application ends its session so that the helper can replace it.
        first->endSession();
    }
    ASSERT_TRUE(outcomeIs({{"app", "applied"}, {"engine", "applied"}})) << joined(installLog());
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_EQ(versions().value("app", ""), "1.0.1.0");
    const std::vector<std::string> relaunched = waitForRelaunches(startsBefore);
    ASSERT_EQ(relaunched.size(), 1u) << joined(appStarts());
    EXPECT_NE(relaunched[0].find("session=1 "), std::string::npos) << relaunched[0];
    EXPECT_TRUE(indexOf(installLog(), route == Route::broker ? "apply-broker serving install \"C:\\Program Files\\KOVA\""
                                                             : "plan: installDir=\"C:\\Program Files\\KOVA\" relaunchApp=1 "
                                                               "components=2") != std::string::npos)
        << joined(installLog());

    // The second run is a new process of the application. This one goes on after the first
    // client's stop, which on a loaded machine can outlast its grace and stop every service
    // request of the process for good, as the application's end does: the new process starts
    // with requests allowed.
    resetServiceRequestsForTesting();

    // The second run: the outcome reported, then the driver offered, staged and handed off by itself.
    installProbeStandIn();
    test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
    offer({{"driver", kNewDriver}});
    statuses_.clear();
    startsBefore = appStarts().size();
    {
        auto second = startClient();
        second->startSession();
        ASSERT_TRUE(statusReaches("applying")) << joined(log_.lines) << lastStatuses();
        ASSERT_TRUE(handedOff()) << joined(log_.lines);
        // The committed update registered the broker task again, so the driver needs no prompt
        // on either route.
        EXPECT_TRUE(test::eventually([&] { return log_.has(broker); })) << joined(log_.lines);
        EXPECT_TRUE(log_.has("[UpdateClient] driver-only second stage staged by the first post-update check; "
                             "continuing the apply in the same maintenance moment"))
            << joined(log_.lines);
        EXPECT_EQ(stagedOf("ready"), std::vector<std::string>{"driver 1.4.0.2"});
        EXPECT_FALSE(fs::exists(world.hostPath(std::string(kUpdates) + "\\failed-applies.json")));
        // Both components' events reach the service once the consent is confirmed.
        EXPECT_TRUE(test::eventually([&] { return acceptedEvents().size() >= 2; })) << joined(service_->requestLines());
        EXPECT_EQ(acceptedEvents(), (std::vector<std::string>{"update_applied:app", "update_applied:engine"}));
        second->endSession();
    }
    ASSERT_TRUE(outcomeIs({{"driver", "applied"}})) << joined(installLog());
    EXPECT_EQ(versions().value("driver", ""), kNewDriver);
    EXPECT_EQ(boundVersion(), kNewDriver);
    EXPECT_EQ(waitForRelaunches(startsBefore).size(), 1u) << joined(appStarts());
    const std::string shellLog = test::fileExists(world.root() + "/log/shell.log") ? test::readFile(world.root() + "/log/shell.log") : "";
    // One prompt on the elevated route (app and engine), none on the broker's.
    std::size_t prompts = 0;
    for (std::size_t at = shellLog.find("runas\t"); at != std::string::npos; at = shellLog.find("runas\t", at + 1)) ++prompts;
    EXPECT_EQ(prompts, route == Route::broker ? 0u : 1u) << shellLog;
    if (route == Route::elevated) {
        EXPECT_NE(shellLog.find("\tapply \"" + std::string(kUpdates) + "\\plan.json\"\t"), std::string::npos) << shellLog;
    }
}

TEST_F(UpdateLoop, ThroughTheBrokerTask) { runLoop(Route::broker); }

TEST_F(UpdateLoop, ThroughTheElevationPrompt) { runLoop(Route::elevated); }

}  // namespace
}  // namespace kova::updater::apply_test
