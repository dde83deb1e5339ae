// Which driver package an INF is, judged by its content: its identity record, the product's
// package contract, SHA-256 of files, the published INF the live node is bound to, and the
// published copies of one exact package.
#pragma once

#include <string>
#include <vector>

#include "devnode/devnode_types.h"
#include "kova/platform/setupapi/inf_file.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {

struct ActivationState;

// The longest path a Windows folder query can answer, in UTF-16 units.
inline constexpr platform::UINT kWindowsPathUnits = 32768;

struct InfIdentity {
    std::u16string publishedName;
    std::u16string packageInfName;
    std::u16string packageCatalogName;
    std::u16string providerName;
    std::u16string infClass;
    std::u16string classGuid;
    std::u16string catalogFile;
    std::u16string driverDate;
    std::u16string driverVersion;
    std::u16string sha256;
    bool modelsMatch = false;
    bool serviceMatch = false;
};

bool readInfValue(platform::HINF inf, const char16_t* section, const char16_t* key, platform::DWORD field,
                  std::size_t maximum, std::u16string& out);
bool readInfIdentity(const std::u16string& infPath, const std::u16string& publishedName, InfIdentity& out,
                     const privileged_input::File* open = nullptr);
bool readInfDriverVer(const std::u16string& infPath, std::u16string& date, std::u16string& version,
                      const privileged_input::File* open = nullptr);
bool queryInfSourceInfo(const std::u16string& publishedPath, std::u16string& originalInf,
                        std::u16string& originalCatalog);
bool readPublishedInfSourceNames(const std::u16string& publishedPath, std::u16string& infName,
                                 std::u16string& catalogName);
bool isKovaPackageIdentity(const InfIdentity& identity);
// The open INF read as a package INF meets the contract above: the rule by which `remove`
// accepts an INF, so every path that binds refuses what removal could not take away again.
bool isKovaPackageFile(const privileged_input::File& inf);
bool isPublishedOemInfName(std::u16string_view name);
bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool sha256File(const std::u16string& path, std::u16string& hex, const privileged_input::File* open = nullptr);
bool windowsInfDirectory(std::u16string& path);
// The published INF of that name below the Windows INF folder, opened by handle without
// following links, with its text path; empty (and no path) when it does not open.
privileged_input::File openPublishedInf(const std::u16string& name, std::u16string& textPath);

CheckResult checkLiveIdentity(const std::u16string& expectedVersion, const std::u16string& expectedService,
                              const std::u16string& liveVersion, const std::u16string& liveService);
CheckResult authenticateLiveInf(const LiveRoot& root, const ActivationState& state);

bool listExactPackages(const InfIdentity& expected, std::vector<std::u16string>& names);
bool uninstallExactPackages(const InfIdentity& expected, std::size_t& removed);
// The published OEM INFs holding exactly these bytes and published from a "kova_audio.inf",
// whatever their identity: a package an install bound before every bind judged it by the
// contract, which `remove` is given by its bytes.
bool listPublishedCopies(const std::u16string& sha256, std::vector<std::u16string>& names);
bool uninstallPublishedCopies(const std::u16string& sha256, std::size_t& removed);

}  // namespace kova::devnode
