// The page's cloud settings functions: status, read, write, conflict copy, and the report that
// the page has flushed before a quit.
#pragma once

#include <functional>

#include "kova/web/web_browser_options.h"

namespace kova::steam {

kova::ui::NativeFunction makeSteamCloudStatusNative();
kova::ui::NativeFunction makeSteamCloudReadNative();
kova::ui::NativeFunction makeSteamCloudWriteNative();
kova::ui::NativeFunction makeSteamCloudKeepCopyNative();

// steamCloudQuitReady: takes the quit continuation out of its slot, answers {"ok":true}, then
// hands the continuation to `post` (JUCE's message thread unless a test gives its own).
using MessagePoster = std::function<bool(std::function<void()>)>;
kova::ui::NativeFunction makeSteamCloudQuitReadyNative(MessagePoster post = {});

}  // namespace kova::steam
