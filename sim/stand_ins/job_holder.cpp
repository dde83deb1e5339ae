// job_holder <program> [arguments...]  — holds a kill-on-close job with one member.
//
// Starts the program (a Windows path of the world) suspended, puts it in a job whose limits
// are the plug-in probe's, resumes it, prints "member <pid>" and waits for standard input to
// end; then it closes the job (killing the member) and exits 0. Killed instead, it leaves the
// job to its watcher. Exit codes: 1 refused, 2 usage.
#include <cstdio>
#include <string>

#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

namespace p = kova::platform;

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: job_holder <program> [arguments...]\n"
                              "  Starts the program (a Windows path of the world) in a kill-on-close job, prints\n"
                              "  \"member <pid>\" and closes the job when its standard input ends.\n")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: job_holder <program> [arguments...]\n");
        return 2;
    }
    const std::u16string program = p::widen(argv[1]);
    std::u16string line = u"\"" + program + u"\"";
    for (int i = 2; i < argc; ++i) line += u" \"" + p::widen(argv[i]) + u"\"";
    p::HANDLE job = p::CreateJobObjectW(nullptr, nullptr);
    p::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = 0x2608;
    limits.BasicLimitInformation.ActiveProcessLimit = 4;
    limits.JobMemoryLimit = 0x80000000u;
    if (job == nullptr || !p::SetInformationJobObject(job, p::JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        std::fprintf(stderr, "job_holder: no job (%u)\n", static_cast<unsigned>(p::GetLastError()));
        return 1;
    }
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION info{};
    if (!p::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, 0, 0x0C000404u, nullptr, nullptr, &startup,
                           &info) ||
        !p::AssignProcessToJobObject(job, info.hProcess) || p::ResumeThread(info.hThread) == static_cast<p::DWORD>(-1)) {
        std::fprintf(stderr, "job_holder: no member (%u)\n", static_cast<unsigned>(p::GetLastError()));
        return 1;
    }
    std::printf("member %u\n", static_cast<unsigned>(p::GetProcessId(info.hProcess)));
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    p::CloseHandle(info.hThread);
    p::CloseHandle(info.hProcess);
    p::CloseHandle(job);
    return 0;
}
