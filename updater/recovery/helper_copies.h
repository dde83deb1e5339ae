// Protected copies of the running helper beside the installation folder, writable only by
// SYSTEM and Administrators and pinned once their signature checks out, so that a run that
// swaps the installation, or a task run long afterwards, never runs from a replaceable file.
#pragma once

#include <string>
#include <string_view>

#include "updater/process/process_control.h"

namespace kova::updater {

inline constexpr char16_t kStagingCopySddl[] = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr char16_t kRecoveryCopySddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr char16_t kCopyProgramName[] = u"kova_updater.exe";

// A fresh, empty ".kova-update-<pid>-<16 hex>" folder beside the installation.
bool createStagingFolder(std::u16string_view installDir, std::u16string& folder);
// The same with a pinned copy of `source`.
bool createStagingDir(std::u16string_view source, std::u16string_view installDir, std::u16string& folder,
                      PinnedExecutable& pin);
// The recovery folder of the kind (one bit) with a pinned copy, replaced through a flushed
// temporary; a folder that is not a real, administrator-only folder is never used.
bool stageRecoveryCopy(unsigned kind, std::u16string_view source, std::u16string_view installDir,
                       std::u16string& folder, PinnedExecutable& pin);
// Hands this `apply` or `recover` run to a relocated copy; true when the copy was started.
// `planBytes`, the plan as this run read it, is left beside the copy (`handedPlanPath`), so
// that a copy that cannot read the plan itself can still say so where its user looks; when it
// cannot be left there, nothing is handed off. Refused, `refusal` (when given) receives the
// reason for the outcome record: "relocation-failed" or "plan-not-handed". `staged`, when
// given, runs once the copy is in place and before the plan is left beside it.
bool selfRelocate(std::u16string_view operand, std::u16string_view installDir, bool recovery,
                  std::string_view planBytes = {}, const char** refusal = nullptr, void (*staged)() = nullptr);
// "<relocation folder>\handed-plan.json".
std::u16string handedPlanPath(std::u16string_view relocationDir);
// The plan the relocating run left in this copy's folder, taken away; empty when none.
std::string takeHandedPlan(std::u16string_view relocationDir);

}  // namespace kova::updater
