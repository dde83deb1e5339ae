/*
 * Turns executable paths into application ids, decides which executables are hidden from listings,
 * and frames the JSON of the application replies. Ids use forward slashes while the exclusion test
 * uses backslashes, so the two normal forms must not be compared with each other. A reply is built
 * in a fixed order: beginCatalogueReply opens the object and its array, writeAppEntry adds each
 * entry, and endCatalogueReply closes both and takes the text out of the writer.
 */
#include <array>

#include "engine/ipc/transport/text_conversion.h"
#include "engine/routing/app_entry.h"
#include "kova/platform/system/version_info.h"

namespace kova {

namespace {

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// ASCII capitals small and "/" made "\", for prefix comparisons.
std::u16string normalisedForExclusion(std::u16string text) {
    for (char16_t& c : text) c = c == u'/' ? u'\\' : asciiLower(c);
    return text;
}

// Entries must be small letters, because they are compared with the result of lowerFileName. The
// count must match too: a larger one would leave null pointers for the loop to read.
constexpr std::array<const char16_t*, 22> kExcludedSystemExeNames = {
    u"explorer.exe",        u"control.exe",          u"msiexec.exe",
    u"rundll32.exe",        u"startmenuexperiencehost.exe", u"shellexperiencehost.exe",
    u"searchhost.exe",      u"searchapp.exe",        u"searchui.exe",
    u"textinputhost.exe",   u"applicationframehost.exe", u"systemsettings.exe",
    u"lockapp.exe",         u"logonui.exe",          u"dwm.exe",
    u"sihost.exe",          u"taskhostw.exe",        u"ctfmon.exe",
    u"charmap.exe",         u"taskmgr.exe",          u"regedit.exe",
    u"mmc.exe",
};

}  // namespace

std::string canonicalAppId(const std::u16string& exePath) {
    std::u16string id = exePath;
    // "C:\Apps\Foo.EXE " becomes "c:/apps/foo.exe"; letters outside ASCII keep their case.
    for (char16_t& c : id) c = c == u'\\' ? u'/' : asciiLower(c);
    while (!id.empty() && (id.back() == u' ' || id.back() == u'\t')) id.pop_back();
    return wideToUtf8(id);
}

std::u16string lowerFileName(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    for (char16_t& c : name) c = asciiLower(c);
    return name;
}

bool isExcludedApp(const std::u16string& exePath) {
    if (exePath.empty()) return false;
    const std::u16string path = normalisedForExclusion(exePath);
    char16_t buffer[260];
    const platform::UINT length = platform::GetWindowsDirectoryW(buffer, 260);
    // A result of 260 or more is the size needed, with no path in the buffer.
    if (length == 0 || length >= 260) return false;
    std::u16string windows = normalisedForExclusion(std::u16string(buffer, length));
    while (!windows.empty() && windows.back() == u'\\') windows.pop_back();
    // The closing backslash keeps a sibling such as "c:\windows\systemapps2" from matching.
    if (path.rfind(windows + u"\\systemapps\\", 0) == 0) return true;
    if (path.rfind(windows + u"\\", 0) != 0) return false;
    const std::u16string name = lowerFileName(exePath);
    for (const char16_t* excluded : kExcludedSystemExeNames) {
        if (name == excluded) return true;
    }
    return false;
}

void writeAppEntry(JsonWriter& writer, const AppEntry& entry, bool withProcess) {
    writer.beginObject();
    writer.key("id");
    writer.string(entry.id);
    writer.key("name");
    writer.string(entry.name);
    writer.key("exePath");
    writer.string(entry.exePath);
    if (!entry.iconPngBase64.empty()) {
        writer.key("iconPngBase64");
        writer.string(entry.iconPngBase64);
    }
    if (withProcess) {
        writer.key("pid");
        writer.uint64(entry.pid);
        writer.key("isActive");
        writer.boolean(entry.isActive);
    }
    writer.key("kind");
    writer.string(entry.kind);
    // The object is closed by hand, so the comma before the next entry must be requested here.
    writer.out += '}';
    writer.needComma = true;
}

JsonWriter beginCatalogueReply() {
    JsonWriter writer;
    writer.beginObject();
    writer.key("ok");
    writer.boolean(true);
    writer.key("data");
    writer.beginArray();
    writer.needComma = false;
    return writer;
}

std::string endCatalogueReply(JsonWriter& writer) {
    // Closes the array, then the outer object. The text is moved out, so the writer is finished.
    writer.out += "]}";
    return std::move(writer.out);
}

}  // namespace kova
