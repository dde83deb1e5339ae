// ONNX Runtime's own telemetry stays off in every program that makes its environment: the
// engine running the voice-model backend, and the noise-reduction and voice benchmarks. The
// runtime's Linux build would otherwise keep a device id and an event store for its maker's
// collector under the user's home, and its session files (".ses", "mat-debug-<pid>.log") in
// the temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ChildOptions;

// A home and a temporary folder of their own, empty, for one program's run.
struct Folders {
    std::string home;
    std::string temporary;
    // Creates the missing parents too, but does not clear folders that already exist. The caller
    // has to pass a fresh or emptied path, or old files would be counted as this run's.
    explicit Folders(const std::string& under) : home(under + "/home"), temporary(under + "/tmp") {
        fs::create_directories(home);
        fs::create_directories(temporary);
    }
    // What the runtime's telemetry left there.
    std::vector<std::string> telemetryFiles() const {
        std::vector<std::string> found;
        for (const std::string& folder : {home, temporary}) {
            // Walks subfolders and looks at directories as well as files, so a folder named
            // "Microsoft" is a finding even when it is empty.
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                // The log's name holds a process id, so only its start is compared:
                // "mat-debug-4242.log" matches.
                if (name == ".ses" || name.rfind("mat-debug-", 0) == 0 || name == "onnxruntime.db" ||
                    name == "deviceid" || name == "Microsoft") {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

class OnnxTelemetryProcess : public test::SimWorldTest {};

// Runs the installed engine with its own home and temporary folder, switches a voice changer to
// the model backend so that the runtime really opens models, then stops the engine and searches
// both folders.
TEST_F(OnnxTelemetryProcess, TheEngineRunningTheVoiceModelBackendLeavesNoTelemetryFiles) {
    ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{telemetry-speakers}"));
    auto driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    const std::string program = test::installEngine(world, test::devEngine());
    // Small test models are stored under the paths the engine looks for below its model root, so
    // "voices\\default.onnx" lands at C:\rvc\voices\default.onnx in the simulated world.
    for (const auto& [fixture, relative] : {std::pair<std::string, std::string>{"contentvec_envelope.onnx", "contentvec\\contentvec.onnx"},
                                            {"generator_envelope.onnx", "voices\\default.onnx"}}) {
        const std::string host = world.hostPath("C:\\rvc\\" + relative);
        fs::create_directories(fs::path(host).parent_path());
        test::writeFile(host, test::readFile(test::buildTreeDir() + "/engine/voice/test_fixtures/" + fixture));
    }
    const Folders folders(world.root() + "/engine-user");
    ChildOptions options;
    // Standard input stays open because the newline written to it later is what stops the engine.
    options.closeStdin = false;
    options.env["KOVA_MODEL_ROOT"] = "C:\\rvc";
    // These two variables steer files meant for the user's home and the temporary folder into the
    // folders searched at the end.
    options.env["HOME"] = folders.home;
    options.env["TMPDIR"] = folders.temporary;
    Child engine(world, program, {"--console"}, options);
    ASSERT_TRUE(engine.waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine.output();
    // Returns the client's whole output, not just the reply, so the checks below search in it
    // instead of comparing it.
    const auto request = [this](const std::string& json) {
        return runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
    };
    EXPECT_NE(request(R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-1"})").find(R"("ok":true)"),
              std::string::npos);
    // Must follow the addPlugin request, as it addresses the plugin by the instance id given
    // there.
    EXPECT_NE(request(R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"vc-1","paramId":"backend","value":1})")
                  .find(R"("ok":true)"),
              std::string::npos);
    // The backend's models are open in the runtime once it reports its inference live.
    EXPECT_TRUE(engine.waitForOutput("[RvcBackend] inference LIVE", 20000)) << engine.output();
    // Gives the runtime time to write files in the background while its models are open.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    engine.writeStdin("\n");
    // The folders are searched only after the engine has ended, so files written during shutdown
    // are counted too.
    EXPECT_TRUE(engine.wait(30000).exited);
    EXPECT_EQ(folders.telemetryFiles(), std::vector<std::string>{}) << joined(folders.telemetryFiles());
}

// One benchmark program to run. The name becomes part of a folder name and of the gtest case name,
// so it may hold only letters, digits and underscores.
struct BenchRow {
    const char* name;
    const char* program;  // in the build tree
    const char* filter;
};

// gtest finds this by argument-dependent lookup and prints the row's name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const BenchRow& row, std::ostream* out) { *out << row.name; }

class OnnxTelemetryBench : public ::testing::TestWithParam<BenchRow> {};

TEST_P(OnnxTelemetryBench, AShortPassLeavesNoTelemetryFilesInItsFolders) {
    const BenchRow& row = GetParam();
    const std::string program = test::buildTreeDir() + "/" + row.program;
    if (!fs::exists(program)) GTEST_SKIP() << "no benchmark programs in this build";
    // The row's name and the process id keep rows and parallel runs apart, for example
    // "kova-ort-telemetry-Voice-4242".
    const std::string root = fs::temp_directory_path().string() + "/kova-ort-telemetry-" + row.name + "-" +
                             std::to_string(::getpid());
    // Process ids are reused, so a folder left by an earlier run could otherwise add its files to
    // this one's result.
    fs::remove_all(root);
    const Folders folders(root);
    // The single quotes keep the shell from reading the "|" in the Voice filter as a pipe. The
    // output goes to out.txt directly under root, outside the two folders that are searched.
    const std::string command = "cd '" + root + "' && HOME='" + folders.home + "' TMPDIR='" + folders.temporary +
                                "' KOVA_BENCH_SHORT=1 '" + program + "' --benchmark_filter='" + row.filter +
                                "' --benchmark_min_time=0.001 > '" + root + "/out.txt' 2>&1";
    // The parts are joined with &&, so a failed cd gives a non-zero status just as a failed
    // benchmark does.
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << test::readFile(root + "/out.txt");
    const std::vector<std::string> left = folders.telemetryFiles();
    EXPECT_EQ(left, std::vector<std::string>{}) << joined(left);
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Programs, OnnxTelemetryBench,
                         ::testing::Values(BenchRow{"NoiseReduction", "engine/effects/nr/kova_effects_nr_bench", "BM_Dfn3RunBinding"},
                                           BenchRow{"Voice", "engine/voice/kova_voice_bench", "BM_RvcInitialize|BM_RmvpeDecode"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova
