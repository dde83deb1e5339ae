#pragma once

namespace kova::platform::detail {

// Windows Error Reporting's local dumps as the stand-in gives them: when the world's policy
// "crashdumps" is "on", a crashing process leaves "<exe name>.<pid>.dmp" (a minidump header
// and a small body) in %LOCALAPPDATA%\KOVA\CrashDumps. Prepared when the crash handler is
// installed (paths, name, policy); writing uses system calls only, from the crash handler.
void prepareCrashDump();
void writeCrashDump(unsigned exceptionCode);

}  // namespace kova::platform::detail
