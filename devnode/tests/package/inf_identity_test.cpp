// Reading INFs into identity records, hashing, and the published-name and contract rules.
#include <gtest/gtest.h>

#include <functional>

#include "devnode/command_bodies.h"
#include "devnode/package/inf_identity.h"
#include "devnode/package/package_snapshot.h"
#include "devnode/tests/package/package_fixtures.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"

namespace kova::devnode::test {
namespace {

using InfIdentityTest = kova::test::SimWorldTest;

// Writes INF files into a simulated world, reads them back as identity records and checks the
// hash, the fields and the contract verdict against expected values. Each table row changes one
// part of a good INF or a good record, so a failure points to that part. Reading and judging are
// separate steps: an INF can read well and still not meet the contract, and the two match flags
// are reported on their own. The snapshot test uses process-wide state, which has to be taken
// before use and released afterwards.
struct IdentityRow {
    const char* what;
    std::function<void(InfText&)> change;
    bool read;
    bool contract;
    bool models;
    bool service;
};

TEST_F(InfIdentityTest, EachFixtureReadsAsItsRowSays) {
    const std::string longName(129, 'K');
    // Only the first AddService line decides the service flag, while the model may stand on any
    // line of its section and in any letter case. A Provider that differs from ProviderName fails
    // the read but leaves both flags true; a bad DriverVer or an overlong ProviderName leaves them
    // false. The "M\xc3\x89" literal is split because the D after it would otherwise be read as
    // part of the hex escape.
    const IdentityRow rows[] = {
        {"the contract INF", [](InfText&) {}, true, true, true, true},
        {"Provider literal equal to ProviderName", [](InfText& t) { t.provider = "\"KOVA Audio\""; }, true, true, true,
         true},
        {"Provider naming another text", [](InfText& t) { t.provider = "Other"; }, false, false, true, true},
        {"a second, different AddService line",
         [](InfText& t) { t.services += "AddService=Other,0x2,Other_Service\n"; }, true, true, true, true},
        {"a first AddService line naming another service",
         [](InfText& t) { t.services = "AddService=Other,0x2,Other_Service\n" + t.services; }, true, false, true,
         false},
        {"no models section", [](InfText& t) { t.withModels = false; }, true, false, false, true},
        {"a models line with other fields", [](InfText& t) { t.models = "%DeviceDesc%=Other_Install,Root\\KovaAudio\n"; },
         true, false, false, true},
        {"the model on a later line",
         [](InfText& t) { t.models = "%DeviceDesc%=Other,Root\\Other\n%DeviceDesc%=kovaaudio_install,ROOT\\KOVAAUDIO\n"; },
         true, true, true, true},
        {"a DriverVer date of 33 characters", [](InfText& t) { t.driverVer = std::string(33, '1') + ",26.8.10.5"; },
         false, false, false, false},
        {"a stray CR inside the DriverVer line", [](InfText& t) { t.driverVer = "01/15/2025\r,26.8.10.5"; }, false,
         false, false, false},
        {"a ProviderName of 129 characters", [&](InfText& t) { t.providerName = longName; }, false, false, false,
         false},
        {"Class in lower case", [](InfText& t) { t.cls = "media"; }, true, true, true, true},
        {"Class with a letter outside ASCII", [](InfText& t) { t.cls = "M\xc3\x89" "DIA"; }, true, false, true, true},
    };
    for (const IdentityRow& row : rows) {
        SCOPED_TRACE(row.what);
        InfText inf;
        row.change(inf);
        putFile(world, "C:\\Pkg\\kova_audio.inf", inf.text());
        InfIdentity id;
        EXPECT_EQ(readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", id), row.read);
        // The flags are checked even when the read failed, because some failing rows still expect
        // them to be true.
        EXPECT_EQ(id.modelsMatch, row.models);
        EXPECT_EQ(id.serviceMatch, row.service);
        // The contract is judged only after a successful read, so a row with read false must also
        // have contract false.
        EXPECT_EQ(row.read && isKovaPackageIdentity(id), row.contract);
        if (row.read) {
            // The digest covers the file's exact bytes, so it is compared with one computed from
            // the same text by a separate implementation.
            EXPECT_EQ(id.sha256, opensslSha256(inf.text()));
            EXPECT_EQ(id.packageInfName, u"kova_audio.inf");
            EXPECT_EQ(id.packageCatalogName, u"kova_audio.cat");
            EXPECT_EQ(id.providerName, u"KOVA Audio");
            EXPECT_EQ(id.driverDate, u"01/15/2025");
            EXPECT_EQ(id.driverVersion, u"26.8.10.5");
            // The published name comes from the caller's second argument, which is empty here; the
            // INF itself does not supply it.
            EXPECT_EQ(id.publishedName, u"");
        }
    }
}

TEST_F(InfIdentityTest, UnicodeFilesWithAByteOrderMarkReadTheSame) {
    const std::u16string text = platform::widen(InfText().text());
    // FF FE marks little-endian UTF-16, and the loop below follows it with the low byte of each
    // unit first.
    std::string bytes = "\xff\xfe";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    putFile(world, "C:\\Pkg\\kova_audio.inf", bytes);
    InfIdentity id;
    ASSERT_TRUE(readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", id));
    EXPECT_TRUE(isKovaPackageIdentity(id));
    // The hash takes in the mark and the wide bytes as they lie on disk, so it is not the hash of
    // the narrow file, although both read to the same identity.
    EXPECT_EQ(id.sha256, opensslSha256(bytes));
}

// Separates two failures: an INF that cannot be opened as such reports the error code, while one
// that opens but lacks a usable date or version gets a fixed message without a code.
TEST_F(InfIdentityTest, DriverVerFailuresSayWhy) {
    struct Row {
        const char* what;
        std::string text;
        std::string error;
    };
    InfText noWin4;
    noWin4.signature = "\"$Windows 3.1$\"";
    InfText longDate;
    longDate.driverVer = std::string(33, '1') + ",26.8.10.5";
    InfText noVersion;
    noVersion.driverVer = "01/15/2025";
    const Row rows[] = {
        {"no WIN4 signature", noWin4.text(),
         "kova_devnode: SetupOpenInfFile(expected DriverVer) failed (error 0xE0000100)\n"},
        {"a 33-character date", longDate.text(), "kova_devnode: INF has no valid DriverVer date/version\n"},
        {"no version field", noVersion.text(), "kova_devnode: INF has no valid DriverVer date/version\n"},
        {"no DriverVer line", "[Version]\nSignature=\"$Windows NT$\"\n",
         "kova_devnode: INF has no valid DriverVer date/version\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        putFile(world, "C:\\Pkg\\kova_audio.inf", row.text);
        // Both start non-empty so that the check below can show a failed read clears the date
        // instead of leaving the old one.
        std::u16string date = u"x", version = u"y";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readInfDriverVer(u"C:\\Pkg\\kova_audio.inf", date, version));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.error);
        EXPECT_EQ(date, u"");
    }
    // A 32-character date is within the helper's limit.
    InfText edge;
    // With the 33-character row above, this fixes the limit: 32 passes and 33 fails.
    edge.driverVer = std::string(32, '1') + ",26.8.10.5";
    putFile(world, "C:\\Pkg\\kova_audio.inf", edge.text());
    std::u16string date, version;
    EXPECT_TRUE(readInfDriverVer(u"C:\\Pkg\\kova_audio.inf", date, version));
    EXPECT_EQ(date.size(), 32u);
    EXPECT_EQ(version, u"26.8.10.5");
}

// The sizes surround 65536 on both sides, where a read loop can drop or repeat a byte, and add the
// empty file, a single byte and a file of many blocks.
TEST_F(InfIdentityTest, HashesMatchAnIndependentDigestAcrossTheBlockEdge) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{10 * 1048576}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The byte depends on i * 7919 modulo 2048, so the pattern repeats only after 2048 bytes.
        // Byte 1 is 7919 >> 3 = 989, cut to 221.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        putFile(world, "C:\\Data\\blob.bin", bytes);
        // Files above the package limit are hashed through a handle the caller opened.
        const privileged_input::File file = privileged_input::File::openAbsolute(
            u"C:\\Data\\blob.bin", 1ull << 32, privileged_input::kReadAccess, privileged_input::loadNativeApi());
        // This also holds for the zero-length file: empty() tells that no file is open, not that
        // the file has no bytes.
        ASSERT_FALSE(file.empty());
        std::u16string hex;
        ASSERT_TRUE(sha256File(u"C:\\Data\\blob.bin", hex, &file));
        EXPECT_EQ(hex, opensslSha256(bytes));
        // Twice on the same handle: each starts from the first byte.
        ASSERT_TRUE(sha256File(u"C:\\Data\\blob.bin", hex, &file));
        // The first pass has already read this handle to its end, so a hash that went on from
        // there would be the digest of no bytes.
        EXPECT_EQ(hex, opensslSha256(bytes));
    }
    // A failed hash must clear the output, or the caller could take an older file's digest for
    // this one's.
    std::u16string hex = u"stale";
    EXPECT_FALSE(sha256File(u"C:\\Data\\missing.bin", hex));
    EXPECT_EQ(hex, u"");
}

// After a snapshot, its INF is read through the one handle already held, so the file that is
// hashed cannot be swapped for another under the same path.
TEST_F(InfIdentityTest, TheSnapshotInfIsHashedThroughItsOpenHandle) {
    putFile(world, "C:\\Pkg\\kova_audio.inf", InfText().text());
    putFile(world, "C:\\Pkg\\kova_audio.cat", "catalogue");
    ASSERT_TRUE(takePackageSnapshot(u"C:\\Pkg\\kova_audio.inf"));
    // Later calls must use the snapshot's own path, since that is what leads them to the held
    // handle.
    const std::u16string path = inputInf.path();
    const unsigned long long opensBefore = platform::ntCreateFileCallsForTesting();
    const privileged_input::File again = openPackageFile(path);
    // Equal handles show that the held file was handed out again, not opened a second time.
    EXPECT_EQ(again.handle(), inputInf.handle());
    InfIdentity id;
    ASSERT_TRUE(readInfIdentity(path, u"", id));
    std::u16string date, version;
    ASSERT_TRUE(readInfDriverVer(path, date, version));
    // Nothing was opened again by handle: the bytes hashed are the bytes copied.
    EXPECT_EQ(platform::ntCreateFileCallsForTesting(), opensBefore);
    EXPECT_TRUE(isKovaPackageIdentity(id));
    EXPECT_EQ(id.sha256, opensslSha256(InfText().text()));
    // inputInf belongs to the process, so it is released here before the next test gets a new
    // world.
    releasePackageSnapshot();
}

// A published name is "oem", at least one digit and ".inf", in any letter case and with nothing
// before, between or after. Names holding a path separator are refused, so a name that passes
// cannot lead into another folder.
TEST_F(InfIdentityTest, PublishedOemInfNames) {
    const std::pair<std::u16string, bool> rows[] = {
        {u"OEM12.INF", true}, {u"oem0.inf", true},       {u"oem3.inf", true},       {u"oem.inf", false},
        {u"oemx1.inf", false}, {u"oem1.inf.bak", false}, {u"sub\\oem1.inf", false}, {u"oem1.inf/", false},
        {u"oem1/.inf", false}, {u"kova_audio.inf", false},
    };
    for (const auto& [name, expected] : rows) EXPECT_EQ(isPublishedOemInfName(name), expected) << platform::narrow(name);
}

TEST_F(InfIdentityTest, TheContractFoldsOnlyAsciiLetters) {
    putFile(world, "C:\\Pkg\\kova_audio.inf", InfText().text());
    InfIdentity good;
    ASSERT_TRUE(readInfIdentity(u"C:\\Pkg\\kova_audio.inf", u"", good));
    // The record must pass unchanged first; otherwise the refusals below would prove nothing about
    // the field each row alters.
    ASSERT_TRUE(isKovaPackageIdentity(good));
    // Several rows are near misses: the provider only gains a suffix, the GUID differs in its last
    // digit and the hash is one digit short, so a prefix or loose comparison would let them
    // through.
    const std::vector<std::pair<const char*, std::function<void(InfIdentity&)>>> rows = {
        {"another INF name", [](InfIdentity& i) { i.packageInfName = u"other.inf"; }},
        {"another catalogue", [](InfIdentity& i) { i.packageCatalogName = u"other.cat"; }},
        {"another provider", [](InfIdentity& i) { i.providerName = u"KOVA Audio Inc"; }},
        {"another class GUID", [](InfIdentity& i) { i.classGuid = u"{4d36e96c-e325-11ce-bfc1-08002be10319}"; }},
        {"an empty date", [](InfIdentity& i) { i.driverDate.clear(); }},
        {"a 63-digit hash", [](InfIdentity& i) { i.sha256.pop_back(); }},
        {"a non-hex hash", [](InfIdentity& i) { i.sha256[0] = u'g'; }},
        {"no models flag", [](InfIdentity& i) { i.modelsMatch = false; }},
        {"no service flag", [](InfIdentity& i) { i.serviceMatch = false; }},
    };
    for (const auto& [what, change] : rows) {
        // A new copy for each row keeps the changes from adding up.
        InfIdentity id = good;
        change(id);
        EXPECT_FALSE(isKovaPackageIdentity(id)) << what;
    }
    InfIdentity upper = good;
    // Letter case does not count in the hash or in the INF name.
    upper.sha256 = upperCaseHex(upper.sha256);
    upper.packageInfName = u"KOVA_AUDIO.INF";
    EXPECT_TRUE(isKovaPackageIdentity(upper));
    EXPECT_TRUE(equalsIgnoreAsciiCase(u"MEDIA", u"media"));
    // U+00C9 and U+00E9 differ by 0x20, just as ASCII upper and lower case do, so folding that bit
    // without checking for A to Z would wrongly call them equal.
    EXPECT_FALSE(equalsIgnoreAsciiCase(u"M\u00c9DIA", u"m\u00e9dia"));
}

}  // namespace
}  // namespace kova::devnode::test
