/*
 * Answers icon requests from files on disk and leaves only the misses for the engine. lookup
 * splits the requested paths into hits and misses, missRequest turns the misses into an engine
 * request, and mergeAndStore joins the engine's icons to the hits and saves them for next time.
 * The same lookup result must be passed through all three steps. An empty directory turns storage
 * off, and every path is then a miss.
 */
#include "app/bridge/native_support/app_icon_cache.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/bridge/native_support/cache_files.h"
#include "common/json/json_door_var.h"
#include "kova/platform/com.h"
#include "kova/platform/shell/shell.h"
#include "kova/text/text_from_utf8.h"

namespace {

std::u16string wide(const juce::String& text) {
    const juce::CharPointer_UTF16 utf16 = text.toUTF16();
    return std::u16string(reinterpret_cast<const char16_t*>(utf16.getAddress()));
}

bool isAsciiLetter(juce::juce_wchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

juce::var entry(const juce::String& path, const juce::String& icon) {
    auto* object = new juce::DynamicObject();
    object->setProperty("path", path);
    object->setProperty("iconPngBase64", icon);
    return juce::var(object);
}

}  // namespace

AppIconCache::AppIconCache(std::u16string directory) : directory_(std::move(directory)) {}

std::u16string AppIconCache::defaultDirectory() {
    namespace p = kova::platform;
    p::LPWSTR path = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_LocalAppData, 0, nullptr, &path) < 0 || path == nullptr) return {};
    // The shell allocates the path, so it is copied before being released with CoTaskMemFree.
    std::u16string folder(path);
    p::CoTaskMemFree(path);
    return folder + u"\\KOVA\\IconCache";
}

std::u16string AppIconCache::fileFor(const juce::String& key) const { return directory_ + u"\\" + wide(key) + u".b64"; }

// An empty key means the path is not cacheable. The file's size and modification time are part of
// the hash, so an updated program gets a new key and its old icon file is no longer found. Case
// and slash direction do not matter: "C:/Apps/A.exe" and "c:\apps\a.exe" share a key.
juce::String AppIconCache::keyFor(const juce::String& path) {
    const int length = path.length();
    // The shortest path that can pass is 8 characters, such as "C:\a.exe".
    if (length < 8 || length > 4096) return {};
    if (!isAsciiLetter(path[0]) || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return {};
    if (!path.endsWithIgnoreCase(".exe")) return {};
    const auto stamp = kova::bridge::stampOf(wide(path));
    if (!stamp || !stamp->isFile) return {};
    juce::String text = path.toLowerCase().replaceCharacter('/', '\\');
    // The line breaks keep the numbers apart: size 12 with time 3 must not hash like size 1 with
    // time 23.
    text << "\n" << juce::String(static_cast<juce::int64>(stamp->size)) << "\n" << juce::String(stamp->modifiedMs);
    return juce::SHA256(text.toUTF8()).toHexString();
}

// Checks the alphabet only, not length or padding. Empty text passes, so callers test for
// emptiness themselves.
bool AppIconCache::isBase64Text(const juce::String& text) {
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')) return false;
    }
    return true;
}

AppIconLookup AppIconCache::lookup(const juce::String& requestJson) const {
    AppIconLookup result;
    const juce::var paths = kova::json::readJsonValue(requestJson).getProperty("paths", {});
    const juce::Array<juce::var>* list = paths.getArray();
    if (list == nullptr) return result;
    // Paths beyond the first kMaxPaths are neither hits nor misses and so do not appear in the
    // answer.
    for (int i = 0; i < std::min(list->size(), kMaxPaths); ++i) {
        const juce::String path = (*list)[i].toString();
        const juce::String key = keyFor(path);
        if (key.isNotEmpty() && !directory_.empty()) {
            const auto content = kova::bridge::readSmallFile(fileFor(key), static_cast<std::uint64_t>(kMaxIconChars));
            if (content && !content->empty()) {
                juce::String icon;
                // A file that is too long or holds other characters counts as a miss, and a later
                // engine answer can replace it.
                if (kova::text::textFromUtf8(content->data(), content->size(), icon) &&
                    icon.length() <= kMaxIconChars && isBase64Text(icon)) {
                    result.hits.add(entry(path, icon));
                    continue;
                }
            }
        }
        // Both lists grow together, even for an empty key, because mergeAndStore uses one index
        // for both.
        result.missedPaths.add(path);
        result.missedKeys.add(key);
    }
    return result;
}

