// The Setup stand-in: a full installer run over the world's installation, doing only what the
// update helper relies on a Setup to do, and its uninstall mirror.
#pragma once

namespace kova::sim::installer {

// installer setup <packages> [--fresh] [--crash-after <step>]
int runSetup(int argc, char** argv);
// installer uninstall
int runUninstall();

}  // namespace kova::sim::installer
