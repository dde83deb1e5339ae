// audio_service <command> ...  — the stand-in Windows audio endpoint service of a world.
//
//   init [--speakers] [--microphone]   the cable driver's twenty endpoints (when missing; what
//                                      plays on a playback one goes to the running driver),
//                                      optionally a stand-in speaker and microphone
//   add-output <id> <description> [rate channels]
//   add-input <id> <description> [rate channels]
//   add-alsa [pcm]                     a render endpoint that plays on ALSA (default "default");
//                                      exits 3 without touching the world when ALSA cannot open it
//   remove <id>
//   state <id> active|disabled|unplugged|notpresent
//   default render|capture console|multimedia|communications|all <id>
//   driver-visible <cable> <direction> 0|1
//   driver-name <endpoint id> <name>
//   list                                one line per endpoint
//   played <id>                         chunks and frames the render endpoint played
//   watch <milliseconds>                prints endpoint notifications as they arrive
//
// Exit codes: 0 done, 1 refused, 2 usage, 3 no ALSA device.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/audio_service/sink_paths.h"

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

namespace {

// On standard output, and exit 0, when asked for with --help.
int usage(std::FILE* to = stderr) {
    std::fprintf(to, "usage: audio_service init|add-output|add-input|add-alsa|remove|state|default|"
                         "driver-visible|driver-name|list|played|watch ...\n");
    // Callers return this value straight from main, so it doubles as the exit status: every bad
    // command line that ends in usage() exits with 2.
    return to == stdout ? 0 : 2;
}

std::u16string wide(const char* text) { return p::widen(text); }

// Writes state only when a word matches, so after false the caller's value is untouched. The match
// is exact and in lower case: "Active" is refused.
bool parseState(const std::string& word, p::DWORD& state) {
    if (word == "active") state = p::DEVICE_STATE_ACTIVE;
    else if (word == "disabled") state = p::DEVICE_STATE_DISABLED;
    else if (word == "unplugged") state = p::DEVICE_STATE_UNPLUGGED;
    else if (word == "notpresent") state = p::DEVICE_STATE_NOTPRESENT;
    else return false;
    return true;
}

// The inverse of parseState: a word that list or watch prints can be given back to the state
// command. The exception is "unknown", printed for a value that is not exactly one of the four
// states, which parseState refuses.
const char* stateWord(p::DWORD state) {
    switch (state) {
        case p::DEVICE_STATE_ACTIVE: return "active";
        case p::DEVICE_STATE_DISABLED: return "disabled";
        case p::DEVICE_STATE_UNPLUGGED: return "unplugged";
        case p::DEVICE_STATE_NOTPRESENT: return "notpresent";
        default: return "unknown";
    }
}

// Turns each endpoint notification into one line on standard output. The object lives on the stack
// of watch(), so its reference count never frees it; watch() must unregister it before returning.
class PrintingClient final : public p::IMMNotificationClient {
public:
    p::HRESULT QueryInterface(p::REFIID iid, void** object) override {
        if (iid == p::IID_IUnknown || iid == p::IID_IMMNotificationClient) {
            *object = this;
            // COM's rule: a pointer handed out by QueryInterface carries a reference that the
            // receiver releases.
            AddRef();
            return p::S_OK;
        }
        *object = nullptr;
        return p::E_NOINTERFACE;
    }
    p::ULONG AddRef() override { return ++refs_; }
    // Only counts. Deleting at zero, as a heap COM object would, would free a stack object here.
    p::ULONG Release() override { return --refs_; }
    p::HRESULT OnDeviceStateChanged(p::LPCWSTR id, p::DWORD state) override {
        return print("state", id, stateWord(state));
    }
    p::HRESULT OnDeviceAdded(p::LPCWSTR id) override { return print("added", id, ""); }
    p::HRESULT OnDeviceRemoved(p::LPCWSTR id) override { return print("removed", id, ""); }
    p::HRESULT OnDefaultDeviceChanged(p::EDataFlow flow, p::ERole role, p::LPCWSTR id) override {
        // The role is printed as its number, the same form that list uses. A null id means that
        // the flow and role have no default endpoint left, hence "(none)".
        std::printf("default %s %d %s\n", flow == p::eRender ? "render" : "capture", static_cast<int>(role),
                    id ? p::narrow(id).c_str() : "(none)");
        // Output to a pipe is buffered in blocks; without the flush a reader would get the lines
        // in bursts or only at exit, not as the events arrive.
        std::fflush(stdout);
        return p::S_OK;
    }
    p::HRESULT OnPropertyValueChanged(p::LPCWSTR id, const p::PROPERTYKEY key) override {
        std::printf("property %s %s,%u\n", id ? p::narrow(id).c_str() : "", p::guidString(key.fmtid).c_str(),
                    static_cast<unsigned>(key.pid));
        std::fflush(stdout);
        return p::S_OK;
    }

private:
    p::HRESULT print(const char* what, p::LPCWSTR id, const char* extra) {
        // The separating space depends on extra, so a removal prints "removed <id>" with no
        // trailing blank, while a state change prints "state <id> active".
        std::printf("%s %s%s%s\n", what, id ? p::narrow(id).c_str() : "", *extra ? " " : "", extra);
        std::fflush(stdout);
        return p::S_OK;
    }
    // Starts at 1 for the owner, watch(). Atomic because COM reference counts may be changed from
    // several threads at once.
    std::atomic<p::ULONG> refs_{1};
};

int watch(unsigned long ms) {
    p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
    p::ComPtr<p::IMMDeviceEnumerator> enumerator;
    if (p::FAILED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                   enumerator.putVoid()))) {
        return 1;
    }
    PrintingClient client;
    enumerator->RegisterEndpointNotificationCallback(&client);
    // Printed after the register call, so a script can wait for this line before it makes the
    // changes it wants to see reported.
    std::printf("watching\n");
    std::fflush(stdout);
    // This thread only waits; the client's callbacks do the printing meanwhile.
    p::Sleep(static_cast<p::DWORD>(ms));
    // Must come before client goes out of scope, or the enumerator would be left with a pointer
    // into a dead stack frame.
    enumerator->UnregisterEndpointNotificationCallback(&client);
    p::CoUninitialize();
    return 0;
}

