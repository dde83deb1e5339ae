// The protected copy of opened files into the setup's folders, and of the depot's five-file
// driver package into its staging folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "updater/privileged_input/privileged_input.h"

namespace kova::steam_setup {

// The five package files in the order they are copied.
inline constexpr const char16_t* kPackageFiles[] = {u"kova_audio.inf", u"kova_audio.sys", u"kova_audio.cat",
                                                    u"kova_driver_release.json", u"kova_devnode.exe"};

// The size limit of a package file by name (any letter case); 0 for any other name.
std::uint64_t packageFileSizeLimit(const std::u16string& name);

bool copyFileProtected(const privileged_input::File& source, const privileged_input::Directory& destination,
                       const std::u16string& leafName, std::uint64_t sizeLimit);
// `afterEachFile` runs after every file copied (the install flow's crash point between files).
bool copyDriverPackage(const privileged_input::Directory& driverFolder, const std::u16string& stagingPath,
                       const std::function<void()>& afterEachFile = {});

}  // namespace kova::steam_setup
