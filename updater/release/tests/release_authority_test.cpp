// The release checks against the fake release authority, run by the probe in the world on a
// scaled clock: each row's answer, its line, and what the authority was asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/deep_json.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/sim_world.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;

// Serves both as the planned digest and as the default digest of an answer, so the two agree
// unless a row passes another.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kInstall = "C:\\Program Files\\KOVA";
// SetUp writes this to policy/time-scale for the world's clock. The waits named in log lines stay
// unscaled, as in "retrying in 2000 ms".
constexpr int kTimeScale = 20;

// The checks run in a child process inside the simulated world, so the tests judge them by exit
// code, output, log and the requests received.
std::string probe() { return kova::test::buildTreeDir() + "/bin/test/release_probe"; }

// Makes a JSON string literal by escaping quotes and backslashes, turning {"a":1} into
// "{\"a\":1}". Control characters are not escaped, so the text must hold none.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The size goes in without quotes, so a row can choose the JSON number itself: 0, 1.5 or
// 4294967297.
std::string answerBody(const std::string& component, const std::string& version, const std::string& channel,
                       const std::string& size = "1234", const std::string& sha = kSha) {
    return "{\"component\":\"" + component + "\",\"version\":\"" + version + "\",\"channel\":\"" + channel +
           "\",\"sha256\":\"" + sha + "\",\"size\":" + size + "}";
}

// The answer is inserted as raw JSON and must already be a complete value. The key leaves out the
// query string, which AnswerRows checks on the recorded request instead.
std::string route(const std::string& component, const std::string& version, const std::string& answer) {
    return quoted("GET /v1/update/verify/" + component + "/" + version) + ":" + answer;
}

// The answer body is JSON carried as a string inside the scenario's JSON, hence the quoting around
// answerBody.
std::string ok(const std::string& component, const std::string& version, const std::string& channel = "stable",
               const std::string& size = "1234") {
    return route(component, version, "{\"body\":" + quoted(answerBody(component, version, channel, size)) + "}");
}

class ReleaseAuthority : public ::testing::Test {
protected:
    // Gives each test an installation at 2.0.0 on the stable channel, so a plan to 2.0.1 is an
    // upgrade unless the test replaces versions.json.
    void SetUp() override {
        fs::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/time-scale", std::to_string(kTimeScale) + "\n");
        fs::create_directories(world.hostPath(kInstall));
        versions(R"({"channel":"stable","app":"2.0.0","engine":"2.0.0","driver":"10.0.0.6"})");
    }

    void versions(const std::string& text) { kova::test::writeFile(world.hostPath(kInstall + "\\versions.json"), text); }

    // Reads the whole log each time and cuts every line after its first "] ", so the expected
    // texts need no time stamp. A log that does not exist yet gives an empty list.
    std::vector<std::string> logMessages() const {
        std::ifstream in(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log"), std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            // The file is opened in binary mode, so the carriage return of a CRLF line end is
            // still there and has to be removed.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t stamp = line.find("] ");
            lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
        }
        return lines;
    }

    // Runs the probe and answers its output; `lines` gets the log lines it added.
    kova::test::ChildResult run(const std::vector<std::string>& args, std::vector<std::string>& lines) {
        const std::size_t before = logMessages().size();
        kova::test::ChildResult result = kova::test::runChild(world, probe(), args);
        const auto all = logMessages();
        // Skips the lines that were there before: with 3 before and 5 after, the last 2 remain.
        // The minimum keeps the start within the list should the log have become shorter.
        lines.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
        return result;
    }

    // Declared before the service, which is built on it; members are destroyed in reverse order,
    // so the world outlives the service.
    kova::test::SimWorld world;
    kova::test::FakeUpdateService service{world};
};

