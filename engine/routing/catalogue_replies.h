// The whole replies of the three catalogue commands; they never fail ("ok" is always
// true, and whatever cannot be read is only left out).
#pragma once

#include <string>
#include <vector>

namespace kova {

// "listAudioSessions": the default playback endpoint, then each active render endpoint
// of the product's cables.
std::string listAudioSessionsReply();
// "listInstalledApps": the cached installed-application list.
std::string listInstalledAppsReply();
// "getAppIcons" for the request's paths.
std::string appIconsReply(const std::vector<std::string>& paths);

}  // namespace kova
