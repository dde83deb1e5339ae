// One known plug-in module or class, as the scanner lists it, the scan cache stores it and
// the pipe sends it, and the progress record of a scan.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct PluginScanEntry {
    std::string id;        // "<format>:<module key>", a class adds ":<hash of classUid>"
    std::string classUid;  // empty for a module entry
    std::string name;
    std::string vendor;
    std::string format;  // "vst3" or "clap"
    std::string path;    // UTF-8, as the folder walk produced it
    std::string category;
    std::string subtitle;  // never filled; carried through unchanged
    bool isInstrument = false;
    bool probed = false;
    bool blacklisted = false;  // quarantined: its probe crashed, hung or returned garbage

    bool operator==(const PluginScanEntry&) const = default;
};

struct PluginScanProgress {
    float fraction = 1.0f;  // -1 while a scan starts and discovers
    std::string current;
    bool done = true;
    std::uint32_t scanned = 0;
};

}  // namespace kova
