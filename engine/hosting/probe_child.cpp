#include "engine/hosting/probe_child.h"

#include "engine/process/atomic_file.h"
#include "engine/process/plugin_paths.h"
#include "kova/platform/file_system.h"

namespace kova {

namespace {

char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The extension of the last component, from its last '.' that is not its first character.
std::u16string lowerExtension(const std::u16string& path) {
    const std::size_t sep = path.find_last_of(u"\\/");
    const std::size_t start = sep == std::u16string::npos ? 0 : sep + 1;
    const std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || dot <= start) return {};
    std::u16string ext = path.substr(dot);
    for (char16_t& c : ext) c = lowerAscii(c);
    return ext;
}

bool probePathMatchesFormat(const std::u16string& modulePath, const std::u16string& format) {
    const std::u16string ext = lowerExtension(modulePath);
    return (ext == u".vst3" && format == u"vst3") || (ext == u".clap" && format == u"clap");
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

bool isProbeResultPath(const std::u16string& path) {
    if (path.size() < 7 || path.size() > 32766) return false;
    if (!isAsciiLetter(path[0]) || path[1] != u':' || (path[2] != u'\\' && path[2] != u'/')) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c < 0x20 || c == u'|' || (c == u':' && i != 1)) return false;
    }
    if (lowerExtension(path) != u".tmp") return false;
    const platform::DWORD attributes = platform::GetFileAttributesW(path.c_str());
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::vector<std::uint8_t> encodeEmptyProbeResult(ProbeStatus status) {
    static const char kMagic[8] = {'K', 'O', 'V', 'A', 'P', 'R', 'B', '1'};
    std::vector<std::uint8_t> image(kMagic, kMagic + 8);
    appendU32(image, 1);  // version
    appendU32(image, static_cast<std::uint32_t>(status));
    appendU32(image, 0);  // records
    appendU32(image, 0);  // payload length
    // FNV-1a 64 of an empty payload is the offset basis.
    const std::uint64_t checksum = 0xcbf29ce484222325ull;
    for (int shift = 0; shift < 64; shift += 8) image.push_back(static_cast<std::uint8_t>(checksum >> shift));
    return image;
}

ProbeExitCode runProbeChild(const std::u16string& format, const std::u16string& modulePath,
                            const std::u16string& resultPath) {
    // No system error dialogs exist in this world, so there is no error mode to set.
    if (!isProbeResultPath(resultPath)) return ProbeExitCode::BadArguments;
    if (format != u"vst3" && format != u"clap") return ProbeExitCode::BadArguments;
    const std::string modulePathUtf8 = toUtf8(modulePath);
    if (modulePathUtf8.empty() || !isCanonicalPluginPath(modulePathUtf8)) return ProbeExitCode::BadArguments;
    if (!probePathMatchesFormat(modulePath, format)) return ProbeExitCode::BadArguments;

    const std::vector<std::uint8_t> image = encodeEmptyProbeResult(ProbeStatus::HostUnavailable);
    const FileSpan span{image.data(), image.size()};
    if (!writeFileAtomically(resultPath, &span, 1, nullptr)) return ProbeExitCode::WriteFailed;
    return ProbeExitCode::ResultWritten;
}

}  // namespace kova
