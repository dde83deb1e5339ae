// The update check against the fake service: how it judges the answer, what it downloads and
// stages, and how it fails.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/drive_file.h"
#include "app/services/install_folders.h"
#include "app/services/transport/service_requests.h"
#include "app/services/update_client.h"
#include "app/services/update_files/failed_applies.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/update_check.h"
#include "app/services/update_work/update_check_answer.h"
#include "app/store/steamworks_runtime.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;

// Runs the update check against a scripted fake service inside a simulated installation. A test
// builds an answer from entry and answerOf, wraps it with scenario, hands it to the service and
// calls runUpdateCheck, whose results are there when it returns. It then compares a copy of the
// client's state, the files in the updates folder and the requests the service took. Hooks in the
// fixture's context stand in for event reporting and the apply, so these show up as recorded
// values. The installed versions come from versions.json, which has to be written before the check
// runs.
const std::u16string kInstallDir = u"C:\\Program Files\\KOVA";
const std::string kVersions = R"({"channel":"stable","app":"1.0.0.0","engine":"1.0.0.0","driver":"1.4.0.1"})";

// The code under test speaks in Windows paths, while std::filesystem here needs the place on the
// host that the simulated drive maps to; driveFile does that mapping.
std::string hostOf(const std::u16string& drivePath) { return driveFile(drivePath).getFullPathName().toStdString(); }

std::string digestOf(const std::string& bytes) { return sha256LowerHex(bytes.data(), bytes.size()).toStdString(); }

std::string archiveBytes(const std::string& component, const std::string& version) {
    return "archive of " + component + " " + version;
}

// An entry as the service sends it; `extra` replaces or adds members (a JSON fragment after
// the defaults, so a repeated key is JUCE's to settle: the later one wins).
std::string entry(const std::string& component, const std::string& version, const std::string& extra = "") {
    const std::string bytes = archiveBytes(component, version);
    std::string url = "/v1/update/download/" + component + "/" + version + "?channel=stable";
    // The driver's url carries the protocol parameter and the other components' urls do not. The
    // check holds urls to this: the table below has an engine url with the parameter refused.
    if (component == "driver") url += "&updaterProtocol=3";
    return "{\"component\":\"" + component + "\",\"version\":\"" + version + "\",\"url\":\"" + url +
           "\",\"sha256\":\"" + digestOf(bytes) + "\",\"notes\":\"n\",\"channel\":\"stable\",\"size\":" +
           std::to_string(bytes.size()) + ",\"mandatory\":false" + extra + "}";
}

std::string answerOf(const std::vector<std::string>& entries) {
    std::string out = "{\"updates\":[";
    // The comma goes before every entry but the first, so an empty list gives a valid
    // {"updates":[]}.
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
}

// The scenario: the check's answer and every archive the tests may offer.
std::string scenario(const std::string& checkAnswer, int checkStatus = 200, const std::string& extraRoutes = "") {
    // The answer travels as a JSON string inside the scenario's own JSON, so JSON::toString quotes
    // and escapes it. That also lets a test serve text that is not JSON at all without breaking
    // the scenario.
    std::string s = "{\"GET /v1/update/check\":{\"status\":" + std::to_string(checkStatus) + ",\"body\":" +
                    juce::JSON::toString(juce::String(checkAnswer)).toStdString() + "}";
    for (const auto& [c, v] : std::vector<std::pair<std::string, std::string>>{
             {"app", "1.0.1.0"}, {"engine", "1.0.1.0"}, {"driver", "1.4.0.2"}, {"driver", "1.4.0.10"},
             {"app", "2.0.0.0"}, {"engine", "2.0.0.0"}}) {
        const std::string route = "\"GET /v1/update/download/" + c + "/" + v + "\"";
        // A route of the test's own replaces the default one.
        if (extraRoutes.find(route) != std::string::npos) continue;
        s += "," + route + ":{\"body\":\"" + archiveBytes(c, v) + "\"}";
    }
    // Extra routes are pasted in as they are just before the closing brace, so a non-empty value
    // must begin with its own comma.
    return s + extraRoutes + "}";
}