// Varies one property of an otherwise matching answer per row, so the expected line shows which
// rule refused it.
TEST_F(ReleaseAuthority, AnswerRows) {
    const std::string path = "/v1/update/verify/engine/2.0.1";
    // Spaces after the object are valid JSON whitespace, so the padded body still matches and its
    // length alone decides: 65536 bytes pass, one more space is refused.
    const std::string padding65536 = answerBody("engine", "2.0.1", "stable") +
                                     std::string(65536 - answerBody("engine", "2.0.1", "stable").size(), ' ');
    struct Row {
        const char* what;
        std::string answer;  // the scenario's answer to the path; empty for none (404)
        bool ok;
        std::string line;  // the attempt's last line
    };
    const std::string matchLine = "release authorization: HTTPS-authorized engine 2.0.1 (1234 bytes)";
    const std::string mismatch = "release authorization: response does not match plan for engine 2.0.1";
    const std::string malformed = "release authorization: malformed server response";
    // The 302 row carries a matching body, so its status is the only ground for refusal. The
    // 63-digit digest differs from the plan's and gives a mismatch, not a malformed answer,
    // because it is still a string.
    const std::vector<Row> rows = {
        {"a matching answer", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "stable")) + "}", true, matchLine},
        {"extra keys", "{\"body\":" + quoted("{\"extra\":{\"a\":[1]}," + answerBody("engine", "2.0.1", "stable").substr(1)) + "}",
         true, matchLine},
        {"the component in other case", "{\"body\":" + quoted(answerBody("Engine", "2.0.1", "stable")) + "}", true,
         matchLine},
        {"another version text", "{\"body\":" + quoted(answerBody("engine", "2.0.1.0", "stable")) + "}", false, mismatch},
        {"the channel in other case", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "STABLE")) + "}", false,
         mismatch},
        {"size 0", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "stable", "0")) + "}", false, mismatch},
        {"size 4294967297", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "stable", "4294967297")) + "}", false,
         mismatch},
        {"a 63-digit digest", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "stable", "1", kSha.substr(1))) + "}",
         false, mismatch},
        {"a fractional size", "{\"body\":" + quoted(answerBody("engine", "2.0.1", "stable", "1.5")) + "}", false,
         malformed},
        {"a 302", "{\"status\":302,\"headers\":{\"Location\":\"https://release.kova-test.example/elsewhere\"},"
                  "\"body\":" + quoted(answerBody("engine", "2.0.1", "stable")) + "}",
         false, "release authorization: server returned HTTP 302 for engine 2.0.1"},
        {"a 404", "", false, "release authorization: server returned HTTP 404 for engine 2.0.1"},
        {"a body of exactly 65536 bytes", "{\"body\":" + quoted(padding65536) + "}", true, matchLine},
        {"a body of 65537 bytes", "{\"body\":" + quoted(padding65536 + " ") + "}", false,
         "release authorization: oversized server response"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty scenario has no route for the path and yields the 404. The others also define
        // /elsewhere, the target of the 302, so a followed redirect would find a route and show up
        // as a second request.
        service.setScenario(row.answer.empty() ? "{}" : "{" + quoted("GET " + path) + ":" + row.answer + ",\"GET /elsewhere\":{}}");
        // The service keeps its requests across rows, so each row is judged by how many were
        // added.
        const std::size_t requestsBefore = service.requestLines().size();
        std::vector<std::string> lines;
        const auto result = run({"authorize", "engine", "2.0.1", kSha, "stable"}, lines);
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.exitCode, row.ok ? 0u : 1u) << result.out;
        // The number is 0 beside a refusal and the answered size beside a match, as
        // authorizeRelease leaves its size argument.
        EXPECT_EQ(result.out, row.ok ? "authorized 1234\n" : "refused 0\n");
        ASSERT_FALSE(lines.empty());
        // Compares the last line only, since the attempt may be preceded by other lines in the
        // log.
        EXPECT_EQ(lines.back(), row.line);
        // One request, exactly as the helper makes it; a redirect is not followed.
        const auto requests = service.requestLines();
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        const std::string& request = requests.back();
        EXPECT_NE(request.find("\"method\":\"GET\""), std::string::npos) << request;
        EXPECT_NE(request.find("\"path\":\"" + path + "\""), std::string::npos) << request;
        // Pins the order of the parameters as well as their values, as releaseRequestPath writes
        // them.
        EXPECT_NE(request.find("\"query\":\"channel=stable&updaterProtocol=3\""), std::string::npos) << request;
        EXPECT_NE(request.find("\"User-Agent\":\"KOVA-Updater/1.0\""), std::string::npos) << request;
    }
}

// The body is a matching answer with 400 spaces behind it, well under the size limit, so time is
// the only thing that can refuse it.
TEST_F(ReleaseAuthority, ATrickledBodyRunsOutOfTheDeadline) {
    service.setScenario("{" + quoted("GET /v1/update/verify/engine/2.0.1") + ":{\"body\":" +
                        quoted(answerBody("engine", "2.0.1", "stable") + std::string(400, ' ')) +
                        ",\"fault\":\"trickle\",\"trickleMs\":20}}");
    std::vector<std::string> lines;
    const auto result = run({"authorize", "engine", "2.0.1", kSha, "stable"}, lines);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exitCode, 1u);
    // Holds whichever way the time runs out, so it is the firm check of this test; the log line
    // below is conditional.
    EXPECT_EQ(result.out, "refused 0\n");
    // The deadline runs out between two calls (its line), or inside one: the time-outs set to
    // what remains end that call, and a failed call ends the attempt without a further line.
    if (!lines.empty()) {
        // Only the two phases of the body loop are accepted: expiry during the send or the
        // response headers would mean that the trickled body had not been reached.
        EXPECT_TRUE(lines.back() == "release authorization: total HTTPS deadline expired during body availability" ||
                    lines.back() == "release authorization: total HTTPS deadline expired during body read")
            << lines.back();
    }
}

