// A stand-in world with no KOVA device, an elevated caller and a driver package folder at
// "C:\K\driver" (the INF and its catalogue), for running the bodies in the test process; the
// nodes' drivers are stopped again at the end.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::devnode {

class DriverFolderWorld : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        kova::test::SimWorldTest::SetUp();
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"seed", "none"}).exitCode, 0u);
        const std::string inf = world.hostPath("C:\\K\\driver\\kova_audio.inf");
        std::filesystem::create_directories(std::filesystem::path(inf).parent_path());
        kova::test::writeFile(
            inf,
            "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
            "Provider=%ProviderName%\nCatalogFile=kova_audio.cat\nDriverVer=03/14/2026,26.8.10.5\n"
            "\n[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\n"
            "\n[KovaAudio_Install.Services]\nAddService=KovaAudio,0x00000002,KovaAudio_Service\n"
            "\n[Strings]\nProviderName=\"KOVA Audio\"\nDeviceDesc=\"KOVA Virtual Audio\"\n");
        kova::test::writeFile(world.hostPath("C:\\K\\driver\\kova_audio.cat"), "catalogue");
    }
    void TearDown() override {
        std::vector<platform::pnp::DeviceNode> nodes;
        platform::pnp::readDevices(nodes);
        for (const platform::pnp::DeviceNode& node : nodes) {
            kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", platform::narrow(node.instanceId)});
        }
        ::unsetenv("KOVA_SIM_TOKEN");
    }
};

}  // namespace kova::devnode
