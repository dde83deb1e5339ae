// The user's locale.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// From the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty: "de_DE.UTF-8"
// gives "de-DE" (the codeset and any "@modifier" dropped). Answers the units written with
// the terminator; 0 when the locale is "C", "POSIX" or unset, or the buffer is too small
// (ERROR_INSUFFICIENT_BUFFER).
int GetUserDefaultLocaleName(LPWSTR localeName, int units);

}  // namespace kova::platform