const char* word(UpdateClientState state) { return updateClientStateWord(state); }

// Fixture that gives a test an installation, the fake service and a context whose hooks write into
// the vectors below. The vectors add up over all checks of one test, so an expectation after a
// second run covers the first run as well.
class UpdateCheck : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        // Whether service requests are allowed is state of the whole process, so an earlier test's
        // stop would otherwise keep this one from reaching the service.
        resetServiceRequestsForTesting();
        kova::steam::SteamworksRuntime::instance().setContextForTests({});
        kova::bridge::setApplicationFolderForTesting(kInstallDir);
        fs::create_directories(hostOf(kInstallDir));
        writeVersions(kVersions);
        // An event is kept as name and component, for example "update_failed:engine"; its other
        // properties are dropped.
        context.recordEvent = [this](const juce::String& name, const juce::var& properties) {
            events.push_back(name.toStdString() + ":" + properties["component"].toString().toStdString());
        };
        // The apply is replaced by a note of its userStarted flag: the vector's size tells how
        // often the check went on to an apply, and the value tells on whose behalf.
        context.doApply = [this](UpdateClient&, bool userStarted) { applies.push_back(userStarted); };
        // Records the path as it was offered, query included and without a host, together with the
        // time limit chosen for it. The size in the middle is ignored.
        context.onDownload = [this](const juce::String& path, juce::int64, int timeoutMs) {
            downloads.push_back(path.toStdString());
            timeouts.push_back(timeoutMs);
        };
        juce::Logger::setCurrentLogger(&logger);
    }
    void TearDown() override {
        // JUCE keeps a plain pointer to the current logger and does not own it. The logger is a
        // member of this fixture, so it has to be unset before the fixture is destroyed.
        juce::Logger::setCurrentLogger(nullptr);
        kova::bridge::setApplicationFolderForTesting({});
        resetServiceRequestsForTesting();
    }
    void writeVersions(const std::string& text) const { kova::test::writeFile(hostOf(kInstallDir) + "/versions.json", text); }
    std::string updates(const std::string& name) const { return hostOf(userUpdatesFolder()) + "/" + name; }

    // A copy of the client's state as plain strings, so that expectations can run after the lock
    // is released and print readable differences.
    struct Seen {
        std::string state, error, lastResult, lastApply;
        std::vector<std::string> staged;  // component-version, zipPath set or not
        juce::int64 lastCheckedMs = 0;
    };
    Seen seen(UpdateClient& client) {
        Seen s;
        client.withLocked(
            [&s](UpdateClient::Locked& l) {
                s.state = word(l.state);
                s.error = l.error.toStdString();
                s.lastResult = l.lastResult.toStdString();
                s.lastApply = l.lastApply.toStdString();
                s.lastCheckedMs = l.lastCheckedMs;
                for (const StagedUpdate& u : l.staged)
                    s.staged.push_back((u.component + "-" + u.version + (u.zipPath.isEmpty() ? "" : " zip")).toStdString());
            },
            false);
        return s;
    }
    // Requests of the check's and download paths, in order.
    std::vector<std::string> requests() const {
        // Each request line of the service is a JSON object; path and query are joined again with
        // "?", which is left out when the query is empty, so results compare directly with the
        // offered urls.
        std::vector<std::string> out;
        for (const std::string& line : service.requestLines()) {
            const juce::var v = juce::JSON::parse(juce::String(line));
            out.push_back((v["path"].toString() + (v["query"].toString().isEmpty() ? "" : "?" + v["query"].toString()))
                              .toStdString());
        }
        return out;
    }
    // remove_all does not fail on a folder that is missing, so this can be called before anything
    // was downloaded.
    void clearUpdates() const { fs::remove_all(hostOf(userUpdatesFolder())); }

    struct Lines : juce::Logger {
        void logMessage(const juce::String& message) override { lines.push_back(message.toStdString()); }
        std::vector<std::string> lines;
    } logger;
    // The world belongs to the base class and is therefore constructed before this member, which
    // needs it.
    kova::test::FakeUpdateService service{world};
    UpdateCheckContext context;
    std::vector<std::string> events;
    std::vector<bool> applies;
    std::vector<std::string> downloads;
    std::vector<int> timeouts;
};

