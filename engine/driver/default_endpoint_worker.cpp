// The default-endpoint worker: registers for endpoint notifications and applies the
// policy pass after pass until it is stopped.
#include <new>
#include <optional>
#include <stdexcept>

#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/driver/default_endpoint_sink.h"
#include "engine/driver/default_endpoint_state.h"
#include "engine/driver/endpoint_control.h"
#include "engine/driver/endpoint_discovery.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/sync/sync.h"

namespace kova::default_endpoint {
namespace p = kova::platform;
namespace ec = kova::endpoint_control;
using p::FAILED;
using p::SUCCEEDED;

namespace {

constexpr p::DWORD kRecheckMs = 5000;
constexpr p::DWORD kSettleAfterWakeMs = 100;
constexpr p::DWORD kFirstBackoffMs = 250;
constexpr p::DWORD kDoubleBelowMs = 2500;
constexpr p::DWORD kLongestBackoffMs = 5000;

std::atomic<p::HRESULT> gInjectedComResult{p::S_OK};
std::atomic<bool> gThrowInNextPass{false};

// The sink and its registration with a device enumerator.
class SinkRegistration {
public:
    explicit SinkRegistration(p::HANDLE wakeEvent) {
        // Without a sink the worker relies on its periodic re-check.
        sink_ = new (std::nothrow) NotificationSink(wakeEvent);
    }
    ~SinkRegistration() {
        unregister();
        if (sink_ != nullptr) sink_->Release();
    }
    SinkRegistration(const SinkRegistration&) = delete;
    SinkRegistration& operator=(const SinkRegistration&) = delete;

    bool registered() const { return registered_; }

    void registerAgain() {
        unregister();
        if (sink_ == nullptr) return;
        if (FAILED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                       p::IID_IMMDeviceEnumerator, enumerator_.putVoid())) ||
            !enumerator_) {
            enumerator_.reset();
            return;
        }
        if (FAILED(enumerator_->RegisterEndpointNotificationCallback(sink_))) {
            enumerator_.reset();
            return;
        }
        registered_ = true;
    }

    void unregister() {
        if (registered_) enumerator_->UnregisterEndpointNotificationCallback(sink_);
        registered_ = false;
        enumerator_.reset();
    }

private:
    NotificationSink* sink_ = nullptr;
    p::ComPtr<p::IMMDeviceEnumerator> enumerator_;
    bool registered_ = false;
};

EnforcementStatus statusOf(std::int32_t cable, EnforcementState state, std::string detail) {
    return EnforcementStatus{cable, state, std::move(detail), p::GetTickCount64()};
}

// A worker that cannot go on: both directions report why; start sees it end. "started" is
// left as it is: a worker that fails in a pass after signalling ready did start, however soon
// the starting thread reads the flag.
void endWithError(Enforcer::State& s, const char* detail) {
    {
        std::lock_guard lock(s.stateLock);
        s.render = statusOf(s.render.cable, EnforcementState::Error, detail);
        s.capture = statusOf(s.capture.cable, EnforcementState::Error, detail);
    }
    s.running.store(false);
    p::SetEvent(s.readyEvent);
}

// A policy file that failed to load is tried again on every pass.
void retryPolicyLoad(Enforcer::State& s) {
    {
        std::lock_guard lock(s.stateLock);
        if (s.storageError.empty()) return;
    }
    DefaultEndpointPolicy loaded;
    std::string text;
    const PolicyReadStatus result = loadPolicyGenerations(s.policyPath, loaded, &text);
    std::lock_guard lock(s.stateLock);
    if (result == PolicyReadStatus::Ok) {
        s.policy = loaded;
        s.storageError.clear();
    } else if (result != PolicyReadStatus::Missing && !text.empty()) {
        s.storageError = text;
    }
}

