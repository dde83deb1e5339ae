/*
 * Checks how the KOVA endpoints are picked out of a simulated audio world, put in order, matched
 * to cables, cached and logged. The assignment and order tests feed hand-built candidates to
 * sortCandidates and assignCables, while the others change the world and then call
 * enumerateEndpoints or discoverEndpoints. enumerateEndpoints reads the world each time;
 * discoverEndpoints may answer from a cache, so a change to the world shows there only after the
 * cache is dropped or has expired.
 */
#include "engine/driver/endpoint_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/driver/endpoint_properties.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "kova/platform/clock.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;
using endpoint_control::EndpointCandidate;
using endpoint_control::EndpointInfo;

// Adds nothing to the base fixture: a test that needs the virtual endpoints installs them itself,
// because one test runs without them.
class EndpointDiscoveryTest : public AudioWorldTest {};

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(EndpointDiscoveryTest, TwentyEndpointsFoundAndOrderedWhateverTheirState) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{speakers}", u"Speakers")));
    const p::DWORD states[] = {p::DEVICE_STATE_ACTIVE, p::DEVICE_STATE_DISABLED, p::DEVICE_STATE_UNPLUGGED,
                            p::DEVICE_STATE_NOTPRESENT};
    // The capture side is shifted by one state, so the two endpoints of a cable always differ.
    // Cable 3, for example, is not present for render but active for capture.
    for (unsigned cable = 0; cable < 10; ++cable) {
        ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(cable, 0), states[cable % 4]));
        ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(cable, 1), states[(cable + 1) % 4]));
    }
    bool complete = false;
    const std::vector<EndpointInfo> records = endpoint_control::discoverEndpoints(&complete);
    EXPECT_TRUE(complete);
    // The physical speakers are left out, and disabled, unplugged and not-present endpoints are
    // kept.
    ASSERT_EQ(records.size(), 20u);
    for (unsigned i = 0; i < 20; ++i) {
        const EndpointInfo& r = records[i];
        // Records come as ten render entries followed by ten capture entries, each in cable order:
        // index 13 is capture cable 3, whose state is states[(3 + 1) % 4], active.
        const unsigned direction = i / 10;
        const unsigned cable = i % 10;
        EXPECT_EQ(r.direction, direction);
        EXPECT_EQ(r.cable, cable);
        EXPECT_EQ(r.endpointId, sa::virtualEndpointId(cable, direction));
        EXPECT_EQ(r.state, states[(cable + direction) % 4]);
        EXPECT_EQ(r.active, r.state == p::DEVICE_STATE_ACTIVE);
        EXPECT_EQ(r.name, sa::defaultEndpointName(cable, direction) + u" (KOVA Virtual Audio Device)");
        EXPECT_EQ(r.interfaceName, u"KOVA Virtual Audio Device");
    }
    const std::optional<EndpointInfo> found = endpoint_control::findEndpoint(7, 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->endpointId, sa::virtualEndpointId(7, 1));
    EXPECT_FALSE(endpoint_control::findEndpoint(10, 0));
}

// By default a candidate claims no cable: 0xFFFFFFFF means that it has no cable property, and the
// name "Line" holds no cable number. A test then sets only what it is about.
EndpointCandidate candidate(const char16_t* id, std::uint32_t state, std::uint32_t property = 0xFFFFFFFFu,
                            const char16_t* name = u"Line", bool sameDevnode = true) {
    EndpointCandidate c;
    c.endpointId = id;
    c.name = name;
    c.state = state;
    c.cableProperty = property;
    c.sameDevnode = sameDevnode;
    return c;
}

// Expected cables are listed by id, so the rows need not follow the sorted order.
struct AssignmentCase {
    const char* label;
    std::uint32_t direction;
    std::vector<EndpointCandidate> candidates;
    std::vector<std::pair<std::u16string, int>> expected;  // id -> cable (-1 none)
};

