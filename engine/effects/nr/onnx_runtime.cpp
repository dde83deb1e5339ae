#include "engine/effects/nr/onnx_runtime.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/process/engine_log.h"
#include "kova/platform/processes/environment.h"

namespace kova::ort {

namespace {

const OrtApi* const gApi = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base ? base->GetApi(kApiVersion) : nullptr;
}();

// Kept until the process ends and never released: the runtime's own pool threads may still run
// while exit handlers run, and releasing the environment then frees what they read.
struct EnvironmentHolder {
    OrtEnv* env = nullptr;
};

EnvironmentHolder gEnvironment;
std::mutex gEnvironmentMutex;

}  // namespace

const OrtApi* api() { return gApi; }

void check(OrtStatus* status) {
    if (!status) return;
    std::string message = gApi->GetErrorMessage(status);
    OrtErrorCode code = gApi->GetErrorCode(status);
    gApi->ReleaseStatus(status);
    throw Ort::Exception(std::move(message), code);
}

OrtEnv* environment() {
    std::lock_guard<std::mutex> lock(gEnvironmentMutex);
    if (!gEnvironment.env) {
        if (!gApi) throw Ort::Exception("ONNX Runtime API version 20 is not available", ORT_FAIL);
        // The runtime carries its maker's telemetry: KOVA sends only what its own telemetry and
        // the user's consent allow. The Linux build starts its uploader (a device id, an event
        // store, session files) with the first environment unless the variable is set by then;
        // the events switch covers the Windows build's trace events.
        kova::platform::SetEnvironmentVariableW(u"ORT_DISABLE_TELEMETRY", u"1");
        OrtEnv* env = nullptr;
        check(gApi->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kova", &env));
        OrtStatus* status = gApi->DisableTelemetryEvents(env);
        if (!status) status = gApi->SetLanguageProjection(env, static_cast<OrtLanguageProjection>(1));
        if (status) {
            gApi->ReleaseEnv(env);
            check(status);
        }
        gEnvironment.env = env;
    }
    return gEnvironment.env;
}

void logError(const char* context, const Ort::Exception& error) {
    logToStream(stderr, "[OnnxSession] %s: %s (code=%d)\n", context, error.what(),
                static_cast<int>(error.GetOrtErrorCode()));
}

}  // namespace kova::ort
