// What the telemetry thread runs: the consent, event and crash-dump pipeline and the install
// identity. Tests put recording fakes in their place.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/services/transport/service_clock.h"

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
    virtual void uploadCrashDumps(const std::u16string& dump, const juce::String& component,
                                  const std::atomic<bool>& stop) = 0;
};

struct TelemetrySeams {
    std::function<juce::String()> installId;  // none: empty, unless the product's is read
    std::shared_ptr<TelemetryPipelineSeam> pipeline;
    ServiceClock* clock = nullptr;  // none: the system's
    // The product's own parts where no seam is given: the install id from telemetry.json, the
    // pipeline on telemetry-v2.json and the build reference resolver.
    bool productParts = false;
};
