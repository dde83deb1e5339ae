// The installation-folder trust decisions over whole installations laid out in stand-in worlds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "updater/trust/install_trust.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using View = p::registry_host::View;

// `change` alters a good installation before the two questions are asked; a null one leaves it as
// laid out.
struct TreeCase {
    const char* what;
    std::function<void(test::InstallTree&, const test::SimWorld&)> change;
    std::u16string folder;
    bool trusted;
    bool registered;
};

// The rows together show the rules. The folder lies below a Program Files folder and is not that
// folder itself, no link is on the way or inside, Users cannot write to it, and a usable
// registration, if there is one, names this same folder. Without a registration, a folder that
// meets the rest is trusted. A registration alone grants nothing: wherever trusted is false,
// registered is false too.
TEST(InstallTrust, DecisionsOverInstallationVariants) {
    const std::u16string kova = u"C:\\Program Files\\KOVA";
    const std::vector<TreeCase> cases = {
        {"protected, not registered", nullptr, kova, true, false},
        {"registered in the 64-bit view",
         [](test::InstallTree& t, const test::SimWorld&) { t.registerLocation(View::Machine64, u"C:\\Program Files\\KOVA"); },
         kova, true, true},
        {"registered in other case", [](test::InstallTree& t, const test::SimWorld&) {
             t.registerLocation(View::Machine64, u"c:\\program files\\kova");
         },
         kova, true, true},
        {"given with a trailing backslash, registered without",
         [](test::InstallTree& t, const test::SimWorld&) { t.registerLocation(View::Machine64, u"C:\\Program Files\\KOVA"); },
         kova + u"\\", true, true},
        {"registered with a trailing backslash, given without",
         [](test::InstallTree& t, const test::SimWorld&) {
             // Two trailing backslashes are stored here, and both must be ignored in the
             // comparison.
             t.registerLocation(View::Machine64, u"C:\\Program Files\\KOVA\\\\");
         },
         kova, true, true},
        {"REG_EXPAND_SZ is no registration",
         [](test::InstallTree& t, const test::SimWorld&) {
             // The value names another folder on purpose. If it counted, the installation would be
             // registered elsewhere and so untrusted; that it stays trusted shows the value is
             // passed over.
             t.registerLocation(View::Machine64, u"C:\\Elsewhere", p::REG_EXPAND_SZ);
         },
         kova, true, false},
        {"an empty location is no registration",
         [](test::InstallTree& t, const test::SimWorld&) { t.registerLocation(View::Machine64, u""); }, kova, true, false},
        {"the 32-bit view when the 64-bit one has nothing usable",
         [](test::InstallTree& t, const test::SimWorld&) {
             // The right folder in the wrong value type: the 64-bit view gives no answer, so the
             // 32-bit one decides.
             t.registerLocation(View::Machine64, u"C:\\Program Files\\KOVA", p::REG_EXPAND_SZ);
             t.registerLocation(View::Machine32, u"C:\\Program Files\\KOVA");
         },
         kova, true, true},
        {"the 32-bit view is not read when the 64-bit one names another folder",
         [](test::InstallTree& t, const test::SimWorld&) {
             // A usable value in the 64-bit view ends the search, even though it names another
             // folder and the 32-bit view would match.
             t.registerLocation(View::Machine64, u"C:\\Program Files\\Other");
             t.registerLocation(View::Machine32, u"C:\\Program Files\\KOVA");
         },
         kova, false, false},
        {"registered elsewhere: a protected folder below Program Files is not enough",
         [](test::InstallTree& t, const test::SimWorld&) { t.registerLocation(View::Machine64, u"C:\\Program Files\\Old"); },
         kova, false, false},
        {"Program Files itself", nullptr, u"C:\\Program Files", false, false},
        {"Program Files itself, registered",
         [](test::InstallTree& t, const test::SimWorld&) { t.registerLocation(View::Machine64, u"C:\\Program Files"); },
         u"C:\\Program Files", false, false},
        {"outside Program Files", [](test::InstallTree&, const test::SimWorld& w) {
             fs::create_directories(w.hostPath("C:\\KOVA"));
         },
         u"C:\\KOVA", false, false},
        {"outside Program Files, registered",
         [](test::InstallTree& t, const test::SimWorld& w) {
             // The folder is created so that the refusal cannot come from its absence; its
             // registration does not make up for the place.
             fs::create_directories(w.hostPath("C:\\KOVA"));
             t.registerLocation(View::Machine64, u"C:\\KOVA");
         },
         u"C:\\KOVA", false, false},
        {"below Program Files (x86)",
         [](test::InstallTree&, const test::SimWorld& w) {
             fs::create_directories(w.hostPath("C:\\Program Files (x86)\\KOVA\\ui"));
             test::writeFile(w.hostPath("C:\\Program Files (x86)\\KOVA\\KOVA.exe"), "x");
         },
         u"C:\\Program Files (x86)\\KOVA", true, false},
        {"a junction inside the installation",
         [](test::InstallTree& t, const test::SimWorld&) { t.linkFolder("ui\\linked", "assets0"); }, kova, false, false},
        {"a junction between Program Files and the installation",
         [](test::InstallTree&, const test::SimWorld& w) {
             // The last part of the path, KOVA, is a real folder and only Vendor above it is a
             // link, so checking the installation folder alone would not find it.
             fs::create_directories(w.hostPath("C:\\Program Files\\Real\\KOVA"));
             fs::create_directory_symlink("Real", w.hostPath("C:\\Program Files\\Vendor"));
         },
         u"C:\\Program Files\\Vendor\\KOVA", false, false},
        {"the installation folder is a junction",
         [](test::InstallTree&, const test::SimWorld& w) {
             // The link leads to the good installation beside it, yet the path as given is
             // refused.
             fs::create_directory_symlink("KOVA", w.hostPath("C:\\Program Files\\KOVA2"));
         },
         u"C:\\Program Files\\KOVA2", false, false},
        {"one ui file that Users may write",
         [](test::InstallTree& t, const test::SimWorld&) { t.grantUsersWrite("ui\\assets3\\file3.js"); }, kova, false,
         false},
        {"the engine folder that Users may write",
         [](test::InstallTree& t, const test::SimWorld&) { t.grantUsersWrite("engine"); }, kova, false, false},
        {"the installation folder that Users may write",
         [](test::InstallTree&, const test::SimWorld&) {
             // One write bit for Users on the top folder is enough, even with SYSTEM as the owner.
             p::setStandInFileSecurity(u"C:\\Program Files\\KOVA", "owner S-1-5-18\nace 0 0 0x2 S-1-5-32-545\n");
         },
         kova, false, false},
        {"a file link inside", [](test::InstallTree& t, const test::SimWorld&) {
             // Refused although the link's target is a file of the same installation.
             fs::create_symlink("KOVA.exe", t.host("alias.exe"));
         },
         kova, false, false},
        {"a drive-relative folder", nullptr, u"C:Program Files\\KOVA", false, false},
        {"registered on a network drive",
         [](test::InstallTree& t, const test::SimWorld&) {
             // The whole installation is copied to the drive, here and in the next two rows, so
             // that missing files cannot be the reason for the refusal.
             fs::copy(t.host(), t.addDrive('N', "remote") + "/KOVA", fs::copy_options::recursive);
             t.registerLocation(View::Machine64, u"N:\\KOVA");
         },
         u"N:\\KOVA", false, false},
        {"registered on a substituted drive",
         [](test::InstallTree& t, const test::SimWorld&) {
             fs::copy(t.host(), t.addDrive('S', "fixed device=\\??\\C:\\Subst") + "/KOVA", fs::copy_options::recursive);
             t.registerLocation(View::Machine64, u"S:\\KOVA");
         },
         u"S:\\KOVA", false, false},
        {"registered on a second hard disk, outside Program Files",
         [](test::InstallTree& t, const test::SimWorld&) {
             fs::copy(t.host(), t.addDrive('D', "fixed") + "/KOVA", fs::copy_options::recursive);
             t.registerLocation(View::Machine64, u"D:\\KOVA");
         },
         u"D:\\KOVA", false, false},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Registry values, drives and links made by one row would change the answers for the next,
        // so each gets a new world. The change has to come before the questions.
        test::SimWorld world;
        test::InstallTree tree(world);
        if (c.change) c.change(tree, world);
        EXPECT_EQ(isTrustedInstallDir(c.folder), c.trusted);
        EXPECT_EQ(isRegisteredInstallDir(c.folder), c.registered);
    }
}

