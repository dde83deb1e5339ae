/*
 * Gives the process environment Windows behaviour: UTF-16 names and values, and names that match
 * regardless of ASCII case. Reads and writes convert the name to UTF-8, take the shared mutex and
 * resolve the stored spelling before touching the C environment. A separate helper widens argv and
 * uses none of this state.
 */
#include "kova/platform/processes/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>  // environ

#include "kova/platform/text.h"


namespace kova::platform {

namespace {

// setenv and getenv race with each other; every access of the layer goes through here.
std::mutex& environmentMutex() {
    static std::mutex m;
    return m;
}

// Folds ASCII letters only and ignores the locale, so names that differ in the case of an accented
// letter stay distinct.
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The entry is a whole NAME=value string, not ended after the name, so its name length is passed
// in and compared first.
bool sameNameIgnoringCase(const char* entry, std::size_t entryNameLength, const std::string& name) {
    if (entryNameLength != name.size()) return false;
    for (std::size_t i = 0; i < entryNameLength; ++i) {
        if (asciiUpper(entry[i]) != asciiUpper(name[i])) return false;
    }
    return true;
}

// The stored spelling of `name`: the exact one when present, else the first entry that
// differs only in ASCII case. Caller holds the mutex.
bool findName(const std::string& name, std::string& storedName, const char** value) {
    if (const char* exact = ::getenv(name.c_str())) {
        storedName = name;
        *value = exact;
        return true;
    }
    // Reached only when the exact spelling is absent: a lookup of path finds PATH here, but an
    // entry spelled path would have won above.
    for (char** e = environ; e && *e; ++e) {
        const char* equals = std::strchr(*e, '=');
        if (!equals) continue;
        auto length = static_cast<std::size_t>(equals - *e);
        if (sameNameIgnoringCase(*e, length, name)) {
            storedName.assign(*e, length);
            *value = equals + 1;
            return true;
        }
    }
    return false;
}

bool lookUp(const char16_t* name, std::u16string& value) {
    value.clear();
    std::string utf8Name;
    if (!name || !*name || !utf16ToUtf8(name, utf8Name)) return false;
    std::lock_guard lock(environmentMutex());
    std::string stored;
    const char* raw = nullptr;
    if (!findName(utf8Name, stored, &raw)) return false;
    // raw points into the environment itself, so it is converted while the mutex is still held; a
    // later setenv could invalidate it.
    value = widen(raw);
    return true;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::u16string value;
    if (!lookUp(name, value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    auto length = static_cast<DWORD>(value.size());
    // The needed size counts the terminator and the returned length does not: for abc, a size of 3
    // returns 4 and writes nothing, while a size of 4 copies the text and returns 3.
    if (!buffer || size <= length) return length + 1;
    value.copy(buffer, value.size());
    buffer[length] = u'\0';
    // An empty value returns 0, just as a missing variable does; the cleared last error is what
    // tells them apart.
    if (length == 0) SetLastError(ERROR_SUCCESS);
    return length;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    std::string utf8Name;
    // An '=' in the name would move the point where the entry splits into name and value, so it is
    // refused.
    if (!name || !*name || !utf16ToUtf8(name, utf8Name) || utf8Name.find('=') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string utf8Value;
    if (value && !utf16ToUtf8(value, utf8Value)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    std::lock_guard lock(environmentMutex());
    std::string stored;
    const char* existing = nullptr;
    // Windows keeps one variable per case-insensitive name, under its first spelling.
    const std::string& target = findName(utf8Name, stored, &existing) ? stored : utf8Name;
    // A null value removes the variable, and removing one that does not exist succeeds. An empty
    // string is stored as an empty value.
    int rc = value ? ::setenv(target.c_str(), utf8Value.c_str(), 1) : ::unsetenv(target.c_str());
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

// A missing variable and an empty one both return an empty string; pass found to tell them apart.
std::u16string environmentVariable(const char16_t* name, bool* found) {
    std::u16string value;
    bool present = lookUp(name, value);
    if (found) *found = present;
    return value;
}

std::vector<std::u16string> wideArgv(int argc, char** argv) {
    std::vector<std::u16string> out;
    if (argc <= 0 || !argv) return out;
    out.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::u16string wide;
        // A null or unconvertible entry becomes an empty string, so the result keeps argc elements
        // and the same indexes.
        if (argv[i] && !utf8ToUtf16(argv[i], wide)) wide.clear();
        out.push_back(std::move(wide));
    }
    return out;
}

}  // namespace kova::platform
