// The helper's plan reader over plans as the application writes them and as an attacker or a
// damaged disk could leave them, with the one line each refusal logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/deep_json.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/plan/update_plan.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// 64 hex digits with letters in both cases, so one digest exercises both letter ranges of the
// check.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
// Escaped twice: four backslashes here are two in the JSON text and one in the parsed path.
const std::string kZipDir = "C:\\\\Users\\\\user\\\\AppData\\\\Local\\\\KOVA\\\\Updates\\\\";

// Builds one component object. The arguments are pasted in as they are, so a path must arrive
// already escaped for JSON.
std::string entry(const std::string& component, const std::string& version = "2.0.1",
                  const std::string& zip = kZipDir + "a.zip", const std::string& sha = kDigest) {
    return R"({"component":")" + component + R"(","version":")" + version + R"(","zip":")" + zip +
           R"(","sha256":")" + sha + R"("})";
}

// `extra` is pasted between installDir and components and must bring its own trailing comma; an
// empty string leaves the optional fields out. An empty `components` gives an empty array.
std::string plan(const std::string& components, const std::string& extra = R"("relaunchApp":true,)",
                 const std::string& installDir = "C:\\\\Program Files\\\\KOVA") {
    return R"({"installDir":")" + installDir + R"(",)" + extra + R"("components":[)" + components + "]}";
}

// The log's lines without their stamps: the text after the first "] " is kept, and a line without
// that mark is kept whole.
std::vector<std::string> logMessages(const kova::test::SimWorld& world) {
    // Opened in binary so that line ends arrive unchanged on any host; the carriage return is
    // removed by hand below.
    std::ifstream in(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log"), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t stamp = line.find("] ");
        lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return lines;
}

// Gives each test its own simulated machine with an installation in it and an open user log. The
// log can only be opened in SetUp, once the world that holds its file has been constructed.
class PlanReader : public ::testing::Test {
protected:
    void SetUp() override { openUserLog(); }
    void TearDown() override { closeLog(); }

    // The plan's result and the line it logged (empty when it logged none).
    std::pair<bool, std::string> parse(const std::string& text, UpdatePlan& out) {
        // The log grows across the rows of a test, so the line that belongs to this plan is found
        // by comparing the count before and after.
        const std::size_t before = logMessages(world).size();
        const bool ok = parsePlan(text, out);
        const auto lines = logMessages(world);
        EXPECT_LE(lines.size(), before + 1) << "more than one line for one plan";
        return {ok, lines.size() > before ? lines.back() : std::string()};
    }

    // Declared before the installation, which is built inside it; members are constructed in this
    // order.
    kova::test::SimWorld world;
    kova::test::InstallTree install{world, 20};
};

struct Row {
    const char* what;
    std::string text;
    std::string line;  // empty: accepted
};

