/*
 * Checks the probe's arguments, then writes a result file with the status HostUnavailable and an
 * empty payload. The checks come before any writing, so refused arguments leave the result file
 * untouched. Each failing stage has its own exit code for the parent process.
 */
#include "engine/hosting/probe_child.h"

#include "engine/hosting/probe_result.h"
#include "engine/hosting/probe_result_file.h"
#include "engine/process/plugin_paths.h"

namespace kova {

namespace {

char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The extension of the last component, from its last '.' that is not its first character.
std::u16string lowerExtension(const std::u16string& path) {
    const std::size_t sep = path.find_last_of(u"\\/");
    const std::size_t start = sep == std::u16string::npos ? 0 : sep + 1;
    const std::size_t dot = path.rfind(u'.');
    // For "C:\Plug.ins\Synth.VST3" the result is ".vst3". A dot in a folder name lies before
    // start, and a name such as ".clap" has its dot at start, so both give an empty extension.
    if (dot == std::u16string::npos || dot <= start) return {};
    std::u16string ext = path.substr(dot);
    for (char16_t& c : ext) c = lowerAscii(c);
    return ext;
}

bool probePathMatchesFormat(const std::u16string& modulePath, const std::u16string& format) {
    const std::u16string ext = lowerExtension(modulePath);
    // The extension was lowered but format was not, so "Synth.VST3" matches "vst3" and never
    // "VST3".
    return (ext == u".vst3" && format == u"vst3") || (ext == u".clap" && format == u"clap");
}

}  // namespace

ProbeExitCode runProbeChild(const std::u16string& format, const std::u16string& modulePath,
                            const std::u16string& resultPath) {
    // No system error dialogs exist in this world, so there is no error mode to set.
    if (!isProbeResultPath(resultPath.c_str())) return ProbeExitCode::BadArguments;
    if (format != u"vst3" && format != u"clap") return ProbeExitCode::BadArguments;
    const std::string modulePathUtf8 = toUtf8(modulePath);
    // The path check takes UTF-8, so the conversion comes first and an empty outcome is refused.
    if (modulePathUtf8.empty() || !isCanonicalPluginPath(modulePathUtf8)) return ProbeExitCode::BadArguments;
    if (!probePathMatchesFormat(modulePath, format)) return ProbeExitCode::BadArguments;

    std::vector<std::uint8_t> image;
    if (!encodeProbeResult(static_cast<std::uint32_t>(ProbeStatus::HostUnavailable), {}, image))
        return ProbeExitCode::EncodeFailed;
    if (!writeProbeResultFile(resultPath.c_str(), image)) return ProbeExitCode::WriteFailed;
    return ProbeExitCode::ResultWritten;
}

}  // namespace kova
