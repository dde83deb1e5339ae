// An update asked for on the page of the real program: the installation the installer leaves,
// the fake service offering app and engine 1.0.1.0 (the app archive carries this build's KOVA.exe
// and the test page), the page's check and apply, the update helper run by the broker task, and
// the program it starts again telling what became of the update.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "program_page_test.h"
#include "tests/support/bounded_command.h"
#include "tests/support/fake_update_service.h"

namespace {

namespace fs = std::filesystem;
using kova::test::waitUntil;

constexpr const char* kInstall = "C:\\Program Files\\KOVA";

std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

class UpdateFlow : public kova::test::ProgramPageTest {
protected:
    UpdateFlow() : ProgramPageTest("sim/ui_testpage") {}
    void SetUp() override {
        ProgramPageTest::SetUp();
        // The service wrote its TLS root; the code-signing roots go beside it.
        kova::test::writeFile(world.root() + "/trust/roots.pem",
                              kova::test::readFile(world.root() + "/trust/roots.pem") +
                                  kova::test::readFile(kova::test::buildTreeDir() + "/sim/pki/signing-roots.pem"));
    }
    void TearDown() override {
        // The shell and the program the helper started again do not end by themselves.
        for (int pid : programsOfThisWorld()) ::kill(pid, SIGKILL);
        if (shell) shell->kill(SIGKILL);
        ProgramPageTest::TearDown();
    }
    std::vector<int> programsOfThisWorld() const {
        std::vector<int> pids;
        const std::string kovaExe = kova::test::installPath(world, "KOVA.exe");
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            if (exe != kovaExe) continue;
            const std::string environment = kova::test::readFile((entry.path() / "environ").string());
            if (environment.find("KOVA_SIM_ROOT=" + world.root() + std::string(1, '\0')) == std::string::npos) continue;
            pids.push_back(std::stoi(entry.path().filename().string()));
        }
        return pids;
    }
    // A program of the 1.0.1.0 cohort as the release signs it.
    bool signedProgram(const std::string& in, const std::string& out, const std::string& work) {
        const std::string key = kova::test::buildTreeDir() + "/sim/pki/signing/release";
        const std::string command = "strip -o " + shellQuoted(work + "/stripped") + " " + shellQuoted(in) + " && { cat " +
                                    shellQuoted(work + "/stripped") + "; printf '\\nKOVA-COHORT 1.0.1.0\\n'; } > " +
                                    shellQuoted(work + "/unsigned") + " && " + kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh " +
                                    shellQuoted(work + "/unsigned") + " " + shellQuoted(out) + " " + shellQuoted(key + ".pem") + " " +
                                    shellQuoted(key + ".key");
        return kova::test::succeedsWithin(command, 120);
    }
    // Zips `stage` into `zip` at the fastest level (the program alone is tens of megabytes);
    // "size <n> sha256 <hex>".
    std::string zipUp(const std::string& stage, const std::string& zip) {
        const std::string command =
            "/usr/bin/python3 -c 'import os,sys,zipfile,hashlib\n"
            "s,o=sys.argv[1],sys.argv[2]\n"
            "with zipfile.ZipFile(o,\"w\",zipfile.ZIP_DEFLATED,compresslevel=1) as z:\n"
            "  for r,d,f in os.walk(s):\n"
            "    d.sort()\n"
            "    for n in sorted(f): z.write(os.path.join(r,n),os.path.relpath(os.path.join(r,n),s))\n"
            "b=open(o,\"rb\").read()\n"
            "print(\"size\",len(b),\"sha256\",hashlib.sha256(b).hexdigest())' " +
            shellQuoted(stage) + " " + shellQuoted(zip);
        const kova::test::BoundedRun run = kova::test::runBounded(command, 120);
        EXPECT_TRUE(run.ok()) << kova::test::describe(run, command, 120);
        return run.output;
    }
    // Installation 1.0.0.0 with its broker task, this build's KOVA.exe and the test page over the stub.
    bool installWithThisProgram() { return kova::test::installReleaseWithThisProgram(world); }
    // The user is signed in to session 1 and starts KOVA there; `helperEnv` reaches the helper
    // that KOVA's broker task starts.
    void startInSession(const std::string& kovaExe, const std::map<std::string, std::string>& helperEnv = {}) {
        kova::test::ChildOptions inSession = program.options();
        inSession.env["KOVA_SIM_SESSION"] = "1";
        for (const auto& [name, value] : helperEnv) inSession.env[name] = value;
        shell = std::make_unique<kova::test::Child>(world, world.hostPath("C:\\Windows\\explorer.exe"),
                                                    std::vector<std::string>{"--shell"}, inSession);
        inSession.env["KOVA_WEBVIEW_TEST_CONTROL"] = control;
        kova = std::make_unique<kova::test::Child>(world, kovaExe, std::vector<std::string>{}, inSession);
    }
    // The installed helper of this world stopped (SIGSTOP) at a test stop point; 0 when none.
    int stoppedHelper() const {
        const std::string helper = kova::test::installPath(world, "kova_updater.exe");
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(entry.path() / "exe", error).string() != helper || error) continue;
            const std::string stat = kova::test::readFile((entry.path() / "stat").string());
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T')
                return std::stoi(entry.path().filename().string());
        }
        return 0;
    }
    // The page's Update click through the broker task, the program quitting for the helper and
    // started again by it; with `holdMs` >= 0 the original helper is held stopped that long
    // right after it started its relocated copy.
    void updateThroughThePage(int holdMs);
    kova::test::FakeUpdateService service{world};
    std::unique_ptr<kova::test::Child> shell;
};

