// protect-setup-journal through the real program (development flavour), run as Setup runs it:
// elevated, from the helper copy in ".kova-setup-maintenance", one world for the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "updater/setup/tests/setup_world.h"

namespace kova::updater::setup_test {
namespace {

// One row of the table: the state laid out before the run, then the exit code and log that must
// follow. An exit code of 0 also makes the loop check the published journal, and any other code
// makes it check that no journal was published.
struct ProtectCase {
    const char* what;
    const char* runFrom;    // the program's place below the installation
    LeaseMode marker;
    const char* temp;       // the temporary journal's text; null: none
    const char* token;      // KOVA_SIM_TOKEN
    const char* policy;     // the world's final-path-skew policy, or null
    bool backupLink;        // the backup folder is a link to a folder elsewhere
    bool registerOther;     // another installation is registered
    unsigned exitCode;
    // Compared as a whole and in order, so an extra line fails the row too. An empty list means
    // the run logs nothing between its start and exit lines.
    std::vector<std::string> lines;  // between the start and exit lines
};

class ProtectSetupJournalTest : public SetupWorldTest {
protected:
    std::string program() const { return test::buildTreeDir() + "/bin/dev/kova_updater"; }
    // Overwrites because rows share one installation, where a program may already stand at that
    // path. The parent folder is created for rows that run from the helper folder.
    void placeProgram(const std::string& relative) const {
        fs::create_directories(fs::path(host(relative)).parent_path());
        fs::copy_file(program(), host(relative), fs::copy_options::overwrite_existing);
    }
    // Reads owner and DACL back as SDDL text. A failed read or conversion gives an empty string,
    // which the caller sees as a mismatch.
    std::string sddlOf(const std::string& relative) const {
        namespace p = platform;
        const std::u16string path = p::widen(std::string(kInstall) + "\\" + relative);
        p::PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Owner and dacl point into the descriptor's own memory, so they are never freed
        // themselves; releasing the descriptor ends them both.
        p::PSID owner = nullptr;
        p::ACL* dacl = nullptr;
        if (p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT,
                                     p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                     nullptr, &descriptor) != 0)
            return {};
        p::LPWSTR text = nullptr;
        p::ULONG length = 0;
        std::string out;
        if (p::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, p::SDDL_REVISION_1, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &text, &length))
            out = p::narrow(text);
        p::LocalFree(text);
        p::LocalFree(descriptor);
        return out;
    }
};

