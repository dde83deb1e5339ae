// A telemetry pipeline that answers from a script and records what the telemetry thread asks
// of it, in order, for tests of the thread and of the page's telemetry functions.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/telemetry/telemetry_seams.h"

namespace kova::test {

class FakeTelemetryPipeline final : public TelemetryPipelineSeam {
public:
    juce::var policyValue;        // void: {"fake":true}
    bool choicesAccepted = false;
    juce::var policyAfterChange;  // void: an accepted change leaves the policy as it was
    std::function<juce::int64()> now;  // when set, the times of the first step and dump are kept

    juce::var policy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return policyValue.isVoid() ? juce::JSON::parse(R"({"fake":true})") : policyValue;
    }
    bool setChoices(bool eventsEnabled, bool crashDumpsEnabled) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string("choices ") + (eventsEnabled ? "1" : "0") + (crashDumpsEnabled ? "1" : "0"));
        if (choicesAccepted && !policyAfterChange.isVoid()) policyValue = policyAfterChange;
        return choicesAccepted;
    }
    void recordEvent(const juce::String& name, const juce::String& component) override {
        note("event " + name.toStdString() + " " + component.toStdString());
    }
    void step(const std::atomic<bool>& stop) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (steps_ == 0 && now) firstStepAt_ = now();
        ++steps_;
        if (stop.load()) ++stepsAfterStop_;
    }
    void shutdown() override { note("shutdown"); }
    void uploadCrashDumps(const std::u16string& dump, const juce::String& component,
                          const std::atomic<bool>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (firstDumpAt_ == 0 && now) firstDumpAt_ = now();
        }
        const std::u16string name = dump.substr(dump.rfind(u'\\') + 1);
        const juce::String text(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name.c_str())));
        note("dump " + text.toStdString() + " " + component.toStdString());
    }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    juce::int64 firstStepAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstStepAt_;
    }
    juce::int64 firstDumpAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstDumpAt_;
    }

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int steps_ = 0;
    int stepsAfterStop_ = 0;
    juce::int64 firstStepAt_ = 0;
    juce::int64 firstDumpAt_ = 0;
};

}  // namespace kova::test
