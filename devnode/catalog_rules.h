// Rules over the product's endpoints as the audio endpoint catalogue lists them and as
// Plug and Play lists the root's endpoint children. Pure: nothing here reads the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devnode/devnode_types.h"

namespace kova::devnode {

constexpr std::size_t kProductEndpoints = 20;
constexpr char16_t kEndpointInstancePrefix[] = u"SWD\\MMDEVAPI\\";

// True when the connector's device id names the root's device node: the root instance id,
// lower-cased with "\" and "/" as "#", found in the lower-cased id and followed by its end,
// "#", "\" or "/".
bool connectedIdMatchesRoot(std::u16string_view connectedId, std::u16string_view rootInstanceId);

CheckResult validateCatalog(const std::vector<CatalogEndpoint>& endpoints);
CheckResult validateCompleteCatalog(const std::vector<CatalogEndpoint>& endpoints);
CheckResult compareEndpointSets(const std::vector<std::u16string>& baseline, const std::vector<std::u16string>& live,
                                bool fresh);
CheckResult compareCatalogTransition(const std::vector<CatalogEndpoint>& baseline,
                                     const std::vector<CatalogEndpoint>& after, bool fresh, bool unchangedPackage);
// `out` may be null (refused).
CheckResult computeExpectedPresent(const std::vector<CatalogEndpoint>& catalog,
                                   const std::vector<std::u16string>& livePresent, std::vector<std::u16string>* out);

}  // namespace kova::devnode
