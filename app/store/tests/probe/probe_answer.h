// The store probe's answer to one command, as the tests read it.
#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sim_world.h"

namespace kova::steam {

// The first JSON line the probe writes after the command. Other lines may come between: a
// debug build's log echoes each of its lines to the console the probe shares.
inline juce::var askProbe(test::Child& probe, const std::string& command, int tries) {
    std::size_t from = probe.output().size();
    probe.writeStdin(command + "\n");
    for (int i = 0; i < tries; ++i) {
        const std::string& out = probe.output();
        for (std::size_t end = out.find('\n', from); end != std::string::npos; end = out.find('\n', from)) {
            const std::string line = out.substr(from, end - from);
            from = end + 1;
            if (!line.empty() && line.front() == '{') return juce::JSON::parse(juce::String(line));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << command << " had no answer: " << probe.output();
    return {};
}

}  // namespace kova::steam