EnforcementStatus applyDirection(std::uint32_t direction, std::int32_t cable) {
    std::string text;
    if (cable < 0) {
        if (ec::updateDefaultEligibility(direction, std::nullopt, &text)) {
            return statusOf(-1, EnforcementState::Disabled, {});
        }
        return statusOf(-1, EnforcementState::Error, text);
    }
    switch (ec::setCableAsDefault(static_cast<std::uint32_t>(cable), direction, &text)) {
        case ec::DefaultRoleResult::applied: return statusOf(cable, EnforcementState::Active, {});
        case ec::DefaultRoleResult::unavailable: return statusOf(cable, EnforcementState::Pending, text);
        default: return statusOf(cable, EnforcementState::Error, text);
    }
}

// One apply pass; true when either direction ended in Error.
bool runPass(Enforcer::State& s) {
    std::lock_guard apply(s.applyLock);
    if (gThrowInNextPass.exchange(false)) throw std::runtime_error("injected pass failure");
    retryPolicyLoad(s);
    DefaultEndpointPolicy policy;
    {
        std::lock_guard lock(s.stateLock);
        policy = s.policy;
    }
    ec::invalidateEndpointCache();
    EnforcementStatus render = applyDirection(0, policy.renderCable);
    EnforcementStatus capture = applyDirection(1, policy.captureCable);
    const bool failed = render.state == EnforcementState::Error || capture.state == EnforcementState::Error;
    {
        std::lock_guard lock(s.stateLock);
        s.render = std::move(render);
        s.capture = std::move(capture);
    }
    s.passes.fetch_add(1);
    return failed;
}

// False when the worker is to leave.
bool waitForNextPass(Enforcer::State& s, p::DWORD backoff) {
    const p::HANDLE handles[2] = {s.stopEvent, s.wakeEvent};
    const p::DWORD result = p::WaitForMultipleObjects(2, handles, p::FALSE, backoff != 0 ? backoff : kRecheckMs);
    if (result == p::WAIT_OBJECT_0) return false;
    // Let a burst of notifications settle before looking at the endpoints again.
    if (result == p::WAIT_OBJECT_0 + 1) return p::WaitForSingleObject(s.stopEvent, kSettleAfterWakeMs) != p::WAIT_OBJECT_0;
    return true;
}

void runRegisteredWorker(Enforcer::State& s, SinkRegistration& registration) {
    registration.registerAgain();
    s.started.store(true);
    p::SetEvent(s.readyEvent);
    p::DWORD backoff = 0;
    while (s.running.load()) {
        if (!registration.registered()) registration.registerAgain();
        if (runPass(s)) {
            // Register afresh next pass: the failure may have been a stale enumerator.
            registration.unregister();
            backoff = nextBackoffMs(backoff);
        } else {
            backoff = 0;
        }
        if (!waitForNextPass(s, backoff)) break;
    }
}

}  // namespace

void runEnforcerWorker(Enforcer::State& s) {
    const p::HRESULT injected = gInjectedComResult.exchange(p::S_OK);
    const p::HRESULT com = FAILED(injected)
                               ? injected
                               : p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED | p::COINIT_DISABLE_OLE1DDE);
    if (FAILED(com) && com != p::RPC_E_CHANGED_MODE) {
        endWithError(s, "COM initialization failed");
        return;
    }
    try {
        // Left even after an exception: a sink still registered would wake a closed event.
        SinkRegistration registration(s.wakeEvent);
        runRegisteredWorker(s, registration);
    } catch (...) {
        endWithError(s, "default-endpoint worker threw an exception");
    }
    if (SUCCEEDED(com)) p::CoUninitialize();
    // "started" stays as startup left it: a worker that ends right after signalling ready
    // still started, and the starting thread may read the flag only after this point.
    s.running.store(false);
}

p::DWORD nextBackoffMs(p::DWORD backoff) {
    if (backoff == 0) return kFirstBackoffMs;
    if (backoff < kDoubleBelowMs) return backoff * 2;
    return kLongestBackoffMs;
}

void failNextWorkerComInitForTesting(p::HRESULT result) { gInjectedComResult.store(result); }
void throwInNextPassForTesting() { gThrowInNextPass.store(true); }

}  // namespace kova::default_endpoint
