// The application log's lines, captured while an object of this class lives.
#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace kova::test {

class LogCapture : public juce::Logger {
public:
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override { lines.push_back(message.toStdString()); }
    // Lines that begin with `start`.
    int count(const std::string& start) const {
        int n = 0;
        for (const auto& line : lines) n += line.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines;
};

}  // namespace kova::test
