// The signer policies over real signed files of the test PKI, with osslsigncode as a second
// opinion on every PE file's signature, and the gate's walk over package folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "updater/trust/signature_gate.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
using signature_test::certDigest;
using signature_test::fixture;
using signature_test::SignatureWorldTest;

// The policy number depends on the last path component alone, compared without case and with
// either slash as separator. The whole name must match: a missing last letter, an added ".bak" or
// a folder called kova_audio.sys all give 0, as does an empty path.
TEST(TrustPolicy, ByLeafName) {
    const struct {
        const char16_t* path;
        std::uint32_t policy;
    } cases[] = {
        {u"C:\\pkg\\driver\\kova_audio.sys", 1},
        {u"KOVA_AUDIO.SYS", 1},
        {u"C:\\pkg\\engine\\DirectML.dll", 3},
        {u"directml.DLL", 3},
        {u"C:\\pkg\\engine\\onnxruntime.dll", 2},
        {u"C:/pkg/engine/ONNXRUNTIME.DLL", 2},
        {u"onnxruntime_providers_shared.dll", 2},
        {u"onnxruntime.dl", 0},
        {u"onnxruntime", 0},
        {u"onnxruntime.dll.bak", 0},
        {u"C:\\pkg\\kova_audio.sys\\other.dll", 0},
        {u"C:\\pkg\\KOVA.exe", 0},
        {u"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trustPolicyForFile(c.path), c.policy) << platform::narrow(c.path);
    }
}

// A match needs two equal digests, ignoring case, and both must be well formed. Equality is not
// enough: identical strings of 63 or 65 digits, empty strings, and 64 characters that are not
// hexadecimal are all refused.
TEST(TrustPolicy, PinComparison) {
    const std::u16string upper = u"6CD8A36126C4515742DDD746C7C22F79B34855733C9CFBAC5C130C310D87F84A";
    std::u16string lower = upper;
    for (char16_t& c : lower) c = c >= u'A' && c <= u'F' ? static_cast<char16_t>(c + 32) : c;
    std::u16string lastDiffers = upper;
    // The digest ends in A, so this stays a valid 64-digit value that differs in its final digit
    // only. A comparison that stopped early would miss it.
    lastDiffers.back() = u'B';
    const struct {
        std::u16string digest;
        std::u16string pin;
        bool matches;
    } cases[] = {
        {upper, upper, true},
        {upper, lower, true},  // a pin written in lower case still matches
        {lower, upper, true},
        {upper, lastDiffers, false},
        {upper.substr(0, 63), upper.substr(0, 63), false},
        {upper + u"0", upper + u"0", false},
        {u"", u"", false},  // an empty slot never matches
        {std::u16string(64, u'G'), std::u16string(64, u'G'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digestMatches(c.digest, c.pin), c.matches) << platform::narrow(c.digest) << " / " << platform::narrow(c.pin);
    }
}

// One signed file checked under one package name. The name is separate from the source because the
// name selects the policy: the same signed onnxruntime.dll is accepted as ONNXRUNTIME.DLL and
// refused as onnxruntime.dl.
struct SignedCase {
    const char* variant;     // fixture folder of the build tree
    const char* source;      // file in it
    const char* name;        // its name in the package
    // Null when the signature itself fails; the log line then carries an empty digest.
    const char* signer;      // certificate of the signer (digest and publisher in the line)
    const char* publisher;   // empty when the signature itself fails
    unsigned long status;    // WinVerifyTrust's answer
    // The answer of verifySignature. It can be false while status is 0, when the signature holds
    // but the signer is not one the policy for that name admits.
    bool accepted;
    // Set when acceptance must also log the issuing authority line. The other accepted rows must
    // log nothing.
    bool whcpLine;
};

// Runs each file through verifySignature and checks three things: the answer, the returned digest
// and the exact log lines. Rows that keep the file but vary the signer show the policy at work,
// such as kova_audio.sys, which is accepted from hwp but refused from release, hwp-four and
// hwp-noeku, although the signature verifies in all four.
TEST_F(SignatureWorldTest, SignerPoliciesOverSignedFiles) {
    const char* whcp = "Microsoft Windows Hardware Compatibility Publisher";
    const std::vector<SignedCase> cases = {
        {"release", "kova_updater.exe", "kova_updater.exe", "release", "KOVA Release Signer", 0, true, false},
        {"hwp", "kova_updater.exe", "kova_updater.exe", "hwp", whcp, 0, false, false},
        {"release-other", "kova_updater.exe", "kova_updater.exe", "release-other", "KOVA Release Signer", 0, false, false},
        {"release", "kova_audio.sys", "kova_audio.sys", "release", "KOVA Release Signer", 0, false, false},
        {"hwp", "kova_audio.sys", "kova_audio.sys", "hwp", whcp, 0, true, true},
        {"hwp-four", "kova_audio.sys", "kova_audio.sys", "hwp-four", whcp, 0, false, false},
        {"hwp-noeku", "kova_audio.sys", "kova_audio.sys", "hwp-noeku", whcp, 0, false, false},
        {"hwp-letter", "kova_audio.sys", "kova_audio.sys", "hwp-letter",
         "Microsoft Windows Hardware Compatibility Publishes", 0, false, false},
        {"hwp-expired", "kova_audio.sys", "kova_audio.sys", nullptr, "", 0x800B0101, false, false},
        {"ms", "onnxruntime_providers_shared.dll", "onnxruntime_providers_shared.dll", "ms", "Microsoft Corporation", 0,
         true, false},
        {"ms-unpinned", "onnxruntime_providers_shared.dll", "onnxruntime_providers_shared.dll", "ms-unpinned",
         "Microsoft Corporation", 0, false, false},
        {"ms", "DirectML.dll", "DirectML.dll", "ms", "Microsoft Corporation", 0, true, false},
        {"directml", "DirectML.dll", "DirectML.dll", "directml", "DirectML Test Signer", 0, true, false},
        {"onnx", "onnxruntime.dll", "onnxruntime.dll", "onnx", "ONNX Runtime Test Signer", 0, true, false},
        {"onnx", "onnxruntime.dll", "ONNXRUNTIME.DLL", "onnx", "ONNX Runtime Test Signer", 0, true, false},
        // The runtime's pin does not reach a name of policy 0.
        {"onnx", "onnxruntime.dll", "onnxruntime.dl", "onnx", "ONNX Runtime Test Signer", 0, false, false},
        {"directml", "DirectML.dll", "kova_audio.sys", "directml", "DirectML Test Signer", 0, false, false},
        {"stray", "kova_updater.exe", "kova_updater.exe", nullptr, "", 0x800B010A, false, false},
        {"unsigned", "kova_updater.exe", "kova_updater.exe", nullptr, "", 0x800B0100, false, false},
        {"wrong-usage", "kova_updater.exe", "kova_updater.exe", nullptr, "", 0x800B0110, false, false},
        {"flipped", "kova_updater.exe", "kova_updater.exe", nullptr, "", 0x80096010, false, false},
        {"elf", "kova_engine.exe", "kova_engine.exe", "release", "KOVA Release Signer", 0, true, false},
        {"elf-stray", "kova_engine.exe", "kova_engine.exe", nullptr, "", 0x800B010A, false, false},
    };
    int row = 0;
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + "/" + c.source + " as " + c.name);
        // Each row gets its own folder, so rows with the same file name do not overwrite each
        // other. The last component stays c.name, since it decides the policy.
        const std::string windowsPath = "C:\\pkg\\row" + std::to_string(++row) + "\\" + c.name;
        const std::string host = place(fixture(c.variant, c.source), windowsPath);
        // The null check is required, because a null signer has no certificate whose digest could
        // be looked up.
        const std::string digest = c.signer ? certDigest(c.signer) : "";
        // The message list grows over the whole test. Remembering its length lets the lines of
        // earlier rows be cut off, leaving just what this call logged.
        const std::size_t before = messages().size();
        // A marker value, to prove that a rejection leaves the caller's output alone.
        std::u16string out = u"untouched";
        EXPECT_EQ(verifySignature(platform::widen(windowsPath), &out), c.accepted);
        std::vector<std::string> lines = messages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        std::vector<std::string> expected;
        char status[16];
        // Eight digits with leading zeros, so a refusal by policy alone reads 0x00000000 in the
        // log line.
        std::snprintf(status, sizeof status, "0x%08lX", c.status);
        if (!c.accepted) {
            expected.push_back("signature gate: REJECTED \"" + windowsPath + "\" (WinVerifyTrust " + status +
                               ", publisher \"" + c.publisher + "\", signer certificate SHA-256 \"" + digest + "\")");
            EXPECT_EQ(out, u"untouched");
        } else {
            EXPECT_EQ(platform::narrow(out), digest);  // upper case, from the certificate itself
            if (c.whcpLine) {
                expected.push_back("signature gate: WHCP issuing authority accepted \"" + windowsPath +
                                   "\" (signer certificate SHA-256 \"" + digest + "\")");
            }
        }
        // Comparing whole lists also catches extra lines, so an accepted file without the WHCP
        // line must leave the log unchanged.
        EXPECT_EQ(lines, expected);
        // The second opinion on the signature itself (not on the policy) for every PE file.
        if (std::string(c.variant).rfind("elf", 0) != 0) {
            // The tool is compared with status and not with accepted: for hwp-four it must agree
            // that the signature is good, even though the gate refuses the signer. Variants whose
            // names start with "elf" are left out, as they are not PE files.
            EXPECT_EQ(signature_test::osslsigncodeAccepts(host), c.status == 0);
        }
    }
}

