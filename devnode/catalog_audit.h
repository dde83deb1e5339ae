// The product's endpoints as the audio endpoint catalogue lists them, and the
// `audit-catalog` command.
#pragma once

#include <string>
#include <vector>

#include "devnode/devnode_types.h"
#include "kova/platform/audio/core_audio.h"

namespace kova::devnode {

CatalogSnapshot enumerateCatalog(const std::u16string& rootInstanceId, const std::vector<std::u16string>& expectedPresent,
                                 bool comparePresent);
bool endpointBelongsToRoot(platform::IMMDevice* device, const std::u16string& rootInstanceId);

}  // namespace kova::devnode
