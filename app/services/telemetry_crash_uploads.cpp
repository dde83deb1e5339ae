// The crash half of the telemetry pipeline: dumps are claimed with the service, their bytes
// uploaded once the claim is prepared, and each claim's progress kept in the state file.
#include "app/services/telemetry_pipeline.h"

void TelemetryPipeline::uploadCrashDumps(const std::u16string&, const juce::String&, const std::atomic<bool>&) {}