// Runs runReleaseChecks through the probe, one row for each way an installation and a plan can
// agree or be refused. Most refusals come before any request, so their scenarios can be empty.
TEST_F(ReleaseAuthority, CheckRows) {
    struct Row {
        const char* what;
        std::string versionsJson;
        std::string scenario;
        std::vector<std::string> components;  // component, version triples without the digest
        bool ok;
        std::string line;  // the last line
    };
    // The shared starting point for rows that are about the plan and not about the installed file.
    const std::string base = R"({"channel":"stable","app":"2.0.0","engine":"2.0.0","driver":"10.0.0.6"})";
    // The rows also pin the order of the checks. A bad channel is reported although the app-only
    // plan would fail the pair check too. The five-part and 41-character versions get past the
    // pair check, which uses the planned 2.0.1 for both, and are refused as non-upgrades. With the
    // engine planned first, the last line names the app, because components are asked about in
    // plan order.
    const std::vector<Row> rows = {
        {"1.10 over 1.9", R"({"channel":"stable","app":"1.9","engine":"1.9"})",
         "{" + ok("app", "1.10") + "," + ok("engine", "1.10") + "}", {"app", "1.10", "engine", "1.10"}, true,
         "release authorization: HTTPS-authorized engine 1.10 (1234 bytes)"},
        {"1.2 over 1.2.0.0", R"({"channel":"stable","app":"1.2.0.0","engine":"1.2.0.0"})",
         "{" + ok("app", "1.2") + "," + ok("engine", "1.2") + "}", {"app", "1.2", "engine", "1.2"}, false,
         "release authorization: refusing non-upgrade app 1.2 over 1.2.0.0"},
        {"an installed version of five parts", R"({"channel":"stable","app":"1.2.3.4.5","engine":"1.2.3.4.5"})",
         "{" + ok("app", "2.0.1") + "}", {"app", "2.0.1", "engine", "2.0.1"}, false,
         "release authorization: refusing non-upgrade app 2.0.1 over 1.2.3.4.5"},
        {"an installed version of 41 characters",
         R"({"channel":"stable","app":")" + std::string(39, '1') + R"(.1","engine":"1"})", "{}",
         {"app", "2.0.1", "engine", "2.0.1"}, false,
         "release authorization: refusing non-upgrade app 2.0.1 over " + std::string(39, '1') + ".1"},
        {"the engine alone past the app", base, "{" + ok("engine", "2.0.1") + "}", {"engine", "2.0.1"}, false,
         "release authorization: app/engine plan would leave an incompatible cohort (2.0.0 vs 2.0.1)"},
        {"both to 2.0.1", base, "{" + ok("app", "2.0.1") + "," + ok("engine", "2.0.1") + "}",
         {"engine", "2.0.1", "app", "2.0.1"}, true, "release authorization: HTTPS-authorized app 2.0.1 (1234 bytes)"},
        {"a driver-only plan without app and engine installed", R"({"channel":"beta-2_x","driver":"10.0.0.6"})",
         "{" + ok("driver", "10.0.0.7", "beta-2_x") + "}", {"driver", "10.0.0.7"}, true,
         "release authorization: HTTPS-authorized driver 10.0.0.7 (1234 bytes)"},
        {"no installed driver version", R"({"channel":"stable","app":"1","engine":"1"})", "{}", {"driver", "10.0.0.7"},
         false, "release authorization: installed version for driver is missing"},
        {"an upper-case channel", R"({"channel":"Stable","app":"2.0.0","engine":"2.0.0"})", "{}", {"app", "2.0.1"},
         false, "release authorization: installed update channel is invalid"},
        {"no channel", R"({"app":"2.0.0","engine":"2.0.0"})", "{}", {"app", "2.0.1"}, false,
         "release authorization: installed update channel is missing"},
        {"versions.json not an object", "[1]", "{}", {"app", "2.0.1"}, false,
         "release authorization: installed versions.json is invalid"},
        {"no versions.json", "", "{}", {"app", "2.0.1"}, false,
         "release authorization: cannot read installed versions.json"},
        {"the cohort missing", R"({"channel":"stable","app":"2.0.0"})", "{}", {"app", "2.0.1"}, false,
         "release authorization: installed app/engine cohort is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Removed first so that the row without a versions.json does not find the one written by
        // the row before it.
        fs::remove(world.hostPath(kInstall + "\\versions.json"));
        if (!row.versionsJson.empty()) versions(row.versionsJson);
        service.setScenario(row.scenario);
        std::vector<std::string> args = {"checks", kInstall};
        for (std::size_t i = 0; i < row.components.size(); i += 2) {
            args.insert(args.end(), {row.components[i], row.components[i + 1], kSha});
        }
        std::vector<std::string> lines;
        const auto result = run(args, lines);
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.exitCode, row.ok ? 0u : 1u) << result.out;
        // Stops before back() would be called on an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), row.line);
        if (row.ok) {
            // Ten characters is the length of "authorized"; what the probe prints after it is not
            // compared.
            EXPECT_EQ(result.out.substr(0, 10), "authorized");
        }
    }
}

