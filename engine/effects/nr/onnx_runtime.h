// The process-wide ONNX Runtime API table and environment, and how runtime errors are
// turned into exceptions and log lines. Used by OnnxSession only.
#pragma once

#define ORT_API_MANUAL_INIT
#include <onnxruntime_c_api.h>
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

namespace kova::ort {

inline constexpr std::uint32_t kApiVersion = 20;

// Loaded with its first use (a model session), not at start-up; null when the runtime cannot
// be loaded or offers no API version 20.
const OrtApi* api();
// An export of the runtime beyond its API table (an execution provider's entry); null when
// the runtime has none of that name or is not loaded.
void* exported(const char* name);
// Created on first use; a failed creation throws and is tried again next time.
OrtEnv* environment();
// Throws Ort::Exception (message and code) for a non-null status, releasing it.
void check(OrtStatus* status);
// "[OnnxSession] <context>: <message> (code=<code>)" on standard error.
void logError(const char* context, const Ort::Exception& error);

}  // namespace kova::ort
