// How a render stream on a cable's playback endpoint reaches the stand-in driver, as the
// real driver's endpoint takes an application's playback into the cable: a sequenced-packet
// socket of the world; the first packet is the text "feed <cable> <rate> <channels>", every
// further packet interleaved 32-bit float frames.
#pragma once

#include <string>

namespace kova::sim {

// The abstract socket name of the current world's feed listener.
std::string renderFeedSocketName();

}  // namespace kova::sim
