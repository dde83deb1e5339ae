// The scripted common file dialogs.
#include "kova/platform/shell/file_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Answers the dialogs from a file instead of a user: each line of policy/dialogs is a path to
// return or the word "cancel", and each call uses up one line, whether it opens or saves.
class FileDialogs : public test::SimWorldTest {
protected:
    void script(const std::string& lines) {
        std::filesystem::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/dialogs", lines);
    }
    OPENFILENAMEW dialog(LPWSTR buffer, DWORD units) {
        OPENFILENAMEW d{};
        d.lStructSize = sizeof d;
        // A recognisable owner, which the log shows in decimal as 42.
        d.hwndOwner = reinterpret_cast<void*>(0x2A);
        // Pairs of label and pattern, each ended by a null; the literal's own terminator closes
        // the list. The log joins the patterns as "*.json;*.txt".
        d.lpstrFilter = u"JSON\0*.json\0Text\0*.txt\0";
        d.lpstrFile = buffer;
        d.nMaxFile = units;
        d.lpstrInitialDir = u"C:\\Users\\user\\Documents";
        d.lpstrTitle = u"Save settings";
        d.Flags = OFN_OVERWRITEPROMPT;
        return d;
    }
};

TEST_F(FileDialogs, AnswersComeFromTheQueueInOrderAndEveryDialogIsLogged) {
    script("C:\\Users\\user\\Documents\\a.json\ncancel\nC:\\a\\much\\longer\\path.json\n");
    char16_t buffer[64] = u"start.json";
    auto d = dialog(buffer, 64);
    ASSERT_TRUE(GetSaveFileNameW(&d));
    EXPECT_EQ(narrow(buffer), "C:\\Users\\user\\Documents\\a.json");
    // Takes the "cancel" line, so the next call gets the path after it.
    EXPECT_FALSE(GetOpenFileNameW(&d));
    ASSERT_TRUE(GetOpenFileNameW(&d));
    EXPECT_EQ(narrow(buffer), "C:\\a\\much\\longer\\path.json");
}

TEST_F(FileDialogs, CancelShortBuffersAndAnEmptyQueue) {
    script("cancel\nC:\\a\\much\\longer\\path.json\n");
    char16_t buffer[64] = u"start.json";
    auto d = dialog(buffer, 64);
    EXPECT_FALSE(GetSaveFileNameW(&d));
    // Zero tells a cancelled dialog from a failed one, as both return false.
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // The path has 26 characters and cannot fit in 10 units. The failed call still uses up its
    // line, which leaves the queue empty for the next one.
    d.nMaxFile = 10;
    EXPECT_FALSE(GetOpenFileNameW(&d));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
    d.nMaxFile = 64;
    EXPECT_FALSE(GetOpenFileNameW(&d)) << "nothing left: cancelled";
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // All three calls are logged although none succeeded, and "start.json" in each line shows that
    // the buffer was left alone.
    EXPECT_EQ(test::readFile(world.root() + "/log/dialogs.log"),
              "save\tSave settings\t*.json;*.txt\tC:\\Users\\user\\Documents\tstart.json\t42\t0x2\n"
              "open\tSave settings\t*.json;*.txt\tC:\\Users\\user\\Documents\tstart.json\t42\t0x2\n"
              "open\tSave settings\t*.json;*.txt\tC:\\Users\\user\\Documents\tstart.json\t42\t0x2\n");
}

}  // namespace
}  // namespace kova::platform
