// The CLAP parameter bridge over a table of parameters that this file serves through
// "clap.params", as a plug-in would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/hosting/clap/clap_param_bridge.h"

namespace kova::clap {
namespace {

// One parameter as the pretend plug-in reports it. Tests edit these between calls to the bridge to
// act as a plug-in whose parameters change.
struct Spec {
    clap_id id;
    std::uint32_t flags;
    double min, max, def, value;
    std::string name;
    std::set<int> emptyTexts;  // stepped values whose text is empty
};

// The callbacks below read this table and ignore the plug-in pointer they are given, so it has to
// be global. The fixture empties it before each test.
std::vector<Spec> gSpecs;
clap_plugin gPlugin{};

std::uint32_t specCount(const clap_plugin*) { return static_cast<std::uint32_t>(gSpecs.size()); }

// Answers for a position in the table, not for an id. The cookie is the position plus one, so it
// is not null even for the first parameter, and a test can tell from an event which parameter it
// belongs to.
bool specInfo(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
    if (index >= gSpecs.size()) return false;
    const Spec& s = gSpecs[index];
    // Clears the fields that the table does not supply, such as the module path.
    std::memset(info, 0, sizeof *info);
    info->id = s.id;
    info->flags = s.flags;
    info->cookie = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index + 1));
    std::snprintf(info->name, sizeof info->name, "%s", s.name.c_str());
    info->min_value = s.min;
    info->max_value = s.max;
    info->default_value = s.def;
    return true;
}

// Looks up by id and takes the first match, so with duplicate ids the first entry's value is
// reported. The value may be NaN when a test wants that.
bool specValue(const clap_plugin*, clap_id id, double* value) {
    for (const Spec& s : gSpecs)
        if (s.id == id) {
            *value = s.value;
            return true;
        }
    return false;
}

// Gives texts such as "t2" for 2 and "t0.5" for 0.5, so a different value normally has a different
// text. The range test must come before the cast, because converting a double that does not fit to
// int is undefined. NaN fails that test as well.
bool specText(const clap_plugin*, clap_id id, double value, char* out, std::uint32_t size) {
    for (const Spec& s : gSpecs)
        // Rows ask for texts of values far outside int's range too.
        if (s.id == id && std::fabs(value) < 1e9 && s.emptyTexts.count(static_cast<int>(value)) != 0) {
            out[0] = '\0';
            return true;
        }
    std::snprintf(out, size, "t%g", value);
    return true;
}

// The two null entries are text_to_value and flush, so the bridge calls tested here have to work
// without them.
const clap_plugin_params kParams{specCount, specInfo, specValue, specText, nullptr, nullptr};

// A plain continuous parameter from 0 to 1 with default 0.5, named after its id, so knob(1)
// becomes "K1".
Spec knob(clap_id id, double value = 0.5) { return Spec{id, 0, 0.0, 1.0, 0.5, value, "K" + std::to_string(id), {}}; }

class ClapParamBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { gSpecs.clear(); }
    // With infoRescan set, the bridge accepts the new list if the ids are the same as before, and
    // otherwise reports through changed. Without it the list is built anew.
    bool rebuild(bool infoRescan = false, bool* changed = nullptr) {
        return bridge.rebuildParamList(&gPlugin, &kParams, infoRescan, changed);
    }
    // Needs a successful rebuild first and an index within the list. Tests compare the returned
    // pointers to see whether an adapter was reused.
    ParamAdapter* adapter(std::uint32_t i) { return (*bridge.current())[i]; }
    ClapParamBridge bridge;
};

TEST_F(ClapParamBridgeTest, AtMost4096AreRead) {
    // Offers 904 more than the bridge takes. The surplus is dropped and the rebuild still
    // succeeds.
    for (clap_id i = 0; i < 5000; ++i) gSpecs.push_back(knob(i + 1));
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(bridge.size(), 4096u);
}

