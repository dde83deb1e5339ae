// The enforcer's inner state, shared by its control side and its worker thread.
// Lock order: lifecycleLock, then applyLock, then stateLock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "engine/driver/default_endpoint_policy.h"
#include "engine/driver/enforcement_status.h"
#include "kova/platform/base.h"

namespace kova::default_endpoint {

struct EnforcerState {
    std::mutex stateLock;      // policy, both statuses, storageError; held briefly
    std::mutex applyLock;      // policy changes against apply passes and policy loads
    std::mutex lifecycleLock;  // starting, stopping and waking the worker
    std::u16string policyPath;
    DefaultEndpointPolicy policy;
    EnforcementStatus render;
    EnforcementStatus capture;
    std::string storageError;  // non-empty while the last load or save failed
    platform::HANDLE stopEvent = nullptr;   // manual reset
    platform::HANDLE wakeEvent = nullptr;   // auto reset
    platform::HANDLE readyEvent = nullptr;  // manual reset
    platform::HANDLE thread = nullptr;      // signalled once the worker has returned
    std::atomic<bool> running{false};
    std::atomic<bool> started{false};  // the worker made its first registration attempt

    std::thread worker;  // behind `thread`
    std::atomic<std::uint64_t> passes{0};
};

// The worker thread's body.
void runEnforcerWorker(EnforcerState& state);
// The wait after a failed pass: 250 ms, doubled while below 2500 ms, then 5000 ms.
platform::DWORD nextBackoffMs(platform::DWORD backoff);

}  // namespace kova::default_endpoint
