// Reading an INF into its identity record, and hashing package files, by handle.
#include "devnode/package/inf_identity.h"

#include <vector>

#include "devnode/console.h"
#include "devnode/package/package_snapshot.h"
#include "devnode/text_rules.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/system/version_info.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// readInfIdentity searches this one section for the models line, so an INF that lists its device
// under another decoration leaves `modelsMatch` false.
constexpr char16_t kModelsSection[] = u"KovaAudioDevices.NTamd64.10.0...19041";
constexpr char16_t kServicesSection[] = u"KovaAudio_Install.Services";
constexpr p::DWORD kInfStyle = p::INF_STYLE_WIN4 | p::INF_STYLE_CACHE_DISABLE;
constexpr p::DWORD kHashBlock = 65536;
// Bounds on the size Windows reports for an INF information block. queryInfSourceInfo applies them
// before it allocates, so an absurd size fails instead of reserving memory.
constexpr p::DWORD kMinInfoBytes = 12;
constexpr p::DWORD kMaxInfoBytes = 1048576;

// Text after the last slash or backslash, or the whole text when there is none: `C:\a\x.inf` gives
// `x.inf`. A path ending in a separator gives an empty leaf, which readPublishedInfSourceNames
// refuses.
std::u16string leafOf(std::u16string_view path) {
    const std::size_t at = path.find_last_of(u"\\/");
    return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

// A caller's open file wins and `path` is then not opened at all, so several readers can share one
// handle. A null or empty `open` falls back to openPackageFile, which opens by path or hands out
// the snapshot's handle.
pi::File chosenFile(const std::u16string& path, const pi::File* open) {
    if (open != nullptr && !open->empty()) return *open;
    return openPackageFile(path);
}

// One field of a found line into a buffer of `units` units; empty when it does not fit.
bool fieldText(const p::INFCONTEXT& context, p::DWORD field, p::DWORD units, std::u16string& out) {
    out.clear();
    std::vector<char16_t> buffer(units, u'\0');
    p::DWORD needed = 0;
    // `units` includes the terminator, so 128 units hold at most 127 characters. A longer value
    // makes the call fail rather than come back cut short.
    if (!p::SetupGetStringFieldW(&context, field, buffer.data(), units, &needed)) return false;
    out.assign(buffer.data());
    return true;
}

// Windows on x64 takes the most decorated form of a [Version] key or an install section there
// is: ".NTamd64", then ".NT", then the plain name.
constexpr const char16_t* kDecorations[] = {u".NTamd64", u".NT"};

// The null key matches the first line whatever its key, so a section that exists but holds no
// lines counts as absent.
bool hasLines(p::HINF inf, const std::u16string& section) {
    p::INFCONTEXT line{};
    return p::SetupFindFirstLineW(inf, section.c_str(), nullptr, &line) != p::FALSE;
}

// The first decorated key present decides. If its value is then empty, too long or broken over
// lines, the read fails; it does not fall back to a plainer key, because Windows would not use
// that one either.
bool readCatalogFile(p::HINF inf, std::u16string& out) {
    for (const char16_t* decoration : kDecorations) {
        const std::u16string key = std::u16string(u"CatalogFile") + decoration;
        p::INFCONTEXT line{};
        if (p::SetupFindFirstLineW(inf, u"Version", key.c_str(), &line))
            return readInfValue(inf, u"Version", key.c_str(), 1, 260, out);
    }
    return readInfValue(inf, u"Version", u"CatalogFile", 1, 260, out);
}

// The services section of the install section Windows takes for the models line.
std::u16string chosenServicesSection(p::HINF inf) {
    for (const char16_t* decoration : kDecorations) {
        // Lines in either the install section or its services section select the decoration. With
        // lines only in `KovaAudio_Install.NTamd64`, the answer is still
        // `KovaAudio_Install.NTamd64.Services`; the AddService lookup there finds nothing and
        // `serviceMatch` stays false.
        const std::u16string section = std::u16string(u"KovaAudio_Install") + decoration;
        if (hasLines(inf, section) || hasLines(inf, section + u".Services")) return section + u".Services";
    }
    return kServicesSection;
}

// Owns an INF handle so that every early return closes it. INVALID_HANDLE_VALUE means nothing is
// owned, and code that closes the handle itself must put that value back.
struct OpenInf {
    p::HINF handle = p::INVALID_HANDLE_VALUE;
    ~OpenInf() {
        if (handle != p::INVALID_HANDLE_VALUE) p::SetupCloseInfFile(handle);
    }
};

}  // namespace

