/*
 * Test helpers that build an archive through an external Python script and read back what a
 * simulated world holds: its log messages and its tree of paths. They work on host paths, outside
 * the code under test.
 */
#include "updater/package/tests/archive_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/build_paths.h"

namespace kova::updater::test_archives {

namespace fs = std::filesystem;

// The description goes into a temporary file beside the archive, "x.zip.json" for "x.zip", which
// is removed again whether or not the script succeeds.
bool makeArchive(const std::string& description, const std::string& hostPath, std::string& error) {
    const std::string descriptionPath = hostPath + ".json";
    {
        std::ofstream out(descriptionPath, std::ios::binary);
        out << description;
    }
    const std::string script = kova::test::sourceTreeDir() + "/updater/package/tests/make_archive.py";
    // The system's interpreter, not another one found first on the search path.
    const std::string command = "/usr/bin/python3 '" + script + "' '" + descriptionPath + "' '" + hostPath + "' 2>&1";
    // The command joins the script's error output to its normal output, so a Python traceback ends
    // up in the caller's message.
    error.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = "popen failed";
        return false;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) error += buffer;
    // Zero means that the script ran and exited with code 0; the output has to be read to its end
    // first.
    const int status = ::pclose(pipe);
    fs::remove(descriptionPath);
    return status == 0;
}

std::vector<std::string> logMessages(const kova::test::SimWorld& world) {
    std::ifstream in(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log"), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // The log is read in binary, so the carriage return of a Windows line ending is still
        // there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Cuts after the first "] "; a line without that mark is kept whole.
        const std::size_t stamp = line.find("] ");
        lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return lines;
}

std::set<std::string> worldTree(const kova::test::SimWorld& world) {
    std::set<std::string> tree;
    for (auto it = fs::recursive_directory_iterator(world.root(), fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: the walk names every path below the root already, and fs::relative would
        // resolve each one's every folder again (220 000 link reads for twenty thousand).
        tree.insert(it->path().lexically_relative(world.root()).string());
    }
    return tree;
}

}  // namespace kova::updater::test_archives