TEST_F(UpdateCheck, TheAnswerIsJudgedWholeAndOnlyWhatPassesIsStaged) {
    ASSERT_NE(service.port(), 0);
    const std::string invalid = "update service returned an invalid response";
    const std::string cohort = "incompatible app/engine update cohort";
    struct Case {
        const char* what;
        std::string versions;  // empty: the default installation
        std::string answer;
        std::string state;
        std::string error;
        std::string lastResult;
        std::vector<std::string> staged;
    };
    const std::string appEngine = entry("app", "1.0.1.0") + "," + entry("engine", "1.0.1.0");
    const std::vector<Case> cases = {
        {"no updates", "", answerOf({}), "idle", "", "ok", {}},
        {"app and engine", "", answerOf({entry("app", "1.0.1.0"), entry("engine", "1.0.1.0")}), "ready", "", "ok",
         {"app-1.0.1.0 zip", "engine-1.0.1.0 zip"}},
        {"four well-formed entries", "",
         answerOf({entry("app", "1.0.1.0"), entry("engine", "1.0.1.0"), entry("driver", "1.4.0.2"),
                   entry("driver", "1.4.0.10")}),
         "error", invalid, "invalid_update_response", {}},
        {"the installed version offered", "", answerOf({entry("driver", "1.4.0.1")}), "error", invalid,
         "invalid_update_response", {}},
        {"older in the first part that differs", R"({"channel":"stable","app":"1","engine":"1","driver":"1.5.0.0"})",
         answerOf({entry("driver", "1.4.0.10")}), "error", invalid, "invalid_update_response", {}},
        {"1.4.0.10 is newer than 1.4.0.2", R"({"channel":"stable","app":"1","engine":"1","driver":"1.4.0.2"})",
         answerOf({entry("driver", "1.4.0.10")}), "ready", "", "ok", {"driver-1.4.0.10 zip"}},
        {"a driver while none is installed", R"({"channel":"stable","app":"1.0.0.0","engine":"1.0.0.0"})",
         answerOf({entry("driver", "1.4.0.2")}), "error", invalid, "invalid_update_response", {}},
        {"the app without its engine", "", answerOf({entry("app", "2.0.0.0")}), "error", cohort,
         "invalid_update_cohort", {}},
        {"app and engine apart", "", answerOf({entry("app", "2.0.0.0"), entry("engine", "1.0.1.0")}), "error", cohort,
         "invalid_update_cohort", {}},
        {"a driver beside app and engine waits", "",
         answerOf({entry("driver", "1.4.0.2"), entry("app", "2.0.0.0"), entry("engine", "2.0.0.0")}), "ready", "",
         "ok", {"app-2.0.0.0 zip", "engine-2.0.0.0 zip"}},
        {"a size of a whole float", "",
         answerOf({entry("driver", "1.4.0.2", ",\"size\":" + std::to_string(archiveBytes("driver", "1.4.0.2").size()) + ".0")}),
         "ready", "", "ok", {"driver-1.4.0.2 zip"}},
        {"a size with a fraction", "", answerOf({entry("driver", "1.4.0.2", ",\"size\":1048576.5")}), "error", invalid,
         "invalid_update_response", {}},
        {"a size of 0", "", answerOf({entry("driver", "1.4.0.2", ",\"size\":0")}), "error", invalid,
         "invalid_update_response", {}},
        {"a size as text", "", answerOf({entry("driver", "1.4.0.2", ",\"size\":\"1048576\"")}), "error", invalid,
         "invalid_update_response", {}},
        {"a size past 512 MiB", "", answerOf({entry("driver", "1.4.0.2", ",\"size\":536870913")}), "error", invalid,
         "invalid_update_response", {}},
        {"the channel escaped otherwise", "",
         answerOf({entry("driver", "1.4.0.2",
                         ",\"url\":\"/v1/update/download/driver/1.4.0.2?channel=%73table&updaterProtocol=3\"")}),
         "error", invalid, "invalid_update_response", {}},
        {"the protocol on an engine url", "",
         answerOf({entry("app", "1.0.1.0"),
                   entry("engine", "1.0.1.0", ",\"url\":\"/v1/update/download/engine/1.0.1.0?channel=stable&updaterProtocol=3\"")}),
         "error", invalid, "invalid_update_response", {}},
        {"another channel", "", answerOf({entry("driver", "1.4.0.2", ",\"channel\":\"beta\"")}), "error", invalid,
         "invalid_update_response", {}},
        {"a digest in upper case", "",
         answerOf({entry("driver", "1.4.0.2",
                         ",\"sha256\":\"" + juce::String(digestOf(archiveBytes("driver", "1.4.0.2"))).toUpperCase().toStdString() + "\"")}),
         "ready", "", "ok", {"driver-1.4.0.2 zip"}},
        {"a short digest", "", answerOf({entry("driver", "1.4.0.2", ",\"sha256\":\"abc\"")}), "error", invalid,
         "invalid_update_response", {}},
        {"mandatory as text", "", answerOf({entry("driver", "1.4.0.2", ",\"mandatory\":\"no\"")}), "error", invalid,
         "invalid_update_response", {}},
        {"a component twice", "", answerOf({entry("driver", "1.4.0.2"), entry("driver", "1.4.0.10")}), "error",
         invalid, "invalid_update_response", {}},
        {"an unknown component", "", answerOf({entry("ui", "1.0.1.0")}), "error", invalid, "invalid_update_response", {}},
        {"no updates array", "", "{\"update\":[]}", "error", invalid, "invalid_update_response", {}},
        {"not JSON", "", "updates", "error", invalid, "invalid_update_response", {}},
    };
    UpdateClient client(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Archives of an earlier case must go, since a file with the right size and digest is
        // reused instead of downloaded.
        clearUpdates();
        writeVersions(c.versions.empty() ? kVersions : c.versions);
        // One client runs through all cases, so the staged list and state are put back by hand.
        // The error is not, which makes an accepted case that follows a refused one also show that
        // the check clears it.
        client.withLocked([](UpdateClient::Locked& l) { l.staged.clear(); l.state = UpdateClientState::idle; }, false);
        service.setScenario(scenario(c.answer));
        runUpdateCheck(client, false, context);
        const Seen s = seen(client);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.lastResult, c.lastResult);
        EXPECT_EQ(s.staged, c.staged);
        EXPECT_GT(s.lastCheckedMs, 0);
        for (const std::string& staged : c.staged) {
            const std::string name = staged.substr(0, staged.find(' '));
            EXPECT_EQ(kova::test::readFile(updates(name + ".zip")), archiveBytes(name.substr(0, name.find('-')), name.substr(name.find('-') + 1)));
        }
    }
    // Covers the whole table: a refused answer ends in the error state but records no event,
    // unlike a failed download.
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdateCheck, TheRequestCarriesTheRolloutKeyOnlyWhenEventsAreShared) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(scenario(answerOf({})));
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    bool sharing = false;
    // Captured by reference, so setting `sharing` between the two checks changes what the same
    // context answers.
    context.eventsSharingEnabled = [&sharing] { return sharing; };
    context.installId = [&id] { return juce::String(id); };
    UpdateClient client(nullptr);
    runUpdateCheck(client, true, context);
    sharing = true;
    runUpdateCheck(client, true, context);
    // The key as the service derives it: SHA-256 of the prefix and the lower-case id.
    const std::string keyed = "kova-update-rollout-v1:" + juce::String(id).toLowerCase().toStdString();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    std::string key;
    // toHexString drops leading zeros, so each byte is padded to two digits: 0x0a gives "a" and
    // becomes "0a". The 32 bytes make a key of 64 characters.
    for (unsigned char b : digest) key += juce::String::toHexString(static_cast<int>(b)).paddedLeft('0', 2).toStdString();
    const std::vector<std::string> seenRequests = requests();
    ASSERT_EQ(seenRequests.size(), 2u);
    const std::string rest = "&app=1.0.0.0&engine=1.0.0.0&driver=1.4.0.1&updaterProtocol=3&os=";
    // rfind with position 0 tests for a prefix, which leaves the value after "os=" open. The id
    // was available in this first check too, yet "optout" is sent because sharing was off.
    EXPECT_EQ(seenRequests[0].rfind("/v1/update/check?channel=stable&install=optout" + rest, 0), 0u) << seenRequests[0];
    EXPECT_EQ(seenRequests[1].rfind("/v1/update/check?channel=stable&install=" + key + rest, 0), 0u) << seenRequests[1];
    // Not a version-4 id: no key, so "optout".
    EXPECT_EQ(updateRolloutKey("0F8FAD5B-D9CB-369F-A165-70867728950E"), "");
    // Here the version digit 4 is in place, but the fourth group begins with 7, outside the 8, 9,
    // a or b that a random UUID of this kind has there.
    EXPECT_EQ(updateRolloutKey("0F8FAD5B-D9CB-469F-7165-70867728950E"), "");
}

