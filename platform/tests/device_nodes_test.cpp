// The device world as the layer's SetupAPI and configuration-manager calls answer it.
#include <gtest/gtest.h>

#include <cstring>

#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/config_manager.h"
#include "kova/platform/devices/device_host.h"
#include "kova/platform/devices/device_setup.h"
#include "kova/platform/devices/device_world.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using DeviceNodesTest = test::SimWorldTest;

// Builds a started device with two hardware ids, whose order the multi-string test relies on. With
// present set to false it becomes a ghost, listed only when DIGCF_PRESENT is left out.
pnp::DeviceNode node(const std::u16string& id, bool present = true) {
    pnp::DeviceNode n;
    n.instanceId = id;
    n.hardwareIds = {u"Root\\KovaAudio", u"Root\\Second"};
    n.present = present;
    n.status = pnp::DN_STARTED;
    return n;
}

SP_DEVINFO_DATA element() {
    SP_DEVINFO_DATA data{};
    // SetupAPI checks cbSize to recognise the structure, so it must be set before each call that
    // fills one.
    data.cbSize = sizeof data;
    return data;
}

TEST_F(DeviceNodesTest, AWorldWithoutDevicesGivesAnEmptySet) {
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    // Finding nothing is not a failure: the set is a valid handle that must be destroyed, and only
    // the enumeration reports that it is empty.
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data = element();
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // With neither a class GUID nor DIGCF_ALLCLASSES the request is invalid, which is a different
    // answer from an empty set.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceNodesTest, DevicesListInCreationOrderAndGhostsOnlyWithoutPresent) {
    // The ids are out of numerical order so that creation order cannot be mistaken for sorting,
    // and the ghost sits between the two present devices.
    ASSERT_TRUE(pnp::writeDevices({node(u"ROOT\\MEDIA\\0002"), node(u"ROOT\\MEDIA\\0001", false), node(u"ROOT\\MEDIA\\0000")}));
    for (const bool presentOnly : {true, false}) {
        // The enumerator is given in lower case while the ids begin with ROOT, so the match must
        // ignore case.
        const HDEVINFO set =
            SetupDiGetClassDevsW(nullptr, u"root", nullptr, presentOnly ? (DIGCF_PRESENT | DIGCF_ALLCLASSES) : DIGCF_ALLCLASSES);
        std::vector<std::u16string> ids;
        for (DWORD i = 0;; ++i) {
            SP_DEVINFO_DATA data = element();
            if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
            WCHAR id[64] = {};
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &data, nullptr, 0, &required));
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            // Counted in characters with the terminator: ROOT\MEDIA\0002 has 15, so 16 are
            // required.
            EXPECT_EQ(required, 16u);
            ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &data, id, 64, nullptr));
            ids.emplace_back(id);
        }
        SetupDiDestroyDeviceInfoList(set);
        if (presentOnly) {
            EXPECT_EQ(ids, (std::vector<std::u16string>{u"ROOT\\MEDIA\\0002", u"ROOT\\MEDIA\\0000"}));
        } else {
            EXPECT_EQ(ids.size(), 3u);
        }
    }
}

