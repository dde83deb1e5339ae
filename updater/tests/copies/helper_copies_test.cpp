// Protected helper copies beside a stand-in installation: the per-run staging copy and the
// per-kind recovery copy, with the release-signed stub as the helper and an unsigned one.
#include "updater/recovery/helper_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "updater/recovery/recovery_names.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

const std::u16string kInstall = u"C:\\Program Files\\KOVA";
const std::string kHelper = "C:\\Program Files\\KOVA\\kova_updater.exe";
const std::string kUnsigned = "C:\\Temp\\kova_updater.exe";
// "KOVA OTA Recovery <hash>" of kInstall ends in this hash.
const std::u16string kOtaFolder = u"C:\\Program Files\\.kova-update-recovery-ota-38BD5292CF49B52E";

// Gives the owner and DACL of a path as one SDDL string, so that a whole protection can be
// compared as text. The owner part comes first and the DACL starts at "D:", where the staging test
// cuts it. A failed call gives a plain word that equals no SDDL text.
std::string sddlOf(const std::u16string& path) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, nullptr, nullptr, &descriptor) != 0)
        return "unreadable";
    p::LPWSTR text = nullptr;
    std::string out = "unconvertible";
    if (p::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, p::SDDL_REVISION_1,
                                                                p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION,
                                                                &text, nullptr)) {
        out = p::narrow(text);
        p::LocalFree(text);
    }
    p::LocalFree(descriptor);
    return out;
}

// Proves the pin by trying to delete: a handle open without delete sharing makes the call fail
// with a sharing violation, and any other error counts as not pinned. If nothing holds the
// program, the probe really deletes it, so checks that still need the file come before it.
bool pinned(const std::u16string& program) {
    // A pinned program cannot be replaced, renamed or deleted.
    return !p::DeleteFileW(program.c_str()) && p::GetLastError() == p::ERROR_SHARING_VIOLATION;
}

class HelperCopies : public signature_test::SignatureWorldTest {
protected:
    // The base class goes first because `world` comes from it. Without a signed helper the calls
    // that must succeed could not, so the test stops here.
    void SetUp() override {
        SignatureWorldTest::SetUp();
        ASSERT_FALSE(signature_test::installSignedStub(world, kHelper).empty());
        place(test::simTool("app_stub"), kUnsigned);
    }
    // Finds staging and recovery folders alike, since both names begin with ".kova-update-".
    // Sorted because directory iteration has no fixed order.
    std::vector<std::string> besideInstall() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(world.hostPath("C:\\Program Files")))
            if (e.path().filename().string().rfind(".kova-update-", 0) == 0) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool logged(const std::string& line) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

