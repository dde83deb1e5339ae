// The protected activation state file: what an activation is about to bind and what the
// endpoint catalogue looked like before, in a small UTF-16LE text file created new with a
// protected descriptor, read strictly and kept open while this process trusts it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devnode/devnode_types.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

struct ActivationState {
    bool fresh = false;
    bool unchangedPackage = false;  // in memory only
    std::u16string version;
    std::u16string date;
    std::u16string service;
    std::u16string infSha256;
    std::vector<CatalogEndpoint> catalog;
    std::vector<std::u16string> present;
};

inline constexpr char16_t kStateSddl[] = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::uint64_t kStateFileLimit = 65536;
// Catalogue and present endpoints a state file may list, each.
inline constexpr std::size_t kMaxListedEndpoints = 20;

// Open state files of this run by their path text (compared exactly).
extern std::map<std::u16string, privileged_input::File> stateFiles;

// The field rules of version, date, service and infSha256.
bool stateFieldsValid(const ActivationState& state);
std::u16string activationStateText(const ActivationState& state);
// Changes `out` only on success; prints nothing.
bool parseActivationState(std::u16string_view text, ActivationState& out);

bool writeFileContents(privileged_input::File& file, const void* bytes, std::uint64_t count);
bool writeActivationState(const std::u16string& path, const ActivationState& state);
privileged_input::File openActivationStateFile(const std::u16string& path);
bool loadActivationState(const std::u16string& path, ActivationState& out);
void deleteActivationState(const std::u16string& path);

}  // namespace kova::devnode