TEST_F(UpdateCheck, AFailedRequestIsOfflineAndKeepsWhatIsStaged) {
    ASSERT_NE(service.port(), 0);
    UpdateClient client(nullptr);
    service.setScenario(scenario(answerOf({entry("driver", "1.4.0.2")})));
    runUpdateCheck(client, false, context);
    const Seen staged = seen(client);
    ASSERT_EQ(staged.state, "ready");
    // With status 500 the check has no answer to judge. What was staged before stays ready, the
    // result becomes "offline" and the time of the last check does not move.
    service.setScenario(scenario("", 500));
    runUpdateCheck(client, false, context);
    Seen s = seen(client);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.lastResult, "offline");
    EXPECT_EQ(s.lastCheckedMs, staged.lastCheckedMs);
    EXPECT_EQ(client.consecutiveFailures(), 1);
    // The staged entry now points to a file that is gone. The next offline check keeps the entry
    // with its path but falls back from ready to idle, as there is nothing left to apply.
    fs::remove(updates("driver-1.4.0.2.zip"));
    runUpdateCheck(client, false, context);
    s = seen(client);
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.staged, std::vector<std::string>{"driver-1.4.0.2 zip"});
    EXPECT_EQ(client.consecutiveFailures(), 2);
}

TEST_F(UpdateCheck, AVersionThatFailedTwiceIsHeldBackUnlessTheUserAsks) {
    ASSERT_NE(service.port(), 0);
    // Two failures of the same version are on record before the check starts. The service still
    // offers it, and the client itself declines to stage it.
    recordFailedApply("driver", "1.4.0.2");
    recordFailedApply("driver", "1.4.0.2");
    service.setScenario(scenario(answerOf({entry("driver", "1.4.0.2")})));
    UpdateClient client(nullptr);
    runUpdateCheck(client, false, context);
    Seen s = seen(client);
    EXPECT_EQ(s.state, "idle");
    EXPECT_EQ(s.lastApply, "failed");
    EXPECT_TRUE(client.suppressedFailedVersion());
    EXPECT_NE(std::find(logger.lines.begin(), logger.lines.end(),
                        "[UpdateClient] not re-offering driver 1.4.0.2: it has already failed to install here"),
              logger.lines.end());
    EXPECT_TRUE(hasFailedBefore("driver", "1.4.0.2"));
    // The second argument marks a check the user asked for. It passes over the hold-back, stages
    // the driver and removes its failure record, so the version starts afresh.
    runUpdateCheck(client, true, context);
    s = seen(client);
    EXPECT_EQ(s.state, "ready");
    EXPECT_EQ(s.staged, std::vector<std::string>{"driver-1.4.0.2 zip"});
    EXPECT_FALSE(readFailedApplies().hasProperty("driver"));
}