TEST(InstallTrust, ProgramFilesTest) {
    test::SimWorld world;
    // Whole path parts are compared, without regard to case or slash direction, so "Program
    // FilesX" does not match. Program Files itself counts as under here, although
    // isTrustedInstallDir() refuses it. The same folder name on drive D does not count.
    const std::vector<std::pair<std::u16string, bool>> cases = {
        {u"C:\\Program Files", true},           {u"c:\\program files\\", true},
        {u"C:\\Program Files\\KOVA", true},     {u"C:\\Program Files/KOVA", true},
        {u"C:\\Program FilesX", false},         {u"C:\\Program Files (x86)\\KOVA", true},
        {u"C:\\Program Files (x86)", true},     {u"D:\\Program Files\\KOVA", false},
        {u"C:\\KOVA", false},
    };
    for (const auto& [path, under] : cases) EXPECT_EQ(isUnderProgramFiles(path), under) << p::narrow(path);
}

TEST(InstallTrust, MoreThanTwoHundredThousandEntriesAreUntrusted) {
    test::SimWorld world;
    test::InstallTree tree(world, 10);
    tree.fillTo(200001);
    std::size_t onDisk = 0;
    for (auto it = fs::recursive_directory_iterator(tree.host()); it != fs::recursive_directory_iterator(); ++it) ++onDisk;
    // Makes sure that the tree is one entry past the limit before the refusal is judged. The
    // iterator does not report the top folder, so 200001 counts only what lies inside it.
    ASSERT_EQ(onDisk, 200001u);
    EXPECT_FALSE(isTrustedInstallDir(u"C:\\Program Files\\KOVA"));
}