// Checks the verdict and the exact log line together, so a plan refused by the wrong check fails
// the test as well.
TEST_F(PlanReader, EdgeCases) {
    // 39 digits and the two characters ".1" make 41.
    const std::string version41 = std::string(39, '1') + ".1";
    // Some rows also pin the order of the checks. The four-component plan names app twice, yet the
    // count is refused before any entry is read, so no duplicate is reported. The
    // trailing-separator row ends in a backslash and a slash, and both must be trimmed before the
    // folder is compared. "App" shows that component names are case-sensitive, and "0001.2" that
    // leading zeros are allowed.
    const std::vector<Row> rows = {
        {"well formed", plan(entry("app") + "," + entry("engine")), ""},
        {"not JSON", "{\"installDir\":", "plan is not valid JSON"},
        {"an array root", "[" + plan(entry("app")) + "]", "plan is not valid JSON"},
        {"a comment", "/* c */" + plan(entry("app")), "plan is not valid JSON"},
        {"no installDir", R"({"components":[)" + entry("app") + "]}", "plan is missing installDir or components"},
        {"installDir not a string", R"({"installDir":1,"components":[)" + entry("app") + "]}",
         "plan is missing installDir or components"},
        {"components empty", plan(""), "plan is missing installDir or components"},
        {"four components",
         plan(entry("app") + "," + entry("engine") + "," + entry("driver") + "," + entry("app")),
         "plan is missing installDir or components"},
        {"components an object", R"({"installDir":"C:\\Program Files\\KOVA","components":{}})",
         "plan is missing installDir or components"},
        {"an untrusted installDir", plan(entry("app"), "", "C:\\\\Users\\\\user\\\\KOVA"),
         "plan installDir \"C:\\Users\\user\\KOVA\" is not the trusted install location \xE2\x80\x94 refusing"},
        {"installDir with trailing separators", plan(entry("app"), "", "C:\\\\Program Files\\\\KOVA\\\\/"), ""},
        {"relaunchApp as the string true", plan(entry("app"), R"("relaunchApp":"true",)"),
         "plan relaunchApp is not a boolean"},
        {"quiet as a number", plan(entry("app"), R"("quiet":1,)"), "plan quiet is not a boolean"},
        {"an entry that is no object", plan("\"app\""), "plan component entry is malformed"},
        {"an entry without sha256", plan(R"({"component":"app","version":"1","zip":"C:\\a.zip"})"),
         "plan component entry is malformed"},
        {"a version as a number", plan(R"({"component":"app","version":2,"zip":"C:\\a.zip","sha256":")" + kDigest + "\"}"),
         "plan component entry is malformed"},
        {"App", plan(entry("App")), "plan has unknown component \"App\""},
        {"1.2.3.4.5", plan(entry("app", "1.2.3.4.5")), "plan version for app is invalid"},
        {"1..2", plan(entry("app", "1..2")), "plan version for app is invalid"},
        {".1", plan(entry("app", ".1")), "plan version for app is invalid"},
        {"1.", plan(entry("app", "1.")), "plan version for app is invalid"},
        {"41 characters", plan(entry("app", version41)), "plan version for app is invalid"},
        {"a part past 4294967295", plan(entry("app", "4294967296")), "plan version for app is invalid"},
        {"0001.2", plan(entry("app", "0001.2")), ""},
        {"63 hex digits", plan(entry("app", "2.0.1", kZipDir + "a.zip", kDigest.substr(1))),
         "plan sha256 for app is not 64 hex chars"},
        {"a non-hex digit", plan(entry("app", "2.0.1", kZipDir + "a.zip", "g" + kDigest.substr(1))),
         "plan sha256 for app is not 64 hex chars"},
        {"a zip on a share", plan(entry("app", "2.0.1", "\\\\\\\\server\\\\share\\\\a.zip")),
         "plan zip for app is not a plain local path: \"\\\\server\\share\\a.zip\""},
        {"a relative zip", plan(entry("app", "2.0.1", "Updates\\\\a.zip")),
         "plan zip for app is not a plain local path: \"Updates\\a.zip\""},
        {"a zip naming a stream", plan(entry("app", "2.0.1", "C:\\\\a.zip:alt")),
         "plan zip for app is not a plain local path: \"C:\\a.zip:alt\""},
        {"engine twice", plan(entry("engine") + "," + entry("engine")), "plan contains duplicate component engine"},
        {"driver with engine", plan(entry("engine") + "," + entry("driver")),
         "plan refused: driver updates must be a separate hot-swap transaction so app/engine updates can never "
         "depend on a kernel-driver transition"},
        {"driver alone", plan(entry("driver", "10.1.2.3")), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UpdatePlan out;
        const auto [ok, line] = parse(row.text, out);
        // An empty expected line stands for acceptance, so the next check also proves that an
        // accepted plan logs nothing.
        EXPECT_EQ(ok, row.line.empty());
        EXPECT_EQ(line, row.line);
    }
}