// Pins the nesting limit from both sides: texts past the bound are refused as invalid, and one
// exactly at the bound is still accepted.
TEST_F(ReleaseAuthority, InstalledVersionsNestedPastTheBoundAreInvalid) {
    const std::string valid = R"({"channel":"stable","app":"2.0.0","engine":"2.0.0","driver":"10.0.0.6"})";
    const std::vector<kova::test::DeepJsonCase> rows = kova::test::pastTheBound(valid);
    // Both components would be confirmed if asked about, so a refusal can come only from reading
    // versions.json.
    service.setScenario("{" + ok("app", "2.0.1") + "," + ok("engine", "2.0.1") + "}");
    const std::vector<std::string> args = {"checks", kInstall, "app", "2.0.1", kSha, "engine", "2.0.1", kSha};
    for (const kova::test::DeepJsonCase& row : rows) {
        SCOPED_TRACE(row.what);
        versions(row.text);
        std::vector<std::string> lines;
        const auto result = run(args, lines);
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.exitCode, 1u) << result.out;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "release authorization: installed versions.json is invalid");
    }
    // The same content at exactly kBound levels has to pass, which shows that the rows above
    // failed for their depth and not for the nesting itself.
    versions(kova::test::atDepth(valid, kova::test::kBound, true));
    std::vector<std::string> lines;
    const auto result = run(args, lines);
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_EQ(result.out.substr(0, 10), "authorized");
}

// Follows the retry loop to its end with a host name that cannot be resolved, so every attempt
// fails in the same way.
TEST_F(ReleaseAuthority, AnUnreachableAuthorityIsTriedThreeTimes) {
    // The release host left out of the world's host map does not resolve.
    kova::test::writeFile(world.root() + "/net/hosts", "updates.kova-test.example:443 127.0.0.1:" +
                                                           std::to_string(service.port()) + "\n");
    std::vector<std::string> lines;
    // Both components are upgrades over the installed 2.0.0 and form a pair, so the checks get as
    // far as the network.
    const auto result = run({"checks", kInstall, "app", "2.0.1", kSha, "engine", "2.0.1", kSha}, lines);
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.exitCode, 1u);
    // Two waits lie between three attempts and none follows the last. The engine does not appear,
    // because the app's failure ends the checks. 0x00002EE7 is 12007, WinHTTP's error for a name
    // that was not resolved; it surfaces when the request is sent, as WinHttpConnect does not yet
    // look up the host.
    const std::vector<std::string> expected = {
        "release authorization: HTTPS request failed (0x00002EE7)",
        "release authorization attempt 1 of 3 failed for app 2.0.1; retrying in 2000 ms",
        "release authorization: HTTPS request failed (0x00002EE7)",
        "release authorization attempt 2 of 3 failed for app 2.0.1; retrying in 5000 ms",
        "release authorization: HTTPS request failed (0x00002EE7)",
        "release authorization failed for app 2.0.1; install untouched",
    };
    // Compares the whole list, so an extra attempt, a missing wait or a line about the engine
    // fails the test.
    EXPECT_EQ(lines, expected);
    // The service is running all the while, so an empty list shows that the failures came before
    // any request reached it.
    EXPECT_TRUE(service.requestLines().empty());
}

}  // namespace
}  // namespace kova::updater
