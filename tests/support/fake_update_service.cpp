/*
 * Sets up a world's folders, scenario and trust file, starts the service as a child process and
 * waits until it reports that it is listening. After that, the two sides exchange files under the
 * world's root: the ports and the request log are read from there, the scenario and the host map
 * are written there. The host entries need the port, so they are made last in the constructor.
 */
#include "tests/support/fake_update_service.h"

#include <csignal>
#include <filesystem>
#include <sstream>

#include "tests/support/build_paths.h"

namespace kova::test {

namespace {

// Text that does not start with a number, or is too large for an int, makes stoi throw and so
// gives 0.
int portIn(const std::string& path) {
    try {
        return std::stoi(readFile(path));
    } catch (...) {
        return 0;
    }
}

}  // namespace

std::string FakeUpdateService::testRootPath() { return buildTreeDir() + "/sim/pki/test-root.pem"; }

FakeUpdateService::FakeUpdateService(const SimWorld& world) : world_(world) {
    const std::string folder = world.root() + "/update_service";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(world.root() + "/trust");
    std::filesystem::create_directories(world.root() + "/net");
    setScenario("{}");
    writeFile(world.root() + "/trust/roots.pem", readFile(testRootPath()));
    ChildOptions options;
    options.timeoutMs = 600000;
    // The service is not under test: in a thread-sanitized tree, reports from inside Debian's
    // uninstrumented cpp-httplib would stop it halfway through a test.
    options.env["TSAN_OPTIONS"] = "report_bugs=0";
    child_ = std::make_unique<Child>(world, simTool("update_service"), std::vector<std::string>{}, options);
    // On a timeout both ports stay 0 and no host map is written.
    if (!child_->waitForOutput("listening on", 20000)) {
        ADD_FAILURE() << "update_service did not start: " << child_->output();
        return;
    }
    port_ = portIn(folder + "/port");
    stallPort_ = portIn(folder + "/stall_port");
    mapHost(kTestServiceHost);
    mapHost(kTestReleaseHost);
}

FakeUpdateService::~FakeUpdateService() {
    if (child_ && child_->running()) {
        child_->kill(SIGTERM);
        child_->wait(10000);
    }
}

void FakeUpdateService::setScenario(const std::string& json) {
    const std::string path = world_.root() + "/update_service/scenario.json";
    // The rename puts the finished file in place in one step, so the service reads either the old
    // scenario or the new one, never half of one.
    writeFile(path + ".tmp", json);
    std::filesystem::rename(path + ".tmp", path);
}

std::vector<std::string> FakeUpdateService::requestLines() const {
    std::vector<std::string> lines;
    const std::string path = world_.root() + "/update_service/requests.log";
    if (!fileExists(path)) return lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void FakeUpdateService::mapHost(const std::string& host, int port) {
    const std::string entry = host + ":443 127.0.0.1:" + std::to_string(port != 0 ? port : port_);
    // A host keeps one entry, the latest. Matching up to ":443 " means that mapping "a" leaves
    // "a.b:443 ..." alone.
    std::erase_if(mapped_, [&](const std::string& line) { return line.rfind(host + ":443 ", 0) == 0; });
    mapped_.push_back(entry);
    std::string text;
    for (const std::string& line : mapped_) text += line + "\n";
    writeFile(world_.root() + "/net/hosts", text);
}

}  // namespace kova::test
