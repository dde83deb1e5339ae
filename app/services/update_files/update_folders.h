// Where the update client keeps its hand-off files, as Windows drive paths (JUCE's special
// locations are other folders in the stand-in world; driveFile maps a drive path for JUCE).
#pragma once

#include <string>

// %LOCALAPPDATA%\KOVA\Updates; empty when the folder is unknown.
std::u16string userUpdatesFolder();
// %ProgramData%\KOVA\Updates\broker-plan.json; empty when the folder is unknown.
std::u16string brokerPlanPath();
