// Module loading, entry registry and class selection against the CLAP test module: each row
// is one fresh module copy with its switches, and what creation and description leave.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "engine/hosting/clap/clap_describe.h"
#include "engine/hosting/clap/clap_entry_registry.h"
#include "engine/hosting/clap/clap_metadata.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

using test::TestClapModule;

// One case of the table. The setup function edits the module's switches before the host touches
// it, and the other fields say what one creation call must report and leave. There is no field for
// whether creation succeeds, because the test derives that from the error text being empty.
struct LoadRow {
    const char* name;
    // Null when the module is wanted with its switches as they come. The test checks for this,
    // because calling an empty std::function throws.
    std::function<void(kova_tc_control&)> setup;
    // Chooses createClapInstrument over createClapEffect, and so also which kind of class counts
    // as a candidate when the host selects one.
    bool instrument;
    const char* classUid;
    const char* error;  // "" when creation succeeds
    // Read after a created plug-in has been destroyed again, so a successful row expects false
    // here too. The rows that expect true are those where a call into the module, or a read of its
    // entry, faulted.
    bool loadedAfter;
    // An init that returned true is paired with one deinit unless something faults later. A
    // refused init gives 1 and 0 with the module unloaded, while a crash after init gives 1 and 0
    // with the module still loaded.
    std::uint32_t inits;
    std::uint32_t deinits;
};

// Makes an id of exactly the given length. The terminator goes to id[length], so the buffer needs
// length + 1 bytes. The rows use it on both sides of the host's limit: 4095 characters are
// accepted and 4096 make the descriptor invalid.
void setClassId(kova_tc_control& c, std::uint32_t index, std::size_t length, char fill = 'x') {
    std::memset(c.classes[index].id, fill, length);
    c.classes[index].id[length] = '\0';
}

class ClapLoading : public ::testing::TestWithParam<LoadRow> {};

// Runs one row from load to unload. The row's name also names the module copy, which gives each
// row its own call counters and its own load state.
TEST_P(ClapLoading, CreationGivesTheTextAndLeavesTheModuleAsStated) {
    const LoadRow& row = GetParam();
#if defined(KOVA_ASAN)
    // The leak checker reads every loaded module's data at exit, and this row's module has
    // made its entry's page unreadable.
    if (std::string(row.name) == "EntryFaults") GTEST_SKIP() << "judged without the leak checker";
#endif
    test::SimWorld world;
    TestClapModule module(world, row.name);
    ASSERT_TRUE(module.ok());
    // The switches have to be set before creation, since the entry's version, its init and the
    // factory are all used during that one call.
    if (row.setup) row.setup(module.control());
    std::string error;
    bool created = false;
    // The plug-in is a local of its branch, so it is destroyed at the closing brace. The checks
    // below therefore see the state after the last user has gone, which is why the Plain row
    // expects one deinit and an unloaded module.
    if (row.instrument) {
        auto instrument = createClapInstrument(module.path(), row.classUid, 48000.0, 2, &error);
        created = instrument != nullptr;
    } else {
        auto effect = createClapEffect(module.path(), row.classUid, &error);
        created = effect != nullptr;
    }
    // The string starts empty, so a successful creation must not leave any text in it.
    EXPECT_EQ(error, row.error);
    // Ties the two results together: a null plug-in without a text fails here, and so does a
    // plug-in returned along with one.
    EXPECT_EQ(created, std::string(row.error).empty());
    EXPECT_EQ(module.loaded(), row.loadedAfter);
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_INIT), row.inits);
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), row.deinits);
}

