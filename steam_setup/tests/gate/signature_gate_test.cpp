// The three gates over the signed fixtures of the test PKI, one row per fixture with its
// decision and lines, and osslsigncode's own verdict on every PE file's signature beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_fixtures.h"

namespace kova::steam_setup {
namespace {

namespace p = kova::platform;
using namespace store_fixtures;

// Puts signed and unsigned fixtures through the release, Microsoft and hardware-publisher gates
// and compares the decision, the exact log lines and, where a row asks for it, the verdict of
// osslsigncode. The table kRows drives the main test: the roots are installed, the fixture is
// placed at a path of its own, one gate is called, and the expected lines are derived from the
// row. Two more tests call WinVerifyTrust directly to inspect the chain and the certificate facts
// that the rules read; they must close the trust state after their last use of the signer. The
// remaining tests check digest comparison, digest text and the publisher rule without a simulated
// world.
enum class Gate { Release, Microsoft, Whcp };

// The status and the decision are separate facts. Status 0 with accepted false means that the
// trust call passed the signature and the gate's own rule refused the signer, as for
// maker-two-o.exe. A nonzero status means that the trust call itself failed, as for flipped.exe,
// and then no rule line is expected.
struct GateRow {
    const char* fixture;     // below the build tree's PKI folder
    const char* name;        // its name in the world
    Gate gate;
    const char* signer;      // certificate whose digest the rule line names; null: no rule line
    bool accepted;
    unsigned long status;    // of the trust call
    const char* extraRoot;   // another trusted certificate for this row
    bool oracle;             // osslsigncode is asked (PE files and catalogues)
};

constexpr bool kOracle = true;
constexpr bool kNoOracle = false;

// The nonzero values are the standard WinVerifyTrust results: 0x800B0100 no signature, 0x80096010
// bad digest, 0x800B0109 untrusted root, 0x800B0101 expired certificate. The maker-self row adds
// its own certificate as a root, which makes the trust call succeed, so the refusal must come from
// the release rule.
const GateRow kRows[] = {
    // The release signer: a pinned leaf needs no EV policy; an unpinned one needs everything.
    {"store/fixtures/gate/maker-pinned.exe", "kova_devnode.exe", Gate::Release, "maker-pinned", true, 0, nullptr, kOracle},
    {"store/fixtures/gate/maker-ev.exe", "kova_devnode.exe", Gate::Release, "maker-ev", true, 0, nullptr, kOracle},
    {"store/fixtures/gate/maker-two-o.exe", "kova_devnode.exe", Gate::Release, "maker-two-o", false, 0, nullptr, kOracle},
    // OpenSSL refuses a certificate with repeated or undecodable extensions; the trust
    // stand-in, like Windows, leaves them to the rule.
    {"store/fixtures/gate/maker-two-eku.exe", "kova_devnode.exe", Gate::Release, "maker-two-eku", false, 0, nullptr, kNoOracle},
    {"store/fixtures/gate/maker-bad-eku.exe", "kova_devnode.exe", Gate::Release, "maker-bad-eku", false, 0, nullptr, kNoOracle},
    {"store/fixtures/gate/maker-no-ev.exe", "kova_devnode.exe", Gate::Release, "maker-no-ev", false, 0, nullptr, kOracle},
    {"store/fixtures/gate/maker-other-issuer.exe", "kova_devnode.exe", Gate::Release, "maker-other-issuer", false, 0, nullptr, kOracle},
    {"store/fixtures/gate/maker-self.exe", "kova_devnode.exe", Gate::Release, "maker-self", false, 0, "maker-self", kOracle},
    {"store/fixtures/gate/publisher-other.exe", "kova_devnode.exe", Gate::Release, "publisher-other", false, 0, nullptr, kOracle},
    {"fixtures/unsigned/kova_updater.exe", "kova_devnode.exe", Gate::Release, nullptr, false, 0x800B0100, nullptr, kOracle},
    {"store/fixtures/gate/flipped.exe", "kova_devnode.exe", Gate::Release, nullptr, false, 0x80096010, nullptr, kOracle},
    {"store/fixtures/gate/stray.exe", "kova_devnode.exe", Gate::Release, nullptr, false, 0x800B0109, nullptr, kOracle},
    {"store/fixtures/gate/maker-expired.exe", "kova_devnode.exe", Gate::Release, nullptr, false, 0x800B0101, nullptr, kOracle},
    // This platform's programs carry their signature in a trailer.
    {"store/fixtures/engine/kova_engine.exe", "kova_engine.exe", Gate::Release, "maker-pinned", true, 0, nullptr, kNoOracle},
    {"store/fixtures/engine/kova_engine-other.exe", "kova_engine.exe", Gate::Release, "publisher-other", false, 0, nullptr, kNoOracle},
    // Microsoft: exactly one organisation "Microsoft Corporation", from any trusted chain.
    {"store/fixtures/gate/ms.dll", "onnxruntime.dll", Gate::Microsoft, "ms", true, 0, nullptr, kOracle},
    {"store/fixtures/gate/ms-short.dll", "onnxruntime.dll", Gate::Microsoft, "ms-short", false, 0, nullptr, kOracle},
    {"store/fixtures/gate/ms-two-o.dll", "DirectML.dll", Gate::Microsoft, "ms-two-o", false, 0, nullptr, kOracle},
    {"store/fixtures/gate/ms-foreign.dll", "onnxruntime.dll", Gate::Microsoft, "ms-foreign", true, 0, nullptr, kOracle},
    {"fixtures/unsigned/kova_updater.exe", "DirectML.dll", Gate::Microsoft, nullptr, false, 0x800B0100, nullptr, kOracle},
    // The hardware publisher: the exact subject, the driver usage, a chain of three to the pins.
    {"store/fixtures/sys/whcp.sys", "kova_audio.sys", Gate::Whcp, "hwp", true, 0, nullptr, kOracle},
    {"store/fixtures/cat/whcp.cat", "kova_audio.cat", Gate::Whcp, "hwp", true, 0, nullptr, kOracle},
    {"store/fixtures/gate/hwp-order.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"store/fixtures/gate/hwp-letter.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"store/fixtures/gate/hwp-noeku.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"fixtures/hwp-four/kova_audio.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"store/fixtures/cat/maker.cat", "kova_audio.cat", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"store/fixtures/sys/maker.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0, nullptr, kOracle},
    {"store/fixtures/sys/unsigned.sys", "kova_audio.sys", Gate::Whcp, nullptr, false, 0x800B0100, nullptr, kOracle},
};

// Matches the log's form of a status: eight upper-case digits padded with zeros, so 0 becomes
// 0x00000000. That takes ten characters and a terminator, which fit the buffer.
std::string hex8(unsigned long v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", v);
    return text;
}

class SignatureGateTest : public test::SimWorldTest {};

TEST_F(SignatureGateTest, EveryFixtureGetsItsDecisionAndLines) {
    int index = 0;
    for (const GateRow& row : kRows) {
        SCOPED_TRACE(row.fixture);
        const std::string extra = row.extraRoot ? certificate(row.extraRoot) : std::string();
        // Installed again for every row because the extra root differs from row to row.
        trustRoots(world, extra);
        // The folder takes the index before the increment and the log file below takes it after,
        // so the first row uses row0 and gate1.log. Separate paths keep one row's file and lines
        // out of the next.
        const std::string windowsPath = "C:\\depot\\row" + std::to_string(index++) + "\\" + row.name;
        const std::string host = place(world, pkiDir() + "/" + row.fixture, windowsPath);
        test_world::LogCapture log(world, "C:\\Temp\\gate" + std::to_string(index) + ".log");

        const std::u16string path = p::widen(windowsPath);
        // A marker value: a refused file must leave the out parameter as it was, and an accepted
        // one must replace it with the signer's digest.
        std::u16string handedBack = u"untouched";
        bool accepted = false;
        switch (row.gate) {
        case Gate::Release: accepted = verifyReleaseSigner(path); break;
        case Gate::Microsoft: accepted = verifyMicrosoftSigner(path); break;
        case Gate::Whcp: accepted = verifyWhcpSigner(path, &handedBack); break;
        }
        EXPECT_EQ(accepted, row.accepted);

        std::vector<std::string> expected;
        const std::string digest = row.signer ? certDigest(row.signer) : std::string();
        const std::string decision = row.accepted ? "accepted" : "refused";
        // The release and Microsoft gates log a rule line for acceptance and refusal alike, once a
        // signer has been read. The hardware gate logs one only on acceptance, which is why its
        // refused rows carry no signer.
        if (row.gate == Gate::Release && row.signer) {
            expected.push_back("release signer " + decision + " \"" + windowsPath + "\" (leaf SHA-256 " + digest + ")");
        } else if (row.gate == Gate::Microsoft && row.signer) {
            expected.push_back("Microsoft signer " + decision + " \"" + windowsPath + "\" (leaf SHA-256 " + digest + ")");
        } else if (row.gate == Gate::Whcp && row.accepted) {
            expected.push_back("signature gate: WHCP issuing authority accepted \"" + windowsPath +
                               "\" (signer certificate SHA-256 " + digest + ")");
        }
        // A refusal ends with this line, after the rule line if there is one. For maker-two-o.exe
        // the log reads "release signer refused" and then REJECTED with 0x00000000; for
        // flipped.exe it holds REJECTED with 0x80096010 alone.
        if (!row.accepted) {
            expected.push_back("signature gate: REJECTED \"" + windowsPath + "\" (WinVerifyTrust " + hex8(row.status) + ")");
        }
        EXPECT_EQ(log.messages(), expected);
        if (row.gate == Gate::Whcp) {
            EXPECT_EQ(p::narrow(handedBack), row.accepted ? digest : "untouched");
        }

        if (row.oracle) {
            const std::string roots = world.root() + "/trust/roots.pem";
            // osslsigncode judges the signature and its chain, not the gate's rule, so it is
            // compared with the trust status and not with the decision. It is expected to accept
            // maker-two-o.exe, which the gate refuses. It reads the same roots file as the world,
            // so both sides start from the same trust.
            EXPECT_EQ(osslsigncodeAccepts(host, roots), row.status == 0) << "osslsigncode disagrees";
        }
    }
}

// The publisher's leaf reached through a cross-certificate that the world offers: the chain
// as built has four elements, and the gate refuses it.
TEST_F(SignatureGateTest, CrossCertificateChainOfFourIsRefused) {
    std::filesystem::create_directories(world.root() + "/trust");
    // The trust files are written by hand here, because the test needs an exact set: two roots in
    // one PEM file, and the cross-certificate offered separately as an intermediate. The hwp-root
    // certificate is put in neither file.
    test::writeFile(world.root() + "/trust/roots.pem",
                    test::readFile(certificate("test-root")) + test::readFile(certificate("cross-root")));
    test::writeFile(world.root() + "/trust/intermediates.pem", test::readFile(certificate("hwp-root-cross")));
    place(world, storeFixture("sys/whcp.sys"), "C:\\depot\\kova_audio.sys");
    const std::u16string path = u"C:\\depot\\kova_audio.sys";

    p::WINTRUST_FILE_INFO file{sizeof(p::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = p::WTD_UI_NONE;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &file;
    // The verify action leaves the provider state open, and the signer below points into that
    // state. It therefore has to stay open until the close action further down.
    data.dwStateAction = p::WTD_STATEACTION_VERIFY;
    // The trust call must succeed, or the later refusal would not show that the gate's own rule
    // rejects this chain.
    ASSERT_EQ(p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), 0);
    p::CRYPT_PROVIDER_SGNR* signer =
        p::WTHelperGetProvSignerFromChain(p::WTHelperProvDataFromStateData(data.hWVTStateData), 0, p::FALSE, 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->csCertChain, 4u);
    // Element 0 of the chain is the leaf, whose certificate the identity is read from.
    const SignerIdentity identity = readSignerIdentity(signer, p::WTHelperGetProvCertFromChain(signer, 0)->pCert);
    // The issuer is the same one that the accepted case of the WhcpIdentity test uses, so this
    // fact does not explain the refusal.
    EXPECT_EQ(p::narrow(identity.issuerDigest), certDigest("hwp-int"));
    // Closing releases the state, so signer must not be used after this call.
    data.dwStateAction = p::WTD_STATEACTION_CLOSE;
    p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);

    test_world::LogCapture log(world);
    EXPECT_FALSE(verifyWhcpSigner(path));
    // The status in the line is zero although the file is refused: the trust call passed, and the
    // rule did not.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"signature gate: REJECTED \"C:\\depot\\kova_audio.sys\" (WinVerifyTrust 0x00000000)"});
}

// What the release rule reads of a leaf: attributes in encoded order, extensions counted
// even when they do not decode.
TEST_F(SignatureGateTest, IdentityOfTheRefusedVariants) {
    trustRoots(world);
    // Each case records what is read, not whether the gate accepts. maker-no-ev.exe and
    // maker-pinned.exe both show no policy extension and no EV policy, yet kRows expects the first
    // to be refused and the second to be accepted, because a pinned leaf needs no EV policy. Their
    // chains differ as well, three elements against two.
    const struct {
        const char* fixture;
        std::size_t organisations;
        std::uint64_t ekus;
        bool codeSigning;
        std::uint64_t policies;
        bool ev;
        std::uint32_t chain;
    } cases[] = {
        {"maker-ev.exe", 1, 1, true, 1, true, 3},
        {"maker-two-o.exe", 2, 1, true, 1, true, 3},
        {"maker-two-eku.exe", 1, 2, true, 1, true, 3},
        {"maker-bad-eku.exe", 1, 2, true, 1, true, 3},
        {"maker-no-ev.exe", 1, 1, true, 0, false, 3},
        {"maker-pinned.exe", 1, 1, true, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        place(world, storeFixture(std::string("gate/") + c.fixture), "C:\\depot\\x.exe");
        const std::u16string path = u"C:\\depot\\x.exe";
        p::WINTRUST_FILE_INFO file{sizeof(p::WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
        p::WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUnionChoice = p::WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = p::WTD_STATEACTION_VERIFY;
        ASSERT_EQ(p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), 0);
        p::CRYPT_PROVIDER_SGNR* signer =
            p::WTHelperGetProvSignerFromChain(p::WTHelperProvDataFromStateData(data.hWVTStateData), 0, p::FALSE, 0);
        const SignerIdentity id = readSignerIdentity(signer, p::WTHelperGetProvCertFromChain(signer, 0)->pCert);
        std::size_t organisations = 0;
        std::vector<std::string> order;
        for (const auto& a : id.subject) {
            order.push_back(a.objectId);
            if (a.objectId == "2.5.4.10") {
                ++organisations;
                EXPECT_EQ(p::narrow(a.value), "KOVA Audio Ltd");
            }
        }
        EXPECT_EQ(organisations, c.organisations);
        // These subjects are encoded with the organisation first and the common name last, so the
        // two ends show that the reader keeps the encoded order.
        EXPECT_EQ(order.front(), "2.5.4.10");
        EXPECT_EQ(order.back(), "2.5.4.3");
        EXPECT_EQ(id.ekuExtensions, c.ekus);
        EXPECT_EQ(id.codeSigningUsage, c.codeSigning);
        EXPECT_EQ(id.policiesExtensions, c.policies);
        EXPECT_EQ(id.evPolicy, c.ev);
        EXPECT_EQ(id.chainLength, c.chain);
        // A SHA-256 has 32 bytes, written as 64 hex digits.
        EXPECT_EQ(id.leafDigest.size(), 64u);
        // The state is closed before the next case puts its file at the same path.
        data.dwStateAction = p::WTD_STATEACTION_CLOSE;
        p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    }
}

// The comparison ignores letter case but demands exactly 64 hex digits on both sides. Text of 63
// or 65 characters, text with a G in it and empty text therefore do not match even themselves, so
// two absent digests cannot pass as equal.
TEST(DigestText, Comparison) {
    const std::u16string upper = u"6CD8A36126C4515742DDD746C7C22F79B34855733C9CFBAC5C130C310D87F84A";
    std::u16string lower = upper;
    // Adding 32 turns "A" (65) into "a" (97). Digits fall outside the range and stay as they are.
    for (char16_t& c : lower) c = c >= u'A' && c <= u'F' ? static_cast<char16_t>(c + 32) : c;
    std::u16string mixed = upper;
    // Index 0 already holds 6, so the real change is the lower-case c at index 1, which leaves one
    // string with both cases in it.
    mixed[0] = u'6';
    mixed[1] = u'c';
    std::u16string withG = upper;
    withG[10] = u'G';
    const struct {
        std::u16string a, b;
        bool same;
    } cases[] = {
        {lower, upper, true},
        {mixed, lower, true},
        {upper, upper.substr(0, 63) + u"B", false},
        {upper.substr(0, 63), upper.substr(0, 63), false},
        {upper + u"0", upper + u"0", false},
        {withG, withG, false},
        {u"", u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameSha256Hex(c.a, c.b), c.same) << p::narrow(c.a) << " / " << p::narrow(c.b);
}

TEST(DigestText, Sha256HexIsLowerCase) {
    std::u16string out;
    ASSERT_TRUE(sha256Hex("abc", out));
    EXPECT_EQ(p::narrow(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same string is used for both results, so the call has to replace its content; appending
    // would leave 128 characters.
    ASSERT_TRUE(sha256Hex("", out));
    EXPECT_EQ(p::narrow(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The first call is the accepted identity, and the others each depart from it in one respect: a
// trailing space in the subject, the flag, a chain of four, the two digests exchanged, and an
// empty root digest. The exchanged pair shows that each digest is compared in its own place and
// not merely looked up among the pins.
TEST(WhcpIdentity, EveryFactMatters) {
    const std::u16string subject =
        u"CN=Microsoft Windows Hardware Compatibility Publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
    const std::u16string issuer = p::widen(certDigest("hwp-int"));
    const std::u16string root = p::widen(certDigest("hwp-root"));
    EXPECT_TRUE(matchesWhcpIdentity(subject, true, 3, issuer, root));
    EXPECT_FALSE(matchesWhcpIdentity(subject + u" ", true, 3, issuer, root));
    EXPECT_FALSE(matchesWhcpIdentity(subject, false, 3, issuer, root));
    EXPECT_FALSE(matchesWhcpIdentity(subject, true, 4, issuer, root));
    EXPECT_FALSE(matchesWhcpIdentity(subject, true, 3, root, issuer));
    EXPECT_FALSE(matchesWhcpIdentity(subject, true, 3, issuer, u""));
}

}  // namespace
}  // namespace kova::steam_setup