// Follows the values of one accepted plan into the struct, with engine listed before app to show
// that the plan's order is kept.
TEST_F(PlanReader, FieldsAsRead) {
    UpdatePlan out;
    ASSERT_TRUE(parse(plan(entry("engine") + "," + entry("app", "2.0.1", kZipDir + "b.zip"), R"("quiet":true,)",
                           "C:\\\\Program Files\\\\KOVA\\\\"),
                      out)
                    .first);
    // The plan gave this folder with a trailing backslash; it is stored trimmed.
    EXPECT_EQ(out.installDir, u"C:\\Program Files\\KOVA");
    EXPECT_FALSE(out.relaunchApp);  // absent reads as false
    EXPECT_TRUE(out.quiet);
    ASSERT_EQ(out.components.size(), 2u);
    EXPECT_EQ(out.components[0].component, u"engine");
    EXPECT_EQ(out.components[1].component, u"app");
    // The doubled backslashes of the JSON text have become single ones.
    EXPECT_EQ(out.components[1].zip, u"C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\b.zip");
    // The digest keeps the letter case it was written in, so code that compares digests has to
    // allow for upper case.
    EXPECT_EQ(p::narrow(out.components[1].sha256), kDigest);
    // Parsing leaves the size at zero, whatever the plan says; the release authorisation fills it
    // in later.
    EXPECT_EQ(out.components[1].authorizedSize, 0u);
}

// Puts different kinds of objects at the plan's path and expects only an ordinary file with a
// single name to be opened.
TEST_F(PlanReader, PlanFilesByHandle) {
    const std::string folder = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates";
    fs::create_directories(world.hostPath(folder));
    const std::string path = folder + "\\plan.json";
    const std::string other = world.hostPath(folder + "\\elsewhere.json");
    // The link cases point at a valid plan, so their refusal comes from the link and not from the
    // content.
    kova::test::writeFile(other, plan(entry("app")));
    // `prepare` creates the object at the plan path, and `ok` is expected both of the call and of
    // the file handed back.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"a plain file", [&] { kova::test::writeFile(world.hostPath(path), plan(entry("app"))); }, true},
        {"missing", [] {}, false},
        {"a symbolic link", [&] { fs::create_symlink(other, world.hostPath(path)); }, false},
        {"a second hard link", [&] { fs::create_hard_link(other, world.hostPath(path)); }, false},
        {"a folder", [&] { fs::create_directory(world.hostPath(path)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left. For the symbolic link this removes the link and not
        // its target, so elsewhere.json is still there for the hard link case.
        fs::remove_all(world.hostPath(path));
        c.prepare();
        UpdatePlan out;
        privileged_input::File opened;
        EXPECT_EQ(readPlanFile(p::widen(path), out, opened), c.ok);
        // An empty file on refusal shows that opening failed; a plan refused only by the parser
        // would have left it open.
        EXPECT_EQ(!opened.empty(), c.ok);
        if (!c.ok) {
            // The log is shared by the cases, so only its last line belongs to this one.
            EXPECT_EQ(logMessages(world).back(), "cannot read plan \"" + path + "\"");
        }
    }
}

// Pins both results inside the simulated machine, including the separators that brokerPlanPath
// adds to the folder.
TEST_F(PlanReader, BrokerDropPath) {
    EXPECT_EQ(brokerPlanPath(), u"C:\\ProgramData\\KOVA\\Updates\\broker-plan.json");
    EXPECT_EQ(programDataDir(), u"C:\\ProgramData");
}

// Nesting past the bound must be reported as invalid JSON, with the same line as broken text. The
// check after the loop takes the same plan at the bound itself and expects acceptance, which pins
// the limit from both sides.
TEST_F(PlanReader, APlanNestedPastTheBoundIsNotValidJson) {
    const std::string valid = plan(entry("app"));
    const std::vector<test::DeepJsonCase> rows = test::pastTheBound(valid);
    for (const test::DeepJsonCase& row : rows) {
        SCOPED_TRACE(row.what);
        UpdatePlan out;
        // Comparing the pair checks the refusal and its log line at once.
        EXPECT_EQ(parse(row.text, out), std::make_pair(false, std::string("plan is not valid JSON")));
    }
    UpdatePlan out;
    EXPECT_TRUE(parse(test::atDepth(valid, test::kBound, true), out).first);
}

}  // namespace
}  // namespace kova::updater
