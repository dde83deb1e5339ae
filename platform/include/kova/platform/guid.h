// GUIDs as Windows lays them out, with the registry form "{xxxxxxxx-xxxx-...}".
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova::platform {

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// "{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}", lower case.
std::string guidString(const GUID& guid);

// Accepts the braced form in either case; false on anything else.
bool parseGuid(std::string_view text, GUID& out);

}  // namespace kova::platform
