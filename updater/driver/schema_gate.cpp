/*
 * Decides whether a staged package has the layout its component may have, and for the driver also
 * whether its contents agree with the release manifest. checkPackageSchema lists the folder's
 * top-level names and applies the rules of the app, engine or driver. A driver package that passes
 * goes on to checkDriverReleaseMetadata, which ties the plan's version, the manifest, the INF, the
 * signer, the file digests and a marker in the driver image together. The first mismatch ends the
 * check with false.
 */
#include "updater/driver/schema_gate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/driver/driver_identity.h"
#include "updater/driver/release_manifest.h"
#include "updater/recovery/file_tree.h"
#include "updater/package/package_digest.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/trust/signature_gate.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

// This bounds the opening of the file, while readManifest applies the tighter
// kReleaseManifestLimit to the bytes read: a manifest of 2 MiB is below this limit and is still
// refused.
constexpr unsigned long long kManifestOpenLimit = 67108864;
constexpr unsigned long long kHashOpenLimit = 2147483648ull;
constexpr std::array<const char16_t*, 5> kDriverNames = {u"kova_audio.inf", u"kova_audio.sys", u"kova_audio.cat",
                                                         u"kova_devnode.exe", u"kova_driver_release.json"};
constexpr std::array<const char16_t*, 3> kAppNames = {u"KOVA.exe", u"kova_updater.exe", u"ui"};
constexpr std::array<const char16_t*, 5> kEngineForbidden = {u"KOVA.exe", u"kova_updater.exe", u"ui", u"driver",
                                                             u"versions.json"};

// Folds ASCII letters only, so name comparison does not depend on the locale; letters such as "é"
// must match exactly.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
    // The sizes are compared first because std::equal with three iterators would otherwise read
    // past the end of a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

template <std::size_t N>
const char16_t* findIn(const std::array<const char16_t*, N>& names, std::u16string_view name) {
    // Returns the spelling from the list, not the one found in the folder, so the engine's message
    // shows the listed name.
    for (const char16_t* candidate : names) {
        if (sameName(candidate, name)) return candidate;
    }
    return nullptr;
}

bool hasName(const std::vector<std::u16string>& names, std::u16string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::u16string& n) { return sameName(n, name); });
}

std::u16string child(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    path += name;
    return path;
}

// 0: absent, 1: a file, 2: a folder.
int kindOf(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // A path whose attributes cannot be read for another reason also counts as absent, which makes
    // the callers refuse the package.
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return 0;
    return (attributes & p::FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
}

bool readManifest(std::u16string_view stagingDir, std::string& bytes) {
    const pi::File file =
        pi::File::openAbsolute(child(stagingDir, u"kova_driver_release.json"), kManifestOpenLimit, pi::kReadAccess,
                               pi::loadNativeApi());
    std::vector<std::uint8_t> raw;
    if (file.empty() || !pi::readBounded(file, raw) || raw.empty() || raw.size() > kReleaseManifestLimit) return false;
    bytes.assign(raw.begin(), raw.end());
    return true;
}

bool fileDigestMatches(std::u16string_view stagingDir, const char16_t* name, const std::u16string& expected) {
    pi::File file = pi::File::openAbsolute(child(stagingDir, name), kHashOpenLimit, pi::kReadAccess, pi::loadNativeApi());
    if (file.empty()) return false;
    std::FILE* stream = file.openReadStream();
    if (stream == nullptr) return false;
    std::u16string digest;
    const bool hashed = sha256File(stream, digest);
    // The stream is closed before the File it came from, and a failed close counts as a mismatch
    // just like a failed hash.
    const bool closed = std::fclose(stream) == 0;
    file.close();
    return hashed && closed && hexDigestEquals(digest, expected);
}

std::string releaseMarker(std::u16string_view version) {
    std::string text;
    p::utf16ToUtf8(version, text);
    return "KOVA_RELEASE_METADATA;schema=1;driver=" + text + ";shm=3;status=3;capabilities=stream-epoch-v1";
}

}  // namespace

