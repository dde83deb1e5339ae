// The generated test models (see make_test_models.py), how tests put them into a world,
// and what the tests measure of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova::test {

inline std::string testModelFile(const std::string& name) {
    return buildTreeDir() + "/engine/effects/nr/test_models/" + name + ".onnx";
}

inline std::vector<std::uint8_t> testModelBytes(const std::string& name) {
    std::ifstream in(testModelFile(name), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` at the world's Windows path `windowsPath` (folders created) and returns that path.
inline std::u16string placeFile(const SimWorld& world, const std::string& windowsPath,
                                const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path host = world.hostPath(windowsPath);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return platform::widen(windowsPath);
}

inline std::u16string placeModel(const SimWorld& world, const std::string& name,
                                 const std::string& windowsPath = "") {
    return placeFile(world, windowsPath.empty() ? "C:\\models\\" + name + ".onnx" : windowsPath,
                     testModelBytes(name));
}

inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// What ten calls allocate and lock, after three warm-up calls.
template <typename F>
RealtimeCounts countsOf(F call) {
    for (int i = 0; i < 3; ++i) call();
    RealtimeProbe probe;
    for (int i = 0; i < 10; ++i) call();
    return probe.stop();
}

}  // namespace kova::test
