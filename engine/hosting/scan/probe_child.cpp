#include "engine/hosting/scan/probe_child.h"

#include <algorithm>
#include <vector>

#include "engine/hosting/clap/clap_describe.h"
#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/probe_result.h"
#include "engine/hosting/scan/probe_result_file.h"
#include "engine/process/plugin_paths.h"
#include "kova/platform/faults/error_mode.h"

namespace kova {

namespace {

char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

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

// The module's classes and what the child concludes from them.
ProbeStatus describeModule(const std::u16string& format, const std::string& modulePath,
                           std::vector<ProbeDescriptor>& classes) {
    const std::uint64_t faultsBefore = caughtFaults().count;
    if (format == u"vst3") {
        JuceHost& host = JuceHost::instance();
        if (!host.start()) return ProbeStatus::HostUnavailable;
        bool listingFaulted = false;
        for (const HostedPluginDesc& d : host.describeVst3(modulePath, &listingFaulted))
            classes.push_back(ProbeDescriptor{d.classUid, d.name, d.vendor, d.category, d.isInstrument});
        // A module that faults while listing must not pass for one without classes: it would
        // never be quarantined (the caught fault's code ends the child before this counts).
        if (listingFaulted) {
            classes.clear();
            return ProbeStatus::DescribeFailed;
        }
    } else {
        // A module that declines (no entry, an entry that refuses, no factory, no usable
        // class) lists nothing: it is probed again at the next scan, never quarantined.
        bool invalidListing = false;
        std::vector<ClapClassInfo> records = describeClapModule(modulePath, &invalidListing);
        // Neither a broken listing nor what the fault guard caught is a decline.
        if (records.empty() && (invalidListing || caughtFaults().count != faultsBefore)) return ProbeStatus::DescribeFailed;
        for (ClapClassInfo& r : records)
            classes.push_back(ProbeDescriptor{std::move(r.classUid), std::move(r.name), std::move(r.vendor), {},
                                              r.isInstrument});
    }
    return classes.empty() ? ProbeStatus::NoClasses : ProbeStatus::ClassesFound;
}

bool writeStatusOnly(const std::u16string& resultPath, ProbeStatus status, ProbeExitCode& failure,
                     ProbeExitCode encodeFailure) {
    std::vector<std::uint8_t> image;
    if (!encodeProbeResult(static_cast<std::uint32_t>(status), {}, image)) {
        failure = encodeFailure;
        return false;
    }
    if (!writeProbeResultFile(resultPath.c_str(), image)) {
        failure = ProbeExitCode::WriteFailed;
        return false;
    }
    return true;
}

}  // namespace

bool probePathMatchesFormat(const std::u16string& modulePath, const std::u16string& format) {
    const std::u16string ext = lowerExtension(modulePath);
    return (ext == u".vst3" && format == u"vst3") || (ext == u".clap" && format == u"clap");
}

ProbeExitCode runProbeChild(const std::u16string& format, const std::u16string& modulePath,
                            const std::u16string& resultPath) {
    // No system dialog may wait for a user who is not there.
    platform::SetErrorMode(platform::SEM_FAILCRITICALERRORS | platform::SEM_NOGPFAULTERRORBOX |
                           platform::SEM_NOOPENFILEERRORBOX);
    if (!isProbeResultPath(resultPath.c_str())) return ProbeExitCode::BadArguments;
    if (format != u"vst3" && format != u"clap") return ProbeExitCode::BadArguments;
    const std::string modulePathUtf8 = toUtf8(modulePath);
    if (modulePathUtf8.empty() || !isCanonicalPluginPath(modulePathUtf8)) return ProbeExitCode::BadArguments;
    if (!probePathMatchesFormat(modulePath, format)) return ProbeExitCode::BadArguments;

    try {
        std::vector<ProbeDescriptor> classes;
        const CaughtFaults before = caughtFaults();
        ProbeStatus status = describeModule(format, modulePathUtf8, classes);
        // The fault guard kept the child alive through a crash of the module's: the child
        // ends as the crash would have ended it, with the fault's code.
        if (const CaughtFaults after = caughtFaults(); after.count != before.count && after.lastCode != 0)
            return static_cast<ProbeExitCode>(after.lastCode);
        std::sort(classes.begin(), classes.end(),
                  [](const ProbeDescriptor& a, const ProbeDescriptor& b) { return a.classUid < b.classUid; });
        std::vector<std::uint8_t> image;
        if (!encodeProbeResult(static_cast<std::uint32_t>(status), classes, image)) {
            ProbeExitCode failure = ProbeExitCode::ResultWritten;
            if (!writeStatusOnly(resultPath, ProbeStatus::DescribeFailed, failure, ProbeExitCode::EncodeFailed))
                return failure;
            return ProbeExitCode::ResultWritten;
        }
        if (!writeProbeResultFile(resultPath.c_str(), image)) return ProbeExitCode::WriteFailed;
        return ProbeExitCode::ResultWritten;
    } catch (...) {
        ProbeExitCode failure = ProbeExitCode::ResultWritten;
        if (!writeStatusOnly(resultPath, ProbeStatus::DescribeFailed, failure, ProbeExitCode::FallbackFailed))
            return ProbeExitCode::FallbackFailed;
        return ProbeExitCode::ResultWritten;
    }
}

}  // namespace kova
