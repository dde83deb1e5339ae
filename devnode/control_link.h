// The cable driver's control device of the live root, as the helper uses it: finding and
// opening it, the controller lease, hiding and showing the twenty endpoints, the resident
// image proof and the endpoint pool. Every operation opens its own handle and closes it.
#pragma once

#include <string>
#include <vector>

#include "devnode/devnode_types.h"
#include "kova/platform/base.h"
#include "kova/platform/guid.h"

namespace kova::devnode {

extern const platform::GUID kCableControlInterfaceGuid;
extern const platform::GUID kKsCategoryAudio;

std::vector<std::u16string> listRootInterfaces(const platform::GUID& interfaceClass,
                                               const std::u16string& rootInstanceId);
// The caller closes the handle; INVALID_HANDLE_VALUE with `error` filled on failure.
platform::HANDLE openControlDevice(const std::u16string& rootInstanceId, std::u16string* error = nullptr);

struct EndpointQuiesce {
    std::u16string rootInstanceId;
    std::vector<HiddenEndpoint> hidden;  // in the order they were hidden
    ~EndpointQuiesce();
};

bool quiesceEndpoints(EndpointQuiesce& quiesce, bool restore);

CheckResult queryDriverStatus(const std::u16string& rootInstanceId, const std::u16string& expectedVersion);
CheckResult queryEndpointPool(const std::u16string& rootInstanceId);

}  // namespace kova::devnode