// First opens the device once as a trial, then declares the endpoint. Every failure of the trial
// returns 3 before addDevice is reached, which is how the world stays untouched.
int addAlsa(const char* pcm) {
#ifdef KOVA_HAS_ALSA_SINK
    // RTLD_NOW resolves the module's symbols at load, so a missing one fails here with a message
    // instead of ending the program at a later call.
    void* module = ::dlopen(sa::alsaSinkPath(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::printf("no ALSA device (%s)\n", ::dlerror());
        return 3;
    }
    auto entry = reinterpret_cast<KovaAudioSinkEntry>(::dlsym(module, "kova_audio_sink_entry"));
    const KovaAudioSinkApi* api = entry ? entry() : nullptr;
    // The trial uses the default format of physicalOutput: 48000 Hz, stereo, and 480 frames, which
    // is 480 / 48000 = 10 ms. The sink asks ALSA for three such periods, 30 ms of latency. A
    // missing entry point gives a null api and ends in the same refusal as a device that will not
    // open.
    void* sink = api ? api->open(pcm, 48000, 2, 480) : nullptr;
    if (!sink) {
        std::printf("no ALSA device\n");
        ::dlclose(module);
        return 3;
    }
    // Close runs code inside the module, so it has to come before dlclose. It also gives the
    // device back, which matters for PCMs that admit one user at a time.
    api->close(sink);
    ::dlclose(module);
    // The id is built from the PCM name, so different PCMs become different endpoints and the same
    // name gives the same id: "default" becomes {0.0.0.00000000}.{a15a0000-alsa-default}.
    as::DeviceDeclaration deviceInfo = sa::physicalOutput(u"{0.0.0.00000000}.{a15a0000-alsa-" + wide(pcm) + u"}",
                                             u"ALSA " + wide(pcm), u"Linux sound card");
    // The endpoint records the module's path and the PCM name, not the handle used above, because
    // the process that plays on it loads the module for itself.
    deviceInfo.sinkModule = sa::alsaSinkPath();
    deviceInfo.sinkDevice = pcm;
    deviceInfo.recordPlayed = false;
    if (!as::addDevice(deviceInfo)) return 1;
    std::printf("added %s\n", p::narrow(deviceInfo.id).c_str());
    return 0;
#else
    (void)pcm;
    std::printf("no ALSA device (built without ALSA)\n");
    return 3;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the world is looked up, so help works without KOVA_SIM_ROOT.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(stdout);
    if (argc < 2) return usage();
    if (p::simRoot().empty()) {
        std::fprintf(stderr, "audio_service: KOVA_SIM_ROOT names no world\n");
        return 1;
    }
    const std::string command = argv[1];
    // Null past the end of the command line. Testing the highest index a command needs covers the
    // lower ones too, which is why argv[2] is used directly after a check of arg(3).
    auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };

    if (command == "init") {
        bool ok = true;
        sa::VirtualEndpointOptions cables;
        cables.renderSink = sa::cableSinkPath();
        // The render endpoint of cable 0, the first one installed, stands for the whole set: when
        // it exists, none of the twenty is added again, so init can be repeated.
        if (!as::hasDevice(sa::virtualEndpointId(0, 0))) ok = sa::installVirtualEndpoints(cables);
        for (int i = 2; i < argc && ok; ++i) {
            if (std::strcmp(argv[i], "--speakers") == 0) {
                // The fixed id makes the option repeatable: an existing speaker counts as success
                // and is not declared anew.
                ok = as::hasDevice(u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-000000000001}") ||
                     as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-000000000001}",
                                                      u"Speakers"));
            } else if (std::strcmp(argv[i], "--microphone") == 0) {
                ok = as::hasDevice(u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000001}") ||
                     as::addDevice(sa::physicalInput(u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000001}",
                                                     u"Microphone"));
            } else {
                return usage();
            }
        }
        return ok ? 0 : 1;
    }
    if (command == "add-output" || command == "add-input") {
        if (!arg(3)) return usage();
        as::DeviceDeclaration deviceInfo = command == "add-output" ? sa::physicalOutput(wide(argv[2]), wide(argv[3]))
                                                      : sa::physicalInput(wide(argv[2]), wide(argv[3]));
        // The format changes only when rate and channels are both given; otherwise the defaults of
        // physicalOutput or physicalInput stay. An output gets float samples and an input 16-bit
        // PCM, like those defaults.
        if (arg(5)) {
            const auto rate = static_cast<p::DWORD>(std::strtoul(argv[4], nullptr, 10));
            const auto channels = static_cast<p::WORD>(std::strtoul(argv[5], nullptr, 10));
            deviceInfo.mixFormat = command == "add-output" ? as::floatFormat(rate, channels) : as::pcmFormat(rate, channels, 16);
        }
        return as::addDevice(deviceInfo) ? 0 : 1;
    }
    if (command == "add-alsa") return addAlsa(arg(2) ? argv[2] : "default");
    if (command == "remove") return arg(2) && as::removeDevice(wide(argv[2])) ? 0 : 1;
    if (command == "state") {
        p::DWORD state = 0;
        if (!arg(3) || !parseState(argv[3], state)) return usage();
        return as::setDeviceState(wide(argv[2]), state) ? 0 : 1;
    }
    if (command == "default") {
        if (!arg(4)) return usage();
        const std::string flowWord = argv[2];
        const std::string roleWord = argv[3];
        if (flowWord != "render" && flowWord != "capture") return usage();
        const p::EDataFlow flow = flowWord == "render" ? p::eRender : p::eCapture;
        // "all" matches each of the three tests and collects three roles, a single role word
        // collects one, and an unknown word leaves the list empty, which is a usage error.
        std::vector<p::ERole> roles;
        if (roleWord == "console" || roleWord == "all") roles.push_back(p::eConsole);
        if (roleWord == "multimedia" || roleWord == "all") roles.push_back(p::eMultimedia);
        if (roleWord == "communications" || roleWord == "all") roles.push_back(p::eCommunications);
        if (roles.empty()) return usage();
        for (p::ERole role : roles) {
            // Stops at the first refusal; roles set before it keep their new default.
            if (!as::setDefaultEndpoint(flow, role, wide(argv[4]))) return 1;
        }
        return 0;
    }
    if (command == "driver-visible") {
        if (!arg(4)) return usage();
        // Cables count from 0, so "2 0" addresses the endpoint first named "KOVA Output 3". A
        // negative number turns into a huge unsigned one, which the range check in
        // driverSetEndpointVisible refuses, giving exit 1.
        return sa::driverSetEndpointVisible(static_cast<unsigned>(std::atoi(argv[2])),
                                            static_cast<unsigned>(std::atoi(argv[3])), std::atoi(argv[4]) != 0)
                   ? 0
                   : 1;
    }
    if (command == "driver-name") {
        if (!arg(3)) return usage();
        // Takes an endpoint id, not a cable and direction, and changes the device description from
        // which the friendly name is made. A name over kMaxTextUnits is refused.
        return sa::driverSetEndpointFriendlyName(wide(argv[2]), wide(argv[3])) ? 0 : 1;
    }
    if (command == "list") {
        for (const std::u16string& id : as::deviceIds()) {
            const auto name = as::property(id, p::PKEY_Device_FriendlyName);
            std::string roles;
            for (int flow = 0; flow < 2; ++flow) {
                for (int role = 0; role < 3; ++role) {
                    // The loops run over the numeric values of EDataFlow (0 render, 1 capture) and
                    // ERole (0 console, 1 multimedia, 2 communications). An endpoint that is the
                    // default for all three roles ends its line with " default:0,1,2".
                    if (as::defaultEndpoint(static_cast<p::EDataFlow>(flow), static_cast<p::ERole>(role)) == id) {
                        roles += roles.empty() ? " default:" : ",";
                        roles += std::to_string(role);
                    }
                }
            }
            std::printf("%s\t%s\t%s%s\n", p::narrow(id).c_str(), stateWord(as::deviceState(id)),
                        name ? p::narrow(name->text).c_str() : "", roles.c_str());
        }
        return 0;
    }
    if (command == "played") {
        if (!arg(2)) return usage();
        // Tells a mistyped id apart from an endpoint that has played nothing.
        if (!as::hasDevice(wide(argv[2]))) {
            std::fprintf(stderr, "audio_service: no endpoint %s in this world (audio_service list names them)\n", argv[2]);
            return 1;
        }
        unsigned long long frames = 0;
        const std::vector<as::PlayedChunk> chunks = as::playedAudio(wide(argv[2]));
        for (const as::PlayedChunk& c : chunks) frames += c.frames;
        std::printf("chunks %zu frames %llu\n", chunks.size(), frames);
        return 0;
    }
    if (command == "watch") {
        if (!arg(2)) return usage();
        // Text that is not a number parses as 0, so the watch ends at once.
        return watch(std::strtoul(argv[2], nullptr, 10));
    }
    // Reached only by an unknown command, since each branch above returns.
    return usage();
}
