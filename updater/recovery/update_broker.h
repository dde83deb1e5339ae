// The on-demand update broker task: a SYSTEM task any signed-in user may start, which applies a
// plan dropped into a protected folder; its name, registration, removal and drop folder.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr char16_t kBrokerTaskAuthor[] = u"KOVA Setup";
inline constexpr char16_t kBrokerTaskDescription[] =
    u"Applies staged KOVA updates on demand without an elevation prompt. Any local user may start this task; the updater "
    u"it runs re-verifies every payload against the KOVA release service and its pinned code-signing identities, and "
    u"only ever touches the registered install directory.";
inline constexpr char16_t kBrokerTaskSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;AU)";
inline constexpr char16_t kBrokerDropSddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)";

// "KOVA Update Broker <hash>", empty when the folder has no hash.
std::u16string brokerTaskName(std::u16string_view installDir);
// %ProgramData%\KOVA\Updates; empty when the common application data folder is unknown.
std::u16string brokerDropDir();

bool registerBroker(std::u16string_view installDir);
// A missing task counts as removed.
bool unregisterBroker(std::u16string_view installDir);
// The drop folder exists, is a plain folder at its own path and is owned by a trusted principal.
bool ensureBrokerDropDir();
// Renames an unsafe drop folder aside (".unsafe-<pid>-<tick>") and deletes it when it is empty.
void setAsideUnsafeDropDir();
bool finalPathEquals(platform::HANDLE handle, std::u16string_view path);

}  // namespace kova::updater
