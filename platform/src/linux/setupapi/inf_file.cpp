/*
 * Implements the SetupAPI calls that open, search, read and close INF files. Opening reads the
 * bytes, parses them into a document, checks its Version section and hands out the address of a
 * heap object as the handle. The searches store section and line indexes in an INFCONTEXT, and the
 * field and text calls turn those indexes back into a parsed line. The set of open handles,
 * guarded by one mutex, is the state they share, so a handle works only between a successful open
 * and its close.
 */
#include "kova/platform/setupapi/inf_file.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "setupapi/inf_file_bytes.h"
#include "setupapi/inf_parser.h"

namespace kova::platform {
namespace {

// The address of this object is the HINF itself; it is owned by the open-handle set from the end
// of SetupOpenInfFileW until SetupCloseInfFile deletes it.
struct OpenInf {
    inf::Document document;
};

std::mutex& handlesLock() {
    static std::mutex m;
    return m;
}
// Touch this set only while holding handlesLock(); the reference returned here carries no lock of
// its own.
std::set<const void*>& openHandles() {
    static std::set<const void*> s;
    return s;
}

// Documents stay alive until SetupCloseInfFile; a handle that is not open is refused.
const OpenInf* lookup(const void* handle) {
    // The lock covers the membership test only, not later use of the result, so a handle must stay
    // open until every call using it has returned.
    std::lock_guard lock(handlesLock());
    return openHandles().count(handle) ? static_cast<const OpenInf*>(handle) : nullptr;
}

// Resolves a context to its line through CurrentInf, not Inf. Both indexes are checked against the
// document, so a context with out-of-range positions gives null rather than a bad reference. The
// owner is written only on success.
const inf::Line* lineOf(const INFCONTEXT* context, const OpenInf** owner = nullptr) {
    if (context == nullptr) return nullptr;
    const OpenInf* open = lookup(context->CurrentInf);
    if (open == nullptr) return nullptr;
    const auto& sections = open->document.sections;
    if (context->Section >= sections.size()) return nullptr;
    const auto& lines = sections[context->Section].lines;
    if (context->Line >= lines.size()) return nullptr;
    if (owner != nullptr) *owner = open;
    return &lines[context->Line];
}

// A line without a key can still be found by its text, but only when it has exactly one field:
// "foo" matches the key "foo", while "foo,bar" never does.
bool lineMatches(const inf::Line& line, std::u16string_view key) {
    if (line.hasKey) return inf::equalsNoCase(line.key, key);
    return line.fields.size() == 1 && inf::equalsNoCase(line.fields.front(), key);
}

// Scans forward from start, where a null key accepts the first line reached. The section index
// must already be valid. On failure the context is left as it was, and a start at or past the end
// simply finds nothing.
BOOL findFrom(const OpenInf* open, HINF handle, UINT section, UINT start, LPCWSTR key, INFCONTEXT* context) {
    const auto& lines = open->document.sections[section].lines;
    for (std::size_t i = start; i < lines.size(); ++i) {
        if (key == nullptr || lineMatches(lines[i], key)) {
            context->Inf = handle;
            context->CurrentInf = handle;
            context->Section = section;
            context->Line = static_cast<UINT>(i);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return FALSE;
}

// Shared output rule of the text calls. The size includes the terminator, so "abc" needs 4 units,
// and it is reported before the buffer is checked, which lets a caller learn it from a failed call
// too.
BOOL giveText(const std::u16string& text, LPWSTR buffer, DWORD bufferSize, DWORD* requiredSize) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (requiredSize != nullptr) *requiredSize = needed;
    // A null buffer with size 0 is a pure size query and succeeds; a null buffer with a nonzero
    // size is a contradiction and is refused.
    if (buffer == nullptr) {
        if (bufferSize != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (bufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns the first field of the first matching keyed line that has a value. The pointer refers
// into the document and lasts only as long as it does.
const std::u16string* versionValue(const inf::Document& document, std::u16string_view key) {
    const int version = document.findSection(u"Version");
    if (version < 0) return nullptr;
    for (const inf::Line& line : document.sections[static_cast<std::size_t>(version)].lines) {
        if (line.hasKey && inf::equalsNoCase(line.key, key) && !line.fields.empty()) return &line.fields.front();
    }
    return nullptr;
}

}  // namespace

HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, UINT* errorLine) {
    if (errorLine != nullptr) *errorLine = 0;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // INF_STYLE_WIN4 must be present. The old-NT and cache flags are accepted beside it but have
    // no effect here; old-NT alone or an unknown bit is refused.
    if ((infStyle & INF_STYLE_WIN4) == 0 || (infStyle & ~(INF_STYLE_WIN4 | INF_STYLE_OLDNT | INF_STYLE_CACHE_ENABLE |
                                                          INF_STYLE_CACHE_DISABLE)) != 0) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return INVALID_HANDLE_VALUE;
    }
    std::string bytes;
    DWORD readError = 0;
    if (!setupapi::readInfFileBytes(fileName, bytes, readError)) {
        SetLastError(readError);
        return INVALID_HANDLE_VALUE;
    }
    auto open = std::make_unique<OpenInf>();
    unsigned line = 0;
    std::uint32_t error = 0;
    if (!inf::parseInf(bytes, open->document, line, error)) {
        // Only parse failures carry a line number; for the other failures it stays at the 0 stored
        // on entry.
        if (errorLine != nullptr) *errorLine = line;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string* signature = versionValue(open->document, u"Signature");
    if (signature == nullptr || !(inf::equalsNoCase(*signature, u"$Windows NT$") ||
                                  inf::equalsNoCase(*signature, u"$Chicago$") ||
                                  inf::equalsNoCase(*signature, u"$Windows 95$"))) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return INVALID_HANDLE_VALUE;
    }
    // A null class skips this check; otherwise a missing Class entry counts as a mismatch.
    if (infClass != nullptr) {
        const std::u16string* cls = versionValue(open->document, u"Class");
        if (cls == nullptr || !inf::equalsNoCase(*cls, infClass)) {
            SetLastError(ERROR_CLASS_MISMATCH);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Up to here the unique_ptr frees the document on each early return. From now on the handle
    // owns it.
    OpenInf* raw = open.release();
    {
        std::lock_guard lock(handlesLock());
        openHandles().insert(raw);
    }
    SetLastError(ERROR_SUCCESS);
    return raw;
}

void SetupCloseInfFile(HINF inf) {
    std::lock_guard lock(handlesLock());
    // Erasing first makes the delete happen once: a second close, a null or INVALID_HANDLE_VALUE
    // is not in the set and does nothing.
    if (openHandles().erase(inf) != 0) delete static_cast<OpenInf*>(inf);
}

BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, INFCONTEXT* context) {
    const OpenInf* open = lookup(inf);
    if (open == nullptr || section == nullptr || context == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int index = open->document.findSection(section);
    if (index < 0) {
        SetLastError(ERROR_LINE_NOT_FOUND);
        return FALSE;
    }
    return findFrom(open, inf, static_cast<UINT>(index), 0, key, context);
}

// A null key matches any line, so this is a step to the following line of the same section.
BOOL SetupFindNextLine(const INFCONTEXT* contextIn, INFCONTEXT* contextOut) {
    return SetupFindNextMatchLineW(contextIn, nullptr, contextOut);
}

BOOL SetupFindNextMatchLineW(const INFCONTEXT* contextIn, LPCWSTR key, INFCONTEXT* contextOut) {
    const OpenInf* open = nullptr;
    if (lineOf(contextIn, &open) == nullptr || contextOut == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The position is copied before anything is written, so contextIn and contextOut may be the
    // same object.
    const INFCONTEXT from = *contextIn;
    return findFrom(open, from.CurrentInf, from.Section, from.Line + 1, key, contextOut);
}

DWORD SetupGetFieldCount(const INFCONTEXT* context) {
    const inf::Line* line = lineOf(context);
    if (line == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(line->fields.size());
}

BOOL SetupGetStringFieldW(const INFCONTEXT* context, DWORD fieldIndex, LPWSTR buffer, DWORD bufferSize,
                          DWORD* requiredSize) {
    const inf::Line* line = lineOf(context);
    // Index 0 is the key and fields count from 1, so an index equal to the field count is still
    // valid. For "a = x, y", 0 gives "a", 2 gives "y" and 3 fails.
    if (line == nullptr || fieldIndex > line->fields.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fieldIndex == 0) {
        // A keyless line with one field offers that field as its key, in step with lineMatches;
        // with several fields the result is an empty string, not an error.
        const std::u16string key = line->hasKey ? line->key : line->fields.size() == 1 ? line->fields.front() : u"";
        return giveText(key, buffer, bufferSize, requiredSize);
    }
    return giveText(line->fields[fieldIndex - 1], buffer, bufferSize, requiredSize);
}

BOOL SetupGetLineTextW(const INFCONTEXT* context, HINF inf, LPCWSTR section, LPCWSTR key, LPWSTR buffer,
                       DWORD bufferSize, DWORD* requiredSize) {
    INFCONTEXT found{};
    // With a context given, inf, section and key are ignored. Without one, the line is searched
    // for first, and a failed search leaves its own error code in place.
    if (context == nullptr) {
        if (!SetupFindFirstLineW(inf, section, key, &found)) return FALSE;
        context = &found;
    }
    const inf::Line* line = lineOf(context);
    if (line == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The key is left out and quotes are not restored, so a line with the fields "a" and "b,c"
    // comes back as a,b,c.
    std::u16string text;
    for (std::size_t i = 0; i < line->fields.size(); ++i) {
        if (i != 0) text += u',';
        text += line->fields[i];
    }
    return giveText(text, buffer, bufferSize, requiredSize);
}

}  // namespace kova::platform
