// The package schema gate over real package folders: signed images of the test PKI, the
// stand-in device-node helper and release manifests of the files' real digests, each row one
// change to a good package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/deep_json.h"
#include "tests/support/driver_package.h"
#include "updater/driver/release_manifest.h"
#include "updater/driver/schema_gate.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the verdict and the logged lines of the package schema gate. A row fills the staging
// folder, usually from a template package, changes one thing and hands the folder to
// checkPackageSchema. The log position is taken after the change and before the call, so only
// lines written from then on are compared with the row's expected line. Driver templates sit in
// the temp directory under the process id and variant name, and are removed when the suite ends. A
// last test covers the digest comparison by itself.
constexpr const char* kVersion = "1.2.3.4";
constexpr const char* kDate = "01/15/2025";
constexpr const char* kStaging = "C:\\Program Files\\KOVA\\driver.new";

// Packages made once for the whole program, copied into each test's world.
const std::string& templatePackage(const std::string& variant) {
    static std::map<std::string, std::string> made;
    auto it = made.find(variant);
    if (it != made.end()) return it->second;
    // The process id keeps test programs that run side by side apart, and the remove_all below
    // clears a folder left by an earlier process with the same id.
    const std::string dir = fs::temp_directory_path() / ("kova-driver-package-" + std::to_string(::getpid()) + "-" + variant);
    fs::remove_all(dir);
    test::DriverPackageOptions options;
    if (variant == "other-version") options.marker = "KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.5;shm=3;status=3;capabilities=stream-epoch-v1";
    if (variant == "other-shm") options.marker = "KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.4;shm=2;status=3;capabilities=stream-epoch-v1";
    if (variant == "other-status") options.marker = "KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.4;shm=3;status=4;capabilities=stream-epoch-v1";
    // EXPECT, because an ASSERT cannot return from a function with a result. A failed build is
    // still entered in the map, so later callers get the same folder without another attempt.
    EXPECT_TRUE(test::makeDriverPackageAt(dir, kVersion, kDate, options));
    // Handing out a reference is sound because a std::map never moves its entries when others are
    // added.
    return made.emplace(variant, dir).first->second;
}

class SchemaGateTest : public signature_test::SignatureWorldTest {
public:
    // These names must match the variants the rows use: one missing here leaves its folder in the
    // temp directory. Removing a folder that was never made is no error, so a filtered run passes
    // through too.
    static void TearDownTestSuite() {
        for (const char* variant : {"good", "other-version", "other-shm", "other-status"}) {
            fs::remove_all(fs::temp_directory_path() / (std::string("kova-driver-package-") + std::to_string(::getpid()) + "-" + variant));
        }
    }
    // The host path of the folder that gate() names by its Windows path; tests write through one
    // and the gate reads through the other.
    std::string staging() { return world.hostPath(kStaging); }
    std::string outside(const char* name) { return world.hostPath(std::string("C:\\pkg\\") + name); }
    // Rebuilds the staging folder from the template, so nothing a previous row changed, added or
    // deleted survives into the next one.
    void stageDriver(const std::string& variant = "good") {
        fs::remove_all(staging());
        fs::create_directories(staging());
        for (const auto& entry : fs::directory_iterator(templatePackage(variant))) {
            const fs::path to = fs::path(staging()) / entry.path().filename();
            // The helper program is large and the gate only looks at its kind.
            if (entry.path().filename() == "kova_devnode.exe") {
                // The link shares its bytes with the template, so a row must not write into the
                // helper in place: that would change the package for all later rows.
                fs::create_hard_link(entry.path(), to);
            } else {
                // Real copies, since one row overwrites a byte of the catalogue in place. They
                // also give the catalogue a single link, which the second-link row depends on.
                fs::copy_file(entry.path(), to);
            }
        }
    }
    // Throws when the manifest is not valid JSON, so a row reads it before it writes broken text.
    json manifest() {
        std::ifstream in(staging() + "/kova_driver_release.json");
        return json::parse(in);
    }
    void writeManifest(const std::string& text) {
        // The text goes out byte for byte with no newline added, which the size rows count on. The
        // temporary stream closes at the end of the statement, so the gate reads a complete file.
        std::ofstream(staging() + "/kova_driver_release.json", std::ios::binary | std::ios::trunc) << text;
    }
    void touch(const std::string& relative, const std::string& bytes = "x") {
        // Parent folders are made as needed, so "kova_engine.exe/x" turns the program's name into
        // a folder, while plain "ui" makes a file where a folder belongs.
        fs::create_directories(fs::path(staging() + "/" + relative).parent_path());
        std::ofstream(staging() + "/" + relative, std::ios::binary) << bytes;
    }
    bool gate(const char16_t* component, const char* version = kVersion) {
        return checkPackageSchema(component, platform::widen(kStaging), platform::widen(version));
    }
    // The gate's own lines of this row (signature gate lines aside).
    std::vector<std::string> gateLines(std::size_t from) {
        std::vector<std::string> out;
        const auto all = messages();
        for (std::size_t i = from; i < all.size(); ++i) {
            // rfind with position 0 is a starts-with test. The shape check's lines begin with
            // "schema gate:" and those of the manifest check with "driver ".
            if (all[i].rfind("schema gate:", 0) == 0 || all[i].rfind("driver ", 0) == 0) out.push_back(all[i]);
        }
        return out;
    }
};