TEST_F(ClapParamBridgeTest, UnusableParametersAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two of these entries are usable: the first knob and the one with id 8. Indices in the bridge
    // count the kept parameters, so id 8 ends up at index 1.
    gSpecs = {knob(1),
              knob(1),  // duplicate: the first only
              Spec{2, CLAP_PARAM_IS_HIDDEN, 0, 1, 0, 0, "hidden", {}},
              Spec{3, CLAP_PARAM_IS_READONLY, 0, 1, 0, 0, "ro", {}},
              Spec{4, 0, nan, 1, 0, 0, "nan min", {}},
              Spec{5, 0, 0, nan, 0, 0, "nan max", {}},
              Spec{6, 0, 0, 1, nan, 0, "nan default", {}},
              Spec{7, 0, 2, 1, 1, 1, "min > max", {}},
              Spec{CLAP_INVALID_ID, 0, 0, 1, 0, 0, "invalid", {}},
              Spec{8, 0, -1e300, 1e300, 5e299, nan, "", {}}};
    ASSERT_TRUE(rebuild());
    ASSERT_EQ(bridge.size(), 2u);
    EXPECT_STREQ(bridge.parameter(0)->id, "clap:1");
    EXPECT_STREQ(bridge.parameter(0)->name, "K1");
    const PluginParam* wide = bridge.parameter(1);
    EXPECT_STREQ(wide->id, "clap:8");
    EXPECT_STREQ(wide->name, "clap:8");  // an empty name shows the id
    // The bounds of -1e300 and 1e300 do not fit a float. They are limited to the largest finite
    // values, because a plain conversion could not represent them.
    EXPECT_EQ(wide->min, -std::numeric_limits<float>::max());
    EXPECT_EQ(wide->max, std::numeric_limits<float>::max());
    EXPECT_EQ(wide->value, wide->defaultValue);  // a NaN value takes the default
}

TEST_F(ClapParamBridgeTest, SteppedParameters) {
    // The number of steps decides how each is shown: 0 to 1 is a toggle, 0 to 2 a select with
    // three labels. The range 0 to 200 has 201 values and gets no labels. In the last one the text
    // of value 2 is empty, which drops all of its labels and not just that one.
    gSpecs = {Spec{1, CLAP_PARAM_IS_STEPPED, 0, 1, 0, 0, "toggle", {}},
              Spec{2, CLAP_PARAM_IS_STEPPED, 0, 2, 0, 1, "select", {}},
              Spec{3, CLAP_PARAM_IS_STEPPED, 0, 200, 0, 0, "wide", {}},
              Spec{4, CLAP_PARAM_IS_STEPPED, 0, 3, 0, 0, "gap", {2}}};
    ASSERT_TRUE(rebuild());
    const PluginParam* toggle = bridge.parameter(0);
    EXPECT_EQ(toggle->shownAs, ParamShownAs::Toggle);
    EXPECT_EQ(toggle->curve, ParamCurve::Stepped);
    EXPECT_EQ(toggle->stepSize, 1.0f);
    EXPECT_EQ(toggle->enumCount, 2u);
    const PluginParam* select = bridge.parameter(1);
    EXPECT_EQ(select->shownAs, ParamShownAs::Select);
    ASSERT_EQ(select->enumCount, 3u);
    // The range starts at 0, so label 2 is the text the plug-in gave for the value 2.
    EXPECT_STREQ(select->enumLabels[2], "t2");
    EXPECT_EQ(bridge.parameter(2)->enumCount, 0u);
    EXPECT_EQ(bridge.parameter(3)->enumCount, 0u);
    EXPECT_EQ(bridge.parameter(3)->enumLabels, nullptr);
}

TEST_F(ClapParamBridgeTest, LabelsShareABudgetOf4096PerRebuild) {
    // Each range of 0 to 127 needs 128 labels, so 33 parameters ask for 4224. The first 32 use up
    // the budget exactly, and the last gets no labels but stays in the list.
    for (clap_id i = 0; i < 33; ++i) gSpecs.push_back(Spec{i + 1, std::uint32_t{CLAP_PARAM_IS_STEPPED}, 0, 127, 0, 0, "s", {}});
    ASSERT_TRUE(rebuild());
    std::uint32_t labelled = 0;
    for (std::uint32_t i = 0; i < bridge.size(); ++i) labelled += bridge.parameter(i)->enumCount != 0 ? 1u : 0u;
    EXPECT_EQ(labelled, 32u);  // 32 x 128 = 4096
    EXPECT_EQ(bridge.parameter(32)->enumCount, 0u);
}