// The rows roughly follow the order in which creation proceeds: class uid, entry version, entry
// init, factory, class count, descriptors, selection, then creating and starting the plug-in. The
// init counts show how far a row got. A bad uid gives 0 inits, so it is refused before the entry
// is initialised, while a bad descriptor gives 1 init and 1 deinit.
const LoadRow kRows[] = {
    {"Plain", nullptr, false, "", "", false, 1, 1},
    {"BadUid", nullptr, false, "vst3:abc", "invalid CLAP classUid", false, 0, 0},
    {"EmptyIdUid", nullptr, false, "clap:id:", "invalid CLAP classUid", false, 0, 0},
    {"EntryVersionZero", [](kova_tc_control& c) { c.entryVersionZero = 1; }, false, "", "incompatible CLAP version",
     false, 0, 0},
    {"EntryFaults", [](kova_tc_control& c) { c.entryVersionFaults = 1; }, false, "", "CLAP entry metadata faulted",
     true, 0, 0},
    {"InitRefused", [](kova_tc_control& c) { c.refuseEntryInit = 1; }, false, "", "clap_entry init() failed", false,
     1, 0},
    {"InitCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_ENTRY_INIT] = 1; }, false, "", "clap_entry init() failed",
     true, 1, 0},
    {"NoFactory", [](kova_tc_control& c) { c.noFactory = 1; }, false, "",
     "CLAP factory metadata is unavailable or invalid", false, 1, 1},
    {"FactoryCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_GET_FACTORY] = 1; }, false, "", "CLAP factory faulted",
     true, 1, 0},
    {"CountCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_FACTORY_COUNT] = 1; }, false, "", "CLAP factory faulted",
     true, 1, 0},
    {"Count4096", [](kova_tc_control& c) { c.classCount = 4096; }, false, "clap:id:kova.test.0",
     "module exposes multiple CLAP effect classes; explicit class selection is required", false, 1, 1},
    {"Count4097", [](kova_tc_control& c) { c.classCount = 4097; }, false, "",
     "CLAP factory metadata is unavailable or invalid", false, 1, 1},
    {"DescriptorCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_GET_DESCRIPTOR] = 1; }, false, "",
     "CLAP factory faulted while enumerating effects", true, 1, 0},
    {"InstrumentEnumCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_GET_DESCRIPTOR] = 1; }, true, "",
     "CLAP factory faulted while enumerating instruments", true, 1, 0},
    {"NullDescriptor", [](kova_tc_control& c) { c.classes[0].nullDescriptor = 1; }, false, "",
     "CLAP effect descriptor metadata is invalid", false, 1, 1},
    {"Id4095", [](kova_tc_control& c) { setClassId(c, 0, 4095); }, false, "", "", false, 1, 1},
    {"Id4096", [](kova_tc_control& c) { setClassId(c, 0, 4096); }, false, "",
     "CLAP effect descriptor metadata is invalid", false, 1, 1},
    {"Features255",
     [](kova_tc_control& c) {
         // With the next row this brackets the limit on the number of features: a class with 255
         // is still created.
         c.classes[0].features = KOVA_TC_FEATURES_COUNT;
         c.classes[0].featureCount = 255;
     },
     false, "", "", false, 1, 1},
    {"Features256",
     [](kova_tc_control& c) {
         // One feature more than the row above, and the whole descriptor is refused rather than
         // its list being cut short.
         c.classes[0].features = KOVA_TC_FEATURES_COUNT;
         c.classes[0].featureCount = 256;
     },
     false, "", "CLAP effect descriptor metadata is invalid", false, 1, 1},
    {"Feature1024",
     [](kova_tc_control& c) {
         // With the next row this brackets the limit on a feature's length. At 1024 the descriptor
         // is refused.
         c.classes[0].features = KOVA_TC_FEATURES_LONG;
         c.classes[0].featureCount = 1024;
     },
     false, "", "CLAP effect descriptor metadata is invalid", false, 1, 1},
    {"Feature1023",
     [](kova_tc_control& c) {
         // The largest accepted value, one below the row above.
         c.classes[0].features = KOVA_TC_FEATURES_LONG;
         c.classes[0].featureCount = 1023;
     },
     false, "", "", false, 1, 1},
    {"WrongCaseIsNoInstrument", [](kova_tc_control& c) { c.classes[0].features = KOVA_TC_FEATURES_WRONG_CASE; }, true,
     "", "module exposes no CLAP instrument class", false, 1, 1},
    {"NoEffect", [](kova_tc_control& c) { c.classes[0].instrument = 1; }, false, "",
     "module exposes no CLAP effect class", false, 1, 1},
    {"ExplicitInstrumentAsEffect", [](kova_tc_control& c) { c.classes[0].instrument = 1; }, false,
     "clap:id:kova.test.0", "module exposes no CLAP effect class", false, 1, 1},
    {"SameIdTwice",
     [](kova_tc_control& c) {
         // Both classes carry the id that the uid names, so even an explicit uid matches two
         // candidates. The host reports the ambiguity and does not take the first match.
         c.specCount = 2;
         std::strcpy(c.classes[0].id, "dup");
         std::strcpy(c.classes[1].id, "dup");
     },
     false, "clap:id:dup", "module exposes multiple CLAP effect classes; explicit class selection is required", false,
     1, 1},
    {"SameIdTwiceInstrument",
     [](kova_tc_control& c) {
         c.specCount = 2;
         std::strcpy(c.classes[0].id, "dup");
         std::strcpy(c.classes[1].id, "dup");
         // Both classes must be instruments here, otherwise one of them would drop out by kind and
         // the remaining one would be a unique match.
         c.classes[0].instrument = c.classes[1].instrument = 1;
     },
     true, "clap:id:dup", "module exposes multiple CLAP instrument classes; explicit class selection is required",
     false, 1, 1},
    {"DescriptorVersionZero", [](kova_tc_control& c) { c.classes[0].versionZero = 1; }, false, "",
     "incompatible plugin CLAP version", false, 1, 1},
    {"CreateCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_CREATE] = 1; }, false, "", "create_plugin/init failed",
     true, 1, 0},
    {"PluginInitRefused", [](kova_tc_control& c) { c.refuseInit = 1; }, false, "", "create_plugin/init failed", false,
     1, 1},
    {"PluginInitCrash", [](kova_tc_control& c) { c.crash[KOVA_TC_INIT] = 1; }, false, "", "create_plugin/init failed",
     true, 1, 0},
    {"DestroyAfterRefusedInitCrash",
     [](kova_tc_control& c) {
         // Refusing init makes the host destroy the plug-in, and that call then crashes. The text
         // stays that of the refused init, but the module is kept loaded without a deinit, unlike
         // in the PluginInitRefused row.
         c.refuseInit = 1;
         c.crash[KOVA_TC_DESTROY] = 1;
     },
     false, "", "create_plugin/init failed", true, 1, 0},
    {"InstrumentWithoutNotePorts",
     [](kova_tc_control& c) {
         // The class has to be an instrument to get past selection. Otherwise the row would end
         // with the text for no instrument class and not reach the port check.
         c.classes[0].instrument = 1;
         c.noNotePorts = 1;
     },
     true, "", "CLAP instrument has unsupported audio/note ports or failed activation", false, 1, 1},
    {"InstrumentWithoutAudioPorts",
     [](kova_tc_control& c) {
         // Gives the same text as a lack of note ports, since the host has one message for
         // unusable ports and failed activation.
         c.classes[0].instrument = 1;
         c.noAudioPorts = 1;
     },
     true, "", "CLAP instrument has unsupported audio/note ports or failed activation", false, 1, 1},
    {"InstrumentOutputWithoutChannels",
     [](kova_tc_control& c) {
         // Here the audio ports do exist, but the one output port has zero channels, which the
         // host treats like having no usable output.
         c.classes[0].instrument = 1;
         c.portsGiven = 1;
         c.outPorts = 1;
         c.channels[1][0] = 0;
     },
     true, "", "CLAP instrument has unsupported audio/note ports or failed activation", false, 1, 1},
    {"InstrumentActivateRefused",
     [](kova_tc_control& c) {
         // The ports are fine and activation itself is refused. The plug-in and the entry are
         // still wound down, as the single deinit shows.
         c.classes[0].instrument = 1;
         c.refuseActivate = 1;
     },
     true, "", "CLAP instrument has unsupported audio/note ports or failed activation", false, 1, 1},
    {"InstrumentPlain", [](kova_tc_control& c) { c.classes[0].instrument = 1; }, true, "", "", false, 1, 1},
};

