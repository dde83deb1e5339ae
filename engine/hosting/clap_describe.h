// The classes of a CLAP module, read from its plug-in factory without instantiating any.
#pragma once

#include <string>
#include <vector>

namespace kova {

struct ClapClassRecord {
    std::string classUid;  // "clap:id:" and the CLAP id
    std::string name;
    std::string vendor;
    bool isInstrument = false;
};

// Loads the module (a drive path), initialises its entry, lists its factory's descriptors
// and deinitialises it. False when the module does not load, has no compatible entry or
// factory, refuses `init`, or claims more than 4096 classes. The module stays loaded.
bool describeClapModule(const std::string& modulePath, std::vector<ClapClassRecord>& classes);

}  // namespace kova