// A cable is given by the property first, then by the number in the name, and last to live
// endpoints without either, which take the lowest free cable in sorted order.
TEST_F(EndpointDiscoveryTest, CableAssignmentByPropertyNameAndOrder) {
    constexpr std::uint32_t A = p::DEVICE_STATE_ACTIVE, D = p::DEVICE_STATE_DISABLED, U = p::DEVICE_STATE_UNPLUGGED,
                            N = p::DEVICE_STATE_NOTPRESENT;
    std::vector<EndpointCandidate> eleven;
    std::vector<std::pair<std::u16string, int>> elevenExpected;
    // The ids run from id-a to id-k. The first ten claim cables 0 to 9 and the eleventh claims 3
    // again, so no cable is free for it.
    for (int i = 0; i < 11; ++i) {
        std::u16string id = u"id-" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        eleven.push_back(candidate(id.c_str(), A, i < 10 ? static_cast<std::uint32_t>(i) : 3u));
        elevenExpected.push_back({id, i < 10 ? i : -1});
    }
    // Names count from 1, so "KOVA Output 9" means cable 8. In the first row c wins cable 3
    // because it is on the same device, although b has the lower id; its property also beats its
    // name, which would give cable 4. The loser b is live and takes cable 0. In the row about a
    // taken cable, b is unplugged, so it gets no other cable in place of 2.
    const AssignmentCase cases[] = {
        {"two claim cable 3: same device first",
         0,
         {candidate(u"b", A, 3, u"Line", false), candidate(u"c", A, 3, u"KOVA Output 5")},
         {{u"c", 3}, {u"b", 0}}},
        {"two claim cable 3: active before disabled",
         0,
         {candidate(u"a", D, 3), candidate(u"z", A, 3, u"KOVA Output 2")},
         {{u"z", 3}, {u"a", 0}}},
        {"two claim cable 3: lower id first; the other by name",
         0,
         {candidate(u"y", A, 3, u"KOVA Output 9"), candidate(u"x", A, 3)},
         {{u"x", 3}, {u"y", 8}}},
        {"capture names: 10 gives cable 9, 0, 11 and 1234 nothing",
         1,
         {candidate(u"a", U, 0xFFFFFFFF, u"KOVA Input 10"), candidate(u"b", U, 0xFFFFFFFF, u"KOVA Input 0"),
          candidate(u"c", U, 0xFFFFFFFF, u"KOVA Input 11"), candidate(u"d", U, 0xFFFFFFFF, u"KOVA Input 1234"),
          candidate(u"e", U, 0xFFFFFFFF, u"KOVA Output 3")},
         {{u"a", 9}, {u"b", -1}, {u"c", -1}, {u"d", -1}, {u"e", -1}}},
        {"name prefix is case-sensitive and needs a digit",
         0,
         {candidate(u"a", U, 0xFFFFFFFF, u"kova output 3"), candidate(u"b", U, 0xFFFFFFFF, u"KOVA Output x3"),
          candidate(u"c", U, 0xFFFFFFFF, u"My KOVA Output 4 (KOVA Virtual Audio Device)")},
         {{u"a", -1}, {u"b", -1}, {u"c", 3}}},
        {"a taken cable is not given by name again",
         0,
         {candidate(u"a", A, 2), candidate(u"b", U, 0xFFFFFFFF, u"KOVA Output 3")},
         {{u"a", 2}, {u"b", -1}}},
        {"interface-name-only endpoints: live ones by id order, unplugged and ghosts nothing",
         0,
         {candidate(u"m", U), candidate(u"k", D), candidate(u"j", A), candidate(u"g", N), candidate(u"h", A, 0)},
         {{u"h", 0}, {u"j", 1}, {u"k", 2}, {u"m", -1}, {u"g", -1}}},
        {"an eleventh render candidate gets nothing", 0, eleven, elevenExpected},
    };
    for (const AssignmentCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<EndpointCandidate> sorted = c.candidates;
        // assignCables settles rival claims by position, so the list must be sorted first. Its
        // result runs parallel to the sorted list.
        endpoint_control::sortCandidates(sorted);
        const std::vector<int> cables = endpoint_control::assignCables(sorted, c.direction);
        ASSERT_EQ(cables.size(), sorted.size());
        for (const auto& [id, cable] : c.expected) {
            // Without this flag, an expected id that matches no candidate would pass unnoticed.
            bool seen = false;
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (sorted[i].endpointId != id) continue;
                seen = true;
                EXPECT_EQ(cables[i], cable) << narrow(id);
            }
            EXPECT_TRUE(seen) << narrow(id);
        }
    }
}

