/*
 * Checks how a program of an installed release is bound to the release proof before it may be
 * used. The fixture verifies a real proof into one shared state, then places a program and
 * rewrites that role's binding to its actual digest and size, so a test can break a single
 * property and see which failure word comes back. Calls go through bind, which also checks that
 * the result and the reason agree. Counters for hashing and version reads show how far a refused
 * check got, and the simulated world supplies signers, revocation lists and drive letters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/store/native_release/executable_image.h"
#include "app/store/native_release/tests/flows/installed_proof.h"
#include "app/store/native_release/hash_object.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"

namespace kova::native_release {
namespace {

using testing::ImageVersion;
using testing::InstalledProof;

// Digest and size come from the bytes now on the host disk, so this has to run after the program
// was placed. A binding made this way always fits the file, which leaves the signer, version or
// path as the thing under test.
ImageBinding bindingOf(const std::string& hostPath) {
    const std::string bytes = kova::test::readFile(hostPath);
    return ImageBinding{hexLower(detail::sha256(bytes)), bytes.size()};
}

class ExecutableImageTest : public kova::test::SimWorldTest {
public:
    // The proof has to verify first because the binding check needs a verified state and its open
    // install root. The four bindings it fills in describe the build's own package, and place
    // later overwrites the one of its role.
    void SetUp() override {
        installed.placeProof();
        std::string reason;
        ASSERT_TRUE(verifyReleaseProof(installed.openRoot(), state, reason)) << reason;
    }

    // The role's executable placed and the proof's binding made to match it.
    void place(ExecutableRole role, const ImageVersion& version, const std::string& signer = "release") {
        const std::string relative = platform::narrow(executableRolePath(role));
        // Placing comes before hashing, since the binding is taken from the file just written. An
        // ASSERT in a helper only leaves the helper, so on failure the old binding stays and the
        // calling test goes on.
        ASSERT_TRUE(installed.placeProgram(relative, version, signer));
        state.bindings[static_cast<std::size_t>(role)] = bindingOf(installed.host(relative));
    }
    // Places a ready signed file as it is, for the role whose signer is not the release
    // certificate. The binding is renewed as in place, so a refusal cannot come from the digest.
    void placeFixture(ExecutableRole role, const std::string& fixture) {
        const std::string relative = platform::narrow(executableRolePath(role));
        ASSERT_TRUE(installed.placeSignedFixture(fixture, relative));
        state.bindings[static_cast<std::size_t>(role)] = bindingOf(installed.host(relative));
    }
    const kova::test::SimWorld& theWorld() const { return world; }
    // The installation's volume keeps its drive for opening, but its final paths lose the letter.
    void dropDriveLetter() { std::ofstream(world.root() + "/drives.conf", std::ios::app) << "C: fixed noletter\n"; }
    static ImageVersion named(const char* originalFilename) {
        ImageVersion version;
        version.originalFilename = originalFilename;
        return version;
    }

    // Returns the failure word, or an empty string on success. The expectation inside keeps the
    // rule that a true result has an empty reason and a false one has a word, so the callers need
    // to compare the word only.
    std::string bind(ExecutableRole role, VerifiedExecutable& executable) {
        std::string reason;
        const bool bound = verifyExecutableBinding(state, role, executable, reason);
        EXPECT_EQ(bound, reason.empty()) << reason;
        return reason;
    }
    // For tests that only want the word: the executable, and the file it holds open, is gone when
    // this returns.
    std::string bind(ExecutableRole role) {
        VerifiedExecutable executable;
        return bind(role, executable);
    }

    // Declared before state, so state is destroyed first and lets go of its open files while the
    // installation still exists.
    InstalledProof installed{world};
    ReleaseProofState state;
};

TEST_F(ExecutableImageTest, EachRoleBindsItsOpenFileAndTheDosPathOfThatFile) {
    place(kApplicationRole, ImageVersion{});
    place(kUserSetupRole, named("kova_steam_user_setup.exe"));
    place(kStoreSetupRole, named("kova_steam_setup.exe"));
    placeFixture(kWebViewSetupRole, "ms/DirectML.dll");
    // The roles are the indexes 0 to 3 and also the positions in state.bindings, which is why the
    // loop can use the role for both.
    for (ExecutableRole role = 0; role < 4; ++role) {
        SCOPED_TRACE(role);
        VerifiedExecutable executable;
        EXPECT_EQ(bind(role, executable), "");
        ASSERT_FALSE(executable.image.empty());
        // The expected path is the installation folder, a backslash and the role's relative path.
        // It is the path later handed to the shell, so it must name the very file that was opened.
        EXPECT_EQ(executable.shellPath, platform::widen(std::string(kova::test::StoreInstall::kFolder) + "\\") +
                                            executableRolePath(role));
        // The signature was checked over the open file's own descriptor.
        EXPECT_EQ(platform::trustReadsThroughHandle(executable.image.handle()), 1u);
        EXPECT_EQ(executable.image.state()->size, state.bindings[static_cast<std::size_t>(role)].bytes);
    }
}

TEST_F(ExecutableImageTest, TheWebViewSetupIsJudgedByItsSignerAloneWithoutItsVersion) {
    placeFixture(kWebViewSetupRole, "ms/DirectML.dll");
    // Taken as a difference because the counter belongs to the process and other tests may have
    // raised it.
    const int reads = detail::versionReadsForTesting();
    EXPECT_EQ(bind(kWebViewSetupRole), "");
    EXPECT_EQ(detail::versionReadsForTesting(), reads);
    // Another validly signed file in the same role, with its binding renewed. Digest and size fit,
    // so only the signer can be the reason for the refusal.
    placeFixture(kWebViewSetupRole, "onnx/onnxruntime.dll");
    EXPECT_EQ(bind(kWebViewSetupRole), "image_signature");
}

// One case: setUp changes the installation through the fixture, then role is bound. An empty word
// means that the binding has to succeed.
struct ImageRow {
    const char* name;
    ExecutableRole role;
    std::function<void(ExecutableImageTest&)> setUp;
    const char* word;
};

TEST_F(ExecutableImageTest, EachFaultOfAnExecutableGivesItsWord) {
    using T = ExecutableImageTest;
    // Roles 5 and -1 lie on either side of the valid range and are refused by their number. With
    // no application on disk the word is image_binding, the same as for a file that does not
    // match.
    const std::vector<ImageRow> rows = {
        {"the application", kApplicationRole, [](T& t) { t.place(kApplicationRole, {}); }, ""},
        {"a role of 5", 5, [](T&) {}, "executable_role"},
        {"a role of -1", -1, [](T&) {}, "executable_role"},
        {"no application", kApplicationRole, [](T&) {}, "image_binding"},
        {"a helper signed by another certificate", kUserSetupRole,
         [](T& t) { t.place(kUserSetupRole, named("kova_steam_user_setup.exe"), "release-other"); },
         "image_signature"},
        {"an unsigned helper", kUserSetupRole,
         [](T& t) { t.place(kUserSetupRole, named("kova_steam_user_setup.exe"), ""); },
         "image_signature"},
        {"a helper of another original name", kUserSetupRole,
         [](T& t) { t.place(kUserSetupRole, named("other.exe")); }, "image_filename"},
        {"a store setup of another original name", kStoreSetupRole,
         [](T& t) { t.place(kStoreSetupRole, named("kova_steam_user_setup.exe")); },
         "image_filename"},
        {"revision 1", kApplicationRole,
         [](T& t) {
             // place hashes the program after its version was set, so the digest fits and the
             // refusal comes from the version itself. The next row does the same with another
             // build number.
             ImageVersion version;
             version.fileVersion = "0,1,9,1";
             t.place(kApplicationRole, version);
         },
         "image_version"},
        {"another build", kApplicationRole,
         [](T& t) {
             ImageVersion version;
             version.fileVersion = "0,1,8,0";
             t.place(kApplicationRole, version);
         },
         "image_version"},
        {"a company name in other letter case", kApplicationRole,
         [](T& t) {
             // The company name is compared exactly; a difference in letter case alone is enough
             // to refuse the program.
             ImageVersion version;
             version.companyName = "KOVA test publisher";
             t.place(kApplicationRole, version);
         },
         "image_publisher"},
        {"no translation table", kApplicationRole,
         [](T& t) {
             ImageVersion version;
             // Without the table the version strings cannot be looked up, so the word is
             // image_resource and not the one for a wrong publisher.
             version.translation = false;
             t.place(kApplicationRole, version);
         },
         "image_resource"},
        {"a company name of 1024 characters", kApplicationRole,
         [](T& t) {
             ImageVersion version;
             // A value of 1024 characters is refused as a resource, while the next row's name of
             // 1023 is still read and then fails only because it differs from the expected name.
             version.companyName = std::string(1024, 'K');
             t.place(kApplicationRole, version);
         },
         "image_resource"},
        {"a helper name of 1023 characters", kUserSetupRole,
         [](T& t) { t.place(kUserSetupRole, named(std::string(1023, 'k').c_str())); },
         "image_filename"},
        {"a revoked release signer", kApplicationRole,
         [](T& t) {
             t.place(kApplicationRole, {});
             // The program and its binding stay valid; the list alone turns the signature check
             // into a refusal.
             ASSERT_TRUE(t.installed.install().writeRevocationList("crl", {"release"}));
         },
         "image_signature"},
        {"a revocation list only to be fetched", kApplicationRole,
         [](T& t) {
             t.place(kApplicationRole, {});
             // The cache is there but lacks the issuer's list: no fetching, no second attempt.
             std::filesystem::create_directories(t.theWorld().root() + "/trust/crl");
             ASSERT_TRUE(t.installed.install().writeRevocationList("crl-online"));
         },
         "image_signature"},
        {"a current revocation list naming another signer", kApplicationRole,
         [](T& t) {
             t.place(kApplicationRole, {});
             // The counterpart to the revoked signer: a list that is present but names somebody
             // else must not block the release.
             ASSERT_TRUE(t.installed.install().writeRevocationList("crl", {"release-other"}));
         },
         ""},
        {"on a volume without a drive letter", kApplicationRole,
         [](T& t) {
             t.place(kApplicationRole, {});
             // Done after placing, so the file can still be opened and passes the earlier checks.
             // What fails is the last step, turning the open file into a path with a drive letter.
             t.dropDriveLetter();
         },
         "shell_image_path"},
    };
    for (const ImageRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one world, so what the row before left behind is removed first. A program
        // still there would spoil the row without an application, and an old revocation list would
        // refuse programs that should pass.
        std::filesystem::remove_all(installed.host("steam\\kova_steam_user_setup.exe"));
        std::filesystem::remove_all(installed.host("steam\\kova_steam_setup.exe"));
        std::filesystem::remove_all(installed.host("KOVA.exe"));
        std::filesystem::remove(world.root() + "/drives.conf");
        std::filesystem::remove_all(world.root() + "/trust/crl");
        std::filesystem::remove_all(world.root() + "/trust/crl-online");
        row.setUp(*this);
        VerifiedExecutable executable;
        // Filled beforehand so that the checks below can tell a path that was cleared on failure
        // from one that was never touched.
        executable.shellPath = u"left over";
        EXPECT_EQ(bind(row.role, executable), row.word);
        if (*row.word != '\0') {
            EXPECT_TRUE(executable.image.empty());
            EXPECT_TRUE(executable.shellPath.empty());
        }
    }
}

TEST_F(ExecutableImageTest, ASizeMismatchFailsBeforeHashingAndAChangedByteAfter) {
    place(kApplicationRole, ImageVersion{});
    const ImageBinding right = state.bindings[0];
    // The digest stays right and only the size is wrong. The unchanged hash counter shows that the
    // size is compared before any byte is hashed.
    state.bindings[0].bytes = right.bytes - 1;  // the file is one byte longer than its binding
    int hashes = detail::imageHashesForTesting();
    EXPECT_EQ(bind(kApplicationRole), "image_binding");
    EXPECT_EQ(detail::imageHashesForTesting(), hashes);

    state.bindings[0] = right;
    std::string digest = right.sha256;
    // Swaps the first digit for another valid hex digit, so the binding keeps its form and its
    // right size and fails only when the digests are compared.
    digest[0] = digest[0] == '0' ? '1' : '0';
    state.bindings[0].sha256 = digest;
    EXPECT_EQ(bind(kApplicationRole), "image_binding");
    // Exactly one more than at the start: the size mismatch above added none and this attempt
    // hashed the file once.
    EXPECT_EQ(detail::imageHashesForTesting(), hashes + 1);
}

TEST_F(ExecutableImageTest, TheStoreSetupUnderTheHelpersNameFailsOnItsDigestBeforeItsNameIsRead) {
    place(kUserSetupRole, named("kova_steam_user_setup.exe"));
    // Goes past place on purpose, so the binding still describes the first program while the disk
    // holds the second. Its signer is the right one, which leaves the binding as the first thing
    // to fail.
    ASSERT_TRUE(installed.placeProgram("steam\\kova_steam_user_setup.exe", named("kova_steam_setup.exe"), "release"));
    const int reads = detail::versionReadsForTesting();
    EXPECT_EQ(bind(kUserSetupRole), "image_binding");
    EXPECT_EQ(detail::versionReadsForTesting(), reads);
}

TEST_F(ExecutableImageTest, APublisherBeyondAsciiMatchesItsCompanyName) {
    // Byte-by-byte widening would make "Kövä Audio" ten characters no version resource holds.
    ImageVersion version;
    // The name is UTF-8: ten characters in twelve bytes, as each of the two umlauts takes two.
    // Program and receipt get the same bytes, so the comparison has to decode them properly to
    // match.
    version.companyName = "K\xc3\xb6v\xc3\xa4 Audio";
    place(kApplicationRole, version);
    state.receipt.authority.publisher = "K\xc3\xb6v\xc3\xa4 Audio";
    EXPECT_EQ(bind(kApplicationRole), "");
    state.receipt.authority.publisher = "K\xc3\xb6va Audio";
    EXPECT_EQ(bind(kApplicationRole), "image_publisher");
    // A publisher that is no UTF-8 fails the check rather than match by accident.
    state.receipt.authority.publisher = "K\xf6v\xe4 Audio";
    EXPECT_EQ(bind(kApplicationRole), "image_publisher");
}

TEST_F(ExecutableImageTest, ABindingReleasesTheExecutableItHeldBefore) {
    place(kApplicationRole, ImageVersion{});
    VerifiedExecutable executable;
    ASSERT_EQ(bind(kApplicationRole, executable), "");
    // A weak pointer watches the open file without keeping it alive; a shared one would make the
    // expiry check below fail by itself.
    const std::weak_ptr<privileged_input::File::State> earlier = executable.image.state();
    std::filesystem::remove(installed.host("KOVA.exe"));
    // The same object is used again and this attempt fails, yet the earlier file must be released
    // all the same, so that a caller never goes on with a result from before.
    EXPECT_EQ(bind(kApplicationRole, executable), "image_binding");
    EXPECT_TRUE(earlier.expired());
    EXPECT_TRUE(executable.shellPath.empty());
}

}  // namespace
}  // namespace kova::native_release
