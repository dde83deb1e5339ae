// Keeps the Windows default playback and recording devices on the cables the
// default-endpoint policy names: a worker applies the policy at start, again shortly
// after every device or default-device change Windows reports, every 5 s otherwise, and
// backs off after failures. The pipe server owns the one enforcer of the engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine/driver/default_endpoint_policy.h"
#include "engine/driver/enforcement_status.h"
#include "kova/platform/base.h"

namespace kova::default_endpoint {

struct EnforcerState;

class Enforcer {
public:
    using State = EnforcerState;

    // An empty path means defaultPolicyFilePath(). Reads nothing and starts no thread.
    explicit Enforcer(std::u16string policyPath);
    ~Enforcer();
    Enforcer(const Enforcer&) = delete;
    Enforcer& operator=(const Enforcer&) = delete;

    // Loads the policy and runs the worker; true at once while a worker runs.
    bool start(std::string* error);
    void stop() noexcept;
    // Direction 1 is capture, anything else render; cable -1..9. With compareExpected the
    // policy changes only while the direction still names expectedCable.
    bool setPolicy(std::uint32_t direction, std::int32_t cable, bool compareExpected, std::int32_t expectedCable,
                   std::string* error);
    // Runs a pass soon (after an endpoint was claimed or released).
    void wake() noexcept;
    EnforcementSnapshot status() const;

    // Diagnostics: apply passes finished by this enforcer's workers.
    std::uint64_t passCountForTesting() const;

private:
    friend void destroyEnforcerState(Enforcer& enforcer);
    State* state_;
};

// Frees the inner state; the owner calls it after stop. The enforcer then answers
// start with "default-endpoint enforcer is unavailable".
void destroyEnforcerState(Enforcer& enforcer);

// Test hooks, process-wide and one-shot: the next worker's COM initialisation gives
// `result`; the next apply pass throws; the next worker thread cannot be created.
void failNextWorkerComInitForTesting(platform::HRESULT result);
void throwInNextPassForTesting();
void failNextWorkerThreadForTesting();

}  // namespace kova::default_endpoint