// Unplugged sorts before not present, although its value 0x8 is larger than 0x4, so comparing the
// raw state values would not give this order.
TEST_F(EndpointDiscoveryTest, CandidateOrderIsDeviceThenStateThenId) {
    std::vector<EndpointCandidate> list = {
        candidate(u"b", p::DEVICE_STATE_NOTPRESENT), candidate(u"a", p::DEVICE_STATE_UNPLUGGED),
        candidate(u"c", p::DEVICE_STATE_ACTIVE, 0xFFFFFFFF, u"x", false), candidate(u"d", p::DEVICE_STATE_DISABLED),
        candidate(u"ab", p::DEVICE_STATE_ACTIVE), candidate(u"a", p::DEVICE_STATE_ACTIVE)};
    endpoint_control::sortCandidates(list);
    std::vector<std::u16string> ids;
    for (const auto& c : list) ids.push_back(c.endpointId);
    // Read from the left: the active a and ab, the disabled d, the unplugged a, the not-present b,
    // and last c, which is active but on another device.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"a", u"ab", u"d", u"a", u"b", u"c"}));
}

TEST_F(EndpointDiscoveryTest, ForeignDeviceNodeSortsLastAndIsWarnedOnce) {
    endpoint_control::setBoundDevnodeKey(u"ROOT#MEDIA#0000");
    // The key is stored in lower case, so the spelling passed in does not matter.
    EXPECT_EQ(endpoint_control::boundDevnodeKey(), u"root#media#0000");
    ASSERT_TRUE(sa::installVirtualEndpoints());
    // A duplicate device instance publishes another cable 2 render endpoint first in id order.
    sa::VirtualEndpointOptions foreign;
    foreign.devnodeKey = u"root#media#0001";
    as::DeviceDeclaration twin = sa::virtualEndpointDeclaration(2, 0, foreign);
    // This id sorts ahead of the regular ones, so on id alone the twin would win cable 2; only its
    // foreign device node puts it behind.
    twin.id = u"{0.0.0.00000000}.{00000000-twin}";
    ASSERT_TRUE(as::addDevice(twin));
    ASSERT_TRUE(as::setProperty(twin.id, EndpointCableIndexProperty, {p::VT_I4, 2, {}}));
    // One endpoint whose topology cannot be read counts as foreign too.
    ASSERT_TRUE(as::injectFault({as::Call::GetConnector, sa::virtualEndpointId(5, 1), -1, p::E_FAIL, 0, -1}));
    EngineLogCapture log;
    std::vector<EndpointInfo> records = endpoint_control::enumerateEndpoints(nullptr);
    // A second run over the same world, so that the warning count below can show that it is not
    // repeated.
    endpoint_control::enumerateEndpoints(nullptr);
    ASSERT_EQ(records.size(), 20u);
    // Index 2 is render cable 2, which stays with the endpoint on the bound device. The twin finds
    // all ten render cables taken and is missing from the 20 records.
    EXPECT_EQ(records[2].endpointId, sa::virtualEndpointId(2, 0));
    EXPECT_EQ(records[15].endpointId, sa::virtualEndpointId(5, 1));  // alone for its cable, so it keeps it
    const std::string text = log.text();
    // The two are the twin and capture cable 5, whose device could not be read.
    EXPECT_EQ(count(text, "[endpoint_control] WARNING: 2 live KOVA endpoint(s) belong to a DIFFERENT devnode than "
                          "the engine's (root#media#0000) \xE2\x80\x94 duplicate KOVA device instance present; "
                          "reinstall (the installer prunes duplicates)\n"),
              1u)
        << text;
    // The figures in brackets count candidates, twin included, so 11 and 10 add up to one more
    // than the 20 that hold a cable.
    EXPECT_NE(text.find("discovered 20 KOVA endpoint(s) (11 render, 10 capture)"), std::string::npos);
}

TEST_F(EndpointDiscoveryTest, CachesCompleteAnswersForTwoSeconds) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(endpoint_control::discoverEndpoints()[0].active);
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(0, 0), p::DEVICE_STATE_DISABLED));
    bool complete = false;
    EXPECT_TRUE(endpoint_control::discoverEndpoints(&complete)[0].active);  // cached
    EXPECT_TRUE(complete);
    endpoint_control::invalidateEndpointCache();
    EXPECT_FALSE(endpoint_control::discoverEndpoints()[0].active);
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(0, 0), p::DEVICE_STATE_ACTIVE));
    // The lookup above cached the disabled state, so switching the endpoint back to active does
    // not show yet.
    EXPECT_FALSE(endpoint_control::discoverEndpoints()[0].active);
    // Slightly longer than the two-second life of the cache.
    platform::Sleep(2050);
    EXPECT_TRUE(endpoint_control::discoverEndpoints()[0].active);
}

