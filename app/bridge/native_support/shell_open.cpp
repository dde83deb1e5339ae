/*
 * Passes one target to ShellExecuteExW under the "open" verb and reports only whether the shell
 * accepted it.
 */
#include "app/bridge/native_support/shell_open.h"

#include "kova/platform/shell/shell.h"

namespace p = kova::platform;

bool openInShell(const std::u16string& target) {
    p::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = u"open";
    info.lpFile = target.c_str();
    info.nShow = p::SW_SHOWNORMAL;
    return p::ShellExecuteExW(&info) != p::FALSE;
}
