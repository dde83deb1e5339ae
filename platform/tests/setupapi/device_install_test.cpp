// The device world's write side as the layer's calls give it, without starting drivers: nodes
// made in a list, the parameters each change needs, and what the calls refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/setupapi/device_install.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr GUID kMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The 14 characters, the written \0 and the literal's own terminator fill the 16 elements exactly.
// That gives the double null which ends a REG_MULTI_SZ list, and sizeof passes both nulls along.
const char16_t kProductId[16] = u"Root\\KovaAudio\0";

class DeviceInstallTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        // The base set-up comes first, then one node is stored as 0000; this is why the element
        // generated in the first test becomes 0001.
        kova::test::SimWorldTest::SetUp();
        pnp::DeviceNode existing;
        existing.instanceId = u"ROOT\\MEDIA\\0000";
        existing.hardwareIds = {u"Root\\Other"};
        ASSERT_TRUE(pnp::writeDevices({existing}));
    }
    // Reads the stored list afresh on each call, so a check sees what the calls have written and
    // not a copy kept by the test.
    std::vector<pnp::DeviceNode> nodes() {
        std::vector<pnp::DeviceNode> list;
        EXPECT_TRUE(pnp::readDevices(list));
        return list;
    }
};

TEST_F(DeviceInstallTest, ANewElementTakesTheNextFreeNumberAndExistsOnlyOnceRegistered) {
    const HDEVINFO list = SetupDiCreateDeviceInfoList(&kMedia, nullptr);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    WCHAR name[32] = {};
    DWORD units = 0;
    ASSERT_TRUE(SetupDiClassNameFromGuidW(&kMedia, name, 32, &units));
    EXPECT_EQ(std::u16string(name), u"MEDIA");
    // Five letters of MEDIA and the terminator make six units, so the buffer of 5 below is one
    // short.
    EXPECT_EQ(units, 6u);
    EXPECT_FALSE(SetupDiClassNameFromGuidW(&kMedia, name, 5, &units));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    // The name buffer must still hold MEDIA after the refused call above, because the generated id
    // ROOT\MEDIA\0001 is built from it.
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(list, name, &kMedia, nullptr, nullptr, DICD_GENERATE_ID, &element));
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(list, &element, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE*>(kProductId), sizeof kProductId));
    // Still the existing node alone: the element lives in the list until DIF_REGISTERDEVICE writes
    // it to the device world.
    EXPECT_EQ(nodes().size(), 1u);
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list, &element));
    const std::vector<pnp::DeviceNode> after = nodes();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].instanceId, u"ROOT\\MEDIA\\0001");
    // The double-null list comes back as one string, without an empty second entry.
    EXPECT_EQ(after[1].hardwareIds, std::vector<std::u16string>{u"Root\\KovaAudio"});
    EXPECT_TRUE(after[1].present);
    // Registration makes the node present but gives it no driver; binding is a separate step.
    EXPECT_FALSE(after[1].bound);

    // A removal needs its parameters first, and only those of its own size.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, list, &element));
    EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);
    SP_REMOVEDEVICE_PARAMS remove{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
    EXPECT_FALSE(SetupDiSetClassInstallParamsW(list, &element, &remove.ClassInstallHeader, sizeof remove + 4));
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(list, &element, &remove.ClassInstallHeader, sizeof remove));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, list, &element));
    SP_DEVINSTALL_PARAMS_W params{};
    // The call compares cbSize with the structure it expects, so 580 is refused and the same call
    // passes once the field holds the real size.
    params.cbSize = 580;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(list, &element, &params));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(list, &element, &params));
    // No flag is set, so the removal asks for no restart. The element still answers here although
    // its node has left the world.
    EXPECT_EQ(params.Flags, 0u);
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
}

TEST_F(DeviceInstallTest, ABindNeedsAPresentNodeOfTheIdAndQueryRemoveAPresentNode) {
    // Starts as TRUE so that the check below proves the refused call wrote FALSE and did not leave
    // the variable alone.
    BOOL reboot = TRUE;
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\KovaAudio", u"C:\\none.inf", 2, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(reboot);
    DEVINST node = 0;
    EXPECT_EQ(CM_Locate_DevNodeW(&node, u"ROOT\\MEDIA\\0007", CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
    // Ids match without regard to case: the lower-case spelling finds the node stored as
    // ROOT\MEDIA\0000.
    ASSERT_EQ(CM_Locate_DevNodeW(&node, u"root\\media\\0000", CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
    DEVINST other = 0;
    // The id exists and was just located, so the refusal comes from the flag value 1 alone.
    EXPECT_EQ(CM_Locate_DevNodeW(&other, u"ROOT\\MEDIA\\0000", 1), CR_INVALID_FLAG);
    // No driver holds it: the node stops and is no longer present.
    PNP_VETO_TYPE type = 0;
    WCHAR vetoName[260] = {};
    ASSERT_EQ(CM_Query_And_Remove_SubTreeW(node, &type, vetoName, 260, CM_REMOVE_UI_NOT_OK | CM_REMOVE_NO_RESTART),
              CR_SUCCESS);
    EXPECT_FALSE(nodes().at(0).present);
    EXPECT_EQ(CM_Locate_DevNodeW(&node, u"ROOT\\MEDIA\\0000", CM_LOCATE_DEVNODE_NORMAL), CR_NO_SUCH_DEVNODE);
    // Makes the next removal of this node fail: the 5 comes back as the veto type, and the veto
    // name reads "knob".
    ASSERT_TRUE(pnp::addFault({"veto", 5, u"ROOT\\MEDIA\\0000"}));
    // The first removal left the node absent, and an absent node cannot be located, so it is made
    // present again before the vetoed attempt.
    ASSERT_TRUE(pnp::updateDevices([](auto& list) { list[0].present = true; }));
    ASSERT_EQ(CM_Locate_DevNodeW(&node, u"ROOT\\MEDIA\\0000", CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
    EXPECT_EQ(CM_Query_And_Remove_SubTreeW(node, &type, vetoName, 260, CM_REMOVE_UI_NOT_OK), CR_REMOVE_VETOED);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(std::u16string(vetoName), u"knob");
}

}  // namespace
}  // namespace kova::platform
