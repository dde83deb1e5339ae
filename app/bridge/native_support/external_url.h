// Which web addresses the page may open in the default browser: the maker's site over HTTPS
// on the default port, and in the store edition only its fixed information pages.
#pragma once

#include <juce_core/juce_core.h>

#include "app/store/steamworks_runtime.h"

// The maker's web-site host, in lower case (a build setting).
juce::String makerWebHost();

bool isAllowedExternalUrl(const kova::steam::RuntimeContext& context, const juce::String& url);
