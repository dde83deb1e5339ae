// Stand-in for the kernel cable driver: publishes its control interface in the world,
// creates the ten cables' shared blocks, answers the control codes, signals the wake
// events registered with it, and runs one playback and one recording application per
// cable on their own clocks. It runs inside a test process or as bin/sim/cable_driver;
// either way tests script it with text commands (command() or the control socket,
// see driver_control.h). The command language is listed in cable_driver.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kova::sim {

struct DriverOptions {
    bool publishControl = true;  // the control interface under the driver's own class
    bool publishKs = true;       // audio (KS) interfaces whose paths contain "kova"
    std::uint32_t version = 0x00010203;
    // The fourth DriverVer part of the loaded image (GET_STATUS offset 120).
    std::uint32_t loadedBuild = 0;
    // The device node whose interfaces these are; their paths carry its key.
    std::u16string instanceId = u"ROOT\\MEDIA\\0000";
};

class CableDriver {
public:
    CableDriver();
    ~CableDriver();
    CableDriver(const CableDriver&) = delete;
    CableDriver& operator=(const CableDriver&) = delete;

    // Needs a world (KOVA_SIM_ROOT). Creates the blocks, publishes, starts its threads.
    bool start(const DriverOptions& options = {}, std::string* error = nullptr);
    // Withdraws the interfaces and ends every session.
    void stop();

    // Runs one command; returns the reply line ("ok ..." or "error ...").
    std::string command(const std::string& line);

    // True once a "quit" command came.
    bool quitRequested() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// World files of the stand-in: the control socket's name, and the endpoint state that
// SET_ENDPOINT_VISIBLE and SET_ENDPOINT_FRIENDLY_NAME leave for the endpoint stand-in.
std::string driverControlFile();
std::string driverEndpointStateFile();
// Every SET_ENDPOINT_VISIBLE the driver carried out, one line each ("hide <cable> <direction>
// <pid>" or "show ..."), the pid that of the process that opened the device. Kept in the world,
// so the record survives a restart of the driver.
std::string driverVisibilityLogFile();

struct VisibilityRequest {
    bool show = false;
    unsigned cable = 0;
    unsigned direction = 0;
    int pid = 0;
};
// The requests of the record in their order; empty when there is none.
std::vector<VisibilityRequest> readVisibilityLog();

// Paths the stand-in publishes by default.
extern const char16_t kControlInterfacePath[];
// The interface paths of a node: \\?\<key>#{class}\<reference>, the key as the instance id
// with "\" as "#".
std::u16string interfacePathFor(const std::u16string& instanceId, bool control, bool capture);
extern const char16_t kKsRenderInterfacePath[];
extern const char16_t kKsCaptureInterfacePath[];

}  // namespace kova::sim
