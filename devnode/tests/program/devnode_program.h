// Runs the built kova_devnode in a world, elevated as the updater and the store setup run it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::devnode::test {

inline kova::test::ChildResult runDevnode(const kova::test::SimWorld& world, const std::vector<std::string>& args,
                                          std::map<std::string, std::string> env = {}) {
    kova::test::ChildOptions options;
    options.env = std::move(env);
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.separateStreams = true;
    return kova::test::runChild(world, kova::test::buildTreeDir() + "/bin/kova_devnode", args, options);
}

inline kova::test::ChildResult pnpTool(const kova::test::SimWorld& world, const std::vector<std::string>& args) {
    return kova::test::runChild(world, kova::test::simTool("pnp_tool"), args);
}

inline const std::string kUsage =
    "Usage:\n"
    "  kova_devnode.exe install <path-to-kova_audio.inf> [state-path [--rollback]]\n"
    "  kova_devnode.exe verify <expected-version> <expected-date> [state-path]\n"
    "  kova_devnode.exe hot-activate <expected-version> <expected-date> [state-path]\n"
    "  kova_devnode.exe audit-current <path-to-exact-INF>\n"
    "  kova_devnode.exe audit-catalog\n"
    "  kova_devnode.exe resume-endpoints\n"
    "  kova_devnode.exe remove <path-to-exact-INF>\n";

}  // namespace kova::devnode::test
