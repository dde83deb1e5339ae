#include "engine/effects/nr/onnx_runtime.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/process/engine_log.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/modules.h"

namespace kova::ort {

namespace {

// The runtime is loaded with the first model, not with the program: loaded, it holds several
// megabytes resident that an engine without a model never uses. It stays loaded.
kova::platform::HMODULE gRuntime = nullptr;

const OrtApi* loadApi() {
    namespace p = kova::platform;
    p::HMODULE runtime = p::LoadLibraryExW(u"onnxruntime.dll", nullptr, p::LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    gRuntime = runtime;
    if (runtime == nullptr) {
        logToStream(stderr, "[OnnxSession] ONNX Runtime could not be loaded (error %lu)\n",
                    static_cast<unsigned long>(p::GetLastError()));
        return nullptr;
    }
    using GetApiBase = const OrtApiBase* (*)();
    const auto getApiBase = reinterpret_cast<GetApiBase>(p::GetProcAddress(runtime, "OrtGetApiBase"));
    const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
    return base ? base->GetApi(kApiVersion) : nullptr;
}

// Kept until the process ends and never released: the runtime's own pool threads may still run
// while exit handlers run, and releasing the environment then frees what they read.
struct EnvironmentHolder {
    OrtEnv* env = nullptr;
};

EnvironmentHolder gEnvironment;
std::mutex gEnvironmentMutex;

}  // namespace

const OrtApi* api() {
    static const OrtApi* const loaded = loadApi();
    return loaded;
}

void* exported(const char* name) {
    if (api() == nullptr || gRuntime == nullptr) return nullptr;
    return kova::platform::GetProcAddress(gRuntime, name);
}

void check(OrtStatus* status) {
    if (!status) return;
    const OrtApi* runtime = api();
    std::string message = runtime->GetErrorMessage(status);
    OrtErrorCode code = runtime->GetErrorCode(status);
    runtime->ReleaseStatus(status);
    throw Ort::Exception(std::move(message), code);
}

OrtEnv* environment() {
    std::lock_guard<std::mutex> lock(gEnvironmentMutex);
    if (!gEnvironment.env) {
        const OrtApi* runtime = api();
        if (!runtime) throw Ort::Exception("ONNX Runtime API version 20 is not available", ORT_FAIL);
        // The runtime carries its maker's telemetry: KOVA sends only what its own telemetry and
        // the user's consent allow. The Linux build starts its uploader (a device id, an event
        // store, session files) with the first environment unless the variable is set by then;
        // the events switch covers the Windows build's trace events.
        kova::platform::SetEnvironmentVariableW(u"ORT_DISABLE_TELEMETRY", u"1");
        OrtEnv* env = nullptr;
        check(runtime->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kova", &env));
        OrtStatus* status = runtime->DisableTelemetryEvents(env);
        if (!status) status = runtime->SetLanguageProjection(env, static_cast<OrtLanguageProjection>(1));
        if (status) {
            runtime->ReleaseEnv(env);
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