TEST_F(EndpointDiscoveryTest, IncompleteEnumerationIsReturnedButNotCached) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::injectFault({as::Call::EnumAudioEndpoints, u"", p::eCapture, p::E_OUTOFMEMORY, 0, -1}));
    // Starts as true, so the call has to write false itself.
    bool complete = true;
    std::vector<EndpointInfo> records = endpoint_control::discoverEndpoints(&complete);
    EXPECT_FALSE(complete);
    // Only the capture half fails, and the ten render records are still handed out.
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records.back().direction, 0u);
    as::clearFaults();
    // Asked again at once: had the partial list been cached, this would return ten records.
    records = endpoint_control::discoverEndpoints(&complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(records.size(), 20u);

    // The cached complete list survives a later incomplete enumeration.
    ASSERT_TRUE(as::injectFault({as::Call::CreateEnumerator, u"", -1, p::E_FAIL, 0, -1}));
    EngineLogCapture log;
    // enumerateEndpoints does not fall back on the cache, so it returns nothing while the fault
    // holds; discoverEndpoints below still gives the full list.
    EXPECT_TRUE(endpoint_control::enumerateEndpoints(&complete).empty());
    EXPECT_FALSE(complete);
    EXPECT_TRUE(log.has("[endpoint_control] CoCreateInstance(IMMDeviceEnumerator) failed: 0x80004005\n"));
    records = endpoint_control::discoverEndpoints(&complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(records.size(), 20u);
}

TEST_F(EndpointDiscoveryTest, WithoutTheDriverThePropertiesAreDumpedEverySixteenthTime) {
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{speakers}", u"Speakers")));
    ASSERT_TRUE(as::addDevice(sa::physicalInput(u"{0.0.1.00000000}.{mic}", u"Mic")));
    EngineLogCapture log;
    // Seventeen empty runs are the fewest that show the spacing: the properties are dumped on run
    // 1 and again on run 17, which makes the two copies counted below.
    for (int i = 0; i < 17; ++i) EXPECT_TRUE(endpoint_control::enumerateEndpoints(nullptr).empty());
    const std::string text = log.text();
    EXPECT_EQ(count(text, "[endpoint_control] 0 KOVA endpoints matched out of 2 enumerated \xE2\x80\x94 dumping "
                          "properties:\n"),
              2u);
    EXPECT_EQ(count(text, "[endpoint_control]   render  [0] desc=Speakers / fname=Speakers (Sim HD Audio) / if=Sim "
                          "HD Audio\n"),
              2u);
    EXPECT_EQ(count(text, "[endpoint_control]   capture [0] desc=Mic / fname=Mic (Sim USB Audio) / if=Sim USB Audio\n"),
              2u);
    EXPECT_EQ(endpoint_control::emptyDiscoveryCount(), 17u);
}

TEST_F(EndpointDiscoveryTest, ListIsLoggedOnlyWhenItChanges) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(4, 1), p::DEVICE_STATE_DISABLED));
    // With no friendly name of its own the endpoint shows only the interface part, and it must
    // still be listed as cable 4.
    ASSERT_TRUE(sa::driverSetEndpointFriendlyName(sa::virtualEndpointId(4, 1), u""));
    EngineLogCapture log;
    endpoint_control::enumerateEndpoints(nullptr);
    endpoint_control::enumerateEndpoints(nullptr);
    // Only a state changes here, not the number of endpoints, and that is enough for the list to
    // be logged again.
    ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(4, 1), p::DEVICE_STATE_ACTIVE));
    endpoint_control::enumerateEndpoints(nullptr);
    const std::string text = log.text();
    // Three runs give two lists, because the second run found nothing new. Disabled endpoints are
    // included in the totals.
    EXPECT_EQ(count(text, "[endpoint_control] discovered 20 KOVA endpoint(s) (10 render, 10 capture)\n"), 2u);
    EXPECT_NE(text.find("[endpoint_control]   capture cable 4: \" (KOVA Virtual Audio Device)\" hidden endpointId=" +
                        narrow(sa::virtualEndpointId(4, 1)) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[endpoint_control]   render  cable 0: \"KOVA Output 1 (KOVA Virtual Audio Device)\" VISIBLE "
                        "endpointId=" +
                        narrow(sa::virtualEndpointId(0, 0)) + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kova::audio_test
