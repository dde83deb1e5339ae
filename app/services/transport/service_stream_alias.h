// The URL stream the service requests read: JUCE's on Windows, the platform layer's here.
#pragma once

#include "kova/platform/service_stream.h"

using ServiceInputStream = kova::platform::ServiceStream;
