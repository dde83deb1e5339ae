/*
 * Implements WinRT string handles as heap objects holding UTF-16 text, and hands out the factory
 * of the one class that can be activated. A null handle stands for the empty string throughout.
 */
#include <new>
#include <string>

#include "kova/platform/text.h"
#include "processes/system_modules_internal.h"

namespace kova::platform {

// Owned by whoever holds the handle, until WindowsDeleteString frees it.
struct HSTRING__ {
    std::u16string text;
};

namespace {
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
constexpr char16_t kPolicyClass[] = u"Windows.Media.Internal.AudioPolicyConfig";
}  // namespace

HRESULT WindowsCreateString(const char16_t* sourceString, UINT32 length, HSTRING* string) {
    if (!string) return E_INVALIDARG;
    *string = nullptr;
    if (!sourceString && length != 0) return E_POINTER;
    // Comes before the failure knob, so creating an empty string succeeds even when creation is
    // set to fail.
    if (length == 0) return S_OK;
    if (detail::systemKnobs().stringCreationFails) return E_OUTOFMEMORY;
    *string = new (std::nothrow) HSTRING__{std::u16string(sourceString, length)};
    return *string ? S_OK : E_OUTOFMEMORY;
}

HRESULT WindowsDeleteString(HSTRING string) {
    delete string;
    return S_OK;
}

const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    if (length) *length = string ? static_cast<UINT32>(string->text.size()) : 0;
    // The pointer belongs to the handle and dies with it.
    return string ? string->text.c_str() : u"";
}

HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // Recorded before the checks, so refused requests leave an event too.
    detail::recordSystemEvent("ro " + guidString(iid));
    if (std::u16string_view(WindowsGetStringRawBuffer(activatableClassId, nullptr)) != kPolicyClass ||
        detail::systemKnobs().roActivationFails)
        return kClassNotRegistered;
    return detail::queryPolicyFactory(iid, factory);
}

}  // namespace kova::platform