TEST_F(UpdateFlow, ThePageUpdatesTheProgramAndTheStartedAgainProgramReportsIt) { updateThroughThePage(-1); }

// The original helper descheduled just after it started its copy (held stopped for half a
// second): the copy takes the plan and the update applies all the same.
TEST_F(UpdateFlow, TheUpdateAppliesWhileTheOriginalHelperIsHeldAfterTheHandOff) { updateThroughThePage(500); }

void UpdateFlow::updateThroughThePage(int holdMs) {
    ASSERT_NE(service.port(), 0);
    ASSERT_TRUE(installWithThisProgram());
    const std::string kovaExe = kova::test::installPath(world, "KOVA.exe");

    // The 1.0.1.0 archives: the app's with this build's program and the page that reports the outcome.
    const std::string work = world.root() + "/packages";
    const std::string stage = work + "/app";
    fs::create_directories(stage + "/ui");
    ASSERT_TRUE(signedProgram(kova::test::buildTreeDir() + "/bin/app/KOVA.exe", stage + "/KOVA.exe", work));
    ASSERT_TRUE(signedProgram(kova::test::buildTreeDir() + "/bin/dev/kova_updater", stage + "/kova_updater.exe", work));
    fs::remove(work + "/stripped");
    fs::remove(work + "/unsigned");
    fs::copy(kova::test::sourceTreeDir() + "/sim/ui_testpage", stage + "/ui", fs::copy_options::recursive);
    std::ofstream(stage + "/ui/scenario.json") << R"({"run":"update-outcome"})";
    struct Archive {
        std::string component, zip, sha256;
        unsigned long long size = 0;
    };
    std::vector<Archive> archives = {{"app", work + "/app-1.0.1.0.zip", "", 0}, {"engine", work + "/engine-1.0.1.0.zip", "", 0}};
    std::string info = zipUp(stage, archives[0].zip);
    const std::string engineCommand =
        kova::test::simTool("installer") + " make-package engine 1.0.1.0 " + shellQuoted(archives[1].zip);
    const kova::test::BoundedRun engine = kova::test::runBounded(engineCommand, 120);
    ASSERT_TRUE(engine.ok()) << kova::test::describe(engine, engineCommand, 120);
    const std::string infos[] = {info, engine.output};
    std::string updates, answers;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        std::istringstream in(infos[i]);
        std::string word;
        in >> word >> archives[i].size >> word >> archives[i].sha256;
        ASSERT_EQ(archives[i].sha256.size(), 64u) << infos[i];
        const Archive& a = archives[i];
        const std::string known = "{\"component\":\"" + a.component + "\",\"version\":\"1.0.1.0\",\"channel\":\"stable\","
                                  "\"sha256\":\"" + a.sha256 + "\",\"size\":" + std::to_string(a.size);
        updates += std::string(i ? "," : "") + known + ",\"url\":\"/v1/update/download/" + a.component +
                   "/1.0.1.0?channel=stable\",\"notes\":\"\",\"mandatory\":false}";
        answers += ",\"GET /v1/update/download/" + a.component + "/1.0.1.0\":{\"bodyFile\":\"" + a.zip + "\"}" +
                   ",\"GET /v1/update/verify/" + a.component + "/1.0.1.0\":{\"body\":" +
                   juce::JSON::toString(juce::String(known + "}")).toStdString() + "}";
    }
    const auto offering = [&](const std::string& offered) {
        return "{\"GET /v1/update/check\":{\"body\":" +
               juce::JSON::toString(juce::String("{\"updates\":[" + offered + "]}")).toStdString() + "}" + answers + "}";
    };
    service.setScenario(offering(updates));

    std::map<std::string, std::string> helperEnv;
    if (holdMs >= 0) helperEnv["KOVA_TEST_STOP_AT"] = "relocate-handed-off";
    startInSession(kovaExe, helperEnv);
    ASSERT_TRUE(waitUntil([&] { return page("document.readyState") == "\"complete\""; })) << kova->output();
    ASSERT_TRUE(waitUntil([&] { return page("typeof window.__kovaTest.run") == "\"function\""; }))
        << page("document.title") << kova->output();
    ASSERT_EQ(page("(window.__kovaTest.run('update'), true)"), "true") << kova->output();
    ASSERT_TRUE(waitUntil([&] { return !page("window.__kovaTest.results.apply").empty(); }, 90000))
        << page("window.__kovaTest.results") << kova->output() << program.appLog();
    EXPECT_EQ(page("window.__kovaTest.results.apply"), R"({"ok":true})");
    EXPECT_EQ(page("window.__kovaTest.results.check"), R"({"ok":true})");
    // Read while KOVA may already be quitting: "applying" may or may not have reached the page.
    EXPECT_EQ(page("window.__kovaTest.results.updateStates.filter((s, i, all) => s !== all[i - 1]).slice(0, 3)"),
              R"(["checking","downloading","ready"])");
    // The hand-off runs after the page's call has answered: its line comes a little later.
    EXPECT_TRUE(waitUntil([&] {
        return program.appLog().find("[UpdateClient] apply handed to the update broker task (no elevation prompt)") !=
               std::string::npos;
    }, 30000)) << program.appLog();

    if (holdMs >= 0) {
        int pid = 0;
        ASSERT_TRUE(waitUntil([&] { return (pid = stoppedHelper()) != 0; }, 30000)) << program.appLog();
        ::usleep(static_cast<useconds_t>(holdMs) * 1000);
        ::kill(pid, SIGCONT);
    }

    // KOVA quits for the helper; the helper commits and starts it again. Its first check finds
    // nothing newer, and it reports the update to the service.
    service.setScenario(offering(""));
    const kova::test::ChildResult quit = kova->wait(60000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    kova.reset();
    ASSERT_TRUE(waitUntil([&] { return program.appLog().find("[ui] update outcome: ") != std::string::npos; }, 60000))
        << program.appLog() << [&] {
               std::string paths;
               for (const std::string& line : service.requestLines()) paths += line.substr(0, 120) + "\n";
               return paths;
           }();
    EXPECT_NE(program.appLog().find("[ui] update outcome: idle ok -"), std::string::npos) << program.appLog();
    const std::string events = world.root() + "/update_service/events.log";
    EXPECT_TRUE(waitUntil([&] {
        const std::string taken = fs::exists(events) ? kova::test::readFile(events) : "";
        return taken.find(R"("component":"app","name":"update_applied")") != std::string::npos &&
               taken.find(R"("component":"engine","name":"update_applied")") != std::string::npos;
    }, 30000)) << (fs::exists(events) ? kova::test::readFile(events) : "no events");
    EXPECT_NE(kova::test::readFile(kovaExe).find("KOVA-COHORT 1.0.1.0"), std::string::npos);
    EXPECT_NE(kova::test::readFile(kova::test::installPath(world, "versions.json")).find("\"app\": \"1.0.1.0\""),
              std::string::npos);
    EXPECT_EQ(programsOfThisWorld().size(), 1u);
}

