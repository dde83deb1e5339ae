// A development build's stand-in for a child that lies: with KOVA_PROBE_CHILD_HOOK_EXIT set, the
// probe child loads no module, writes the bytes of the file KOVA_PROBE_CHILD_HOOK_IMAGE names (a
// drive path; nothing when unset) into its result file and ends with that exit code. Lets tests
// reach the parent's verdicts on children that write one thing and report another.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

constexpr const char16_t* kProbeChildHookExitVariable = u"KOVA_PROBE_CHILD_HOOK_EXIT";
constexpr const char16_t* kProbeChildHookImageVariable = u"KOVA_PROBE_CHILD_HOOK_IMAGE";

// False when the hook is not set (the child then does its work). The exit code is decimal or
// "0x" hexadecimal; a value that is neither, or an unreadable image, ends the child with
// BadArguments so that a mistyped hook never passes for a verdict.
bool runProbeChildHook(const std::u16string& resultPath, std::uint32_t& exitCode);

}  // namespace kova
