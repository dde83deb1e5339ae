// Property keys and readers shared by the output stream, discovery and endpoint control.
#pragma once

#include <cstdint>
#include <string>

#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"

namespace kova {

// The cable index 0..9 the cable driver stores on each of its endpoints.
extern const platform::PROPERTYKEY EndpointCableIndexProperty;
// 0: Windows may make the endpoint a default; 263 (render) / 519 (capture): never.
extern const platform::PROPERTYKEY NeverSetAsDefaultEndpoint;
// The interface friendly name of the product's own endpoints.
inline constexpr char16_t kKovaInterfaceFriendlyName[] = u"KOVA Virtual Audio Device";

constexpr std::uint32_t kNoCableProperty = 0xFFFFFFFFu;

// A VT_LPWSTR property as text; empty when absent, unreadable or of another type.
std::u16string readStringProperty(platform::IPropertyStore* store, const platform::PROPERTYKEY& key);
// The cable property as VT_UI4, or VT_I4 when not negative; kNoCableProperty otherwise.
std::uint32_t readCableProperty(platform::IPropertyStore* store);
// Ordinal comparison that ignores the case of ASCII letters.
bool equalsIgnoringCase(const std::u16string& a, const char16_t* b);

}  // namespace kova
