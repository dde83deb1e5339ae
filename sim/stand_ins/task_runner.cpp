// task_runner run <task name> [--trigger <id>]  — the world's task service for one start.
//
// The layer's IRegisteredTask::Run and the world's reboot and logon start it, detached from
// whoever asked, as the real scheduler is a service of its own. It waits the trigger's delay (on
// the world's scaled clock), runs the task's one executable action with the principal's
// identity (SYSTEM: the "system" token in session 0), ignores the start while another instance
// of the task runs, ends a run at the execution time limit and restarts a failed run as often
// and as far apart as the settings say. Every step is a line of "$ROOT/tasks/run.log":
//   start <name> pid <pid> token <token> session <session> cmd <command line>
//   ignored <name>: an instance is running | exit <name> <code> | timeout <name> | restart <name>
//   refused <name>: <why> | held <name> (the world's "policy/task-service" is "hold <file>": the
//   start waits until the world holds that file, at most ten minutes)
// Exit codes: 0 done, 1 refused, 2 usage.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace p = kova::platform;
using json = nlohmann::json;

namespace {

std::string worldFile(const std::string& relative) {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    return root ? std::string(root) + "/" + relative : std::string();
}

void logRun(const std::string& line) {
    const int fd = ::open(worldFile("tasks/run.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::fsync(fd);
    ::close(fd);
}

long long seconds(const std::string& text) {
    if (text.rfind("PT", 0) != 0) return 0;
    long long total = 0, number = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
        } else {
            total += number * (c == 'H' ? 3600 : c == 'M' ? 60 : 1);
            number = 0;
        }
    }
    return total;
}

int refuse(const std::string& name, const std::string& why) {
    logRun("refused " + name + ": " + why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: task_runner run <task name> [--trigger <id>]");
        return 0;
    }
    if (argc < 3 || std::strcmp(argv[1], "run") != 0 || (argc != 3 && argc != 5) ||
        (argc == 5 && std::strcmp(argv[3], "--trigger") != 0)) {
        std::fprintf(stderr, "usage: task_runner run <task name> [--trigger <id>]\n");
        return 2;
    }
    const std::string name = argv[2];
    if (name.find('/') != std::string::npos || name.empty()) return 2;
    std::ifstream in(worldFile("tasks/" + name + ".json"));
    std::stringstream bytes;
    bytes << in.rdbuf();
    const json task = json::parse(bytes.str(), nullptr, false);
    if (!in || !task.is_object() || !task.contains("definition")) return refuse(name, "no such task");
    const json& definition = task["definition"];
    const json& settings = definition["settings"];
    if (!settings.value("enabled", true)) return refuse(name, "disabled");
    if (!definition["actions"].is_array() || definition["actions"].size() != 1) return refuse(name, "not one action");
    const json& action = definition["actions"][0];

    // The world's knobs: the service refuses every start, as a broken or missing scheduler would;
    // or it holds every start until the world has a file, as a busy or stalled one would.
    const std::string knob = p::worldPolicy("task-service");
    if (knob == "refuse") return refuse(name, "the task service refuses starts");
    if (knob.rfind("hold ", 0) == 0) {
        const std::string release = knob.substr(5);
        if (release.empty() || release.find("..") != std::string::npos) return refuse(name, "bad hold");
        logRun("held " + name);
        int waited = 0;
        for (; waited < 600000 && ::access(worldFile(release).c_str(), F_OK) != 0; waited += 20) ::usleep(20000);
        if (waited >= 600000) return refuse(name, "held too long");
    }

    long long delay = 0;
    if (argc == 5) {
        for (const json& trigger : definition["triggers"]) {
            if (trigger.value("id", std::string()) == argv[4]) {
                if (!trigger.value("enabled", true)) return refuse(name, "trigger disabled");
                delay = seconds(trigger.value("delay", std::string()));
            }
        }
    }
    if (delay > 0) p::Sleep(static_cast<p::DWORD>(delay * 1000));

    // One instance at a time: the lock lives as long as this run.
    const int lock = ::open(worldFile("tasks/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return refuse(name, "no lock");
    if (settings.value("multipleInstances", 2) == 2 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        logRun("ignored " + name + ": an instance is running");
        return 0;
    }

    // The principal's identity: SYSTEM runs in session 0 with the system token.
    const std::string user = definition["principal"].value("userId", std::string());
    const bool system = user == "SYSTEM" || user == "S-1-5-18" || user == "NT AUTHORITY\\SYSTEM";
    std::string token = system ? "system" : (std::getenv("KOVA_SIM_TOKEN") ? std::getenv("KOVA_SIM_TOKEN") : "");
    // An interactive user's task runs with that user's own token, whoever asked for the run.
    if (!system && definition["principal"].value("logonType", 0) == 3 && user.rfind("S-1-", 0) == 0)
        token = "user=" + user + (definition["principal"].value("runLevel", 0) == 1 ? ",elevated" : "");
    const std::string session = system ? "0" : (std::getenv("KOVA_SIM_SESSION") ? std::getenv("KOVA_SIM_SESSION") : "1");
    ::setenv("KOVA_SIM_TOKEN", token.c_str(), 1);
    ::setenv("KOVA_SIM_SESSION", session.c_str(), 1);

    const std::string path = action.value("path", std::string());
    const std::string arguments = action.value("arguments", std::string());
    const std::string folder = action.value("workingDirectory", std::string());
    std::u16string line = u"\"" + p::widen(path) + u"\"";
    if (!arguments.empty()) line += u" " + p::widen(arguments);
    const long long limit = seconds(settings.value("executionTimeLimit", std::string("PT72H")));
    const int restarts = settings.value("restartCount", 0);
    const long long interval = seconds(settings.value("restartInterval", std::string()));

    for (int attempt = 0; attempt <= restarts; ++attempt) {
        if (attempt > 0) {
            logRun("restart " + name);
            if (interval > 0) p::Sleep(static_cast<p::DWORD>(interval * 1000));
        }
        std::u16string commandLine = line;
        const std::u16string program = p::widen(path);
        const std::u16string directory = p::widen(folder);
        p::STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        p::PROCESS_INFORMATION started{};
        if (!p::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, p::FALSE, 0, nullptr,
                               directory.empty() ? nullptr : directory.c_str(), &startup, &started)) {
            logRun("refused " + name + ": start failed " + std::to_string(p::GetLastError()));
            continue;
        }
        logRun("start " + name + " pid " + std::to_string(started.dwProcessId) + " token " + token + " session " + session +
               " cmd " + p::narrow(line));
        // "PT0S" is no limit at all.
        const p::DWORD waited =
            p::WaitForSingleObject(started.hProcess, limit == 0 ? p::INFINITE : static_cast<p::DWORD>(limit * 1000));
        p::DWORD code = 0;
        bool failed = false;
        if (waited != 0) {
            p::TerminateProcess(started.hProcess, 1);
            p::WaitForSingleObject(started.hProcess, 10000);
            logRun("timeout " + name);
            failed = true;
        } else {
            p::GetExitCodeProcess(started.hProcess, &code);
            logRun("exit " + name + " " + std::to_string(code));
            failed = code != 0;
        }
        p::CloseHandle(started.hThread);
        p::CloseHandle(started.hProcess);
        if (!failed) break;
    }
    ::close(lock);
    return 0;
}