juce::String AppIconCache::missRequest(const AppIconLookup& lookup) {
    if (lookup.missedPaths.isEmpty()) return {};
    // Engine requests carry no white space.
    juce::String text = R"({"cmd":"getAppIcons","paths":[)";
    for (int i = 0; i < lookup.missedPaths.size(); ++i) {
        if (i > 0) text << ",";
        text << juce::JSON::toString(juce::var(lookup.missedPaths[i]), true);
    }
    return text + "]}";
}

juce::String AppIconCache::iconReply(const juce::Array<juce::var>& entries) {
    return R"({"ok":true,"data":)" + juce::JSON::toString(juce::var(entries), true) + "}";
}

// An engine reply that is not a success with a data array is passed on unchanged, without the
// hits. Otherwise the hits come first and the engine's items follow, so the order of the request
// is not kept.
juce::String AppIconCache::mergeAndStore(const AppIconLookup& lookup, const juce::String& engineReply) {
    const juce::var reply = kova::json::readJsonValue(engineReply);
    if (reply.isVoid()) return engineReply;
    const juce::var ok = reply.getProperty("ok", {});
    const juce::Array<juce::var>* data = reply.getProperty("data", {}).getArray();
    if (!(ok.isBool() && static_cast<bool>(ok)) || data == nullptr) return engineReply;
    juce::Array<juce::var> merged = lookup.hits;
    bool folderReady = false;
    for (const juce::var& item : *data) {
        merged.add(item);
        const juce::String path = item.getProperty("path", {}).toString();
        const juce::String icon = item.getProperty("iconPngBase64", {}).toString();
        // The path must come back exactly as it was asked for, case included. An item that matches
        // no miss is still passed on but not stored.
        const int at = lookup.missedPaths.indexOf(path, false);
        if (at < 0) continue;
        const juce::String& key = lookup.missedKeys[at];
        if (key.isEmpty() || icon.isEmpty() || icon.length() > kMaxIconChars || !isBase64Text(icon) || directory_.empty()) continue;
        // The folder is made only when there is an icon to store, and is tried again for the next
        // icon if that fails.
        if (!folderReady) folderReady = kova::bridge::ensureFolder(directory_);
        if (folderReady && kova::bridge::replaceFile(fileFor(key), icon.toStdString())) ++writesSinceSweep_;
    }
    // The first merge sweeps whatever earlier runs left behind; after that a sweep waits for
    // kWritesPerSweep successful writes.
    if (!sweptOnce_ || writesSinceSweep_ >= kWritesPerSweep) sweep();
    return iconReply(merged);
}

void AppIconCache::sweep() {
    sweptOnce_ = true;
    writesSinceSweep_ = 0;
    if (directory_.empty()) return;
    const std::vector<std::u16string> names = kova::bridge::filesEndingWith(directory_, u".b64");
    if (names.size() <= static_cast<std::size_t>(kSweepAbove)) return;
    std::vector<std::pair<std::int64_t, std::u16string>> byAge;
    for (const std::u16string& name : names) {
        const std::u16string path = directory_ + u"\\" + name;
        const auto stamp = kova::bridge::stampOf(path);
        // A file whose time cannot be read gets 0 and so sorts among the oldest.
        byAge.emplace_back(stamp ? stamp->modifiedMs : 0, path);
    }
    std::sort(byAge.begin(), byAge.end());
    // Deletes the oldest files until kSweepKeep remain: of 1030 files the first 262 go and 768
    // stay. Stopping well below kSweepAbove keeps the next few writes from calling for another
    // clean-up.
    for (std::size_t i = 0; i + kSweepKeep < byAge.size(); ++i) kova::bridge::deleteFile(byAge[i].second);
}