TEST_F(UpdateCheck, ArchivesAreFetchedOnlyWhenMissingAndVerifiedAfterwards) {
    ASSERT_NE(service.port(), 0);
    UpdateClient client(nullptr);
    const std::string answer = answerOf({entry("app", "1.0.1.0"), entry("engine", "1.0.1.0")});
    // The app's archive is there already with its size and digest: only the engine's is fetched.
    fs::create_directories(hostOf(userUpdatesFolder()));
    // The name and bytes match what the check would have stored, so size and digest pass and no
    // request is made for the app.
    kova::test::writeFile(updates("app-1.0.1.0.zip"), archiveBytes("app", "1.0.1.0"));
    service.setScenario(scenario(answer));
    runUpdateCheck(client, false, context);
    EXPECT_EQ(seen(client).state, "ready");
    EXPECT_EQ(downloads, std::vector<std::string>{"/v1/update/download/engine/1.0.1.0?channel=stable"});
    EXPECT_EQ(timeouts, std::vector<int>{60000});
    std::vector<std::string> fetched;
    for (const std::string& r : requests())
        if (r.find("/download/") != std::string::npos) fetched.push_back(r);
    // The hook's record and the service's own log are compared separately: the first shows what
    // the check set out to fetch, the second what was really requested.
    EXPECT_EQ(fetched, std::vector<std::string>{"/v1/update/download/engine/1.0.1.0?channel=stable"});

    // A download the service refuses.
    clearUpdates();
    service.setScenario(scenario(answer, 200, ",\"GET /v1/update/download/engine/1.0.1.0\":{\"status\":404}"));
    runUpdateCheck(client, false, context);
    Seen s = seen(client);
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error, "download failed for engine");
    // The last result speaks of the check, which was answered; the refused download shows in the
    // state and error alone. Both components stay listed, but neither has an archive path.
    EXPECT_EQ(s.lastResult, "ok");
    EXPECT_EQ(s.staged, (std::vector<std::string>{"app-1.0.1.0", "engine-1.0.1.0"}));
    EXPECT_EQ(events, std::vector<std::string>{"update_failed:engine"});
    EXPECT_FALSE(fs::exists(updates("engine-1.0.1.0.zip")));
    EXPECT_FALSE(fs::exists(updates("engine-1.0.1.0.zip.part")));

    // Bytes that are not the archive offered: another digest at the same size, a short body, and
    // a stale archive of another digest in place, which goes too.
    for (const char* body : {"archive of engine 1.0.1.X", "archive of engine", "stale"}) {
        // The third pass uses "stale" as a marker: it puts a wrong archive in place first, then
        // serves wrong bytes too. All of "1.0.1.X", "1.0.1.Y" and the offered text are 25 bytes
        // long, so only the digest can tell them apart; the 17 bytes of "archive of engine" fail
        // by size already.
        if (std::string(body) == "stale") {
            kova::test::writeFile(updates("engine-1.0.1.0.zip"), "archive of engine 1.0.1.Y");
            body = "archive of engine 1.0.1.X";
        }
        service.setScenario(scenario(answer, 200, std::string(",\"GET /v1/update/download/engine/1.0.1.0\":{\"body\":\"") +
                                                      body + "\"}"));
        runUpdateCheck(client, false, context);
        s = seen(client);
        EXPECT_EQ(s.error, "verify failed for engine") << body;
        EXPECT_FALSE(fs::exists(updates("engine-1.0.1.0.zip"))) << body;
        EXPECT_FALSE(fs::exists(updates("engine-1.0.1.0.zip.part"))) << body;
        // The count reads 1 on every pass instead of adding up, because each of these checks got
        // its answer from the service. Failures to get an answer do add up, as the offline test
        // shows with 2.
        EXPECT_EQ(client.consecutiveFailures(), 1);
    }
}

