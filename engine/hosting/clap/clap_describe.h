// The classes of a CLAP module, read from its plug-in factory without instantiating any.
#pragma once

#include <string>
#include <vector>

namespace kova {

struct ClapClassInfo {
    std::string classUid;  // "clap:id:" and the CLAP id
    std::string clapId;
    std::string name;      // "CLAP Plugin" when the descriptor's is empty
    std::string vendor;
    bool isInstrument = false;
};

// Every usable class of the module (a drive path); empty on any failure. Classes of CLAP
// major version 0 are left out. `invalidListing` learns whether a descriptor's metadata was
// invalid or unbounded (no decline: a broken listing).
std::vector<ClapClassInfo> describeClapModule(const std::string& modulePath, bool* invalidListing = nullptr);

}  // namespace kova
