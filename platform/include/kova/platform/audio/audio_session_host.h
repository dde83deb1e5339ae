// The stand-in session bookkeeping seen from outside the product (tests, sim tools): the
// system-sounds and idle sessions of render endpoints and the session calls that can be
// made to fail. Sessions of real streams need nothing here: they follow the streams.
#pragma once

#include <string_view>

#include "kova/platform/base.h"

namespace kova::platform::audio_service {

// The process id the system-sounds session of every render endpoint reports (default 0).
bool setSystemSoundsProcess(DWORD processId);

// A pid-0 inactive session on the endpoint (as Windows keeps for some services).
bool setIdleSession(std::u16string_view deviceId, bool present);

enum class SessionCall : unsigned {
    ActivateSessionManager = 1,
    GetSessionEnumerator,
    GetSession,
    QuerySessionControl2,
};

// The next `count` calls (-1: until cleared) fail with `result`, after `skip` that succeed.
bool injectSessionFault(SessionCall call, HRESULT result, unsigned skip = 0, int count = -1);
void clearSessionFaults();

}  // namespace kova::platform::audio_service