std::string leaseText(const std::string& mode) {
    return "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"" + mode + "\",\"ownerPid\":4242}";
}

// Goes through every mix of marker, place of the running program and purpose, 4 x 3 x 6 = 72
// questions, and compares each answer with one formula.
TEST(InstallTrust, FreshSetupAuthority) {
    struct Marker {
        const char* what;
        std::string text;  // empty: no marker
        bool installer;
    };
    const std::vector<Marker> markers = {
        {"absent", "", false},
        {"malformed", "{\"schema\":\"com.kova.maintenance\",\"mode\":\"installer\"}", false},
        {"apply", leaseText("apply"), false},
        {"installer", leaseText("installer"), true},
    };
    const std::u16string copy = u"C:\\Program Files\\KOVA\\.kova-setup-maintenance\\kova_updater.exe";
    for (const Marker& marker : markers) {
        for (int runAs = 0; runAs < 3; ++runAs) {  // 0 elsewhere, 1 the maintenance copy, 2 relocation verified
            test::SimWorld world;
            test::InstallTree tree(world);
            if (!marker.text.empty()) test::writeFile(tree.host(".kova-maintenance"), marker.text);
            // Runs 0 and 2 have the same program path; they differ only in the last argument of
            // hasFreshSetupAuthority().
            p::overrideModuleFileName(runAs == 1 ? copy.c_str() : u"C:\\Users\\user\\Downloads\\kova_updater.exe");
            EXPECT_EQ(isSetupMaintenanceCopy(u"C:\\Program Files\\KOVA"), runAs == 1);
            for (std::uint32_t purpose = 0; purpose <= 5; ++purpose) {
                SCOPED_TRACE(testing::Message() << marker.what << ", run " << runAs << ", purpose " << purpose);
                // Purpose 0 needs no marker, 1 to 4 need the installer's, and 5 is out of range.
                // For example, run 1 with the "apply" marker has authority for purpose 0 but not
                // for 1, and run 0 has none at all.
                const bool expected = purpose <= 4 && runAs != 0 && (purpose == 0 || marker.installer);
                EXPECT_EQ(hasFreshSetupAuthority(u"C:\\Program Files\\KOVA", purpose, runAs == 2), expected);
            }
            EXPECT_EQ(holdsInstallerLease(u"C:\\Program Files\\KOVA"), marker.installer);
            // Once the installer has registered the installation, no fresh authority remains.
            tree.registerLocation(View::Machine64, u"C:\\Program Files\\KOVA");
            // Asked with purpose 0 and a verified relocation, the arguments that need no marker,
            // so the new registration must be what turns the answer to false.
            EXPECT_FALSE(hasFreshSetupAuthority(u"C:\\Program Files\\KOVA", 0, true));
            // The override belongs to the process and not to the world, so it would otherwise
            // outlive this run.
            p::overrideModuleFileName(nullptr);
        }
    }
}

