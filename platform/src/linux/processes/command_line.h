// Splitting a Windows command line into arguments, as CommandLineToArgvW does, so that
// the quoting a parent applies is undone exactly as a Windows child would see it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::platform::detail {

// The program name runs to the next quote when it starts with one (no escapes), else to
// the first space or tab. After it: 2n backslashes before a quote give n and the quote
// toggles quoting; 2n+1 give n and a literal quote; other backslashes are literal; "" inside
// quotes gives a literal quote and ends the quoting.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

// The command line whose split gives `args` back (the program name quoted when it holds a
// blank, the arguments quoted and escaped where they need it). A program name holding a
// quote and a blank cannot be written; it is taken as it stands.
std::u16string joinCommandLine(const std::vector<std::u16string>& args);

// The environment variable that carries a child's command line as CreateProcessW was given it
// (UTF-8); the child's GetCommandLineW answers it while its split is the child's own argv.
inline constexpr char kCommandLineVariable[] = "KOVA_SIM_COMMAND_LINE=";

}  // namespace kova::platform::detail
