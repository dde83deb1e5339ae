// Core Audio sessions, the subset the application catalogue reads: an endpoint's session
// manager (IMMDevice::Activate with IID_IAudioSessionManager2), its enumerator and the
// session controls. The stand-in keeps one session per (process, endpoint) for the
// streams a process opens through the layer: active while one of them runs, inactive
// while all are stopped, gone when the last is released or the process ends. Every render
// endpoint also has a system-sounds session (see audio_session_host.h).
#pragma once

#include "kova/platform/audio/core_audio.h"

namespace kova::platform {

enum AudioSessionState : int {
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2,
};

class IAudioSessionControl : public IUnknown {
public:
    virtual HRESULT GetState(AudioSessionState* state) = 0;

protected:
    ~IAudioSessionControl() = default;
};

class IAudioSessionControl2 : public IAudioSessionControl {
public:
    virtual HRESULT GetProcessId(DWORD* processId) = 0;
    // S_OK for the system-sounds session, S_FALSE for any other.
    virtual HRESULT IsSystemSoundsSession() = 0;

protected:
    ~IAudioSessionControl2() = default;
};

// A snapshot of the endpoint's sessions at the time it was made, oldest first.
class IAudioSessionEnumerator : public IUnknown {
public:
    virtual HRESULT GetCount(int* count) = 0;
    virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;

protected:
    ~IAudioSessionEnumerator() = default;
};

class IAudioSessionManager2 : public IUnknown {
public:
    virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;

protected:
    ~IAudioSessionManager2() = default;
};

extern const IID IID_IAudioSessionManager2;
extern const IID IID_IAudioSessionEnumerator;
extern const IID IID_IAudioSessionControl;
extern const IID IID_IAudioSessionControl2;

}  // namespace kova::platform
