// The text of a file of the tree, for the tests that hold the docs to it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kova::test {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kova::test
