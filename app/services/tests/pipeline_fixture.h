// A telemetry pipeline in a fresh world with the service's records in-process, on a clock and
// id maker the test drives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/services/telemetry/telemetry_pipeline.h"
#include "tests/support/in_process_telemetry_service.h"
#include "tests/support/sim_world.h"

namespace kova::test {

inline constexpr const char* kSubject = "9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44";
// The same file as in hostState(), which spells the path again for the host side. Change both
// together.
inline constexpr const char16_t* kStateFile = u"C:\\Users\\user\\AppData\\Local\\KOVA\\telemetry-v2.json";
inline constexpr juce::int64 kStartMs = 1700000000000;

class PipelineTest : public SimWorldTest {
public:
    // The service reads the same clock as the pipeline, so the two agree on the time. The build
    // digests are those in the service's records; a test can change an entry to make them differ.
    PipelineTest() {
        service.now = [this] { return nowMs.load(); };
        builds["app"] = service.records.appSha256;
        builds["engine"] = service.records.engineSha256;
    }

    // The functions capture this fixture, so a pipeline must not outlive it. They read the members
    // when called: a changed subject, clock or build takes effect at the next call, but
    // `stateFile` is read here and must be set before.
    TelemetryPipelineHooks hooks() {
        TelemetryPipelineHooks made;
        made.send = [this](const HttpsRequest& request, const juce::String& key, const std::atomic<bool>& cancel,
                           HttpsResponse& response) { return service.send(request, key, cancel, response); };
        made.cancelTransport = [this] { ++cancels; };
        made.subjectSource = [this] { return subject; };
        made.resolveBuildReference = [this](const juce::String& component) {
            ++resolves;
            // A component that is not in the map gets an empty reference, and the lookup adds an
            // empty entry for it.
            return juce::String(builds[component.toStdString()]);
        };
        made.clock = [this] { return nowMs.load(); };
        made.makeOperationId = [this] { return nextId(); };
        made.stateFile = stateFile;
        return made;
    }
    std::unique_ptr<TelemetryPipeline> make() { return std::make_unique<TelemetryPipeline>(hooks()); }

    // The first id ends in 000000000001. An id is 36 characters, so it fits the buffer with its
    // terminator. With `idsFail` set the result is empty and no number is used up.
    juce::String nextId() {
        if (idsFail) return {};
        char text[40];
        std::snprintf(text, sizeof(text), "aaaaaaaa-bbbb-4ccc-8ddd-%012d", ++ids);
        return text;
    }

    std::string hostState() const { return world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\telemetry-v2.json"); }
    // A missing file gives an empty string, as an empty file does; fileExists() tells them apart.
    std::string fileText() const {
        std::ifstream in(hostState(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void writeFile(const std::string& bytes) const {
        // The folder may not exist yet when a test plants a file before the pipeline has run.
        std::filesystem::create_directories(std::filesystem::path(hostState()).parent_path());
        std::ofstream out(hostState(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bool fileExists() const { return std::ifstream(hostState()).good(); }

    // Steps until nothing more happens on this clock value (each step runs at most one cycle).
    void steps(TelemetryPipeline& pipeline, int count = 1) {
        // The caller chooses the number of steps; the clock does not move between them.
        for (int i = 0; i < count; ++i) pipeline.step(stop);
    }

    InProcessTelemetryService service;
    std::atomic<juce::int64> nowMs{kStartMs};
    juce::String subject = kSubject;
    std::map<std::string, std::string> builds;
    bool idsFail = false;
    std::atomic<int> ids{0};
    std::atomic<int> cancels{0};
    std::atomic<int> resolves{0};
    std::u16string stateFile = kStateFile;
    std::atomic<bool> stop{false};
};

}  // namespace kova::test