// Folds only A to Z, so the result does not depend on the locale: `OEM1.INF` equals `oem1.inf`,
// while accented letters must match exactly.
bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Reads one field in two calls, the first for its size and the second for its text. `maximum`
// counts characters without the terminator, and `out` stays empty on every failure.
bool readInfValue(p::HINF inf, const char16_t* section, const char16_t* key, p::DWORD field, std::size_t maximum,
                  std::u16string& out) {
    out.clear();
    p::INFCONTEXT context{};
    if (!p::SetupFindFirstLineW(inf, section, key, &context)) return false;
    p::DWORD needed = 0;
    if (!p::SetupGetStringFieldW(&context, field, nullptr, 0, &needed)) return false;
    // `needed` counts the terminator: 1 means an empty value, and with a `maximum` of 64 the
    // accepted sizes are 2 to 65.
    if (needed < 2 || needed > maximum + 1) return false;
    std::vector<char16_t> buffer(needed, u'\0');
    if (!p::SetupGetStringFieldW(&context, field, buffer.data(), needed, nullptr)) return false;
    // Building from the pointer stops at the first null unit, so the text can be shorter than
    // `needed` suggests and its length is checked again below.
    std::u16string text(buffer.data());
    if (text.empty() || text.size() > maximum || hasLineBreak(text)) return false;
    out = std::move(text);
    return true;
}