bool checkDriverReleaseMetadata(std::u16string_view stagingDir, std::u16string_view driverVersion) {
    std::string bytes;
    if (!readManifest(stagingDir, bytes)) {
        logLine(u"driver release metadata is absent or oversized");
        return false;
    }
    ReleaseManifest manifest;
    switch (readReleaseManifest(bytes, driverVersion, manifest)) {
        case ManifestVerdict::accepted: break;
        case ManifestVerdict::malformed: logLine(u"driver release metadata is malformed"); return false;
        case ManifestVerdict::identityInvalid: logLine(u"driver release metadata identity is invalid"); return false;
        case ManifestVerdict::abiInvalid: logLine(u"driver release ABI/signing metadata is invalid"); return false;
    }

    std::u16string infDate, infVersion;
    if (manifest.infVersion != driverVersion ||
        !readInfDriverVer(child(stagingDir, u"kova_audio.inf"), infDate, infVersion) || infDate != manifest.infDate ||
        infVersion != manifest.infVersion) {
        logLine(u"driver release metadata does not match DriverVer");
        return false;
    }

    std::u16string signer;
    // hexDigestEquals needs 64 digits on both sides, so an empty signer on either side is a
    // mismatch.
    if (!verifySignature(child(stagingDir, u"kova_audio.sys"), &signer) ||
        !hexDigestEquals(manifest.signerSha256, signer)) {
        logLine(u"driver release metadata signer does not match the WHCP signer of kova_audio.sys");
        return false;
    }

    for (const char16_t* name : {u"kova_audio.inf", u"kova_audio.sys", u"kova_audio.cat"}) {
        std::string key;
        p::utf16ToUtf8(name, key);
        // Keys are looked up exactly as written, unlike names in the folder, where case is
        // ignored: a manifest key "KOVA_AUDIO.SYS" counts as missing. As the manifest has exactly
        // three members, finding these three leaves no room for another.
        const auto it = manifest.fileDigests.find(key);
        if (it == manifest.fileDigests.end()) {
            logLine(u"driver release metadata is missing hash for %s", name);
            return false;
        }
        if (!fileDigestMatches(stagingDir, name, it->second)) {
            logLine(u"driver release metadata hash mismatch for %s", name);
            return false;
        }
    }

    std::vector<std::uint8_t> image;
    if (!pi::readFileByPath(child(stagingDir, u"kova_audio.sys"), image)) return false;
    const std::string marker = releaseMarker(driverVersion);
    // Looks for the marker as raw bytes at any offset, so the image must hold it as one unbroken
    // UTF-8 text. It shows that the binary itself was built for this version and ABI, which the
    // manifest alone only claims.
    if (std::search(image.begin(), image.end(), marker.begin(), marker.end()) == image.end()) {
        logLine(u"driver image release marker does not match package ABI");
        return false;
    }
    return true;
}

bool checkPackageSchema(std::u16string_view component, std::u16string_view stagingDir, std::u16string_view version) {
    std::vector<std::u16string> names;
    // A folder that cannot be listed and an empty one are refused alike, for all components and
    // without a message.
    if (!listDirectoryNames(stagingDir, names) || names.empty()) return false;
    if (component == u"app") {
        // The app's list works in both directions: nothing outside it may be present, and each of
        // its names must be.
        for (const std::u16string& name : names) {
            if (findIn(kAppNames, name) == nullptr) {
                logLine(u"schema gate: app package owns no top-level entry \"%s\"", name.c_str());
                return false;
            }
        }
        for (const char16_t* name : kAppNames) {
            if (!hasName(names, name)) {
                logLine(u"schema gate: app package is missing \"%s\"", name);
                return false;
            }
        }
        // The names alone do not settle it: a file called "ui" or a folder called "KOVA.exe" gets
        // this far and is refused here.
        return kindOf(child(stagingDir, u"ui")) == 2 && kindOf(child(stagingDir, u"KOVA.exe")) == 1 &&
               kindOf(child(stagingDir, u"kova_updater.exe")) == 1;
    }
    if (component == u"engine") {
        // The engine has a list of forbidden names instead of permitted ones, so additional files
        // pass as long as they do not belong to the app, the updater or the driver.
        for (const std::u16string& name : names) {
            if (const char16_t* forbidden = findIn(kEngineForbidden, name)) {
                logLine(u"schema gate: engine package crosses boundary with \"%s\"", forbidden);
                return false;
            }
        }
        return kindOf(child(stagingDir, u"kova_engine.exe")) == 1;
    }
    if (component == u"driver") {
        // Missing files are reported before unexpected ones. Both loops together require exactly
        // the listed names, each of them a file, before the manifest is opened.
        for (const char16_t* name : kDriverNames) {
            if (!hasName(names, name) || kindOf(child(stagingDir, name)) != 1) {
                logLine(u"schema gate: driver package is missing \"%s\"", name);
                return false;
            }
        }
        for (const std::u16string& name : names) {
            if (findIn(kDriverNames, name) == nullptr) {
                logLine(u"schema gate: driver package has unexpected \"%s\"", name.c_str());
                return false;
            }
        }
        return checkDriverReleaseMetadata(stagingDir, version);
    }
    // Component names are compared with exact case, so "Driver" ends here and is refused like an
    // unknown one.
    return false;
}

}  // namespace kova::updater
