/*
 * Turns endpoint properties into plain values that own no COM memory, treating a null store like
 * an absent property.
 */
#include "engine/driver/endpoint_properties.h"

namespace kova {
namespace p = kova::platform;
using p::FAILED;
using p::SUCCEEDED;

const p::PROPERTYKEY EndpointCableIndexProperty = {
    {0x4B7A2E8F, 0x3C5D, 0x4E91, {0x8A, 0x67, 0x2F, 0x9B, 0x1E, 0x3D, 0x5C, 0x7A}}, 2};
const p::PROPERTYKEY NeverSetAsDefaultEndpoint = {
    {0xF3E80BEF, 0x1723, 0x4FF2, {0xBC, 0xC4, 0x7F, 0x83, 0xDC, 0x5E, 0x46, 0xD4}}, 3};

std::u16string readStringProperty(p::IPropertyStore* store, const p::PROPERTYKEY& key) {
    if (!store) return {};
    p::PROPVARIANT value;
    p::PropVariantInit(&value);
    std::u16string text;
    if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == p::VT_LPWSTR && value.pwszVal) text = value.pwszVal;
    // Frees the string behind pwszVal, so the text has to be copied first.
    p::PropVariantClear(&value);
    return text;
}

// Does not limit the value to 0..9: a stored 12 is returned as 12, and the caller tests the range.
std::uint32_t readCableProperty(p::IPropertyStore* store) {
    if (!store) return kNoCableProperty;
    p::PROPVARIANT value;
    p::PropVariantInit(&value);
    std::uint32_t cable = kNoCableProperty;
    if (SUCCEEDED(store->GetValue(EndpointCableIndexProperty, &value))) {
        if (value.vt == p::VT_UI4) {
            cable = value.ulVal;
        } else if (value.vt == p::VT_I4 && value.lVal >= 0) {
            cable = static_cast<std::uint32_t>(value.lVal);
        }
    }
    p::PropVariantClear(&value);
    return cable;
}

bool equalsIgnoringCase(const std::u16string& a, const char16_t* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        // b ended first, so a is longer; this also keeps the loop from reading past b's
        // terminator.
        if (b[i] == 0) return false;
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    // All of a matched, so the two are equal only if b ends here too: "AB" against "ABC" is false.
    return b[i] == 0;
}

}  // namespace kova
