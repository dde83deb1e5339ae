// The generated RVC stand-in models (make_rvc_models.py) and how tests lay them out under a
// model root of a stand-in world.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/effects/nr/onnx_session.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::test {

inline std::string rvcFixture(const std::string& name) { return buildTreeDir() + "/engine/voice/test_fixtures/" + name; }

inline std::unique_ptr<OnnxSession> rvcSession(const std::string& name) {
    const std::string bytes = readFile(rvcFixture(name));
    return std::make_unique<OnnxSession>(bytes.data(), bytes.size(), OnnxProvider::CPU, 0);
}

// Copies a fixture to `relative` (backslashes) under C:\rvc and returns its Windows path.
inline std::string placeRvcFile(const SimWorld& world, const std::string& fixture, const std::string& relative) {
    const std::string windowsPath = "C:\\rvc\\" + relative;
    const std::filesystem::path host = world.hostPath(windowsPath);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(rvcFixture(fixture), host, std::filesystem::copy_options::overwrite_existing);
    return windowsPath;
}

// KOVA_MODEL_ROOT at C:\rvc for the test's lifetime.
class RvcModelRoot {
public:
    RvcModelRoot() { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", u"C:\\rvc"); }
    ~RvcModelRoot() { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", nullptr); }
};

}  // namespace kova::test
