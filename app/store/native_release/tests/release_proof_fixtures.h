// The release proof fixtures the build made (sim/release_proof) for these tests.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/build_paths.h"

namespace kova::native_release::testing {

inline std::string fixturePath(const std::string& name) {
    return kova::test::buildTreeDir() + "/sim/release_proof/" + name;
}

inline std::string fixtureText(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The authority, compiled values, payload and present time of the generated receipt.
inline const nlohmann::json& proof() {
    static const nlohmann::json document = nlohmann::json::parse(fixtureText("release_proof.json"));
    return document;
}

}  // namespace kova::native_release::testing