// The row names become part of the test names, so they must be unique and consist of characters
// that GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Rows, ClapLoading, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LoadRow>& row) { return std::string(row.param.name); });

TEST(ClapLoadingEdges, NoEntryExportIsRefusedAndUnloaded) {
    test::SimWorld world;
    // The third argument selects a different test module, one without the clap_entry export.
    TestClapModule module(world, "NoEntry", "KovaTestClapNoEntry");
    ASSERT_TRUE(module.ok());
    std::string error;
    EXPECT_EQ(createClapEffect(module.path(), "", &error), nullptr);
    EXPECT_EQ(error, "no clap_entry export");
    EXPECT_FALSE(module.loaded());
    // Describing has no error text to give, so a module that cannot be used shows up as an empty
    // list.
    EXPECT_TRUE(describeClapModule(module.path()).empty());
}

TEST(ClapLoadingEdges, UnloadableAndUnencodablePaths) {
    test::SimWorld world;
    std::string error;
    // The test puts no file at this path, so the failure comes from loading.
    EXPECT_EQ(createClapEffect("C:\\Program Files\\Common Files\\CLAP\\Missing.clap", "", &error), nullptr);
    EXPECT_EQ(error, "LoadLibrary failed for .clap module");
    // An empty path is turned down with a text of its own, which tells it apart from a path that
    // was tried and did not load.
    EXPECT_EQ(createClapEffect("", "", &error), nullptr);
    EXPECT_EQ(error, "invalid .clap module path encoding");
}

