// The checked send of every telemetry exchange: which method and path may carry which body,
// canonical JSON bodies only, and the headers the service keys its records by.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

#include "app/services/transport/https_transport.h"

// Refuses (false, no word) a transport not on the build's service, a subject that is no UUID,
// a request with headers of its own, an exchange not in the telemetry table, an idempotency
// key of the wrong form, and a body that is not what the path takes (JSON bodies must be
// canonical objects). Otherwise adds Content-Type, Idempotency-Key, the body's lower-case
// SHA-256 for octet streams and "X-KOVA-Installation" (the subject), and sends.
bool sendTelemetryRequest(WinHttpTransport& transport, const HttpsRequest& request, const juce::String& idempotencyKey,
                          const std::atomic<bool>* cancelFlag, HttpsResponse& response);