// Both folders get the same parent and the same process id in their names, so only the last 16
// characters keep them apart. Both pins live until the end, so each copy is still held when
// pinned() probes it.
TEST_F(HelperCopies, StagingCopiesAreFreshProtectedHiddenAndPinned) {
    std::u16string first, second;
    PinnedExecutable firstPin, secondPin;
    ASSERT_TRUE(createStagingDir(p::widen(kHelper), kInstall, first, firstPin));
    // A name that exists already is drawn again.
    p::failNextFileCall(p::FileCallFault::CreateDirectory, p::ERROR_ALREADY_EXISTS);
    // The added backslash must not change the parent. Taken literally, the parent of "C:\Program
    // Files\KOVA\" would be the installation itself, and the prefix check below would fail.
    ASSERT_TRUE(createStagingDir(p::widen(kHelper), kInstall + u"\\", second, secondPin));
    EXPECT_NE(first, second);
    const std::string prefix = "C:\\Program Files\\.kova-update-" + std::to_string(::getpid()) + "-";
    for (const std::u16string& folder : {first, second}) {
        const std::string name = p::narrow(folder);
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.size(), prefix.size() + 16) << name;
        // With the length checked above, this leaves exactly 16 lowercase hex digits, as in
        // "-0123456789abcdef".
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << name;
        EXPECT_EQ(p::GetFileAttributesW(folder.c_str()), p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_HIDDEN);
        // Owned by whoever made it; only SYSTEM and Administrators, inherited below, protected.
        const std::string sddl = sddlOf(folder);
        // Cut at "D:" because the owner depends on the account that runs the call. P keeps out
        // entries inherited from Program Files; OICI hands the two full-access entries on to files
        // and folders made inside.
        EXPECT_EQ(sddl.substr(sddl.find("D:")), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }
    EXPECT_EQ(firstPin.path, first + u"\\kova_updater.exe");
    const std::string copySddl = sddlOf(firstPin.path);
    // The copy has no entries of its own: ID marks both as inherited, so the program is protected
    // through its folder.
    EXPECT_EQ(copySddl.substr(copySddl.find("D:")), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    EXPECT_TRUE(pinned(firstPin.path));
    EXPECT_TRUE(pinned(secondPin.path));
}

TEST_F(HelperCopies, RefusalsLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<bool(std::u16string&, PinnedExecutable&)> call;
        std::vector<std::string> left;  // ".kova-update-*" names beside the installation afterwards
        std::string line;               // a log line, or ""
    };
    const Case cases[] = {
        {"an unsigned staging source", [](auto& f, auto& pin) { return createStagingDir(p::widen(kUnsigned), kInstall, f, pin); },
         {}, ""},
        // The folder this call made for it goes with the refused copy.
        {"an unsigned recovery source",
         [](auto& f, auto& pin) { return stageRecoveryCopy(kRecoveryUpdate, p::widen(kUnsigned), kInstall, f, pin); },
         {}, ""},
        {"an unknown kind", [](auto& f, auto& pin) { return stageRecoveryCopy(3, p::widen(kHelper), kInstall, f, pin); }, {}, ""},
        {"a folder with no parent", [](auto& f, auto& pin) { return createStagingDir(p::widen(kHelper), u"KOVA", f, pin); },
         {}, "could not create a protected updater staging directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : besideInstall()) fs::remove_all(world.hostPath("C:\\Program Files\\" + name));
        // A non-empty start value shows that a refusing call clears the output itself and does not
        // merely leave it alone.
        std::u16string folder = u"stale";
        PinnedExecutable pin;
        EXPECT_FALSE(c.call(folder, pin));
        EXPECT_TRUE(folder.empty());
        EXPECT_EQ(pin.handle, p::INVALID_HANDLE_VALUE);
        EXPECT_EQ(besideInstall(), c.left);
        for (const std::string& name : c.left) {
            // The protected folder may stay; no copy and no temporary are left in it.
            std::vector<std::string> inside;
            for (const auto& e : fs::directory_iterator(world.hostPath("C:\\Program Files\\" + name))) inside.push_back(e.path().string());
            EXPECT_TRUE(inside.empty()) << inside.front();
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
}

// Recovery names are fixed, unlike the random staging ones, so a later call meets the folder and
// copy of an earlier one. After a first staging of each kind, the update kind is staged over its
// existing copy, then from that copy, then for a second installation.
TEST_F(HelperCopies, RecoveryCopiesAreNamedPerKindAndInstallationAndReplacedThroughATemporary) {
    struct Case {
        unsigned kind;
        const char* word;
    };
    for (const Case& c : {Case{kRecoveryUpdate, "ota"}, Case{kRecoveryInstallerDriver, "installer"},
                          Case{kRecoveryMarkerRelease, "marker"}, Case{kRecoveryDriverVerify, "verify"}}) {
        std::u16string folder;
        PinnedExecutable pin;
        ASSERT_TRUE(stageRecoveryCopy(c.kind, p::widen(kHelper), kInstall, folder, pin)) << c.word;
        EXPECT_EQ(p::narrow(folder), std::string("C:\\Program Files\\.kova-update-recovery-") + c.word + "-38BD5292CF49B52E");
        EXPECT_EQ(p::GetFileAttributesW(folder.c_str()), p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_HIDDEN);
        // Compared whole, owner included: a recovery folder must belong to Administrators (O:BA),
        // while a staging folder may belong to its maker.
        EXPECT_EQ(sddlOf(folder), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        EXPECT_TRUE(pinned(pin.path));
    }
    // Armed again: a leftover temporary of this process goes, the copy is replaced.
    const std::string temporary = p::narrow(kOtaFolder) + "\\kova_updater.exe.tmp." + std::to_string(::getpid());
    test::writeFile(world.hostPath(temporary), "left from a killed staging");
    std::u16string folder;
    PinnedExecutable pin;
    ASSERT_TRUE(stageRecoveryCopy(kRecoveryUpdate, p::widen(kHelper), kInstall, folder, pin));
    EXPECT_FALSE(test::fileExists(world.hostPath(temporary)));
    // Equal bytes show that the copy came from the helper and not from the leftover text.
    EXPECT_EQ(test::readFile(world.hostPath(p::narrow(pin.path))), test::readFile(world.hostPath(kHelper)));
    // Staged from the copy itself: only pinned again.
    const std::u16string copy = pin.path;
    pin.release();
    PinnedExecutable again;
    ASSERT_TRUE(stageRecoveryCopy(kRecoveryUpdate, copy, kInstall, folder, again));
    EXPECT_EQ(again.path, copy);
    EXPECT_EQ(folder, kOtaFolder);
    // Another installation gets its own folder.
    PinnedExecutable other;
    ASSERT_TRUE(stageRecoveryCopy(kRecoveryUpdate, p::widen(kHelper), kInstall + u"2", folder, other));
    // The kind's word is the same and the hash differs, so installations side by side do not share
    // a recovery copy.
    EXPECT_EQ(p::narrow(folder), "C:\\Program Files\\.kova-update-recovery-ota-192D2DE4F89DD57C");
}

// Something may already stand under the fixed recovery name. Both halves of the test expect a
// refusal with the same log line and no copy written.
TEST_F(HelperCopies, ARecoveryFolderThatIsALinkOrUserWritableIsNeverUsed) {
    const std::string line = "recovery staging directory is not admin-protected: \"" + p::narrow(kOtaFolder) + "\"";
    test::InstallTree tree(world, 2);
    fs::create_directories(world.hostPath("C:\\Elsewhere"));
    // Following this link would put the copy into an ordinary folder, which is why the target is
    // checked for being empty afterwards.
    fs::create_directory_symlink(world.hostPath("C:\\Elsewhere"), world.hostPath(p::narrow(kOtaFolder)));
    std::u16string folder;
    PinnedExecutable pin;
    EXPECT_FALSE(stageRecoveryCopy(kRecoveryUpdate, p::widen(kHelper), kInstall, folder, pin));
    EXPECT_TRUE(logged(line));
    EXPECT_TRUE(fs::is_empty(world.hostPath("C:\\Elsewhere")));

    fs::remove(world.hostPath(p::narrow(kOtaFolder)));
    fs::create_directories(world.hostPath(p::narrow(kOtaFolder)));
    // SYSTEM (S-1-5-18) and Administrators (S-1-5-32-544) have their access as in a good folder;
    // the third entry, for Users (S-1-5-32-545), must bring the refusal.
    ASSERT_TRUE(p::setStandInFileSecurity(kOtaFolder.c_str(),
                                          "owner S-1-5-32-544\nace 0 3 0x1F01FF S-1-5-18\nace 0 3 0x1F01FF S-1-5-32-544\n"
                                          "ace 0 0 0x1301BF S-1-5-32-545\n"));
    // The first half has logged the identical line already, so finding it says nothing about this
    // call. The higher count shows that this call logged too.
    const std::size_t before = messages().size();
    EXPECT_FALSE(stageRecoveryCopy(kRecoveryUpdate, p::widen(kHelper), kInstall, folder, pin));
    EXPECT_GT(messages().size(), before);
    EXPECT_TRUE(logged(line));
    EXPECT_FALSE(test::fileExists(world.hostPath(p::narrow(kOtaFolder) + "\\kova_updater.exe")));
}

}  // namespace
}  // namespace kova::updater