TEST_F(UpdateCheck, TheDownloadTimeOutGrowsWithTheSize) {
    // The values fit 30 seconds plus one second for each 131072 bytes, rounded up to a millisecond
    // and never under 60000. A size of 131072 * 30 gives 30000 + 30000, exactly the minimum, and
    // one byte more gives 60001. The largest size accepted, 536870912, takes 4096 seconds, hence
    // 4126000.
    EXPECT_EQ(updateDownloadTimeoutMs(1), 60000);
    EXPECT_EQ(updateDownloadTimeoutMs(131072LL * 30), 60000);
    EXPECT_EQ(updateDownloadTimeoutMs(131072LL * 30 + 1), 60001);
    EXPECT_EQ(updateDownloadTimeoutMs(536870912), 4126000);
}

TEST_F(UpdateCheck, AShutdownDuringADownloadEndsTheCheckWithoutAChange) {
    ASSERT_NE(service.port(), 0);
    UpdateClient client(nullptr);
    service.setScenario(scenario(answerOf({entry("driver", "1.4.0.2")}), 200,
                                 ",\"GET /v1/update/download/driver/1.4.0.2\":{\"bodyBytes\":100000,\"fault\":\"stall_body\"}"));
    bool exiting = false;
    context.shouldExit = [&exiting] { return exiting; };
    // Replaces the fixture's recording hook and raises the exit flag as the download begins. The
    // body stalls, so the check can only end by noticing the flag.
    context.onDownload = [&exiting](const juce::String&, juce::int64, int) { exiting = true; };
    runUpdateCheck(client, false, context);
    const Seen s = seen(client);
    // A shutdown is not a failure: the state stays where it was, with no error and no event, and
    // only the partial file is removed.
    EXPECT_EQ(s.state, "downloading");
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(fs::exists(updates("driver-1.4.0.2.zip.part")));
}