TEST(ClapLoadingEdges, AnInitCrashKeepsTheModuleAndIsNeverCalledAgain) {
    test::SimWorld world;
    TestClapModule module(world, "InitCrashTwice");
    module.crashIn(KOVA_TC_ENTRY_INIT);
    std::string error;
    EXPECT_EQ(createClapEffect(module.path(), "", &error), nullptr);
    // The second attempt must fail with the same text as the first without entering the crashed
    // init again.
    EXPECT_EQ(createClapEffect(module.path(), "", &error), nullptr);
    EXPECT_EQ(error, "clap_entry init() failed");
    EXPECT_TRUE(describeClapModule(module.path()).empty());
    // Two creations and one description have asked for the entry by now, yet the count stays at 1,
    // so the failure is remembered for as long as the module stays loaded.
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_INIT), 1u);
    EXPECT_TRUE(module.loaded());
}

TEST(ClapLoadingEdges, PathFormOfClassUidNeedsThePathAsPassed) {
    test::SimWorld world;
    TestClapModule module(world, "PathUid");
    std::string error;
    // The long form of a class uid is "clap:", the module path, a colon and the class id.
    auto effect = createClapEffect(module.path(), "clap:" + module.path() + ":kova.test.0", &error);
    EXPECT_NE(effect, nullptr) << error;
    // The same file spelled with forward slashes. The path inside the uid is compared as text with
    // the path passed in, so this uid is invalid although Windows would open the same module.
    std::string otherSpelling = module.path();
    for (char& c : otherSpelling)
        if (c == '\\') c = '/';
    EXPECT_EQ(createClapEffect(module.path(), "clap:" + otherSpelling + ":kova.test.0", &error), nullptr);
    EXPECT_EQ(error, "invalid CLAP classUid");
}

TEST(ClapLoadingEdges, EmptyClassUidPicksTheClassOfTheWantedKind) {
    test::SimWorld world;
    TestClapModule module(world, "Mixed");
    // Class 0 stays an effect and class 1 becomes an instrument. Each creation then has one
    // candidate of its kind, so an empty uid is not ambiguous.
    module.control().specCount = 2;
    module.control().classes[1].instrument = 1;
    std::string error;
    auto effect = createClapEffect(module.path(), "", &error);
    ASSERT_NE(effect, nullptr) << error;
    EXPECT_STREQ(effect->typeId(), "clap:id:kova.test.0");
    // The effect is still alive here, so one module serves an effect and an instrument at the same
    // time.
    auto instrument = createClapInstrument(module.path(), "", 48000.0, 2, &error);
    ASSERT_NE(instrument, nullptr) << error;
    EXPECT_STREQ(instrument->typeId(), "clap:id:kova.test.1");
    EXPECT_STREQ(instrument->name(), "KOVA Test Sine");
}

TEST(ClapLoadingEdges, TwoEffectsShareOneInitAndTheLastDeinits) {
    test::SimWorld world;
    TestClapModule module(world, "TwoEffects");
    std::string error;
    auto first = createClapEffect(module.path(), "", &error);
    auto second = createClapEffect(module.path(), "", &error);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_INIT), 1u);
    // With the second effect still in use, releasing the first must neither call deinit nor unload
    // the module.
    first.reset();
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), 0u);
    EXPECT_TRUE(module.loaded());
    second.reset();
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), 1u);
    EXPECT_FALSE(module.loaded());
    // A later period of use initialises the entry again.
    auto third = createClapEffect(module.path(), "", &error);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_INIT), 2u);
}

