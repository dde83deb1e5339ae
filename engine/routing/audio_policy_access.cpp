/*
 * Obtains the audio policy interface once and uses it to store, read or clear the render endpoint
 * of a single process. Activation picks an interface id by Windows build, tries AudioSes.dll
 * directly and then the Windows Runtime, and leaves the result in the shared AudioPolicyAccess.
 * The set and get calls fail until that has succeeded. Endpoint ids are wrapped into device
 * interface paths on the way to the policy and unwrapped on the way back. Release ends the cycle
 * and makes a new activation possible.
 */
#include "engine/routing/audio_policy_access.h"

#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/system_modules.h"

namespace kova {

namespace {

namespace p = kova::platform;

constexpr p::HRESULT kHaltedResult = static_cast<p::HRESULT>(0x80004004u);  // E_ABORT
constexpr std::u16string_view kInterfacePrefix = u"\\\\?\\SWD#MMDEVAPI#";
constexpr std::u16string_view kInterfaceSuffix = u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
constexpr char16_t kPolicyClassName[] = u"Windows.Media.Internal.AudioPolicyConfig";
constexpr p::DWORD kFirstSupportedBuild = 16299;
constexpr p::DWORD kFirstNewerInterfaceBuild = 21390;

// 0 when the build cannot be read.
p::DWORD windowsBuild() {
    const p::HMODULE ntdll = p::GetModuleHandleW(u"ntdll.dll");
    if (!ntdll) return 0;
    auto* getVersion = reinterpret_cast<p::RtlGetVersionFunction>(p::GetProcAddress(ntdll, "RtlGetVersion"));
    if (!getVersion) return 0;
    p::RTL_OSVERSIONINFOW info{};
    // RtlGetVersion requires the structure's size to be filled in before the call.
    info.dwOSVersionInfoSize = sizeof info;
    return getVersion(&info) == 0 ? info.dwBuildNumber : 0;
}

p::IAudioPolicyConfig* fromAudioSes(AudioPolicyAccess& access, p::HSTRING className, const p::IID& primary) {
    // The module is stored even if a later step fails, so releaseAudioPolicyAccess can unload it.
    // It must stay loaded while the interface is in use, since the interface's code lives in it.
    access.module = p::LoadLibraryW(u"AudioSes.dll");
    if (!access.module) return nullptr;
    auto* getFactory =
        reinterpret_cast<p::DllGetActivationFactoryFunction>(p::GetProcAddress(access.module, "DllGetActivationFactory"));
    p::IUnknown* factory = nullptr;
    if (!getFactory || p::FAILED(getFactory(className, &factory)) || !factory) return nullptr;
    void* policy = nullptr;
    // A build may not offer the id chosen for it, so the fallback id is tried on the same factory.
    if (p::FAILED(factory->QueryInterface(primary, &policy)))
        factory->QueryInterface(p::IID_IAudioPolicyConfigFallback, &policy);
    factory->Release();
    return static_cast<p::IAudioPolicyConfig*>(policy);
}

p::IAudioPolicyConfig* fromRuntime(p::HSTRING className, const p::IID& primary) {
    void* policy = nullptr;
    if (p::FAILED(p::RoGetActivationFactory(className, primary, &policy)) || !policy) {
        policy = nullptr;
        if (p::FAILED(p::RoGetActivationFactory(className, p::IID_IAudioPolicyConfigFallback, &policy))) policy = nullptr;
    }
    return static_cast<p::IAudioPolicyConfig*>(policy);
}

}  // namespace

bool activateAudioPolicyConfig(AudioPolicyAccess& access) {
    // A failed activation is remembered as well: later calls return false without loading anything
    // again.
    if (access.attempted) return access.policy != nullptr;
    access.attempted = true;
    const p::DWORD build = windowsBuild();
    // An unreadable build (0) is not refused; it goes on with the older interface id.
    if (build != 0 && build < kFirstSupportedBuild) {
        access.supported = false;
        return false;
    }
    access.supported = true;
    p::HSTRING className = nullptr;
    // The array's size counts the terminating null, which an HSTRING length must leave out.
    if (p::FAILED(p::WindowsCreateString(kPolicyClassName, sizeof kPolicyClassName / sizeof(char16_t) - 1, &className)))
        return false;
    // Build 21390 gets the newer id and 21389 the older one.
    const p::IID& primary =
        build >= kFirstNewerInterfaceBuild ? p::IID_IAudioPolicyConfigNewer : p::IID_IAudioPolicyConfigOlder;
    p::IAudioPolicyConfig* policy = fromAudioSes(access, className, primary);
    if (!policy) policy = fromRuntime(className, primary);
    p::WindowsDeleteString(className);
    access.policy = policy;
    return policy != nullptr;
}

p::HRESULT setProcessDefaultEndpoint(AudioPolicyAccess& access, std::uint32_t processId,
                                     const std::u16string& endpointId) {
    if (!access.policy) return p::E_FAIL;
    if (access.halted != nullptr && access.halted->load()) return kHaltedResult;
    p::HSTRING path = nullptr;
    // With an empty id the path stays null, which is how the stored choice is cleared.
    if (!endpointId.empty()) {
        const std::u16string text = makeMmDeviceInterfaceId(endpointId);
        if (p::FAILED(p::WindowsCreateString(text.c_str(), static_cast<p::UINT32>(text.size()), &path)) || !path)
            return p::E_FAIL;
    }
    // A halted access stops between the roles: the call it was stuck in may be long over.
    const auto setRole = [&](std::uint32_t role) {
        if (access.halted != nullptr && access.halted->load()) return kHaltedResult;
        return access.policy->SetPersistedDefaultAudioEndpoint(processId, 0, role, path);
    };
    // The three roles are multimedia, console and communications. A failure in one does not stop
    // the others, so the process may end up partly changed while an error is returned.
    const p::HRESULT multimedia = setRole(1);
    const p::HRESULT console = setRole(0);
    const p::HRESULT communications = setRole(2);
    p::WindowsDeleteString(path);
    if (p::FAILED(multimedia)) return multimedia;
    if (p::FAILED(console)) return console;
    return communications;
}

p::HRESULT getProcessDefaultEndpoint(AudioPolicyAccess& access, std::uint32_t processId, std::u16string& endpointId) {
    endpointId.clear();
    if (!access.policy) return p::E_FAIL;
    p::HSTRING path = nullptr;
    const p::HRESULT multimedia = access.policy->GetPersistedDefaultAudioEndpoint(processId, 0, 1, &path);
    // If the multimedia call fails, the communications role is not asked; that second lookup
    // serves only a successful but empty answer, and its own failure is not reported.
    if (p::FAILED(multimedia)) return multimedia;
    if (path) {
        endpointId = stripMmDeviceInterfaceId(p::WindowsGetStringRawBuffer(path, nullptr));
        p::WindowsDeleteString(path);
    }
    if (endpointId.empty()) {
        // The first string is already deleted, so the pointer is reset to keep the delete below
        // from freeing it twice.
        path = nullptr;
        if (p::SUCCEEDED(access.policy->GetPersistedDefaultAudioEndpoint(processId, 0, 2, &path)) && path)
            endpointId = stripMmDeviceInterfaceId(p::WindowsGetStringRawBuffer(path, nullptr));
        p::WindowsDeleteString(path);
    }
    return multimedia;
}

std::u16string makeMmDeviceInterfaceId(const std::u16string& endpointId) {
    std::u16string path(kInterfacePrefix);
    path += endpointId;
    path += kInterfaceSuffix;
    return path;
}

// Each end is removed only if present, so a bare endpoint id comes back unchanged and a wrapped
// one returns to what makeMmDeviceInterfaceId was given.
std::u16string stripMmDeviceInterfaceId(const std::u16string& path) {
    std::u16string_view rest(path);
    if (rest.starts_with(kInterfacePrefix)) rest.remove_prefix(kInterfacePrefix.size());
    if (rest.ends_with(kInterfaceSuffix)) rest.remove_suffix(kInterfaceSuffix.size());
    return std::u16string(rest);
}

void releaseAudioPolicyAccess(AudioPolicyAccess& access) {
    // The interface goes before its module, because Release runs code inside the DLL.
    if (access.policy) access.policy->Release();
    if (access.module) p::FreeLibrary(access.module);
    // This also resets `attempted` and `halted`, so the next user must activate again and set the
    // halt flag again.
    access = {};
}

}  // namespace kova
