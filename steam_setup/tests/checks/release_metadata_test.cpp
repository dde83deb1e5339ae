// The release metadata check: one row per document with the one message it gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/deep_json.h"
#include "steam_setup/release/release_metadata.h"

namespace kova::steam_setup {
namespace {

using json = nlohmann::json;
namespace p = kova::platform;

// The tests start from one valid document, alter it or the arguments beside it, and compare what
// the checker reports with an exact text. valid() and expected() are built from the same digest
// constants, so the unedited document passes and a failing row is explained by its own edit.
// with() applies an edit to a fresh copy and serializes it, and check() folds the return value and
// the error text into one string for the table to compare. Rows that must be malformed JSON are
// spliced from text instead, because a serialized document is well formed. No mutable state passes
// from one case to the next.
const std::string kInf = "1f1d5bb5f8e4d2a1c0b39a8876e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a99887";
const std::string kSys = "2e2d5bb5f8e4d2a1c0b39a8876e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a99887";
const std::string kCat = "3d3d5bb5f8e4d2a1c0b39a8876e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a99887";
const std::string kSigner = "60AEFD1473ABBB4370C36713447421BB8F7C13EE728B05DC705E8B80B1270AD3";
// Has the same form as kSigner but another value, so the row that uses it fails on the comparison
// and not on the digest's format.
const std::string kCatalogueSigner = "B4BB0071D1DAD8743AF1B57CB174892C9FBC4AC39EC0B91DBE9777C696D7F4B6";

// The fields are filled by position: date, version, the INF, SYS and CAT digests, then the signer.
// Four of them are plain digests of one type, so swapping two would still compile and would show
// up as a failing valid row.
ExpectedDriverRelease expected() {
    return {u"01/02/2025", u"1.2.3.4", p::widen(kInf), p::widen(kSys), p::widen(kCat), p::widen(kSigner)};
}

// In these nested braces, a list made up of pairs that start with a string becomes an object, and
// another list becomes an array. So "capabilities" holds an array with one string, while "signer"
// with its doubled braces is an object with one member.
json valid() {
    return json{{"schema", "com.kova.driver.release"},
                {"version", 1},
                {"packageKind", "attested"},
                {"releaseVersion", "1.2.3.4"},
                {"inf", {{"date", "01/02/2025"}, {"version", "1.2.3.4"}}},
                {"abi", {{"shmVersion", 3}, {"statusSchemaVersion", 3}, {"capabilities", {"stream-epoch-v1"}}}},
                {"signer", {{"certificateSha256", kSigner}}},
                {"files", {{"kova_audio.inf", kInf}, {"kova_audio.sys", kSys}, {"kova_audio.cat", kCat}}}};
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast before the call.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The error text starts with a marker value, so a pass that still writes to it is reported as "ok
// but error set" and fails its row. The two 3s are the interface versions of the build and match
// the ones in valid().
std::string check(const std::string& bytes) {
    std::u16string error = u"untouched";
    const bool ok = checkReleaseMetadata(bytes, expected(), 3, 3, &error);
    return ok ? (error == u"untouched" ? "ok" : "ok but error set") : p::narrow(error);
}

std::string with(const std::function<void(json&)>& change) {
    json document = valid();
    change(document);
    return document.dump();
}

constexpr const char* kOk = "ok";
constexpr const char* kEmpty = "release metadata is empty or oversized";
constexpr const char* kNotJson = "release metadata is not JSON";
// Covers wrong values of the right type, such as version 2, as well as a missing schema, a root
// that is an array and a signer that is no object.
constexpr const char* kIdentity = "release metadata identity is invalid";
constexpr const char* kInfMismatch = "release metadata does not match the INF DriverVer";
constexpr const char* kAbi = "release metadata ABI is not this build's";
constexpr const char* kSignerMismatch = "release metadata signer is not the kova_audio.sys signer";
constexpr const char* kThree = "release metadata does not name exactly three files";
constexpr const char* kHash = "release metadata file hash mismatch";
// Expected where a scalar has the wrong type or does not fit: version "1" gives this message,
// while version 2 is a proper integer and gives the identity message.
constexpr const char* kShape = "release metadata has an unexpected shape";

TEST(ReleaseMetadata, EveryRuleAndItsMessage) {
    const std::string base = valid().dump();
    std::string exact = base;
    // JSON allows blanks after the value, so padding to the limit keeps the document valid. The
    // limit itself is accepted and one byte more is refused.
    exact.resize(kReleaseMetadataLimit, ' ');
    std::string over = exact + " ";
    // Two version rows guard against narrowing to 32 bits: 4294967297 is 2^32 + 1 and -4294967295
    // is -2^32 + 1, so both would become 1 and pass if they were cut down before the comparison.
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } rows[] = {
        {"valid", base, kOk},
        {"exactly 1 MiB padded with blanks", exact, kOk},
        {"0 bytes", "", kEmpty},
        {"1 MiB and one byte", over, kEmpty},
        {"trailing comma", base.substr(0, base.size() - 1) + ",}", kNotJson},
        {"comment", "/* c */" + base, kNotJson},
        {"two values", base + " " + base, kNotJson},
        {"extra members everywhere",
         with([](json& d) {
             // Unknown members are tolerated at the top level and inside inf, abi and signer. The
             // files object is stricter: a fourth entry there is refused.
             d["extra"] = 1;
             d["inf"]["x"] = "y";
             d["abi"]["x"] = {1, 2};
             d["signer"]["subject"] = "CN=x";
         }),
         kOk},
        {"a fourth file", with([](json& d) { d["files"]["kova_devnode.exe"] = kInf; }), kThree},
        {"upper-case digests",
         with([](json& d) {
             // Digests compare without regard to case. kInf is lower case and is raised here,
             // while kSigner is upper case and is given in lower case below.
             d["files"]["kova_audio.inf"] = upper(kInf);
             d["signer"]["certificateSha256"] = "60aefd1473abbb4370c36713447421bb8f7c13ee728b05dc705e8b80b1270ad3";
         }),
         kOk},
        {"mixed-case digest", with([](json& d) { d["files"]["kova_audio.sys"] = upper(kSys.substr(0, 32)) + kSys.substr(32); }), kOk},
        {"63 digits", with([](json& d) { d["files"]["kova_audio.cat"] = kCat.substr(0, 63); }), kHash},
        {"65 digits", with([](json& d) { d["files"]["kova_audio.cat"] = kCat + "7"; }), kHash},
        {"non-hex digit", with([](json& d) { d["files"]["kova_audio.inf"] = "g" + kInf.substr(1); }), kHash},
        {"version 2", with([](json& d) { d["version"] = 2; }), kIdentity},
        {"version \"1\"", with([](json& d) { d["version"] = "1"; }), kShape},
        {"version 1.0", with([](json& d) { d["version"] = 1.0; }), kShape},
        {"version true", with([](json& d) { d["version"] = true; }), kShape},
        {"version 4294967297", with([](json& d) { d["version"] = 4294967297ull; }), kShape},
        {"version -4294967295", with([](json& d) { d["version"] = -4294967295ll; }), kShape},
        {"missing schema", with([](json& d) { d.erase("schema"); }), kIdentity},
        {"schema a number", with([](json& d) { d["schema"] = 7; }), kShape},
        {"not an object", "[1]", kIdentity},
        {"another kind", with([](json& d) { d["packageKind"] = "test"; }), kIdentity},
        {"release version differs", with([](json& d) { d["releaseVersion"] = "1.2.3.5"; }), kIdentity},
        {"Files", with([](json& d) {
             // Member names are case-sensitive: "Files" counts as an unknown member, and the
             // refusal comes from "files" being absent.
             d["Files"] = d["files"];
             d.erase("files");
         }),
         kIdentity},
        {"signer a string", with([](json& d) { d["signer"] = kSigner; }), kIdentity},
        {"capabilities of two", with([](json& d) { d["abi"]["capabilities"] = {"stream-epoch-v1", "x"}; }), kAbi},
        {"capabilities a string", with([](json& d) { d["abi"]["capabilities"] = "stream-epoch-v1"; }), kAbi},
        {"capabilities missing", with([](json& d) { d["abi"].erase("capabilities"); }), kAbi},
        {"shmVersion 2", with([](json& d) { d["abi"]["shmVersion"] = 2; }), kAbi},
        {"shmVersion missing", with([](json& d) { d["abi"].erase("shmVersion"); }), kAbi},
        {"shmVersion {}", with([](json& d) { d["abi"]["shmVersion"] = json::object(); }), kShape},
        {"statusSchemaVersion 3.5", with([](json& d) { d["abi"]["statusSchemaVersion"] = 3.5; }), kShape},
        {"inf date 1/2/2025", with([](json& d) { d["inf"]["date"] = "1/2/2025"; }), kInfMismatch},
        {"inf version differs", with([](json& d) { d["inf"]["version"] = "1.2.3.5"; }), kInfMismatch},
        {"inf date a number", with([](json& d) { d["inf"]["date"] = 1; }), kInfMismatch},
        {"catalogue's signer", with([](json& d) { d["signer"]["certificateSha256"] = kCatalogueSigner; }), kSignerMismatch},
        {"signer missing its digest", with([](json& d) { d["signer"] = json::object(); }), kSignerMismatch},
        {"a file digest a number", with([](json& d) { d["files"]["kova_audio.sys"] = 5; }), kHash},
        {"file swapped for another name", with([](json& d) {
             // The object still has three entries, so the count rule passes and the refusal comes
             // from the missing exact name.
             d["files"].erase("kova_audio.cat");
             d["files"]["kova_audio.CAT"] = kCat;
         }),
         kHash},
    };
    for (const auto& row : rows) EXPECT_EQ(check(row.bytes), row.message) << row.name;
}

TEST(ReleaseMetadata, ADocumentNestedPastTheBoundIsNotJson) {
    const std::string document = valid().dump();
    const std::vector<test::DeepJsonCase> rows = test::pastTheBound(document);
    for (const test::DeepJsonCase& row : rows) {
        // Past the size limit the size refuses first.
        EXPECT_EQ(check(row.text), row.text.size() > kReleaseMetadataLimit ? kEmpty : kNotJson) << row.what;
    }
    // The bound is inclusive: the same document at exactly this depth is accepted.
    EXPECT_EQ(check(test::atDepth(document, test::kBound, true)), kOk);
}

TEST(ReleaseMetadata, NoErrorTextIsNeeded) {
    EXPECT_TRUE(checkReleaseMetadata(valid().dump(), expected(), 3, 3));
    EXPECT_FALSE(checkReleaseMetadata("{", expected(), 3, 3));
    // Another build's interface versions.
    std::u16string error;
    // The document says shmVersion 3 and the caller asks for 4, so a well-formed document is still
    // refused.
    EXPECT_FALSE(checkReleaseMetadata(valid().dump(), expected(), 4, 3, &error));
    EXPECT_EQ(p::narrow(error), kAbi);
    // An INF version that is not ASCII has no ASCII form.
    ExpectedDriverRelease wide = expected();
    // U+0664 is a digit four in another script. The refusal is the identity one, not the INF
    // mismatch.
    wide.infVersion = u"1.2.3.\u0664";
    EXPECT_FALSE(checkReleaseMetadata(valid().dump(), wide, 3, 3, &error));
    EXPECT_EQ(p::narrow(error), kIdentity);
}

TEST(ReleaseMetadata, MarkerText) {
    EXPECT_EQ(releaseMarkerText(u"1.2.3.4", 3, 3),
              std::string("KOVA_RELEASE_METADATA;schema=1;driver=1.2.3.4;shm=3;status=3;capabilities=stream-epoch-v1"));
    // The two numbers differ here, so a swap of shm and status would show; the first case passes 3
    // for both and could not reveal it.
    EXPECT_EQ(releaseMarkerText(u"4293.99.99.99", 3, 2),
              "KOVA_RELEASE_METADATA;schema=1;driver=4293.99.99.99;shm=3;status=2;capabilities=stream-epoch-v1");
}

TEST(ReleaseMetadata, AsciiForms) {
    EXPECT_EQ(asciiNarrow(u"1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(asciiNarrow(u"1.2\u00e9"), "");
    EXPECT_EQ(asciiWiden("abc"), u"abc");
    // C3 A9 is a two-byte UTF-8 sequence. The conversion does not decode it, since both bytes lie
    // above 0x7F.
    EXPECT_EQ(asciiWiden("a\xc3\xa9"), u"");
}

}  // namespace
}  // namespace kova::steam_setup