TEST(ClapLoadingEdges, TwoThreadsCreatingAtOnceInitialiseOnce) {
    test::SimWorld world;
    TestClapModule module(world, "Concurrent");
    // Declared after the module, so the plug-ins are destroyed before it. Each thread writes one
    // of the two pointers, and the joins come before the reads, so the pointers need no lock.
    std::unique_ptr<PluginBase> a;
    std::unique_ptr<PluginBase> b;
    // Passing null for the error is allowed when the caller does not want the text.
    std::thread ta([&] { a = createClapEffect(module.path(), "", nullptr); });
    std::thread tb([&] { b = createClapEffect(module.path(), "", nullptr); });
    ta.join();
    tb.join();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    // Both plug-ins are still held, so the entry has been in continuous use since the first
    // creation. A count of 2 would mean that the threads did not share it.
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_INIT), 1u);
}

TEST(ClapDescribe, ListsUsableClassesAndSkipsVersionZero) {
    test::SimWorld world;
    TestClapModule module(world, "Describe");
    // Three classes: an effect, an instrument, and one whose descriptor has version zero. The last
    // is left out of the list and does not spoil the other two.
    module.control().specCount = 3;
    module.control().classes[1].instrument = 1;
    module.control().classes[2].versionZero = 1;
    // An empty display name must not cost the class its place in the list.
    std::strcpy(module.control().classes[0].name, "");
    const auto classes = describeClapModule(module.path());
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].classUid, "clap:id:kova.test.0");
    EXPECT_EQ(classes[0].clapId, "kova.test.0");
    EXPECT_EQ(classes[0].vendor, "KOVA Test");
    EXPECT_FALSE(classes[0].isInstrument);
    EXPECT_TRUE(classes[1].isInstrument);
    // Describing takes and releases the entry by itself, so nothing stays loaded once the list is
    // returned.
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), 1u);
    EXPECT_FALSE(module.loaded());
}

TEST(ClapDescribe, HugeCountsAreRefusedBeforeAnythingIsReserved) {
    // 4097 is one above the largest accepted count, and 0xFFFFFFFF is the largest a 32-bit count
    // can hold.
    for (const std::uint32_t count : {4097u, 0xFFFFFFFFu}) {
        test::SimWorld world;
        TestClapModule module(world, "Huge" + std::to_string(count));
        module.control().classCount = count;
        EXPECT_TRUE(describeClapModule(module.path()).empty());
        // No descriptor was asked for, so the count alone decided the refusal.
        EXPECT_EQ(module.calls(KOVA_TC_GET_DESCRIPTOR), 0u);
        EXPECT_FALSE(module.loaded());
    }
}

TEST(ClapDescribe, FaultsWhileListingKeepTheModule) {
    test::SimWorld world;
    TestClapModule module(world, "DescribeCrash");
    module.control().specCount = 2;
    module.crashIn(KOVA_TC_GET_DESCRIPTOR, 2);
    // A fault discards the whole list, so the caller does not get a partial one.
    EXPECT_TRUE(describeClapModule(module.path()).empty());
    EXPECT_TRUE(module.loaded());
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), 0u);
}

TEST(ClapClassUid, Forms) {
    std::string id;
    // An empty uid is valid and yields an empty id, which leaves the choice of class to the host.
    EXPECT_TRUE(clap::parseClapClassUid("C:\\a.clap", "", id));
    EXPECT_EQ(id, "");
    EXPECT_TRUE(clap::parseClapClassUid("C:\\a.clap", "clap:id:x.y", id));
    EXPECT_EQ(id, "x.y");
    // The path contains a colon of its own, so the id is what follows the whole path and not what
    // follows the first colon.
    EXPECT_TRUE(clap::parseClapClassUid("C:\\a.clap", "clap:C:\\a.clap:z", id));
    EXPECT_EQ(id, "z");
    // The path form needs a class id after the last colon, just as "clap:id:" alone is refused.
    EXPECT_FALSE(clap::parseClapClassUid("C:\\a.clap", "clap:C:\\a.clap:", id));
    EXPECT_FALSE(clap::parseClapClassUid("C:\\a.clap", "clap:C:\\b.clap:z", id));
    EXPECT_FALSE(clap::parseClapClassUid("C:\\a.clap", "x", id));
}

}  // namespace
}  // namespace kova
