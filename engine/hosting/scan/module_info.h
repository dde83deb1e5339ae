// What a VST3 bundle's moduleinfo.json and a module's file name say about it: the
// provisional names discovery shows until a probe reports the module's classes.
#pragma once

#include <string>
#include <utility>

namespace kova {

struct ModuleInfoSummary {
    std::string name;
    std::string vendor;
    std::string category;
    bool isInstrument = false;
    bool found = false;  // the file was read and is not empty
};

// What a moduleinfo.json text says ("found" when it is not empty).
ModuleInfoSummary parseVst3ModuleInfo(const std::string& text);
// (vendor, name) from a file stem: "Acme - Super Reverb" and "AcmeReverb" split, "aB" not.
std::pair<std::string, std::string> splitModuleStem(const std::string& stem);
// "Fx|Delay|Stereo" → "Delay", "Instrument|Synth" → "Instrument".
std::string normaliseVst3Category(const std::string& category);

}  // namespace kova