// One-byte files are enough for the app and engine rows, as this check goes by names and kinds. A
// refusal does not always log: an app whose ui is a file fails silently, whereas a driver image
// that is a folder is reported as missing.
TEST_F(SchemaGateTest, TopLevelShapeOfEachComponent) {
    struct Row {
        const char* what;
        const char16_t* component;
        std::function<void(SchemaGateTest&)> make;
        bool passes;
        std::string line;  // empty: no line of the gate
    };
    const auto app = [](SchemaGateTest& t) {
        t.touch("KOVA.exe");
        t.touch("kova_updater.exe");
        t.touch("ui/index.html");
    };
    const auto engine = [](SchemaGateTest& t) { t.touch("kova_engine.exe"); };
    // Entry names match in any case, so "kova.EXE" and "UI" pass, and "DRIVER" is reported in the
    // gate's own spelling, "driver". The component word is matched exactly: "App" is refused
    // without a line, even over a complete app package.
    const std::vector<Row> rows = {
        {"app whole", u"app", app, true, ""},
        {"app with a read-me", u"app", [&](SchemaGateTest& t) { app(t); t.touch("README.txt"); }, false,
         "schema gate: app package owns no top-level entry \"README.txt\""},
        {"app names in another case", u"app",
         [](SchemaGateTest& t) { t.touch("kova.EXE"); t.touch("KOVA_updater.exe"); t.touch("UI/a"); }, true, ""},
        {"app without the helper", u"app", [](SchemaGateTest& t) { t.touch("KOVA.exe"); t.touch("ui/a"); }, false,
         "schema gate: app package is missing \"kova_updater.exe\""},
        {"app whose ui is a file", u"app",
         [](SchemaGateTest& t) { t.touch("KOVA.exe"); t.touch("kova_updater.exe"); t.touch("ui"); }, false, ""},
        {"engine with models", u"engine", [&](SchemaGateTest& t) { engine(t); t.touch("models/nr.onnx"); }, true, ""},
        {"engine with a driver folder in capitals", u"engine", [&](SchemaGateTest& t) { engine(t); t.touch("DRIVER/x"); },
         false, "schema gate: engine package crosses boundary with \"driver\""},
        {"engine with versions.json", u"engine", [&](SchemaGateTest& t) { engine(t); t.touch("versions.json"); }, false,
         "schema gate: engine package crosses boundary with \"versions.json\""},
        {"engine whose program is a folder", u"engine", [](SchemaGateTest& t) { t.touch("kova_engine.exe/x"); }, false, ""},
        {"driver whose image is a folder", u"driver",
         [](SchemaGateTest& t) {
             // The file has to go first, because touch cannot make a folder under a name that a
             // file holds.
             t.stageDriver();
             fs::remove(t.staging() + "/kova_audio.sys");
             t.touch("kova_audio.sys/x");
         },
         false, "schema gate: driver package is missing \"kova_audio.sys\""},
        {"driver without its manifest", u"driver",
         [](SchemaGateTest& t) { t.stageDriver(); fs::remove(t.staging() + "/kova_driver_release.json"); }, false,
         "schema gate: driver package is missing \"kova_driver_release.json\""},
        {"driver with notes", u"driver", [](SchemaGateTest& t) { t.stageDriver(); t.touch("notes.txt"); }, false,
         "schema gate: driver package has unexpected \"notes.txt\""},
        {"a component word in another case", u"App", app, false, ""},
        {"an empty package", u"engine", [](SchemaGateTest&) {}, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(staging());
        fs::create_directories(staging());
        row.make(*this);
        // Taken after the row's change, so lines logged while the package is being built do not
        // count.
        const std::size_t from = messages().size();
        EXPECT_EQ(gate(row.component), row.passes);
        const auto lines = gateLines(from);
        if (row.line.empty()) {
            // The message is evaluated only on failure, so front() is never called on an empty
            // list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines.front(), row.line);
        }
    }
}

// The expected line shows which check stops a package. A version of the wrong type is malformed, a
// missing one is an identity error; a signer of the wrong type is an identity error as well, and
// an inf date of the wrong type falls under ABI/signing.
TEST_F(SchemaGateTest, DriverReleaseMetadataAgainstThePackage) {
    struct Row {
        const char* what;
        std::function<void(SchemaGateTest&)> change;
        std::string line;  // empty: passes
        const char* plan = kVersion;
        const char* variant = "good";
    };
    // Turns an edit of the parsed manifest into a row's change: read, edit, write back. The
    // closure copies f, since the parameter is gone by the time the row runs.
    const auto edit = [](std::function<void(json&)> f) {
        return [f](SchemaGateTest& t) {
            json m = t.manifest();
            f(m);
            t.writeManifest(m.dump());
        };
    };
    const auto upper = [](std::string s) {
        // toupper is undefined for negative values, hence the cast through unsigned char.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Unknown members are ignored for their content but not for their depth: at the nesting bound
    // the manifest passes, and one level more makes it malformed.
    const std::vector<Row> rows = {
        {"the package as made", [](SchemaGateTest&) {}, ""},
        {"digests in upper case", edit([&](json& m) {
             // v refers into the manifest, so the assignment changes the digest in place.
             for (auto& [k, v] : m["files"].items()) v = upper(v.get<std::string>());
             m["signer"]["certificateSha256"] = upper(m["signer"]["certificateSha256"].get<std::string>());
         }), ""},
        {"unknown members are ignored", edit([](json& m) { m["notes"] = {1, 2}; }), ""},
        {"not JSON", [](SchemaGateTest& t) { t.writeManifest("{\"schema\": "); }, "driver release metadata is malformed"},
        {"arrays 100000 deep", [](SchemaGateTest& t) { t.writeManifest(test::nestedJson(100000, false)); },
         "driver release metadata is malformed"},
        {"objects 100000 deep under an extra key",
         [](SchemaGateTest& t) { t.writeManifest(test::withExtraMember(t.manifest().dump(), test::nestedJson(100000, true))); },
         "driver release metadata is malformed"},
        {"one level past the nesting bound",
         [](SchemaGateTest& t) { t.writeManifest(test::atDepth(t.manifest().dump(), test::kBound + 1, true)); },
         "driver release metadata is malformed"},
        {"at the nesting bound", [](SchemaGateTest& t) { t.writeManifest(test::atDepth(t.manifest().dump(), test::kBound, false)); },
         ""},
        {"a comment", [](SchemaGateTest& t) { t.writeManifest("// x\n" + t.manifest().dump()); },
         "driver release metadata is malformed"},
        {"version as a string", edit([](json& m) { m["version"] = "1"; }), "driver release metadata is malformed"},
        {"shmVersion as a string", edit([](json& m) { m["abi"]["shmVersion"] = "3"; }), "driver release metadata is malformed"},
        {"version missing", edit([](json& m) { m.erase("version"); }), "driver release metadata identity is invalid"},
        {"another schema", edit([](json& m) { m["schema"] = "com.kova.driver.releases"; }),
         "driver release metadata identity is invalid"},
        {"another release than the plan's", [](SchemaGateTest&) {}, "driver release metadata identity is invalid", "1.2.3.5"},
        {"signer not an object", edit([](json& m) { m["signer"] = "x"; }), "driver release metadata identity is invalid"},
        {"an array", [](SchemaGateTest& t) { t.writeManifest("[1]"); }, "driver release metadata identity is invalid"},
        {"a second capability", edit([](json& m) { m["abi"]["capabilities"].push_back("x"); }),
         "driver release ABI/signing metadata is invalid"},
        {"four file members", edit([](json& m) { m["files"]["kova_devnode.exe"] = std::string(64, 'a'); }),
         "driver release ABI/signing metadata is invalid"},
        {"status schema 2", edit([](json& m) { m["abi"]["statusSchemaVersion"] = 2; }),
         "driver release ABI/signing metadata is invalid"},
        {"inf date a number", edit([](json& m) { m["inf"]["date"] = 1; }), "driver release ABI/signing metadata is invalid"},
        {"a misspelled file name", edit([](json& m) {
             // The digest is copied before the erase, which keeps three members in "files". With a
             // fourth, the ABI/signing check would answer, as the row with four file members
             // shows, and the missing name would not be reported.
             m["files"]["kova_audio.cab"] = m["files"]["kova_audio.cat"];
             m["files"].erase("kova_audio.cat");
         }), "driver release metadata is missing hash for kova_audio.cat"},
        {"a 63-digit digest", edit([](json& m) { m["files"]["kova_audio.sys"] = m["files"]["kova_audio.sys"].get<std::string>().substr(1); }),
         "driver release metadata hash mismatch for kova_audio.sys"},
        {"a digest that is no hex", edit([](json& m) { m["files"]["kova_audio.inf"] = std::string(64, 'g'); }),
         "driver release metadata hash mismatch for kova_audio.inf"},
        {"one byte of the catalogue changed", [](SchemaGateTest& t) {
             // Opening for both reading and writing keeps the content; writing alone would
             // truncate the file. The length stays the same, so only the digest can tell.
             std::fstream f(t.staging() + "/kova_audio.cat", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0);
             f.put('k');
         }, "driver release metadata hash mismatch for kova_audio.cat"},
        {"the catalogue with a second link", [](SchemaGateTest& t) {
             // The link lies outside the staging folder, so no unexpected top-level name appears.
             // The catalogue's bytes still match their digest, yet a second link alone is enough
             // for the mismatch line.
             fs::create_hard_link(t.staging() + "/kova_audio.cat", t.outside("second.cat"));
         }, "driver release metadata hash mismatch for kova_audio.cat"},
        {"another inf date", edit([](json& m) { m["inf"]["date"] = "01/16/2025"; }),
         "driver release metadata does not match DriverVer"},
        {"inf version other than the plan's", edit([](json& m) { m["inf"]["version"] = "1.2.3.5"; }),
         "driver release metadata does not match DriverVer"},
        {"another signer", edit([](json& m) { m["signer"]["certificateSha256"] = signature_test::certDigest("release"); }),
         "driver release metadata signer does not match the WHCP signer of kova_audio.sys"},
        {"a marker of another version", [](SchemaGateTest&) {}, "driver image release marker does not match package ABI",
         kVersion, "other-version"},
        {"a marker of another shm", [](SchemaGateTest&) {}, "driver image release marker does not match package ABI",
         kVersion, "other-shm"},
        {"a marker of another status", [](SchemaGateTest&) {}, "driver image release marker does not match package ABI",
         kVersion, "other-status"},
        {"exactly 1048576 bytes", [](SchemaGateTest& t) {
             std::string text = t.manifest().dump();
             // Trailing spaces are legal JSON whitespace, so the padded manifest stays valid and
             // size is all that is tested: 1048576 bytes is still accepted.
             text.resize(1048576, ' ');
             t.writeManifest(text);
         }, ""},
        {"1048577 bytes", [](SchemaGateTest& t) {
             std::string text = t.manifest().dump();
             // One byte past the limit. The text would still parse, but it is refused with the
             // same line as an empty file.
             text.resize(1048577, ' ');
             t.writeManifest(text);
         }, "driver release metadata is absent or oversized"},
        {"empty", [](SchemaGateTest& t) { t.writeManifest(""); }, "driver release metadata is absent or oversized"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A hard link cannot be made over an existing name, so a leftover goes first; where there
        // is none, remove does nothing.
        fs::remove(world.hostPath("C:\\pkg\\second.cat"));
        stageDriver(row.variant);
        row.change(*this);
        const std::size_t from = messages().size();
        EXPECT_EQ(gate(u"driver", row.plan), row.line.empty());
        const auto lines = gateLines(from);
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_FALSE(lines.empty());
            // Other lines starting with "driver " may come before it, but the reason for the
            // refusal has to be the last one and logged exactly once.
            EXPECT_EQ(lines.back(), row.line);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), row.line), 1);
        }
    }
}

TEST(HexDigestEqualsTest, SixtyFourDigitsOfEitherCase) {
    const std::u16string a(64, u'a'), upperA(64, u'A');
    EXPECT_TRUE(hexDigestEquals(a, upperA));
    // Equal but for case and still refused: 63 digits are not a digest, whatever they match.
    EXPECT_FALSE(hexDigestEquals(a.substr(1), upperA.substr(1)));
    // The right length and the same letter, but g is no hex digit.
    EXPECT_FALSE(hexDigestEquals(std::u16string(64, u'g'), std::u16string(64, u'G')));
    std::u16string b = a;
    // Only the last of the 64 digits differs, so a comparison that stops early would wrongly pass.
    b[63] = u'b';
    EXPECT_FALSE(hexDigestEquals(a, b));
}

}  // namespace
}  // namespace kova::updater