TEST_F(UpdateCheck, ADriverWaitingBehindAnEngineUpdateGoesOnToTheApply) {
    ASSERT_NE(service.port(), 0);
    UpdateClient client(nullptr);
    service.setScenario(scenario(answerOf({entry("driver", "1.4.0.2")})));
    // Arms the follow-up that lets a driver staged alone go straight on to the apply.
    client.setContinueDriverStage(true);
    runUpdateCheck(client, false, context);
    // The single false says that the apply ran once and was not started by the user. The flag is
    // used up by it, so a later check cannot apply again by itself.
    EXPECT_EQ(applies, std::vector<bool>{false});
    EXPECT_FALSE(client.continueDriverStage());
    EXPECT_NE(std::find(logger.lines.begin(), logger.lines.end(),
                        "[UpdateClient] driver-only second stage staged by the first post-update check; continuing "
                        "the apply in the same maintenance moment"),
              logger.lines.end());
    // Without the follow-up armed, a staged driver waits for a request.
    runUpdateCheck(client, false, context);
    EXPECT_EQ(applies.size(), 1u);
}

TEST_F(UpdateCheck, WithoutInstalledVersionsOnlyARequestedCheckSaysSo) {
    // Without this file the check does not know what is installed. An unrequested check then
    // leaves the last result empty, while a requested one reports "unavailable"; neither is an
    // error.
    fs::remove(hostOf(kInstallDir) + "/versions.json");
    UpdateClient client(nullptr);
    runUpdateCheck(client, false, context);
    EXPECT_EQ(seen(client).lastResult, "");
    runUpdateCheck(client, true, context);
    EXPECT_EQ(seen(client).lastResult, "unavailable");
    EXPECT_EQ(seen(client).state, "idle");
    // The channel is compared with its case, so "Stable" counts as invalid even though the
    // versions can be read.
    writeVersions(R"({"channel":"Stable","app":"1.0.0.0","engine":"1.0.0.0"})");
    runUpdateCheck(client, false, context);
    EXPECT_EQ(seen(client).error, "installed update channel is missing or invalid");
    // Covers all three checks above: each ended before a request was sent.
    EXPECT_TRUE(service.requestLines().empty());
}

}  // namespace