// Files that fail before any signer is known. An unsigned program, a changed one and a file that
// is no image each give a different status, while text, empty and missing files share one.
TEST_F(SignatureWorldTest, FilesThatAreNotSignedImages) {
    const std::string elf = test::buildTreeDir() + "/bin/sim/exit_with";
    place(elf, "C:\\pkg\\plain\\kova_engine.exe");
    // A signed program with one byte of its signed part changed.
    const std::string flipped = place(fixture("elf", "kova_engine.exe"), "C:\\pkg\\flipped\\kova_engine.exe");
    {
        std::string bytes = test::readFile(flipped);
        // Flipping the lowest bit changes the byte whatever its value was, and the file keeps its
        // length.
        bytes[100] = static_cast<char>(bytes[100] ^ 1);
        test::writeFile(flipped, bytes);
    }
    test::writeFile(world.hostPath("C:\\pkg\\text\\notes.exe"), "not an image\n");
    test::writeFile(world.hostPath("C:\\pkg\\empty\\empty.dll"), "");
    const struct {
        const char* path;
        const char* status;
    } cases[] = {
        {"C:\\pkg\\plain\\kova_engine.exe", "0x800B0100"},
        {"C:\\pkg\\flipped\\kova_engine.exe", "0x80096010"},
        {"C:\\pkg\\text\\notes.exe", "0x800B0003"},
        {"C:\\pkg\\empty\\empty.dll", "0x800B0003"},
        {"C:\\pkg\\missing\\gone.dll", "0x800B0003"},
    };
    // The output argument is left out here, so the call must work without a place for the digest.
    for (const auto& c : cases) {
        EXPECT_FALSE(verifySignature(platform::widen(c.path))) << c.path;
        // Publisher and digest are empty in each of these lines, because no signer was
        // established.
        EXPECT_EQ(messages().back(), std::string("signature gate: REJECTED \"") + c.path + "\" (WinVerifyTrust " + c.status +
                                         ", publisher \"\", signer certificate SHA-256 \"\")");
    }
}

