// The session manager, enumerator and controls over the session registry.
#include <utility>
#include <vector>

#include "audio/audio_session_registry.h"
#include "system/com_object.h"
#include "kova/platform/audio/audio_session_host.h"
#include "kova/platform/audio/audio_sessions.h"

namespace kova::platform {

// These values are the interface identifiers that callers pass to QueryInterface, so they must
// match the Windows ones exactly.
const IID IID_IAudioSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
const IID IID_IAudioSessionEnumerator = {0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
const IID IID_IAudioSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
const IID IID_IAudioSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};

}  // namespace kova::platform

namespace kova::platform::audio_detail {

namespace {

using audio_service::SessionCall;

HRESULT sessionFault(SessionCall call) { return takeSessionFault(static_cast<unsigned>(call)); }

// A control holds a copy of one record, so its state and pid stay as they were when the enumerator
// was made, even if the stream starts or stops later.
class SessionControl final : public IAudioSessionControl2 {
public:
    explicit SessionControl(SessionRecord record) : record_(record) {}

    // Written by hand because one object answers for two session interfaces and can fail for just
    // one of them. The object pointer is cleared first, so a failing query leaves null behind.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IAudioSessionControl) {
            *object = static_cast<IAudioSessionControl*>(this);
        } else if (iid == IID_IAudioSessionControl2) {
            // The fault is taken only when this interface is asked for, and before AddRef, so a
            // failed query leaves the reference count unchanged.
            const HRESULT fault = sessionFault(SessionCall::QuerySessionControl2);
            if (FAILED(fault)) return fault;
            *object = static_cast<IAudioSessionControl2*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG left = refs_.release();
        // The destructor is private, which leaves this as the only place a control is destroyed.
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetState(AudioSessionState* state) override {
        if (!state) return E_POINTER;
        *state = record_.active ? AudioSessionStateActive : AudioSessionStateInactive;
        return S_OK;
    }
    HRESULT GetProcessId(DWORD* processId) override {
        if (!processId) return E_POINTER;
        *processId = record_.processId;
        return S_OK;
    }
    // S_FALSE is also a success code, so callers must compare with S_OK instead of using
    // SUCCEEDED.
    HRESULT IsSystemSoundsSession() override { return record_.systemSounds ? S_OK : S_FALSE; }

private:
    ~SessionControl() = default;
    RefCount refs_;
    SessionRecord record_;
};

// Owns the list taken when it was created, so the count and the indexes stay stable for its
// lifetime.
class SessionEnumerator final : public ComObject<IAudioSessionEnumerator, IID_IAudioSessionEnumerator> {
public:
    explicit SessionEnumerator(std::vector<SessionRecord> sessions) : sessions_(std::move(sessions)) {}

    HRESULT GetCount(int* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<int>(sessions_.size());
        return S_OK;
    }
    HRESULT GetSession(int index, IAudioSessionControl** session) override {
        if (!session) return E_POINTER;
        *session = nullptr;
        // The index is checked before the fault is taken, so a bad index does not use up an
        // injected failure.
        if (index < 0 || static_cast<std::size_t>(index) >= sessions_.size()) return E_INVALIDARG;
        const HRESULT fault = sessionFault(SessionCall::GetSession);
        if (FAILED(fault)) return fault;
        *session = new SessionControl(sessions_[static_cast<std::size_t>(index)]);
        return S_OK;
    }

private:
    ~SessionEnumerator() override = default;
    std::vector<SessionRecord> sessions_;
};

class SessionManager final : public ComObject<IAudioSessionManager2, IID_IAudioSessionManager2> {
public:
    SessionManager(std::uint32_t serial, std::uint32_t flow) : serial_(serial), flow_(flow) {}

    // The registry is read again on each call, so a new enumerator sees streams opened since the
    // last one, while older enumerators keep their list.
    HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
        if (!sessions) return E_POINTER;
        *sessions = nullptr;
        const HRESULT fault = sessionFault(SessionCall::GetSessionEnumerator);
        if (FAILED(fault)) return fault;
        *sessions = new SessionEnumerator(endpointSessions(serial_, flow_));
        return S_OK;
    }

private:
    ~SessionManager() override = default;
    std::uint32_t serial_;
    std::uint32_t flow_;
};

}  // namespace

// Binds the manager to one device serial and flow. object must not be null, and an injected
// failure returns before it is written.
HRESULT makeSessionManager(std::uint32_t serial, std::uint32_t flow, void** object) {
    const HRESULT fault = sessionFault(SessionCall::ActivateSessionManager);
    if (FAILED(fault)) return fault;
    *object = static_cast<IAudioSessionManager2*>(new SessionManager(serial, flow));
    return S_OK;
}

}  // namespace kova::platform::audio_detail
