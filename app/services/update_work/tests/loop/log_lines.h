// The application log lines a loop test reads back, from whichever thread wrote them.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kova::test {

struct LogLines : juce::Logger {
    void logMessage(const juce::String& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message.toStdString());
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

}  // namespace kova::test