TEST_F(ClapParamBridgeTest, TwoEngineSetsBeforeABlockSendOneEventWithTheLastValue) {
    gSpecs = {knob(1), knob(2)};
    ASSERT_TRUE(rebuild());
    // The event slots are sized from the current list, so this comes after the rebuild and before
    // events are queued.
    bridge.sizeEventSlots();
    // Values just read from the plug-in are not sent back to it.
    EXPECT_EQ(bridge.queueHostChanges(), 0u);
    bridge.parameter(1)->setClamped(0.1f);
    bridge.parameter(1)->setClamped(0.9f);
    // Clearing empties the event list but not the record of what the engine has set, so the change
    // is still sent below.
    bridge.clearQueuedEvents();
    ASSERT_EQ(bridge.queueHostChanges(), 1u);
    const auto* e = reinterpret_cast<const clap_event_param_value*>(bridge.inputEvents()->get(bridge.inputEvents(), 0));
    // The size of a parameter value event on a 64-bit platform, including its padding.
    EXPECT_EQ(e->header.size, 56u);
    EXPECT_EQ(e->header.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(e->param_id, 2u);
    // The second table entry has the cookie 2, so the event carries the cookie of its own
    // parameter.
    EXPECT_EQ(e->cookie, reinterpret_cast<void*>(2));
    // In CLAP, -1 is the wildcard, so the change applies to the parameter as a whole and not to a
    // single note.
    EXPECT_EQ(e->note_id, -1);
    EXPECT_EQ(e->key, -1);
    EXPECT_FLOAT_EQ(static_cast<float>(e->value), 0.9f);
    EXPECT_EQ(bridge.inputEvents()->get(bridge.inputEvents(), 1), nullptr);
    bridge.clearQueuedEvents();
    // Queuing consumed the change, so the next block has nothing to send.
    EXPECT_EQ(bridge.queueHostChanges(), 0u);
}

TEST_F(ClapParamBridgeTest, PluginPushes) {
    gSpecs = {knob(1), knob(2)};
    ASSERT_TRUE(rebuild());
    bridge.sizeEventSlots();
    const clap_output_events* out = bridge.outputEvents();
    clap_event_param_value e{};
    // The fields are size, time, event space, type and flags.
    e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = 1;
    e.value = 0.3;
    EXPECT_TRUE(out->try_push(out, &e.header));
    EXPECT_FLOAT_EQ(bridge.parameter(0)->value, 0.3f);
    EXPECT_EQ(bridge.queueHostChanges(), 0u);  // not echoed

    // Refused because the value is not finite. The next three pushes are refused for an unknown
    // id, a foreign event space and a null event.
    e.value = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(out->try_push(out, &e.header));
    e.value = 0.4;
    e.param_id = 99;
    EXPECT_FALSE(out->try_push(out, &e.header));
    e.param_id = 1;
    e.header.space_id = 7;
    EXPECT_FALSE(out->try_push(out, &e.header));
    EXPECT_FALSE(out->try_push(out, nullptr));
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    // The value lies at offset 48 in the event, so 40 bytes cannot contain it.
    e.header.size = 40;  // too small: accepted, ignored
    EXPECT_TRUE(out->try_push(out, &e.header));
    e.header.size = sizeof e;
    e.header.type = CLAP_EVENT_NOTE_ON;  // another core type: accepted, ignored
    EXPECT_TRUE(out->try_push(out, &e.header));
    // The later events for this parameter carried 0.4, so a reading of 0.3 shows that none of them
    // was applied.
    EXPECT_FLOAT_EQ(bridge.parameter(0)->value, 0.3f);
}

TEST_F(ClapParamBridgeTest, InfoRescanKeepingIdsKeepsTheEngineValues) {
    gSpecs = {knob(1), knob(2)};
    ASSERT_TRUE(rebuild());
    bridge.parameter(0)->setClamped(0.8f);
    gSpecs[0].name = "renamed";
    // Starts as true, so that the check below proves the bridge wrote false.
    bool changed = true;
    ASSERT_TRUE(rebuild(true, &changed));
    EXPECT_FALSE(changed);
    EXPECT_STREQ(bridge.parameter(0)->name, "renamed");
    // The plug-in still reports 0.5. In a rescan of the descriptions, the value set by the engine
    // wins over it.
    EXPECT_FLOAT_EQ(bridge.parameter(0)->value, 0.8f);
    // The new adapters send their values with the next block.
    bridge.sizeEventSlots();
    EXPECT_EQ(bridge.queueHostChanges(), 2u);
}

TEST_F(ClapParamBridgeTest, InfoRescanWithAddedOrRemovedIdsReportsAChange) {
    gSpecs = {knob(1), knob(2)};
    ASSERT_TRUE(rebuild());
    const ClapParamList* before = bridge.current();
    // One id removed, one added, and one replaced. In the last case the count stays at two, so
    // comparing sizes would not be enough to notice it.
    for (const auto& specs : {std::vector<Spec>{knob(1)}, std::vector<Spec>{knob(1), knob(2), knob(3)},
                              std::vector<Spec>{knob(1), knob(5)}}) {
        gSpecs = specs;
        bool changed = false;
        EXPECT_FALSE(rebuild(true, &changed));
        EXPECT_TRUE(changed);
        // The refused rescan leaves the list in place. Since none of the three is accepted, the
        // same pointer holds for the whole loop.
        EXPECT_EQ(bridge.current(), before);
    }
}

TEST_F(ClapParamBridgeTest, AFullRebuildWithNothingChangedReusesTheAdapters) {
    gSpecs = {knob(1), knob(2)};
    ASSERT_TRUE(rebuild());
    ParamAdapter* a0 = adapter(0);
    ParamAdapter* a1 = adapter(1);
    const ClapParamList* before = bridge.current();
    ASSERT_TRUE(rebuild());
    EXPECT_NE(bridge.current(), before);  // a new list...
    EXPECT_EQ(adapter(0), a0);             // ...of the same adapters
    EXPECT_EQ(adapter(1), a1);
    // Still 2 and not 4, because an adapter shared by two lists is counted once.
    EXPECT_EQ(bridge.retainedAdapters(), 2u);
    // A value whose text differs describes the parameter differently: a new adapter.
    gSpecs[1].value = 0.7;
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(adapter(0), a0);
    EXPECT_NE(adapter(1), a1);
    EXPECT_FLOAT_EQ(adapter(1)->value(), 0.7f);
    EXPECT_EQ(before->size(), 2u);  // the old list is still alive
}

TEST_F(ClapParamBridgeTest, RetentionLimitsRefuseTheRebuild) {
    for (clap_id i = 0; i < 4096; ++i) gSpecs.push_back(knob(i + 1));
    for (int generation = 0; generation < 8; ++generation) {
        // A new name changes the description, so no adapter can be reused and each generation adds
        // 4096. Eight generations make 32768.
        for (Spec& s : gSpecs) s.name = "g" + std::to_string(generation);
        ASSERT_TRUE(rebuild());
    }
    EXPECT_EQ(bridge.retainedAdapters(), 32768u);
    const ClapParamList* before = bridge.current();
    for (Spec& s : gSpecs) s.name = "over";
    // The limit is already reached, so the rebuild is refused as a whole and the last good list
    // stays current.
    EXPECT_FALSE(rebuild());
    EXPECT_EQ(bridge.current(), before);

    // A second bridge reaches the other limit. Its single knob does not change, so the adapter is
    // reused and what adds up is the lists: 4096 are kept and the next is refused.
    ClapParamBridge lists;
    gSpecs = {knob(1)};
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(lists.rebuildParamList(&gPlugin, &kParams, false));
    const ClapParamList* last = lists.current();
    EXPECT_FALSE(lists.rebuildParamList(&gPlugin, &kParams, false));
    EXPECT_EQ(lists.current(), last);
}

TEST_F(ClapParamBridgeTest, RefreshWithoutMarkSentSendsTheValuesBack) {
    gSpecs = {knob(1)};
    ASSERT_TRUE(rebuild());
    bridge.sizeEventSlots();
    gSpecs[0].value = 0.2;
    // With false, the value read from the plug-in is taken over but still counts as unsent, so it
    // goes back with the next block.
    bridge.refreshParamValues(&gPlugin, &kParams, false);
    EXPECT_FLOAT_EQ(bridge.parameter(0)->value, 0.2f);
    EXPECT_EQ(bridge.queueHostChanges(), 1u);
    gSpecs[0].value = 0.4;
    bridge.clearQueuedEvents();
    // With true, the new value counts as known to the plug-in and no event follows.
    bridge.refreshParamValues(&gPlugin, &kParams, true);
    EXPECT_EQ(bridge.queueHostChanges(), 0u);
}

TEST_F(ClapParamBridgeTest, WithoutTheExtensionTheListIsEmpty) {
    // A plug-in without parameters is a normal case, so the rebuild succeeds with an empty list,
    // and asking for a parameter gives null.
    EXPECT_TRUE(bridge.rebuildParamList(&gPlugin, nullptr, false));
    EXPECT_EQ(bridge.size(), 0u);
    EXPECT_EQ(bridge.parameter(0), nullptr);
}

}  // namespace
}  // namespace kova::clap
