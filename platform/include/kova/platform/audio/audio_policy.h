// The audio policy service (undocumented on Windows) as the engine calls it: endpoint
// device format, endpoint property values, default endpoint per role and endpoint
// visibility; and the broadcast that nudges other programs' device watchers.
//
// Two interface layouts exist, a current one and the Vista one; the engine calls a
// method by its position, so both keep their methods in slot order (the three IUnknown
// methods are slots 0 to 2). Slots the engine never calls are reserved and answer
// E_NOTIMPL.
#pragma once

#include <cstdint>

#include "kova/platform/audio/core_audio.h"

namespace kova::platform {

extern const CLSID CLSID_PolicyConfig;      // {870af99c-171d-4f9e-af0d-e63df40c2bc9}
extern const IID IID_IPolicyConfig;         // {f8679f50-850a-41cf-9c72-430f290290c8}
extern const IID IID_IPolicyConfigVista;    // {568b9108-44bf-40b4-9006-86afe5b5a620}

class IPolicyConfig : public IUnknown {
public:
    virtual HRESULT Reserved3(LPCWSTR deviceId, WAVEFORMATEX** format) = 0;
    // Slot 4. `useDefault` 0 reads the current format; free it with CoTaskMemFree.
    virtual HRESULT GetDeviceFormat(LPCWSTR deviceId, BOOL useDefault, WAVEFORMATEX** format) = 0;
    virtual HRESULT Reserved5(LPCWSTR deviceId) = 0;
    // Slot 6.
    virtual HRESULT SetDeviceFormat(LPCWSTR deviceId, const WAVEFORMATEX* endpointFormat,
                                    const WAVEFORMATEX* mixFormat) = 0;
    virtual HRESULT Reserved7(LPCWSTR deviceId, BOOL useDefault, REFERENCE_TIME* a, REFERENCE_TIME* b) = 0;
    virtual HRESULT Reserved8(LPCWSTR deviceId, REFERENCE_TIME* period) = 0;
    virtual HRESULT Reserved9(LPCWSTR deviceId, void* mode) = 0;
    virtual HRESULT Reserved10(LPCWSTR deviceId, void* mode) = 0;
    // Slot 11. `fxStore` must be 0 (the endpoint's own store).
    virtual HRESULT GetPropertyValue(LPCWSTR deviceId, BOOL fxStore, const PROPERTYKEY& key, PROPVARIANT* value) = 0;
    // Slot 12.
    virtual HRESULT SetPropertyValue(LPCWSTR deviceId, BOOL fxStore, const PROPERTYKEY& key,
                                     const PROPVARIANT* value) = 0;
    // Slot 13.
    virtual HRESULT SetDefaultEndpoint(LPCWSTR deviceId, ERole role) = 0;
    // Slot 14. Visible = enabled (active), hidden = disabled.
    virtual HRESULT SetEndpointVisibility(LPCWSTR deviceId, BOOL visible) = 0;

protected:
    ~IPolicyConfig() = default;
};

class IPolicyConfigVista : public IUnknown {
public:
    virtual HRESULT Reserved3(LPCWSTR deviceId, WAVEFORMATEX** format) = 0;
    virtual HRESULT GetDeviceFormat(LPCWSTR deviceId, BOOL useDefault, WAVEFORMATEX** format) = 0;  // slot 4
    virtual HRESULT SetDeviceFormat(LPCWSTR deviceId, const WAVEFORMATEX* endpointFormat,
                                    const WAVEFORMATEX* mixFormat) = 0;  // slot 5
    virtual HRESULT Reserved6(LPCWSTR deviceId, BOOL useDefault, REFERENCE_TIME* a, REFERENCE_TIME* b) = 0;
    virtual HRESULT Reserved7(LPCWSTR deviceId, REFERENCE_TIME* period) = 0;
    virtual HRESULT Reserved8(LPCWSTR deviceId, void* mode) = 0;
    virtual HRESULT Reserved9(LPCWSTR deviceId, void* mode) = 0;
    virtual HRESULT GetPropertyValue(LPCWSTR deviceId, BOOL fxStore, const PROPERTYKEY& key,
                                     PROPVARIANT* value) = 0;  // slot 10
    virtual HRESULT SetPropertyValue(LPCWSTR deviceId, BOOL fxStore, const PROPERTYKEY& key,
                                     const PROPVARIANT* value) = 0;           // slot 11
    virtual HRESULT SetDefaultEndpoint(LPCWSTR deviceId, ERole role) = 0;     // slot 12
    virtual HRESULT SetEndpointVisibility(LPCWSTR deviceId, BOOL visible) = 0;  // slot 13

protected:
    ~IPolicyConfigVista() = default;
};

// Window-message broadcast, for the device-change nudge only.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr DWORD BSM_APPLICATIONS = 0x00000008;
constexpr DWORD BSF_IGNORECURRENTTASK = 0x00000002;
constexpr DWORD BSF_POSTMESSAGE = 0x00000010;
constexpr DWORD BSF_FORCEIFHUNG = 0x00000020;

// Only WM_DEVICECHANGE to BSM_APPLICATIONS with the three flags above is supported
// (else -1 with ERROR_INVALID_PARAMETER). Returns a positive value when posted; each
// broadcast is recorded in the world ("log/broadcasts.log").
long BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace kova::platform
