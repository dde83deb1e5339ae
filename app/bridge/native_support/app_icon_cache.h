// The icons lane's disk cache of "getAppIcons" answers, keyed by an executable's path, size
// and modification time. Used only on the icons lane's thread.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

struct AppIconLookup {
    juce::Array<juce::var> hits;  // {"path","iconPngBase64"} in request order
    juce::StringArray missedPaths;
    juce::StringArray missedKeys;  // parallel to missedPaths; empty when not cacheable
};

class AppIconCache {
public:
    // `directory`: the Windows path of the cache folder.
    explicit AppIconCache(std::u16string directory);
    // %LOCALAPPDATA%\KOVA\IconCache; empty when the folder is unknown.
    static std::u16string defaultDirectory();

    static constexpr int kMaxPaths = 64;
    static constexpr int kMaxIconChars = 0x80000;
    static constexpr int kSweepAbove = 1024;
    static constexpr int kSweepKeep = 768;
    static constexpr int kWritesPerSweep = 256;

    static juce::String keyFor(const juce::String& path);
    static bool isBase64Text(const juce::String& text);
    AppIconLookup lookup(const juce::String& requestJson) const;
    static juce::String missRequest(const AppIconLookup& lookup);
    static juce::String hitReply(const AppIconLookup& lookup) { return iconReply(lookup.hits); }
    juce::String mergeAndStore(const AppIconLookup& lookup, const juce::String& engineReply);
    static juce::String iconReply(const juce::Array<juce::var>& entries);

private:
    std::u16string fileFor(const juce::String& key) const;
    void sweep();

    std::u16string directory_;
    int writesSinceSweep_ = 0;
    bool sweptOnce_ = false;
};