TEST_F(ProtectSetupJournalTest, ProtectionRows) {
    // Must outlive the table, since the rows keep only its c_str(). The published file is later
    // compared with it byte for byte.
    const std::string valid = setupJournalText(journalAt(u"forward-pending"));
    const char* copy = ".kova-setup-maintenance\\kova_updater.exe";
    const std::string installed = "\"C:\\Program Files\\KOVA\\.kova-setup-maintenance\\kova_updater.exe\"";
    // Each refusal row differs from the last row, "published", in a single input, so its result
    // can be put down to that input alone. A new row should keep to this.
    const std::vector<ProtectCase> cases = {
        {"run by the installed helper", "kova_updater.exe", LeaseMode::Installer, valid.c_str(), "elevated", nullptr, false,
         false, 2, {"setup journal authority refused: this helper is not the expected " + installed}},
        {"an apply-mode marker", copy, LeaseMode::Apply, valid.c_str(), "elevated", nullptr, false, false, 2,
         {"setup journal authority refused: no readable installer-mode maintenance marker in \"C:\\Program Files\\KOVA\""}},
        {"another registered installation", copy, LeaseMode::Installer, valid.c_str(), "elevated", nullptr, false, true, 2,
         {"setup journal authority refused: \"C:\\Program Files\\KOVA\" is not the registered install location "
          "(\"C:\\Program Files\\Other\")"}},
        {"the backup folder through a link", copy, LeaseMode::Installer, valid.c_str(), "elevated", nullptr, true, false, 2,
         {"setup journal authority refused: the Setup backup directory is missing, redirected, or not "
          "administrator-only writable"}},
        {"no temporary journal", copy, LeaseMode::Installer, nullptr, "elevated", nullptr, false, false, 2,
         {"open failed: \"C:\\Program Files\\KOVA\\.kova-setup-backup\\.transaction.json.tmp\" (error 0x00000002)",
          "setup journal protection could not open the derived temp file"}},
        {"a temporary of 0 bytes", copy, LeaseMode::Installer, "", "elevated", nullptr, false, false, 2,
         {"setup journal temp file is redirected, non-regular, or oversized"}},
        {"a final path that differs", copy, LeaseMode::Installer, valid.c_str(), "elevated", ".transaction.json.tmp", false,
         false, 2, {"setup journal temp final path does not match its derived path"}},
        {"invalid text", copy, LeaseMode::Installer, "{\"schema\":1}", "elevated", nullptr, false, false, 2,
         {"setup journal temp JSON failed strict transaction validation"}},
        {"a token without the restore privilege", copy, LeaseMode::Installer, valid.c_str(), "standard", nullptr, false, false,
         2, {}},
        {"published", copy, LeaseMode::Installer, valid.c_str(), "elevated", nullptr, false, false, 0, {}},
    };
    for (const ProtectCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The link's target and the skew policy are removed here before each row, so that neither
        // carries over from an earlier one.
        fs::remove_all(host("elsewhere"));
        fs::remove(world.root() + "/policy/final-path-skew");
        if (c.backupLink) {
            // The real backup folder has to go before a link can take its name. The target is
            // created first, so the link leads to an existing folder and the row tests
            // redirection, not absence.
            fs::remove_all(backup());
            fs::create_directories(host("elsewhere"));
            tree.linkFolder(".kova-setup-backup", host("elsewhere"));
        }
        if (c.registerOther) {
            tree.registerLocation(platform::registry_host::View::Machine64, u"C:\\Program Files\\Other");
        }
        if (c.policy) {
            fs::create_directories(world.root() + "/policy");
            test::writeFile(world.root() + "/policy/final-path-skew", std::string(c.policy) + "\n");
        }
        writeMarker(c.marker, 4242, 0);
        // Null and empty text are different cases: null writes no file and the open fails with
        // error 2, while "" writes a file of 0 bytes that opens and is then refused.
        if (c.temp) writeDescribed(".kova-setup-backup\\.transaction.json.tmp", c.temp, false);
        placeProgram(c.runFrom);
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = c.token;
        // The log's size before the run marks where this row's lines begin, so output of earlier
        // rows is not counted.
        const std::size_t from = logSize();
        const test::ChildResult r = test::runChild(world, host(c.runFrom), {"protect-setup-journal", kInstall}, options);
        ASSERT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode);
        std::vector<std::string> lines = linesSince(from);
        const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("---- kova_updater protect-setup-journal start", 0) == 0;
        });
        // These two checks must stop the test, because the range below relies on them: a start
        // line exists and the last line is the exit line. With start, one refusal and exit, the
        // range holds just the refusal; with only start and exit it is empty.
        ASSERT_NE(start, lines.end());
        ASSERT_EQ(lines.back(), "---- kova_updater protect-setup-journal exit " + std::to_string(c.exitCode) + " ----");
        EXPECT_EQ(std::vector<std::string>(start + 1, lines.end() - 1), c.lines);
        // Replaces the other location before the next row, which would otherwise stop at the
        // registration refusal.
        if (c.registerOther) tree.registerLocation(platform::registry_host::View::Machine64, u"");
        if (c.exitCode == 0) {
            // Publishing leaves no temporary behind, and the final name holds the same bytes.
            EXPECT_FALSE(fs::exists(backup(".transaction.json.tmp")));
            EXPECT_EQ(test::readFile(backup(".transaction.json")), valid);
            // Administrators own the file; the DACL is protected from inheritance and gives SYSTEM
            // and Administrators full access, authenticated users read only.
            EXPECT_EQ(sddlOf(".kova-setup-backup\\.transaction.json"), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)");
            EXPECT_TRUE(verifyProtectedSetupJournal(kInstallW));
        } else {
            // A refused run must not leave a journal under the final name. What becomes of the
            // temporary is not checked here.
            EXPECT_FALSE(fs::exists(backup(".transaction.json")));
        }
    }
}

}  // namespace
}  // namespace kova::updater::setup_test
