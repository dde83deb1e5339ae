// What the telemetry thread runs that later work builds: the consent, event and crash-dump
// pipeline and the install identity. The product has no pipeline yet (the default policy,
// choices refused, events dropped, crash dumps only aged out) and an empty install id; tests
// put recording fakes in their place.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/services/service_clock.h"

class TelemetryPipelineSeam {
public:
    virtual ~TelemetryPipelineSeam() = default;
    virtual juce::var policy() = 0;
    virtual bool setChoices(bool eventsEnabled, bool crashDumpsEnabled) = 0;
    virtual void recordEvent(const juce::String& name, const juce::String& component) = 0;
    // One turn of the consent and event cycles; `stop` is the thread's stop flag.
    virtual void step(const std::atomic<bool>& stop) = 0;
    virtual void shutdown() = 0;
    // A crash dump of `component` ("app" or "engine") at the Windows path `dump`.
    virtual void uploadCrashDumps(const std::u16string& dump, const juce::String& component) = 0;
};

struct TelemetrySeams {
    std::function<juce::String()> installId;  // none: empty
    std::shared_ptr<TelemetryPipelineSeam> pipeline;
    ServiceClock* clock = nullptr;  // none: the system's
};
