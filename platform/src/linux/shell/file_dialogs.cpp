/*
 * Answers the open and save dialogs from a script instead of showing a window. Both calls go
 * through runDialog, which checks the request, logs it, takes the next answer from the world's
 * policy/dialogs file and copies it into the caller's buffer. Each answer is one line and is used
 * once. The extended error is kept per thread and reset by each dialog, so it has to be read on
 * the same thread before the next one.
 */
#include "kova/platform/shell/file_dialogs.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "world/log_append.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

thread_local DWORD lastDialogError = 0;
std::mutex queueMutex;

std::string field(LPCWSTR text) { return text ? narrow(std::u16string(text)) : std::string(); }

// The filter is a run of zero-terminated pairs, description then pattern, closed by an empty
// string. Descriptions are skipped: "Text", "*.txt", "All", "*.*" gives "*.txt;*.*". A description
// without a pattern ends the walk.
std::string patternsOf(LPCWSTR filter) {
    std::string patterns;
    if (!filter) return patterns;
    for (const char16_t* entry = filter; *entry;) {
        const std::u16string description(entry);
        entry += description.size() + 1;
        if (!*entry) break;
        const std::u16string pattern(entry);
        entry += pattern.size() + 1;
        if (!patterns.empty()) patterns += ";";
        patterns += narrow(pattern);
    }
    return patterns;
}

// The first scripted answer, taken off the queue; "cancel" when there is none.
std::string takeAnswer() {
    // Held over both the read and the rewrite, so two threads cannot take the same line.
    std::lock_guard lock(queueMutex);
    const std::string path = worldPath("policy/dialogs");
    if (path.empty()) return "cancel";
    std::ifstream in(path);
    if (!in) return "cancel";
    std::string first;
    std::getline(in, first);
    std::stringstream rest;
    rest << in.rdbuf();
    in.close();
    std::ofstream(path, std::ios::trunc) << rest.str();
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    // A blank line is used up like any other and counts as a cancel.
    return first.empty() ? "cancel" : first;
}

BOOL runDialog(OPENFILENAMEW* dialog, const char* mode) {
    lastDialogError = 0;
    if (!dialog || dialog->lStructSize != sizeof(OPENFILENAMEW) || !dialog->lpstrFile || dialog->nMaxFile == 0) {
        lastDialogError = 0xFFFF;  // CDERR_DIALOGFAILURE
        return FALSE;
    }
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", static_cast<unsigned>(dialog->Flags));
    detail::appendWorldLogLine(
        "dialogs.log", std::string(mode) + "\t" + field(dialog->lpstrTitle) + "\t" + patternsOf(dialog->lpstrFilter) +
                           "\t" + field(dialog->lpstrInitialDir) + "\t" + field(dialog->lpstrFile) + "\t" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(dialog->hwndOwner)) + "\t" + flags + "\n");
    const std::string answer = takeAnswer();
    // A cancel returns FALSE with the extended error still 0, which is how callers tell it from a
    // failure.
    if (answer == "cancel") return FALSE;
    const std::u16string chosen = widen(answer);
    // nMaxFile counts the terminating zero too. The answer has already left the queue when this
    // fails.
    if (chosen.size() + 1 > dialog->nMaxFile) {
        lastDialogError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    chosen.copy(dialog->lpstrFile, chosen.size());
    dialog->lpstrFile[chosen.size()] = 0;
    return TRUE;
}

}  // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* dialog) { return runDialog(dialog, "open"); }

BOOL GetSaveFileNameW(OPENFILENAMEW* dialog) { return runDialog(dialog, "save"); }

DWORD CommDlgExtendedError() { return lastDialogError; }

}  // namespace kova::platform