// Hashes the file through its handle in 64 KiB blocks and writes 64 lower-case hex digits. `hex`
// stays empty whenever the result is false.
bool sha256File(const std::u16string& path, std::u16string& hex, const pi::File* open) {
    hex.clear();
    const pi::File file = chosenFile(path, open);
    if (file.empty()) return false;
    p::LARGE_INTEGER zero{};
    // The handle may be shared with an earlier reader that left its position at the end of the
    // file. Without this rewind only the remaining bytes would be hashed.
    if (!p::SetFilePointerEx(file.handle(), zero, nullptr, p::FILE_BEGIN)) return false;
    p::BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (p::BCryptOpenAlgorithmProvider(&algorithm, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return false;
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    // `object` is the working memory of the hash, so it must outlive BCryptDestroyHash. Declared
    // outside the block below, it still exists when the cleanup runs.
    std::vector<p::BYTE> object, digest;
    bool ok = false;
    // Runs once; each `break` leads to the shared cleanup with `ok` still false. The cleanup
    // destroys the hash before it closes the provider the hash came from.
    do {
        p::DWORD objectLength = 0, digestLength = 0;
        p::ULONG got = 0;
        if (p::BCryptGetProperty(algorithm, p::BCRYPT_OBJECT_LENGTH, reinterpret_cast<p::BYTE*>(&objectLength),
                                 sizeof objectLength, &got, 0) < 0 ||
            p::BCryptGetProperty(algorithm, p::BCRYPT_HASH_LENGTH, reinterpret_cast<p::BYTE*>(&digestLength),
                                 sizeof digestLength, &got, 0) < 0) {
            break;
        }
        object.resize(objectLength);
        digest.resize(digestLength);
        if (p::BCryptCreateHash(algorithm, &hash, object.data(), objectLength, nullptr, 0, 0) < 0) break;
        std::vector<p::BYTE> block(kHashBlock);
        bool readFailed = false;
        for (;;) {
            p::DWORD read = 0;
            if (!p::ReadFile(file.handle(), block.data(), kHashBlock, &read, nullptr)) {
                readFailed = true;
                break;
            }
            // A successful read of zero bytes is the end of the file. Shorter reads before that
            // are fine, since only `read` bytes are hashed.
            if (read == 0) break;
            if (p::BCryptHashData(hash, block.data(), read, 0) < 0) {
                readFailed = true;
                break;
            }
        }
        if (readFailed) break;
        if (p::BCryptFinishHash(hash, digest.data(), digestLength, 0) < 0) break;
        ok = digestLength == 32;
    } while (false);
    if (hash != nullptr) p::BCryptDestroyHash(hash);
    p::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return false;
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    // High half first, then low half: byte 0xA3 becomes `a3`.
    for (p::BYTE b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return true;
}

// Asks Windows under which INF and catalog names a published INF was first added. The names are
// returned as recorded; readPublishedInfSourceNames reduces them to leaves and checks them.
bool queryInfSourceInfo(const std::u16string& publishedPath, std::u16string& originalInf,
                        std::u16string& originalCatalog) {
    originalInf.clear();
    originalCatalog.clear();
    p::DWORD needed = 0;
    // This call only asks for the size. Failing with ERROR_INSUFFICIENT_BUFFER is an expected
    // answer that still fills `needed`; any other error ends the query.
    if (!p::SetupGetInfInformationW(publishedPath.c_str(), p::INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &needed) &&
        p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    if (needed < kMinInfoBytes || needed > kMaxInfoBytes) return false;
    // 64-bit elements give the structure its alignment, and the count rounds up: 12 bytes need (12
    // + 7) / 8 = 2 elements, or 16 bytes.
    std::vector<std::uint64_t> storage((needed + 7) / 8);
    auto* info = reinterpret_cast<p::SP_INF_INFORMATION*>(storage.data());
    if (!p::SetupGetInfInformationW(publishedPath.c_str(), p::INFINFO_INF_NAME_IS_ABSOLUTE, info, needed, nullptr)) {
        return false;
    }
    p::SP_ORIGINAL_FILE_INFO_W original{};
    // SetupAPI checks this size to learn which structure layout the caller uses, so it must be set
    // before the call.
    original.cbSize = sizeof original;
    if (!p::SetupQueryInfOriginalFileInformationW(info, 0, nullptr, &original)) return false;
    originalInf.assign(original.OriginalInfName);
    originalCatalog.assign(original.OriginalCatalogName);
    return true;
}

// Both names are checked before either output is written, so a caller sees two usable leaf names
// or two empty strings.
bool readPublishedInfSourceNames(const std::u16string& publishedPath, std::u16string& infName,
                                 std::u16string& catalogName) {
    infName.clear();
    catalogName.clear();
    std::u16string inf, catalog;
    if (!queryInfSourceInfo(publishedPath, inf, catalog)) return false;
    const std::u16string infLeaf = leafOf(inf), catalogLeaf = leafOf(catalog);
    for (const std::u16string* leaf : {&infLeaf, &catalogLeaf}) {
        if (leaf->empty() || leaf->size() > 259 || hasLineBreak(*leaf)) return false;
    }
    infName = infLeaf;
    catalogName = catalogLeaf;
    return true;
}

// Fills `out` from the file's hash, its INF values and its source names. An empty `publishedName`
// means a package INF, any other a published one. True means the record could be read, not that it
// is the right package: the match flags may still be false, and isKovaPackageIdentity judges them.
// After false, `out` may be partly filled.
bool readInfIdentity(const std::u16string& infPath, const std::u16string& publishedName, InfIdentity& out,
                     const pi::File* open) {
    out = InfIdentity();
    const pi::File file = chosenFile(infPath, open);
    if (file.empty()) return false;
    if (!sha256File(infPath, out.sha256, &file)) return false;
    OpenInf inf;
    p::UINT errorLine = 0;
    inf.handle = p::SetupOpenInfFileW(file.path().c_str(), nullptr, kInfStyle, &errorLine);
    if (inf.handle == p::INVALID_HANDLE_VALUE) return false;
    std::u16string provider;
    const bool allRead = readInfValue(inf.handle, u"Version", u"Class", 1, 64, out.infClass) &&
                         readInfValue(inf.handle, u"Version", u"ClassGuid", 1, 64, out.classGuid) &&
                         readCatalogFile(inf.handle, out.catalogFile) &&
                         readInfValue(inf.handle, u"Version", u"DriverVer", 1, 32, out.driverDate) &&
                         readInfValue(inf.handle, u"Version", u"DriverVer", 2, 64, out.driverVersion) &&
                         readInfValue(inf.handle, u"Strings", u"ProviderName", 1, 128, out.providerName) &&
                         readInfValue(inf.handle, u"Version", u"Provider", 1, 128, provider);
    if (allRead) {
        p::INFCONTEXT line{};
        bool more = p::SetupFindFirstLineW(inf.handle, kModelsSection, nullptr, &line);
        while (more && !out.modelsMatch) {
            std::u16string install, hardwareId;
            // Field 0 would be the key. In `%Name% = KovaAudio_Install, Root\KovaAudio`, field 1
            // is the install section and field 2 the hardware ID; later IDs on the line are not
            // looked at. Both must match on the same line.
            if (fieldText(line, 1, 128, install) && fieldText(line, 2, 128, hardwareId) &&
                equalsIgnoreAsciiCase(install, u"KovaAudio_Install") && equalsIgnoreAsciiCase(hardwareId, u"Root\\KovaAudio")) {
                out.modelsMatch = true;
            }
            p::INFCONTEXT next{};
            more = p::SetupFindNextLine(&line, &next);
            line = next;
        }
        p::INFCONTEXT service{};
        std::u16string name;
        // Only the first AddService line of the chosen section is examined, so the expected
        // service has to be named there.
        if (p::SetupFindFirstLineW(inf.handle, chosenServicesSection(inf.handle).c_str(), u"AddService", &service) &&
            fieldText(service, 1, 128, name) && equalsIgnoreAsciiCase(name, u"KovaAudio")) {
            out.serviceMatch = true;
        }
    }
    // Closed here because the handle is no longer needed for the source query below. The reset
    // keeps the destructor from closing it a second time.
    p::SetupCloseInfFile(inf.handle);
    inf.handle = p::INVALID_HANDLE_VALUE;
    if (!allRead) return false;
    // Provider may come back as the unexpanded token or as the text it stands for. Either form
    // ties it to the ProviderName string already read.
    if (!equalsIgnoreAsciiCase(provider, u"%ProviderName%") && !equalsIgnoreAsciiCase(provider, out.providerName)) {
        return false;
    }
    out.publishedName = publishedName;
    // A published INF has been renamed to the oem form, so its package names come from what
    // Windows recorded. A package INF still has its own name, and its catalog is the one its
    // Version section states.
    if (!publishedName.empty()) {
        return readPublishedInfSourceNames(infPath, out.packageInfName, out.packageCatalogName);
    }
    out.packageInfName = leafOf(file.path());
    out.packageCatalogName = out.catalogFile;
    return true;
}

// Reads just the DriverVer pair and, unlike readInfIdentity, reports its failures on the console.
// Both outputs stay empty unless date and version pass together.
bool readInfDriverVer(const std::u16string& infPath, std::u16string& date, std::u16string& version,
                      const pi::File* open) {
    date.clear();
    version.clear();
    const pi::File file = chosenFile(infPath, open);
    if (file.empty()) return false;
    OpenInf inf;
    p::UINT errorLine = 0;
    inf.handle = p::SetupOpenInfFileW(file.path().c_str(), nullptr, kInfStyle, &errorLine);
    if (inf.handle == p::INVALID_HANDLE_VALUE) {
        reportApiFailure(u"SetupOpenInfFile(expected DriverVer)", p::GetLastError());
        return false;
    }
    p::INFCONTEXT line{};
    std::u16string d, v;
    const bool found = p::SetupFindFirstLineW(inf.handle, u"Version", u"DriverVer", &line) &&
                       fieldText(line, 1, 64, d) && fieldText(line, 2, 128, v);
    if (!found || d.empty() || d.size() > 32 || v.empty() || v.size() > 64 || hasLineBreak(d) || hasLineBreak(v)) {
        writeError(u"kova_devnode: INF has no valid DriverVer date/version\n");
        return false;
    }
    date = std::move(d);
    version = std::move(v);
    return true;
}

// Accepts `oem`, at least one digit, then `.inf`. For `oem12.inf` the length is 9, so the middle
// is substr(3, 2), or `12`; `oem.inf` has 7 characters and is refused. A name with a path
// separator never passes.
bool isPublishedOemInfName(std::u16string_view name) {
    if (name.size() < 8 || name.find_first_of(u"\\/") != std::u16string_view::npos) return false;
    if (!equalsIgnoreAsciiCase(name.substr(0, 3), u"oem") || !equalsIgnoreAsciiCase(name.substr(name.size() - 4), u".inf")) {
        return false;
    }
    for (char16_t c : name.substr(3, name.size() - 7)) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

// Judges a filled record without touching the disk. The hash is checked only for its form, 64 hex
// digits, and `publishedName` is not considered. For a published INF the two catalog names come
// from different sources, the driver store and the INF text, and both must match.
bool isKovaPackageIdentity(const InfIdentity& id) {
    if (id.sha256.size() != 64) return false;
    for (char16_t c : id.sha256) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) return false;
    }
    return equalsIgnoreAsciiCase(id.packageInfName, u"kova_audio.inf") &&
           equalsIgnoreAsciiCase(id.packageCatalogName, u"kova_audio.cat") &&
           equalsIgnoreAsciiCase(id.providerName, u"KOVA Audio") && equalsIgnoreAsciiCase(id.infClass, u"MEDIA") &&
           equalsIgnoreAsciiCase(id.classGuid, u"{4d36e96c-e325-11ce-bfc1-08002be10318}") &&
           equalsIgnoreAsciiCase(id.catalogFile, u"kova_audio.cat") && !id.driverDate.empty() &&
           !id.driverVersion.empty() && id.modelsMatch && id.serviceMatch;
}

bool isKovaPackageFile(const pi::File& inf) {
    InfIdentity identity;
    // The empty published name selects the package branch, so the name judged is the leaf of the
    // open file's own path.
    return !inf.empty() && readInfIdentity(inf.path(), u"", identity, &inf) && isKovaPackageIdentity(identity);
}

bool windowsInfDirectory(std::u16string& path) {
    path.clear();
    std::vector<char16_t> buffer(kWindowsPathUnits);
    const p::UINT length = p::GetWindowsDirectoryW(buffer.data(), kWindowsPathUnits);
    // When the buffer is too small, Windows returns the size it needs instead of a length, so
    // anything above 32767 means no usable path was written.
    if (length == 0 || length > kWindowsPathUnits - 1) return false;
    path.assign(buffer.data(), length);
    path += u"\\INF";
    return true;
}

pi::File openPublishedInf(const std::u16string& name, std::u16string& textPath) {
    textPath.clear();
    std::u16string infDirectory;
    if (!windowsInfDirectory(infDirectory)) return {};
    // Drops the four units of `\INF` that windowsInfDirectory appended, `C:\Windows\INF` becoming
    // `C:\Windows`. The folder is then opened step by step, each below the handle before it; a
    // change to that suffix must be matched here.
    const std::u16string windows = infDirectory.substr(0, infDirectory.size() - 4);
    const pi::Directory windowsFolder = pi::Directory::openAbsolute(windows, pi::loadNativeApi());
    const pi::Directory infFolder = pi::Directory::openSubdirectory(windowsFolder, u"INF");
    pi::File file = pi::Directory::openFile(infFolder, name, pi::kPackageInputLimit, pi::kReadAccess);
    if (!file.empty()) textPath = infDirectory + u"\\" + name;
    return file;
}

}  // namespace kova::devnode