TEST_F(SignatureWorldTest, AChainIsOnlyAsGoodAsTheWorldsRoots) {
    // Without the hardware publisher's look-alike root in the store, its chain stops short.
    test::writeFile(world.root() + "/trust/roots.pem", test::readFile(signature_test::pkiDir() + "/test-root.pem"));
    // Both files are placed after the root store has been rewritten, so each verification sees the
    // reduced store.
    place(fixture("hwp", "kova_audio.sys"), "C:\\pkg\\kova_audio.sys");
    place(fixture("release", "kova_updater.exe"), "C:\\pkg\\kova_updater.exe");
    EXPECT_FALSE(verifySignature(u"C:\\pkg\\kova_audio.sys"));
    EXPECT_EQ(messages().back(), "signature gate: REJECTED \"C:\\pkg\\kova_audio.sys\" (WinVerifyTrust 0x800B010A, "
                                 "publisher \"\", signer certificate SHA-256 \"\")");
    // The counterpart to the refusal above: this chain ends at the root that was kept, so the new
    // store is still usable and only the missing root made the difference.
    EXPECT_TRUE(verifySignature(u"C:\\pkg\\kova_updater.exe"));
}

// Builds a small package for each case and runs the gate over it. The cases fix which names are
// examined (.exe and .dll endings in either case, at any depth), and that everything else is
// passed over without a log line, even an unsigned program called x.exe.bak or plain exe.
TEST_F(SignatureWorldTest, GateWalksPackages) {
    const std::string release = fixture("release", "kova_updater.exe");
    const std::string unsignedExe = fixture("unsigned", "kova_updater.exe");
    struct Layout {
        const char* what;
        // An empty source means a generated text file; otherwise the source is a host path that is
        // copied in.
        std::vector<std::pair<std::string, std::string>> files;  // package path, source ("" text)
        bool passes;
        // Part of the expected last message. When empty, the gate must log nothing at all.
        std::string line;  // the last log line, when it must be one
    };
    const std::vector<Layout> cases = {
        {"text and data files are not examined",
         {{"readme.txt", ""}, {"data\\model.bin", ""}, {"data\\deep\\x.onnx", ""}, {"x.exe.bak", unsignedExe}},
         true, ""},
        {"an upper-case ending is examined", {{"X.EXE", unsignedExe}}, false, "REJECTED \"C:\\pkg\\p\\X.EXE\""},
        {"signed images pass", {{"KOVA.exe", release}, {"engine\\kova_engine.exe", fixture("elf", "kova_engine.exe")}},
         true, ""},
        {"a nested folder is walked", {{"KOVA.exe", release}, {"a\\b\\c\\helper.dll", unsignedExe}}, false,
         "REJECTED \"C:\\pkg\\p\\a\\b\\c\\helper.dll\""},
        {"a name without a full stop is not examined", {{"exe", unsignedExe}, {"dll", unsignedExe}}, true, ""},
        {"an empty package passes", {}, true, ""},
    };
    int n = 0;
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = world.hostPath("C:\\pkg\\p");
        // All cases share one package folder, so it is emptied first. Otherwise the unsigned X.EXE
        // of one case would still be there and fail the signed package that follows.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [path, source] : c.files) {
            std::string relative = path;
            // Package paths are written with backslashes, but the host's file system needs
            // slashes: a\b\c\helper.dll becomes a/b/c/helper.dll.
            for (char& ch : relative) ch = ch == '\\' ? '/' : ch;
            const std::string host = root + "/" + relative;
            // Neither copying nor writing is relied on to create parent folders, so nested ones
            // are made here.
            fs::create_directories(fs::path(host).parent_path());
            if (source.empty()) {
                test::writeFile(host, "data " + std::to_string(++n) + "\n");
            } else {
                fs::copy_file(source, host);
            }
        }
        const std::size_t before = messages().size();
        EXPECT_EQ(signatureGate(u"C:\\pkg\\p"), c.passes);
        const std::vector<std::string> lines = messages();
        if (c.line.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_GT(lines.size(), before);
            // Only a part of the line is matched, since the status, publisher and digest that
            // follow the path are covered by the signer policy test.
            EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
        }
    }
}

