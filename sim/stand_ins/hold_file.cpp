// hold_file <windows path> <access> <share> <milliseconds> [create|delete-on-close]
//
// Keeps a file open through the layer with the given rights, the way a log viewer or a
// virus scanner would. access: letters of "rwd" (read, write, delete) or "-" for none;
// share: letters of "rwd" or "-" for no sharing. Prints "held" once open, then holds the
// file for the time given, or until stdin closes when it is -1. With "create" a missing
// file is created; with "delete-on-close" it is opened as a delete-on-close file (created when
// missing; the access must include "d"). On failure prints "error <Win32 code>" and exits 1; usage errors exit 2.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

using namespace kova::platform;

namespace {

bool parseRights(std::string_view text, DWORD read, DWORD write, DWORD del, DWORD& out) {
    out = 0;
    if (text == "-") return true;
    if (text.empty()) return false;
    for (char c : text) {
        switch (c) {
            case 'r': out |= read; break;
            case 'w': out |= write; break;
            case 'd': out |= del; break;
            default: return false;
        }
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: hold_file <windows path> <access rwd|-> <share rwd|-> <milliseconds|-1> "
                 "[create|delete-on-close]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: hold_file <windows path> <access rwd|-> <share rwd|-> <milliseconds|-1> [create|delete-on-close]\n"
                              "  Holds a file of the world open with those rights; prints \"held\" once open.\n")) {
        return 0;
    }
    if (argc != 5 && argc != 6) return usage();
    DWORD access = 0;
    DWORD share = 0;
    if (!parseRights(argv[2], GENERIC_READ, GENERIC_WRITE, DELETE, access) ||
        !parseRights(argv[3], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, share)) {
        return usage();
    }
    char* end = nullptr;
    const long holdMs = std::strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0' || holdMs < -1) return usage();
    bool create = false;
    bool deleteOnClose = false;
    if (argc == 6) {
        const std::string_view mode = argv[5];
        if (mode != "create" && mode != "delete-on-close") return usage();
        create = true;
        deleteOnClose = mode == "delete-on-close";
    }
    std::u16string path;
    if (!utf8ToUtf16(argv[1], path)) return usage();

    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                              deleteOnClose ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    if (holdMs < 0) {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    }
    CloseHandle(file);
    return 0;
}
