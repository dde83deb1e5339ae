// Where the build put the sink modules the tool hands to endpoints. Only sink_paths.cpp sees
// the paths, so that the tool compiles to the same object in a clone in another folder.
#pragma once

namespace kova::sim::audio {

const char* cableSinkPath();
// nullptr in a build without ALSA.
const char* alsaSinkPath();

}  // namespace kova::sim::audio