// A broker task that never starts is no route: the elevation prompt follows at once, and the
// user declines it here; the program stays and the update waits for the next click.
TEST_F(UpdateFlow, ABrokerThatNeverStartsIsFollowedByTheElevationPrompt) {
    ASSERT_NE(service.port(), 0);
    ASSERT_TRUE(installWithThisProgram());
    const std::string kovaExe = kova::test::installPath(world, "KOVA.exe");
    // The archives are never opened: the task service refuses to start the helper.
    const std::string work = world.root() + "/packages";
    fs::create_directories(work);
    std::string updates;
    std::string answers;
    for (const std::string component : {"app", "engine"}) {
        const std::string zip = work + "/" + component + "-1.0.1.0.zip";
        const std::string command = kova::test::simTool("installer") + " make-package " + component + " 1.0.1.0 " + shellQuoted(zip);
        const kova::test::BoundedRun made = kova::test::runBounded(command, 120);
        ASSERT_TRUE(made.ok()) << kova::test::describe(made, command, 120);
        std::istringstream in(made.output);
        std::string word, sha256;
        unsigned long long size = 0;
        in >> word >> size >> word >> sha256;
        ASSERT_EQ(sha256.size(), 64u) << made.output;
        const std::string known = "{\"component\":\"" + component + "\",\"version\":\"1.0.1.0\",\"channel\":\"stable\","
                                  "\"sha256\":\"" + sha256 + "\",\"size\":" + std::to_string(size);
        updates += std::string(updates.empty() ? "" : ",") + known + ",\"url\":\"/v1/update/download/" + component +
                   "/1.0.1.0?channel=stable\",\"notes\":\"\",\"mandatory\":false}";
        answers += ",\"GET /v1/update/download/" + component + "/1.0.1.0\":{\"bodyFile\":\"" + zip + "\"}";
    }
    service.setScenario("{\"GET /v1/update/check\":{\"body\":" +
                        juce::JSON::toString(juce::String("{\"updates\":[" + updates + "]}")).toStdString() + "}" + answers + "}");
    fs::create_directories(world.root() + "/policy");
    kova::test::writeFile(world.root() + "/policy/task-service", "refuse\n");

    startInSession(kovaExe);
    ASSERT_TRUE(waitUntil([&] { return page("typeof window.__kovaTest.run") == "\"function\""; })) << kova->output();
    ASSERT_EQ(page("(window.__kovaTest.run('update'), true)"), "true") << kova->output();
    ASSERT_TRUE(waitUntil([&] { return !page("window.__kovaTest.results.apply").empty(); }, 90000))
        << page("window.__kovaTest.results") << kova->output() << program.appLog();
    EXPECT_EQ(page("window.__kovaTest.results.apply"), R"({"ok":true})");
    const std::string withdrawn = "[UpdateClient] the update broker task did not run the update helper; "
                                  "the hand-off is withdrawn and the elevated launch follows";
    ASSERT_TRUE(waitUntil([&] { return program.appLog().find(withdrawn) != std::string::npos; }, 60000)) << program.appLog();
    EXPECT_EQ(program.appLog().find("[UpdateClient] apply handed to the update broker task"), std::string::npos);
    // The program stays, and the update is ready again for the next click.
    EXPECT_TRUE(waitUntil([&] {
        return page("window.__kovaTest.results.updateStates.slice(-2).join()") == "\"applying,ready\"";
    })) << page("window.__kovaTest.results.updateStates");
    page("(window.__kovaTest.call('getUpdateStatus', []).then(function (a) { window.__status = a && a.data; }), true)");
    ASSERT_TRUE(waitUntil([&] { return page("window.__status ? window.__status.state : ''") == "\"ready\""; }))
        << page("JSON.stringify(window.__status)");
    EXPECT_TRUE(kova->running());
    const std::string shellLog = kova::test::readFile(world.root() + "/log/shell.log");
    std::size_t prompts = 0;
    std::istringstream shellLines(shellLog);
    for (std::string line; std::getline(shellLines, line);)
        prompts += line.rfind("runas\t", 0) == 0 && line.find("kova_updater.exe") != std::string::npos;
    EXPECT_EQ(prompts, 1u) << shellLog;
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\ProgramData\\KOVA\\Updates\\broker-plan.json")));
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\pending-apply.json")));
    EXPECT_NE(kova::test::readFile(world.root() + "/tasks/run.log").find(": the task service refuses starts"), std::string::npos);
}

}  // namespace
