/*
 * Ends a probe child with a chosen exit code and, on request, a chosen result file, both named by
 * environment variables. runProbeChildHook() parses the code first, then copies the image's bytes
 * through writeProbeResultFile(), which checks path and size but not content, so malformed results
 * can be written too. The chosen code is handed out only once these steps have succeeded.
 */
#include "engine/hosting/scan/probe_child_hook.h"

#include <vector>

#include "engine/hosting/scan/probe_child.h"
#include "engine/hosting/scan/probe_result_file.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = platform;

namespace {

// The length limit keeps v from overflowing: ten decimal digits reach at most 9999999999, which 64
// bits hold, and "4294967296" then fails the 32-bit check. A bare "0x" is taken as decimal and
// fails at the 'x'.
bool parseExitCode(const std::u16string& text, std::uint32_t& value) {
    const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
    const std::size_t start = hex ? 2 : 0;
    if (text.size() <= start || text.size() - start > (hex ? 8u : 10u)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char16_t c = text[i];
        std::uint32_t digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + digit;
    }
    if (v > 0xFFFFFFFFu) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool readImage(const std::u16string& path, std::vector<std::uint8_t>& image) {
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    std::uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
        p::DWORD read = 0;
        if (!p::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0) break;
        image.insert(image.end(), buffer, buffer + read);
    }
    p::CloseHandle(file);
    return ok;
}

}  // namespace

bool runProbeChildHook(const std::u16string& resultPath, std::uint32_t& exitCode) {
    bool found = false;
    const std::u16string exitText = p::environmentVariable(kProbeChildHookExitVariable, &found);
    if (!found) return false;
    // Set before anything can fail, so that each early return of true below reports BadArguments.
    exitCode = static_cast<std::uint32_t>(ProbeExitCode::BadArguments);
    std::uint32_t chosen = 0;
    if (!parseExitCode(exitText, chosen)) return true;
    const std::u16string imagePath = p::environmentVariable(kProbeChildHookImageVariable, &found);
    // An empty variable counts as unset: no file is written and the chosen code still applies.
    if (found && !imagePath.empty()) {
        std::vector<std::uint8_t> image;
        if (!readImage(imagePath, image) || !writeProbeResultFile(resultPath.c_str(), image)) return true;
    }
    exitCode = chosen;
    return true;
}

}  // namespace kova
