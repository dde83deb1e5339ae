// Archives staged in %LOCALAPPDATA%\KOVA\Updates are applied by the update broker, which runs
// as LocalSystem: these tell whether that account can read them and give the data folder back
// the inheritable access a protected list took away. Both are silent; a descriptor that cannot
// be read counts as readable and as needing no change.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// One entry of a discretionary access list, as the guard judges it.
struct AceSummary {
    bool allowed = false;
    bool forSystem = false;
    bool forAdministrators = false;
    bool forBroadGroup = false;  // Everyone or Authenticated Users
    std::uint32_t mask = 0;
    std::uint8_t aceFlags = 0;
};

// True when nothing needed to change or the change succeeded; false for a path that is not an
// existing directory named "KOVA" (any case), a directory link, or a failed change.
bool restoreDataDirectoryAccess(const juce::File& folder);

// True when LocalSystem can read the path as far as its access list tells: any allowing entry
// for LocalSystem, Administrators, Everyone or Authenticated Users that applies to the object and
// grants a read. Deny entries are not weighed.
bool stagedUpdateReadableBySystem(const juce::File& path);