TEST(InstallTrust, LeaseModeReaderRefusesWhatTheEnginesReaderAccepts) {
    test::SimWorld world;
    test::InstallTree tree(world, 5);
    test::writeFile(tree.host(".kova-maintenance"), leaseText("installer"));
    LeaseMode mode = LeaseMode::Unknown;
    ASSERT_TRUE(readLeaseMode(u"C:\\Program Files\\KOVA\\.kova-maintenance", mode));
    EXPECT_EQ(mode, LeaseMode::Installer);

    // Gives the marker file a second name. The engine's reader still accepts it, while
    // readLeaseMode() refuses, and holdsInstallerLease() with it, although the text is unchanged.
    tree.hardLink(".kova-maintenance", "marker-twin");
    MaintenanceLease lease;
    ASSERT_TRUE(readMaintenanceMarker(u"C:\\Program Files\\KOVA", lease));
    EXPECT_TRUE(lease.valid);
    EXPECT_FALSE(readLeaseMode(u"C:\\Program Files\\KOVA\\.kova-maintenance", mode));
    EXPECT_FALSE(holdsInstallerLease(u"C:\\Program Files\\KOVA"));

    // Both names have to go: the twin so that the hard link no longer plays a part, the marker so
    // that the symbolic link can take its name.
    fs::remove(tree.host("marker-twin"));
    fs::remove(tree.host(".kova-maintenance"));
    fs::create_symlink("KOVA.exe", tree.host(".kova-maintenance"));
    EXPECT_FALSE(readLeaseMode(u"C:\\Program Files\\KOVA\\.kova-maintenance", mode));
}

TEST(InstallTrust, MarkerTextsReadAlikeInBothReaders) {
    test::SimWorld world;
    test::InstallTree tree(world, 5);
    // No row states its own verdict; the engine's parser is the reference and the other reader
    // must agree. The ownerPid 4294967296 is 2^32, one more than a 32-bit process id can hold.
    const std::vector<std::string> texts = {
        test::maintenanceLease(4242, false),
        test::maintenanceLease(static_cast<unsigned>(::getpid()), true),
        leaseText("installer"),
        leaseText("apply"),
        leaseText("repair"),
        "{\"schema\":\"com.kova.maintenance\",\"version\":0,\"mode\":\"apply\",\"ownerPid\":1}",
        "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":4294967296}",
        "{\"schema\":\"com.kova.other\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":1}",
        "",
        "not json",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        test::writeFile(tree.host(".kova-maintenance"), text);
        MaintenanceLease parsed;
        const bool engineReads = parseMaintenanceLease(text, parsed) && parsed.valid;
        // Starts as Unknown for each text, so a mode left from an earlier row cannot pass for this
        // one's. It is compared only when the text was accepted.
        LeaseMode mode = LeaseMode::Unknown;
        EXPECT_EQ(readLeaseMode(u"C:\\Program Files\\KOVA\\.kova-maintenance", mode), engineReads);
        if (engineReads) {
            EXPECT_EQ(mode, parsed.mode);
        }
    }
}

}  // namespace
}  // namespace kova::updater
