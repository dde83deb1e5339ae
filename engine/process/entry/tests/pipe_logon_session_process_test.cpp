// The control pipe's session check when the engine runs as an ordinary user: a client whose
// session it cannot read is of no session, and no session is the engine's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

constexpr unsigned kEngineUser = 65534;
const std::string kSessionStatus = R"({"cmd":"getStatus"})";

// The engine's libraries that live where the engine's user cannot reach them (a home folder
// of root), linked or copied into `folder`; false when one cannot be.
bool shareRootOnlyLibraries(const std::string& folder) {
    std::ifstream maps("/proc/self/maps");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (std::string line; std::getline(maps, line);) {
        const std::size_t at = line.find(" /root/");
        if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
        const std::filesystem::path library(line.substr(at + 1));
        const std::filesystem::path target = folder / library.filename();
        if (std::filesystem::exists(target)) continue;
        if (::link(library.c_str(), target.c_str()) != 0 && !std::filesystem::copy_file(library, target, error)) return false;
    }
    return true;
}

class PipeSessionProcess : public test::SimWorldTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
        // Files the daemons make later stay usable by the engine's user.
        oldMask = ::umask(0);
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{session-speakers}"));
        driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
        world.kovaDataDir();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kEngineUser, kEngineUser), 0) << entry.path();
        }
        ASSERT_EQ(::chown(world.root().c_str(), kEngineUser, kEngineUser), 0);
        ChildOptions options;
        options.closeStdin = false;
        options.runAsUid = kEngineUser;
        const std::string libraries = world.root() + "/engine-libraries";
        ASSERT_TRUE(shareRootOnlyLibraries(libraries));
        options.env["LD_LIBRARY_PATH"] = libraries;
        engine = std::make_unique<Child>(world, test::devEngine(), std::vector<std::string>{"--console"}, options);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 30000)) << engine->output();
    }
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
        if (oldMask != static_cast<mode_t>(-1)) ::umask(oldMask);
    }
    // One status request from a client process; its output.
    std::string ask(unsigned uid, std::map<std::string, std::string> env, bool nonDumpable) {
        ChildOptions options;
        options.env = std::move(env);
        options.runAsUid = uid;
        std::vector<std::string> args{test::kEnginePipe, "--request", kSessionStatus};
        if (nonDumpable) args.push_back("--non-dumpable");
        // Between a refused connection's instance and the next one the name is briefly gone.
        std::string out;
        for (int attempt = 0; attempt < 50; ++attempt) {
            out = runChild(world, test::simTool("pipe_client"), args, options).out;
            if (out.rfind("open failed 2", 0) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }

    mode_t oldMask = static_cast<mode_t>(-1);
    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

TEST_F(PipeSessionProcess, AnUnreadableOrForeignSessionIsRefusedAndTheOwnerAndAnAdministratorAreServed) {
    const std::string served = "reply {\"ok\":true";
    EXPECT_NE(ask(kEngineUser, {}, false).find(served), std::string::npos) << engine->output();
    EXPECT_NE(ask(kEngineUser, {}, true).find(served), std::string::npos) << "a hardened client of the session";
    EXPECT_NE(ask(0, {}, false).find(served), std::string::npos) << "an administrator's environment is unreadable to the engine";

    std::string out = ask(kEngineUser, {{"KOVA_SIM_SESSION", "2"}}, true);
    EXPECT_NE(out.find("no reply"), std::string::npos) << out;
    EXPECT_TRUE(engine->waitForOutput("[IPC] Rejected client from unknown/wrong session (client 2, engine 1)\n", 10000))
        << engine->output();
    out = ask(kEngineUser, {{"KOVA_SIM_TOKEN_SESSION", "2"}}, true);
    EXPECT_NE(out.find("no reply"), std::string::npos) << out;
    EXPECT_TRUE(engine->waitForOutput("[IPC] Rejected request whose caller token session does not match the engine\n", 10000))
        << engine->output();
    out = ask(0, {{"KOVA_SIM_SESSION", "2"}}, false);
    EXPECT_NE(out.find("no reply"), std::string::npos) << out;

    // Nowhere to publish: a hardened client's session is unknown, at accept as 0.
    const std::string published = world.root() + "/session/clients";
    std::filesystem::remove_all(published);
    test::writeFile(published, "");
    out = ask(kEngineUser, {}, true);
    EXPECT_NE(out.find("no reply"), std::string::npos) << out;
    EXPECT_TRUE(engine->waitForOutput("[IPC] Rejected client from unknown/wrong session (client 0, engine 1)\n", 10000))
        << engine->output();
    EXPECT_NE(ask(kEngineUser, {}, false).find(served), std::string::npos) << "a readable environment still counts";
}

}  // namespace
}  // namespace kova