// A folder that cannot be fully examined must fail the gate, and a link inside the package counts
// as such even when its target holds nothing to reject.
TEST_F(SignatureWorldTest, GateRefusesFolderLinksAndUnlistableFolders) {
    const std::string root = world.hostPath("C:\\pkg\\p");
    fs::create_directories(root + "/real");
    fs::create_directories(world.hostPath("C:\\elsewhere"));
    // The target is an empty folder, so the refusal can only come from the link. The ordinary
    // folder "real" beside it must not be the one reported.
    fs::create_directory_symlink(world.hostPath("C:\\elsewhere"), root + "/linked");
    EXPECT_FALSE(signatureGate(u"C:\\pkg\\p"));
    EXPECT_EQ(messages().back(), "signature gate: unexpected reparse point \"C:\\pkg\\p\\linked\"");

    // A missing folder is refused, unlike an empty one, which passes in the walk test. Finding no
    // images is acceptable; being unable to list the folder is not.
    EXPECT_FALSE(signatureGate(u"C:\\pkg\\missing"));
    test::writeFile(world.hostPath("C:\\pkg\\file.txt"), "x");
    // The path exists but is a file, so it cannot be listed as a package. Its .txt ending, which
    // the walk would pass over, does not help it here.
    EXPECT_FALSE(signatureGate(u"C:\\pkg\\file.txt"));
}

}  // namespace
}  // namespace kova::updater
