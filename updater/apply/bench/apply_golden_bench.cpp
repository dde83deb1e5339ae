// The whole update of an app + engine pair through the real program on the real clock, as a
// 30 MB pair and as an app of 10 000 small ui files: installation 1.0.0.0 from the installer
// stand-in, signed archives, the fake release authority, a signed-in user. Each phase comes
// from the helper's own log stamps (plan read → recovery armed before the journal → lease and
// stops → swaps → commit → relaunch); "work_ms" is the whole run less the fixed waits of the
// process stops (2000 ms after the engine ends). "apply_ms" is the helper's work on the files
// (checks, swaps, commit); "floor_ms" the least any durable apply of the same archives costs on
// the same disk in the same iteration (sha256, unzip, cp of the old files aside, one fsync a
// file, sync, mv into place), and "apply_per_floor" their ratio ("work_per_floor" the whole
// run's work against the same floor).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bench_short_pass.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace t = kova::test;
using nlohmann::json;

constexpr char kInstall[] = "C:\\Program Files\\KOVA";
constexpr char kUpdates[] = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates";
constexpr double kFixedWaitsMs = 2000;

struct Stamped {
    double ms;  // since midnight, from the line's stamp
    std::string text;
};

std::vector<Stamped> installLog(const t::SimWorld& world) {
    std::vector<Stamped> lines;
    const std::string path = world.hostPath(std::string(kInstall) + "\\logs\\updater.log");
    if (!t::fileExists(path)) return lines;
    std::istringstream in(t::readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 26) continue;
        const double ms = std::stod(line.substr(12, 2)) * 3600000 + std::stod(line.substr(15, 2)) * 60000 +
                          std::stod(line.substr(18, 2)) * 1000 + std::stod(line.substr(21, 3));
        lines.push_back({ms, line.substr(26)});
    }
    return lines;
}

// The stamp of the first line from `from` on that starts with `prefix`; its index in `at`.
double stampOf(const std::vector<Stamped>& lines, const std::string& prefix, std::size_t& at) {
    for (std::size_t i = at; i < lines.size(); ++i) {
        if (lines[i].text.rfind(prefix, 0) == 0) {
            at = i;
            return lines[i].ms;
        }
    }
    return -1;
}

std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The floor: what the same archives cost unpacked durably beside an installation of the same
// files, by the system's own tools; its milliseconds.
double floorMs(const t::SimWorld& world, const std::string& archives) {
    const std::string floor = world.root() + "/floor";
    fs::create_directories(floor + "/install");
    for (const char* component : {"app", "engine"}) {
        fs::copy_file(archives + "/" + component + ".zip", floor + "/" + component + ".zip");
    }
    fs::copy(world.hostPath(kInstall), floor + "/install/KOVA", fs::copy_options::recursive);
    run("sync");
    const std::string command = "cd '" + floor + "' && set -e && sha256sum app.zip engine.zip >/dev/null"
                                " && unzip -q app.zip -d app.new && unzip -q engine.zip -d engine.new"
                                " && cp -a install/KOVA install/KOVA.backup"
                                " && find app.new engine.new -type f -print0 | xargs -0 sync"
                                " && sync && mv app.new install/app && mv engine.new install/engine && echo done";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run(command);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(floor);
    return out == "done\n" ? ms : -1;
}

