// Process-wide table of the layer's handles. A HANDLE is an opaque number that is
// never reused within the process, so a stale handle gives ERROR_INVALID_HANDLE
// instead of reaching another object.
#pragma once

#include <memory>

#include "kova/platform/base.h"

namespace kova::platform::detail {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

HANDLE insertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

// Removes the handle; returns the object so the caller can finish closing it.
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

}  // namespace kova::platform::detail
