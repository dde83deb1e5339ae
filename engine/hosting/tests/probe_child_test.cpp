#include "engine/hosting/scan/probe_child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "kova/platform/faults/error_mode.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

class ProbeChildTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        hostResult = world.kovaDataDir() + "/kvp1A2B.tmp";
        test::writeFile(hostResult, "");  // created empty by the parent
    }
    // The probe starts the engine's message thread and, as a child that exits, never stops
    // it; the tests after these find it as they expect it, stopped.
    void TearDown() override { JuceHost::instance().stop(); }
    std::string resultContent() const { return test::readFile(hostResult); }

    const std::u16string resultPath = u"C:\\Users\\user\\AppData\\Local\\KOVA\\kvp1A2B.tmp";
    std::string hostResult;
};

TEST_F(ProbeChildTest, RefusedArgumentsWriteNothing) {
    test::writeFile(world.kovaDataDir() + "/notes.txt", "");
    struct Case {
        std::u16string format;
        std::u16string module;
        std::u16string result;
    };
    const std::u16string dir = u"C:\\Users\\user\\AppData\\Local\\KOVA\\";
    const Case cases[] = {
        {u"VST3", u"C:\\Plugins\\Echo.vst3", resultPath},
        {u"Vst3", u"C:\\Plugins\\Echo.vst3", resultPath},
        {u"", u"C:\\Plugins\\Echo.vst3", resultPath},
        {u"vst3", u"", resultPath},
        {u"vst3", u"C:\\Plugins\\Echo.dll", resultPath},   // canonical, but not a .vst3 module
        {u"clap", u"C:\\Plugins\\Echo.vst3", resultPath},
        {u"vst3", u"Plugins\\Echo.vst3", resultPath},      // relative
        {u"vst3", u"C:\\Plugins\\..\\Echo.vst3", resultPath},
        {u"vst3", std::u16string(u"C:\\Plugins\\E") + char16_t(0xD800) + u".vst3", resultPath},
        {u"vst3", u"C:\\Plugins\\Echo.vst3", dir + u"missing.tmp"},
        {u"vst3", u"C:\\Plugins\\Echo.vst3", dir + u"notes.txt"},
        {u"vst3", u"C:\\Plugins\\Echo.vst3", dir.substr(0, dir.size() - 1)},  // a folder
        {u"vst3", u"C:\\Plugins\\Echo.vst3", u"kvp1A2B.tmp"},
        {u"vst3", u"C:\\Plugins\\Echo.vst3", u"\\\\server\\share\\kvp1.tmp"},
        {u"vst3", u"C:\\Plugins\\Echo.vst3", u"C:\\a|b\\kvp1.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        platform::SetErrorMode(0);
        EXPECT_EQ(runProbeChild(c.format, c.module, c.result), ProbeExitCode::BadArguments);
        EXPECT_EQ(platform::GetErrorMode(), 0x8003u);  // set before anything else, refusals included
    }
    EXPECT_EQ(resultContent(), "");
}

// A module that cannot be loaded (not there, or a library it needs not installed yet) lists
// nothing in either format: it is probed again at the next scan.
TEST_F(ProbeChildTest, AMissingModuleOfEitherFormatHasNoClasses) {
    const std::string expected("KOVAPRB1\x01\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\x25\x23\x22\x84\xe4\x9c\xf2\xcb", 32);

    std::string noClasses = expected;
    noClasses[12] = 1;
    EXPECT_EQ(runProbeChild(u"vst3", u"C:/Program Files/Common Files/VST3/My Echo.VST3", resultPath),
              ProbeExitCode::ResultWritten);
    EXPECT_EQ(resultContent(), noClasses);
    const std::string upperCase = world.kovaDataDir() + "/KVP9.TMP";
    test::writeFile(upperCase, "");
    EXPECT_EQ(runProbeChild(u"clap", u"C:\\Plugins\\Synth.clap", u"c:/Users/user/AppData/Local/KOVA/KVP9.TMP"),
              ProbeExitCode::ResultWritten);
    EXPECT_EQ(test::readFile(upperCase), noClasses);
}

TEST_F(ProbeChildTest, AResultFileThatCannotBeReplacedGivesWriteFailed) {
    // Another process holds the result file without sharing its deletion.
    platform::HANDLE held = platform::CreateFileW(resultPath.c_str(), platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                                  nullptr, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL,
                                                  nullptr);
    ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(runProbeChild(u"vst3", u"C:\\Plugins\\Echo.vst3", resultPath), ProbeExitCode::WriteFailed);
    platform::CloseHandle(held);
    EXPECT_EQ(resultContent(), "");
    for (const std::string& name : test::listDir(world.kovaDataDir())) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

}  // namespace
}  // namespace kova
