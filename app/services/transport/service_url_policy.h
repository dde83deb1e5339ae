// The only origins the telemetry transport talks to: "https://" and a public host name on
// port 443. Checked before any connection, so a build setting gone wrong cannot reach a local
// or staging host.
#pragma once

#include <juce_core/juce_core.h>

bool isAllowedServiceUrl(const juce::String& url);
