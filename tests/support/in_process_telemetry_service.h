// The service's telemetry records standing in-process for the service, as the pipeline's send
// hook: every request is answered at once from the records, on the test's clock. A test may
// act while a request is "on the wire" (duringRequest), as the page or a stop would.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/services/transport/https_request.h"
#include "sim/update_service/telemetry_records.h"

namespace kova::test {

class InProcessTelemetryService {
public:
    kova::sim::TelemetryRecords records;
    std::function<juce::int64()> now = [] { return juce::int64{1700000000000}; };
    std::function<void()> duringRequest;  // runs once per request, before it is answered
    bool offline = false;                 // no answer at all (a network failure)
    juce::uint32 retryAfterSeconds = 0;   // sent with every answer that is no success
    // true: answer with `answer` instead of the records (status 0: nothing arrives).
    std::function<bool(const HttpsRequest&, kova::sim::ServiceAnswer& answer)> answerInstead;

    bool send(const HttpsRequest& request, const juce::String& key, const std::atomic<bool>& cancel,
              HttpsResponse& response) {
        response = {};
        if (duringRequest) duringRequest();
        if (cancel.load()) {
            response.error = "cancelled";
            return false;
        }
        std::string body = request.body.toStdString();
        if (request.binaryBody) {
            body.assign(static_cast<const char*>(request.binaryBody->getData()), request.binaryBody->getSize());
        }
        kova::sim::ServiceAnswer scripted;
        if (answerInstead && answerInstead(request, scripted)) {
            std::lock_guard<std::mutex> lock(records.mutex());
            records.log.push_back({request.method.toStdString(), request.path.toStdString(),
                                   request.subject.toStdString(), key.toStdString(), body});
            if (scripted.status == 0) {
                response.error = "network";
                return false;
            }
            response.status = static_cast<juce::uint32>(scripted.status);
            response.body = juce::String::fromUTF8(scripted.body.data(), static_cast<int>(scripted.body.size()));
            return true;
        }
        if (offline) {
            std::lock_guard<std::mutex> lock(records.mutex());
            records.log.push_back({request.method.toStdString(), request.path.toStdString(),
                                   request.subject.toStdString(), key.toStdString(), body});
            response.error = "network";
            return false;
        }
        kova::sim::ServiceAnswer answer;
        {
            std::lock_guard<std::mutex> lock(records.mutex());
            answer = records.handle(request.method.toStdString(), request.path.toStdString(),
                                    request.subject.toStdString(), key.toStdString(), body, now());
        }
        response.status = static_cast<juce::uint32>(answer.status);
        response.body = juce::String::fromUTF8(answer.body.data(), static_cast<int>(answer.body.size()));
        if (answer.status != 200) response.retryAfterSeconds = retryAfterSeconds;
        return true;
    }

    // "METHOD path" of every request, oldest first.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(records.mutex());
        std::vector<std::string> lines;
        for (const auto& entry : records.log) lines.push_back(entry.method + " " + entry.path);
        return lines;
    }
    kova::sim::LoggedRequest last() {
        std::lock_guard<std::mutex> lock(records.mutex());
        return records.log.empty() ? kova::sim::LoggedRequest{} : records.log.back();
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(records.mutex());
        records.log.clear();
    }
};

}  // namespace kova::test
