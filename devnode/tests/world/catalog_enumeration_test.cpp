/*
 * Checks enumerateCatalog against a simulated audio service that SetUp fills with twenty
 * endpoints, ten cables in two flows. A test changes the service with foreign devices, altered
 * properties or injected faults, takes a snapshot, and compares its lists and error text. The
 * third argument switches on a comparison with the caller's list of present device instances; the
 * tests that don't need it pass an empty list and false. The last two tests look at COM instead:
 * the call must leave the thread's apartment as it found it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "devnode/catalog_audit.h"
#include "devnode/tests/world/device_world_fixture.h"
#include "kova/platform/com.h"

namespace kova::devnode::test {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

class CatalogEnumerationTest : public DeviceWorldTest {
protected:
    void SetUp() override { addEndpoints(); }

    // The ASSERTs return from this helper only, so after a failure here the calling test runs on
    // without the device or its property.
    static void addForeign(const std::u16string& id, const std::u16string& connected, as::PropertyValue cable) {
        as::DeviceDeclaration d;
        d.id = id;
        d.connectedDeviceId = connected;
        ASSERT_TRUE(as::addDevice(d));
        ASSERT_TRUE(as::setProperty(id, sa::kCableIndexKey, cable));
    }
};

TEST_F(CatalogEnumerationTest, EachCatalogHasItsProductEndpoints) {
    // There is no column for ok, because the loop derives it from an empty error text. A count can
    // stand beside an error: a failed snapshot keeps what was read up to then.
    struct Row {
        const char* name;
        std::function<void()> change;
        std::size_t count;
        std::u16string error;
    };
    const std::u16string render3 = sa::virtualEndpointId(3, 0);
    // Some failures drop one device, others end the pass. A text property, an unreadable property
    // store or a failing topology costs cable 3 render alone, 20 - 1 = 19, without an error. A
    // failing GetId or GetState stops at that device, after render cables 0, 1 and 2, so 3. The
    // enumeration fault leaves one flow's ten. An index of 12 still counts as a product endpoint,
    // so the size stays 20 while the error is set.
    const Row rows[] = {
        {"the driver's twenty", [] {}, 20, u""},
        {"a foreign endpoint with the property",
         [] { addForeign(u"{foreign}", sa::physicalOutput(u"x", u"x").connectedDeviceId, {p::VT_UI4, 2, {}}); }, 20, u""},
        {"a connector to a longer instance",
         [] { addForeign(u"{longer}", sa::driverConnectedDeviceId(0, u"root#media#00001"), {p::VT_UI4, 2, {}}); }, 20,
         u""},
        {"VT_I4 -1 is not a product endpoint",
         [] { addForeign(u"{minus}", sa::driverConnectedDeviceId(0), {p::VT_I4, 0xFFFFFFFFu, {}}); }, 20, u""},
        {"VT_I4 3 is one",
         [&] { ASSERT_TRUE(as::setProperty(render3, sa::kCableIndexKey, {p::VT_I4, 3, {}})); }, 20, u""},
        {"a text property is not", [&] { ASSERT_TRUE(as::setProperty(render3, sa::kCableIndexKey, {p::VT_LPWSTR, 0, u"3"})); },
         19, u""},
        {"VT_UI4 12 is one, and malformed",
         [&] { ASSERT_TRUE(as::setProperty(render3, sa::kCableIndexKey, {p::VT_UI4, 12, {}})); }, 20,
         u"MMDevice catalog contains a malformed KOVA endpoint"},
        {"a twenty-first endpoint under the root",
         [] { addForeign(u"{extra}", sa::driverConnectedDeviceId(1), {p::VT_UI4, 2, {}}); }, 21,
         u"MMDevice catalog has too many KOVA endpoints"},
        {"a failing enumeration",
         [] { as::injectFault({as::Call::EnumAudioEndpoints, u"", 1, p::E_FAIL, 0, 1}); }, 10,
         u"MMDevice catalog enumeration was incomplete"},
        {"a failing GetId", [&] { as::injectFault({as::Call::GetId, render3, -1, p::E_FAIL, 0, 1}); }, 3,
         u"MMDevice catalog enumeration was incomplete"},
        {"a failing GetState", [&] { as::injectFault({as::Call::GetState, render3, -1, p::E_FAIL, 0, 1}); }, 3,
         u"MMDevice catalog enumeration was incomplete"},
        {"an unreadable property store skips the device",
         [&] { as::injectFault({as::Call::OpenPropertyStore, render3, -1, p::E_FAIL, 0, 1}); }, 19, u""},
        {"a failing topology skips the device",
         [&] { as::injectFault({as::Call::ActivateTopology, render3, -1, p::E_FAIL, 0, 1}); }, 19, u""},
    };
    for (const Row& row : rows) {
        for (const std::u16string& id : as::deviceIds()) as::removeDevice(id);
        // Faults go before the reinstall so that one left by the previous row can't disturb it.
        // The row's change comes last because the property rows need cable 3 to exist.
        as::clearFaults();
        addEndpoints();
        row.change();
        const CatalogSnapshot snapshot = enumerateCatalog(kRoot, {}, false);
        EXPECT_EQ(snapshot.endpoints.size(), row.count) << row.name;
        EXPECT_EQ(snapshot.error, row.error) << row.name;
        EXPECT_EQ(snapshot.ok, row.error.empty()) << row.name;
    }
}

TEST_F(CatalogEnumerationTest, RenderComesBeforeCaptureAndActiveIdsAreListed) {
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(4, 1), p::DEVICE_STATE_DISABLED));
    const CatalogSnapshot snapshot = enumerateCatalog(kRoot, {}, false);
    ASSERT_TRUE(snapshot.ok);
    // An ASSERT, because the indexes below need all twenty. Render cables fill 0 to 9 and capture
    // cables 10 to 19, so the disabled capture cable 4 sits at 10 + 4 = 14. It stays in endpoints
    // and allIds and leaves activeIds.
    ASSERT_EQ(snapshot.endpoints.size(), 20u);
    EXPECT_FALSE(snapshot.endpoints[0].capture);
    EXPECT_TRUE(snapshot.endpoints[10].capture);
    EXPECT_EQ(snapshot.endpoints[14].cable, 4u);
    EXPECT_FALSE(snapshot.endpoints[14].active);
    EXPECT_EQ(snapshot.allIds.size(), 20u);
    EXPECT_EQ(snapshot.activeIds.size(), 19u);
    EXPECT_TRUE(snapshot.activeInstanceIds.empty());  // only for the present comparison
}

TEST_F(CatalogEnumerationTest, ThePresentComparisonMatchesTheActiveEndpoints) {
    std::vector<std::u16string> present;
    for (unsigned flow = 0; flow < 2; ++flow) {
        for (unsigned cable = 0; cable < 10; ++cable) present.push_back(u"swd\\mmdevapi\\" + sa::virtualEndpointId(cable, flow));
    }
    CatalogSnapshot snapshot = enumerateCatalog(kRoot, present, true);
    EXPECT_TRUE(snapshot.ok) << platform::narrow(snapshot.error);
    EXPECT_EQ(snapshot.activeInstanceIds.size(), 20u);
    // Drops capture cable 9, which leaves 19 present ids against 20 active endpoints.
    present.pop_back();
    snapshot = enumerateCatalog(kRoot, present, true);
    EXPECT_EQ(snapshot.error,
              u"ACTIVE MMDevice catalog does not match the exact problem-free started present AudioEndpoint children");
    // With no active endpoint at all the comparison passes.
    for (const std::u16string& id : as::deviceIds()) as::setDeviceState(id, p::DEVICE_STATE_DISABLED);
    // The present list still holds nineteen ids, so this is not a match of two empty lists.
    snapshot = enumerateCatalog(kRoot, present, true);
    EXPECT_TRUE(snapshot.ok) << platform::narrow(snapshot.error);
}

TEST_F(CatalogEnumerationTest, AThreadInAnotherApartmentKeepsIt) {
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED), p::S_OK);
    // Taken after this thread's own CoInitializeEx and compared before its CoUninitialize, so the
    // difference belongs to enumerateCatalog. A CoInitializeEx refused over the apartment model
    // adds no count; balancing it would take the thread's single count to zero and close its
    // apartment.
    const p::ComProcessCounts before = p::comProcessCounts();
    const CatalogSnapshot snapshot = enumerateCatalog(kRoot, {}, false);
    EXPECT_TRUE(snapshot.ok) << platform::narrow(snapshot.error);
    EXPECT_EQ(snapshot.endpoints.size(), 20u);
    const p::ComApartmentRecord apartment = p::comApartmentOfThisThread();
    EXPECT_EQ(apartment.model, p::ComApartmentRecord::SingleThreaded);
    EXPECT_EQ(apartment.initCount, 1u);
    EXPECT_EQ(p::comProcessCounts().uninitializeCalls, before.uninitializeCalls);
    p::CoUninitialize();
}

TEST_F(CatalogEnumerationTest, AJoinedApartmentIsLeftAgain) {
    const p::ComProcessCounts before = p::comProcessCounts();
    ASSERT_TRUE(enumerateCatalog(kRoot, {}, false).ok);
    EXPECT_EQ(p::comProcessCounts().initializeCalls - before.initializeCalls, 1u);
    EXPECT_EQ(p::comProcessCounts().uninitializeCalls - before.uninitializeCalls, 1u);
    EXPECT_EQ(p::comApartmentOfThisThread().model, p::ComApartmentRecord::None);
    as::injectFault({as::Call::CreateEnumerator, u"", -1, p::E_FAIL, 0, 1});
    EXPECT_EQ(enumerateCatalog(kRoot, {}, false).error, u"MMDevice enumerator unavailable");
    // The earlier counts still serve as the base, so 2 is one uninitialize from the successful
    // call and one from the call that failed at the enumerator. The error exit has to leave the
    // apartment too.
    EXPECT_EQ(p::comProcessCounts().uninitializeCalls - before.uninitializeCalls, 2u);
}

}  // namespace
}  // namespace kova::devnode::test
