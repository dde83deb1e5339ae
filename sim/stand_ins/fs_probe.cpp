// fs_probe <operation> <windows path> [<second path>]
//
// Another process of the world acting on files the way a user's program would, to test what
// a holder of open handles keeps from others. Operations:
//   move <from> <to>   MoveFileExW without flags
//   delete <path>      DeleteFileW
//   rmdir <path>       RemoveDirectoryW
//   open <path> <rwd>  CreateFileW OPEN_EXISTING with the rights given (letters of "rwd",
//                      full sharing; a folder with FILE_FLAG_BACKUP_SEMANTICS)
// Prints "ok" or "error <Win32 code>" and exits 0 or 1; usage errors exit 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

using namespace kova::platform;

namespace {

int usage() {
    std::fprintf(stderr, "usage: fs_probe move <from> <to> | delete <path> | rmdir <path> | open <path> <rwd>\n");
    return 2;
}

int report(bool ok) {
    if (ok) std::printf("ok\n");
    else std::printf("error %u\n", GetLastError());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: fs_probe move <from> <to> | delete <path> | rmdir <path> | open <path> <rwd>\n"
                              "  Acts on a file of the world as a user's program would; prints \"ok\" or \"error <Win32 code>\".\n")) {
        return 0;
    }
    if (argc < 3) return usage();
    const std::string_view operation = argv[1];
    std::u16string first, second;
    if (!utf8ToUtf16(argv[2], first) || (argc > 3 && !utf8ToUtf16(argv[3], second))) return usage();
    if (operation == "move" && argc == 4) return report(MoveFileExW(first.c_str(), second.c_str(), 0) != FALSE);
    if (operation == "delete" && argc == 3) return report(DeleteFileW(first.c_str()) != FALSE);
    if (operation == "rmdir" && argc == 3) return report(RemoveDirectoryW(first.c_str()) != FALSE);
    if (operation == "open" && argc == 4) {
        DWORD access = 0;
        for (char c : std::string_view(argv[3])) {
            if (c == 'r') access |= GENERIC_READ;
            else if (c == 'w') access |= GENERIC_WRITE;
            else if (c == 'd') access |= DELETE;
            else if (c != '-') return usage();
        }
        HANDLE file = CreateFileW(first.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const bool ok = file != INVALID_HANDLE_VALUE;
        if (ok) CloseHandle(file);
        return report(ok);
    }
    return usage();
}