TEST_F(DeviceNodesTest, TheHardwareIdIsAMultiStringAndPropertiesCarryTheirType) {
    pnp::DeviceNode root = node(u"ROOT\\MEDIA\\0000");
    root.bound = true;
    root.package.driverVersion = u"26.8.10.5";
    ASSERT_TRUE(pnp::writeDevices({root}));
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data = element();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    BYTE buffer[128] = {};
    DWORD type = 0, required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type, buffer, 8, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The explicit length keeps the embedded nulls, which would otherwise end the string early.
    // The ids take 14 + 1 and 11 + 1 characters, and the closing null makes 28.
    const std::u16string expected(u"Root\\KovaAudio\0Root\\Second\0\0", 28);
    // The required size is in bytes, so 28 characters give 56.
    EXPECT_EQ(required, expected.size() * 2);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(type, REG_MULTI_SZ_TYPE);
    EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size() * 2), 0);

    DEVPROPTYPE propertyType = 0;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_DriverVersion, &propertyType, nullptr, 0,
                                           &required, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The failed size query still reports the type, so a caller can learn type and size in one
    // call.
    EXPECT_EQ(propertyType, DEVPROP_TYPE_STRING);
    EXPECT_EQ(required, 20u);
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_Service, &propertyType, nullptr, 0, &required, 0));
    EXPECT_EQ(GetLastError(), 1168u);  // ERROR_NOT_FOUND: no service recorded
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceNodesTest, ChildrenWalkFromTheNodeAndIdsFillTheirBuffersAsWindowsDoes) {
    pnp::DeviceNode root = node(u"ROOT\\MEDIA\\0000");
    // This child is recorded on the node itself, while the next one comes from an audio endpoint.
    // The walk below expects them in that order.
    root.extraChildren = {{u"SWD\\X\\FIRST", pnp::kMediaClass, true, 0}};
    ASSERT_TRUE(pnp::writeDevices({root}));
    audio_service::DeviceDeclaration endpoint;
    endpoint.id = u"{e1}";
    endpoint.state = DEVICE_STATE_DISABLED;
    // The path holds the instance id in lower case with # in place of each backslash, so
    // root#media#0000 ties this endpoint to ROOT\MEDIA\0000.
    endpoint.connectedDeviceId = u"{2}.\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";
    ASSERT_TRUE(audio_service::addDevice(endpoint));
    endpoint.id = u"{e2}";
    // Instance 00001 begins with 0000, so comparing only the beginning would wrongly make this
    // endpoint a child of the node too. The match has to reach the # that ends the instance.
    endpoint.connectedDeviceId = u"{2}.\\\\?\\root#media#00001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";
    ASSERT_TRUE(audio_service::addDevice(endpoint));

    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data = element();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    // The DevInst value stays usable after its set is destroyed; the configuration-manager calls
    // below work from that number alone.
    SetupDiDestroyDeviceInfoList(set);
    DEVINST child = 0;
    ASSERT_EQ(CM_Get_Child(&child, data.DevInst, 0), CR_SUCCESS);
    ULONG length = 0;
    ASSERT_EQ(CM_Get_Device_ID_Size(&length, child, 0), CR_SUCCESS);
    // Unlike the SetupAPI size above, this one leaves out the terminator: SWD\X\FIRST has 11
    // characters.
    EXPECT_EQ(length, 11u);
    WCHAR id[12];
    // Filling the buffer first makes an untouched slot visible. Ten characters are too few, eleven
    // hold the id exactly, and slot 11 must keep its #.
    std::fill(std::begin(id), std::end(id), u'#');
    EXPECT_EQ(CM_Get_Device_IDW(child, id, 10, 0), CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_IDW(child, id, 11, 0), CR_SUCCESS);
    EXPECT_EQ(id[11], u'#');  // no room, no terminator
    EXPECT_EQ(std::u16string(id, 11), u"SWD\\X\\FIRST");

    DEVINST next = 0;
    ASSERT_EQ(CM_Get_Sibling(&next, child, 0), CR_SUCCESS);
    ULONG status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, next, 0), CR_SUCCESS);
    // The endpoint was declared disabled, which appears here as a problem code together with a
    // cleared started bit.
    EXPECT_EQ(problem, pnp::CM_PROB_DISABLED);
    EXPECT_EQ(status & pnp::DN_STARTED, 0u);
    char16_t classText[64] = {};
    length = 4;
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(next, CM_DRP_CLASSGUID, nullptr, classText, &length, 0), CR_BUFFER_SMALL);
    // The class GUID as text has 38 characters with its braces; with the terminator that is 39, or
    // 78 bytes.
    EXPECT_EQ(length, 78u);
    // The length is both input and output: it now holds the required size, so it is set to the
    // real buffer size before the second call.
    length = sizeof classText;
    ASSERT_EQ(CM_Get_DevNode_Registry_PropertyW(next, CM_DRP_CLASSGUID, nullptr, classText, &length, 0), CR_SUCCESS);
    EXPECT_EQ(std::u16string(classText), pnp::kAudioEndpointClass);
    // The endpoint of the longer instance is not this node's child.
    EXPECT_EQ(CM_Get_Sibling(&next, next, 0), CR_NO_SUCH_DEVNODE);

    // A node that is gone has no status.
    ASSERT_TRUE(pnp::writeDevices({}));
    // The old number is asked about once more after the device list has been emptied, so the
    // answer must come from the current world and not from the earlier enumeration.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0), CR_NO_SUCH_DEVNODE);
}

TEST_F(DeviceNodesTest, AnInterfaceDetailNamesItsOwningDevice) {
    ASSERT_TRUE(pnp::writeDevices({node(u"ROOT\\MEDIA\\0000")}));
    const GUID cls = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(publishDeviceInterface(cls, "owned", u"\\\\?\\ROOT#MEDIA#0000#{x}\\a", "@none", u"ROOT\\MEDIA\\0000"));
    // The path spells the same instance as the owned interface, but no owner is given. Ownership
    // must come from the recorded instance id, not from reading the path.
    ASSERT_TRUE(publishDeviceInterface(cls, "unowned", u"\\\\?\\ROOT#MEDIA#0000#{x}\\b", "@none"));
    const HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Gives 64 * 8 = 512 bytes, the size passed to the detail call, with alignment suitable for
    // the structure.
    std::vector<std::uint64_t> storage(64);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    for (DWORD index = 0; index < 2; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data));
        // The size of the structure's fixed part on 64-bit Windows, not of the whole buffer, which
        // is passed separately.
        detail->cbSize = 8;
        SP_DEVINFO_DATA device = element();
        const BOOL ok = SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 512, nullptr, &device);
        if (index == 0) {
            ASSERT_TRUE(ok);
            WCHAR id[32] = {};
            ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 32, nullptr));
            EXPECT_EQ(std::u16string(id), u"ROOT\\MEDIA\\0000");
        } else {
            // Because the call also asks for the device, an interface without an owner makes the
            // whole call fail.
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace kova::platform
