// Where the stand-in keeps audio sessions: one small file per open stream under
// "$ROOT/audio/sessions/<device serial>/", named by its creation time, process id, the
// process's start ticks and a per-process sequence number, holding "1" while the stream
// runs and "0" otherwise. Files of processes that ended (or whose pid was reused) are
// ignored, so a crashed player's sessions are gone with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::audio_detail {

// One stream's entry; moves with its audio client.
class SessionStream {
public:
    SessionStream() = default;
    ~SessionStream() { close(); }
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    void open(std::uint32_t deviceSerial);
    void setActive(bool active);
    void close();

private:
    std::string path_;
};

struct SessionRecord {
    DWORD processId = 0;
    bool active = false;
    bool systemSounds = false;
};

// The sessions of one endpoint, oldest first: for render endpoints the system-sounds
// session, then an idle pid-0 session when declared, then one per live process.
std::vector<SessionRecord> endpointSessions(std::uint32_t deviceSerial, std::uint32_t flow);

// Process-local injected failures of the session calls (see audio_session_host.h).
HRESULT takeSessionFault(unsigned call);

}  // namespace kova::platform::audio_detail

namespace kova::platform::audio_detail {
class AudioWorld;
// IAudioSessionManager2 of a device (IMMDevice::Activate).
HRESULT makeSessionManager(std::uint32_t serial, std::uint32_t flow, void** object);
}  // namespace kova::platform::audio_detail