// The app carries two programs and its ui, the engine one: `appPad` and `enginePad` random
// bytes grow the programs, `files` small files the ui.
void applyAgainstFloor(benchmark::State& state, const char* appPad, const char* enginePad, const char* files) {
    const std::string archives = fs::temp_directory_path() / ("kova-apply-bench-" + std::to_string(::getpid()));
    fs::create_directories(archives);
    std::vector<json> components;
    json scenario = json::object();
    for (const char* component : {"app", "engine"}) {
        const bool app = std::string(component) == "app";
        const std::string zip = archives + "/" + component + ".zip";
        std::istringstream info(run(t::simTool("installer") + " make-package " + component + " 1.0.1.0 '" + zip + "' --pad " +
                                    (app ? appPad : enginePad) + " --files " + (app ? files : "0")));
        std::string word, sha;
        unsigned long long size = 0;
        info >> word >> size >> word >> sha;
        components.push_back({{"component", component}, {"version", "1.0.1.0"},
                              {"zip", std::string(kUpdates) + "\\" + component + ".zip"}, {"sha256", sha}});
        scenario["GET /v1/update/verify/" + std::string(component) + "/1.0.1.0"] = {
            {"body", json{{"component", component}, {"version", "1.0.1.0"}, {"channel", "stable"}, {"sha256", sha}, {"size", size}}.dump()}};
    }
    double phases[5] = {};
    double work = 0;
    double floor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t::SimWorld world;
        t::FakeUpdateService service(world);
        t::writeFile(world.root() + "/trust/roots.pem",
                     t::readFile(world.root() + "/trust/roots.pem") + t::readFile(t::buildTreeDir() + "/sim/pki/signing-roots.pem"));
        service.setScenario(scenario.dump());
        t::runChild(world, t::simTool("installer"), {"install"}, {});
        fs::create_directories(world.hostPath(kUpdates));
        for (const char* component : {"app", "engine"}) {
            fs::copy_file(archives + "/" + component + ".zip", world.hostPath(std::string(kUpdates) + "\\" + component + ".zip"));
        }
        const std::string plan = std::string(kUpdates) + "\\plan.json";
        t::writeFile(world.hostPath(plan),
                     json{{"installDir", kInstall}, {"relaunchApp", true}, {"quiet", false}, {"components", components}}.dump());
        // The signed-in user's shell, which the relaunch asks for (the installer placed it).
        t::ChildOptions shellOptions;
        shellOptions.env["KOVA_SIM_SESSION"] = "1";
        shellOptions.timeoutMs = 600000;
        t::Child shell(world, world.hostPath("C:\\Windows\\explorer.exe"), {"--shell"}, shellOptions);
        for (int i = 0; i < 3000 && !t::fileExists(world.root() + "/log/app-starts.log"); ++i) ::usleep(10000);
        state.ResumeTiming();

        t::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        options.timeoutMs = 120000;
        t::runChild(world, world.hostPath(std::string(kInstall) + "\\kova_updater.exe"), {"apply", plan}, options);
        std::vector<Stamped> lines;
        for (int i = 0; i < 60000; ++i) {  // up to two minutes on a loaded machine
            lines = installLog(world);
            int exits = 0;
            for (const Stamped& line : lines) exits += line.text.rfind("---- kova_updater exit ", 0) == 0;
            if (exits >= 2) break;
            ::usleep(2000);
        }

        state.PauseTiming();
        std::size_t at = 0;
        stampOf(lines, "self-relocate: handed off", at);
        const double begin = stampOf(lines, "plan: installDir=", ++at);
        const double journal = stampOf(lines, "registered protected SYSTEM recovery task", at);
        const double stopped = stampOf(lines, "installed engine is gone", at);
        const double swapped = stampOf(lines, "component engine 1.0.1.0 applied", at);
        const double committed = stampOf(lines, "all 2 component(s) accepted and committed", at);
        const double relaunched = stampOf(lines, "relaunched \"", at);
        if (begin < 0 || relaunched < 0) {
            state.SkipWithError("the update did not go through");
            break;
        }
        const double marks[6] = {begin, journal, stopped, swapped, committed, relaunched};
        for (int i = 0; i < 5; ++i) phases[i] += marks[i + 1] - marks[i];
        work += relaunched - begin - kFixedWaitsMs;
        const double floorOnce = floorMs(world, archives);
        if (floorOnce <= 0) {
            state.SkipWithError("the floor's tools failed");
            break;
        }
        floor += floorOnce;
        state.ResumeTiming();
    }
    fs::remove_all(archives);
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["checks_ms"] = phases[0] / n;
    state.counters["lease_and_stops_ms"] = phases[1] / n;
    state.counters["swaps_ms"] = phases[2] / n;
    state.counters["commit_ms"] = phases[3] / n;
    state.counters["relaunch_ms"] = phases[4] / n;
    state.counters["work_ms"] = work / n;
    const double apply = phases[0] + phases[2] + phases[3] - kFixedWaitsMs * n;
    state.counters["apply_ms"] = apply / n;
    state.counters["floor_ms"] = floor / n;
    state.counters["apply_per_floor"] = apply / floor;
    state.counters["work_per_floor"] = work / floor;
}

void BM_ApplyAppAndEngine30MB(benchmark::State& state) { applyAgainstFloor(state, "6500000", "5500000", "0"); }
BENCHMARK(BM_ApplyAppAndEngine30MB)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3))->UseRealTime();

void BM_ApplySmallFiles10000(benchmark::State& state) { applyAgainstFloor(state, "0", "0", "10000"); }
BENCHMARK(BM_ApplySmallFiles10000)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3))->UseRealTime();

}  // namespace
