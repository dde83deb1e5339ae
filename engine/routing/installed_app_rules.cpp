// The text rules of the installed-application catalogue: DisplayIcon forms, installer and
// uninstaller names, update entries and name tokens.
#include <array>
#include <cwctype>

#include "engine/routing/installed_apps.h"

namespace kova {

namespace {

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

std::u16string lowerAsciiText(std::u16string text) {
    for (char16_t& c : text) c = lowerAscii(c);
    return text;
}

// Only `text` is lowered, so `suffix` must be given in lower case.
bool endsWithNoCase(const std::u16string& text, const std::u16string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lowerAscii(text[text.size() - suffix.size() + i]) != suffix[i]) return false;
    }
    return true;
}

// A hard match rules a program out. A soft one marks a doubtful name that readUninstallEntries
// still accepts if it finds nothing better.
struct NonAppPattern {
    const char16_t* pattern;
    bool hard;
};

// Patterns are lower case and meet a lower-case file name without ".exe". Without a star the whole
// name must match: "update" catches update.exe but not updatecheck.exe.
constexpr std::array<NonAppPattern, 18> kNonAppExePatterns = {{
    {u"unins*", true},         {u"uninstall*", true},   {u"uninst*", true},       {u"setup*", false},
    {u"install*", false},      {u"*installer*", false}, {u"*updater*", false},    {u"update", true},
    {u"repair*", false},       {u"maintenancetool*", true}, {u"crashpad*", true}, {u"crashreport*", true},
    {u"*crashhandler*", true}, {u"vc_redist*", true},   {u"vcredist*", true},     {u"dxsetup*", true},
    {u"elevate", true},        {u"createdump", true},
}};

}  // namespace

// Reduces an icon value to the path of an .exe, or to nothing for other files. "C:\App\a.exe,-101"
// loses its index, while "C:\a,b\x.exe" stays whole because what follows the comma is not a
// number.
std::u16string parseDisplayIcon(const std::u16string& text) {
    std::u16string path = text;
    const std::size_t comma = path.rfind(u',');
    if (comma != std::u16string::npos && comma + 1 < path.size()) {
        bool indexOnly = true;
        for (std::size_t i = comma + 1; i < path.size(); ++i) {
            if (!(path[i] >= u'0' && path[i] <= u'9') && path[i] != u'-') indexOnly = false;
        }
        if (indexOnly) path.resize(comma);
    }
    // The quotes come off after the index: in "\"C:\App\a.exe\",0" the closing quote is the last
    // character only once ",0" is gone.
    if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
    return path.size() >= 4 && endsWithNoCase(path, u".exe") ? path : std::u16string();
}

// A star has meaning only at the start or end; elsewhere it is an ordinary character. A lone "*"
// counts as leading with nothing after it and so matches any name. Case is compared as given.
bool wildcardMatch(const std::u16string& stem, const std::u16string& pattern) {
    const bool leading = !pattern.empty() && pattern.front() == u'*';
    const bool trailing = pattern.size() > 1 && pattern.back() == u'*';
    if (leading && trailing) return stem.find(pattern.substr(1, pattern.size() - 2)) != std::u16string::npos;
    if (leading) {
        const std::u16string rest = pattern.substr(1);
        return stem.size() >= rest.size() && stem.compare(stem.size() - rest.size(), rest.size(), rest) == 0;
    }
    if (trailing) return stem.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return stem == pattern;
}

// Returns 0 for an ordinary program, 1 for a soft match and 2 for a hard one. The search goes on
// after a soft match because a later row may be hard: "installer-crashhandler" first matches
// "install*" and then "*crashhandler*", giving 2.
int classifyNonAppExe(const std::u16string& path) {
    std::u16string stem = lowerFileName(path);
    if (endsWithNoCase(stem, u".exe")) stem.resize(stem.size() - 4);
    int result = 0;
    for (const NonAppPattern& row : kNonAppExePatterns) {
        if (!wildcardMatch(stem, row.pattern)) continue;
        if (row.hard) return 2;
        result = 1;
    }
    return result;
}

// `needle` must be in lower case; an empty one counts as not found.
bool containsNoCase(const std::u16string& text, const std::u16string& needle) {
    if (needle.empty()) return false;
    return lowerAsciiText(text).find(needle) != std::u16string::npos;
}

bool isUpdateOrHotfix(const std::u16string& displayName) {
    const std::u16string& n = displayName;
    // The name must be "KB", digits and at most trailing spaces: "KB5001234 " is an update.
    // "KBase" has no digit and "KB500 Tool" has more text, so both go on to the phrase test.
    if (n.size() >= 3 && (n[0] == u'K' || n[0] == u'k') && (n[1] == u'B' || n[1] == u'b')) {
        std::size_t i = 2;
        while (i < n.size() && n[i] >= u'0' && n[i] <= u'9') ++i;
        if (i > 2) {
            std::size_t j = i;
            while (j < n.size() && std::iswspace(static_cast<wint_t>(n[j]))) ++j;
            if (j == n.size()) return true;
        }
    }
    return containsNoCase(n, u"update for") || containsNoCase(n, u"hotfix");
}

// "Foo-Bar 2" gives "foo", "bar" and "2". Only A to Z are lowered; other letters keep their case.
// An empty name, or one of punctuation alone, gives no tokens.
std::vector<std::u16string> tokenizeName(const std::u16string& displayName) {
    std::vector<std::u16string> tokens;
    std::u16string current;
    for (char16_t c : displayName) {
        if (std::iswalnum(static_cast<wint_t>(c))) {
            current += lowerAscii(c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // token starts.
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

}  // namespace kova
