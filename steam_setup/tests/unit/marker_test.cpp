// The maintenance marker as the setup writes it, how the shared readers take it, and the ways
// a marker that would stand in the way for ever is avoided.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "steam_setup/maintenance_marker.h"
#include "steam_setup/tests/setup_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Checks the marker file that announces maintenance of a product folder, from both the writing and
// the reading side. writeMaintenanceMarker records this process's pid and start time,
// evaluateMaintenance judges from that record whether the marker is held, and
// removeMaintenanceMarker takes it away. Most tests plant a marker or its ".new" pending text in
// some state, try to write over it, and compare the result, the text left and the exact log line.
// What decides between replacing and keeping is whether the owner lives, whether a writer still
// has the file open, and whether the file carries a writer's descriptor.
constexpr const char* kProduct = "C:\\Program Files\\KOVA";
constexpr const char* kMarker = "C:\\Program Files\\KOVA\\.kova-maintenance";

// The line of a write refused by a marker that is there: its path, why, and what clears it.
std::string heldBy(std::uint32_t pid) {
    // The pid is the one named in the marker, not that of the refused writer. Error 80 is
    // ERROR_FILE_EXISTS.
    return std::string("could not write the maintenance marker \"") + kMarker + "\" (error 80): process " +
           std::to_string(pid) + " holds it; it clears when that process ends";
}
// For a text that does not parse yet, which is why no pid can be named.
const std::string kBeingWritten = std::string("could not write the maintenance marker \"") + kMarker +
                                  "\" (error 80): another process is writing it; it clears when that process ends";

// The creation time as one 64-bit count, or 0 when the process cannot be opened or queried.
// Windows reuses pids, so the marker needs this number next to the pid to mean one particular
// process. The high half is shifted up by 32 bits: high 1 and low 5 give 4294967301.
std::uint64_t startTimeOf(p::DWORD pid) {
    const p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
    p::FILETIME created{}, exited{}, kernel{}, user{};
    std::uint64_t value = 0;
    if (process && p::GetProcessTimes(process, &created, &exited, &kernel, &user))
        value = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (process) p::CloseHandle(process);
    return value;
}

class Marker : public kova::test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
    // The marker's folder has to exist: writing into a missing product folder fails with error 3.
    void SetUp() override { fs::create_directories(world.hostPath(kProduct)); }
    std::string marker() const { return kova::test::readFile(world.hostPath(kMarker)); }
    bool hasMarker() const { return fs::exists(world.hostPath(kMarker)); }
    // A marker as an earlier setup left it: protected, owned by the Administrators.
    void plant(const std::string& text, const std::string& path = kMarker) {
        p::PSECURITY_DESCRIPTOR descriptor = nullptr;
        // The setup's own descriptor, so the file passes for one a writer made. A marker created
        // without it is left alone, whatever its text.
        ASSERT_TRUE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMarkerSddl, 1, &descriptor, nullptr));
        p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
        const p::HANDLE file =
            p::CreateFileW(p::widen(path).c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_NEW, 0, nullptr);
        // Freed before the check below, which returns from the function when it fails.
        p::LocalFree(descriptor);
        ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
        p::DWORD wrote = 0;
        p::WriteFile(file, text.data(), static_cast<p::DWORD>(text.size()), &wrote, nullptr);
        p::CloseHandle(file);
    }
    // A process of the world that runs until its stdin closes.
    std::unique_ptr<kova::test::Child> startOwner() {
        kova::test::writeFile(world.hostPath("C:\\Program Files\\KOVA\\held.txt"), "");
        kova::test::ChildOptions keepOpen;
        // With stdin open the process stays alive until a test kills it or drops it, so its pid
        // and start time are those of a real owner.
        keepOpen.closeStdin = false;
        auto child = std::make_unique<kova::test::Child>(
            world, kova::test::simTool("hold_file"),
            std::vector<std::string>{"C:\\Program Files\\KOVA\\held.txt", "r", "rwd", "-1"}, keepOpen);
        // An ASSERT cannot be used here, because it returns without a value and this function has
        // to return the child.
        EXPECT_TRUE(child->waitForOutput("held", 20000));
        return child;
    }
};

TEST_F(Marker, TheTextIsTheElevenPiecesWithThisProcessAndItsStart) {
    p::FILETIME before{};
    // Taken before the write, as the lower bound for createdAt.
    p::GetSystemTimeAsFileTime(&before);
    ASSERT_TRUE(writeMaintenanceMarker(p::widen(kProduct)));
    const std::string text = marker();
    const std::uint64_t start = startTimeOf(p::GetCurrentProcessId());
    ASSERT_NE(start, 0u);
    // createdAt is the one part the test cannot foresee, so the text is checked as a fixed head, a
    // number and a fixed end.
    const std::string head = "{\n  \"schema\": \"com.kova.maintenance\",\n  \"version\": 2,\n  \"mode\": \"apply\",\n"
                             "  \"ownerPid\": " + std::to_string(p::GetCurrentProcessId()) +
                             ",\n  \"ownerStartTime\": \"" + std::to_string(start) + "\",\n  \"createdAt\": \"";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string tail = text.substr(head.size());
    // At least one digit and the four closing characters: quote, newline, brace, newline.
    ASSERT_GE(tail.size(), 5u);
    EXPECT_EQ(tail.substr(tail.size() - 4), "\"\n}\n");
    const std::uint64_t createdAt = std::stoull(tail.substr(0, tail.size() - 4));
    const std::uint64_t earliest = (static_cast<std::uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    EXPECT_GE(createdAt, earliest);
    EXPECT_GE(createdAt, start);
    // Rebuilding the text from its three numbers must give the same bytes, so nothing extra can
    // hide after the digits.
    EXPECT_EQ(text, maintenanceMarkerText(p::GetCurrentProcessId(), start, createdAt));

    // Its protection reads back as given.
    p::PSECURITY_DESCRIPTOR read = nullptr;
    p::ACL* dacl = nullptr;
    ASSERT_EQ(p::GetNamedSecurityInfoW(p::widen(kMarker).c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &read),
              0u);
    p::LPWSTR sddl = nullptr;
    ASSERT_TRUE(p::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, p::DACL_SECURITY_INFORMATION, &sddl,
                                                                         nullptr));
    // Authenticated users may read the marker but not change it; writing is left to SYSTEM and
    // Administrators. P keeps the product folder's entries from being inherited.
    EXPECT_EQ(p::narrow(sddl), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)");
    p::LocalFree(sddl);
    p::LocalFree(read);

    // The shared readers: held while this process runs.
    const MaintenanceVerdict verdict = evaluateMaintenance(p::widen(kProduct));
    EXPECT_EQ(verdict.state, MaintenanceState::Held);
    EXPECT_EQ(verdict.ownerPid, p::GetCurrentProcessId());
}

TEST_F(Marker, ReadersTakeItAsHeldWhileTheOwnerRunsAndAbandonedOnceItIsKilled) {
    auto owner = startOwner();
    const p::DWORD pid = static_cast<p::DWORD>(owner->pid());
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    plant(maintenanceMarkerText(pid, startTimeOf(pid),
                                (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    EXPECT_EQ(evaluateMaintenance(p::widen(kProduct)).state, MaintenanceState::Held);
    owner->kill(SIGKILL);
    // The readers may look only once the process has really ended.
    owner->wait();
    // The file has not changed since it was held; the owner's end alone turns the verdict.
    EXPECT_EQ(evaluateMaintenance(p::widen(kProduct)).state, MaintenanceState::Abandoned);
}

TEST_F(Marker, AnAbandonedMarkerIsReplacedOnce) {
    auto owner = startOwner();
    const p::DWORD pid = static_cast<p::DWORD>(owner->pid());
    // A creation time of 1 is far in the past, but age is not what makes this marker abandoned:
    // the same value under a live owner is kept in the next test.
    plant(maintenanceMarkerText(pid, startTimeOf(pid), 1));
    owner->kill(SIGKILL);
    owner->wait();
    LogCapture log(world);
    ASSERT_TRUE(writeMaintenanceMarker(p::widen(kProduct)));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"reclaiming a maintenance marker abandoned by pid " + std::to_string(pid)});
    // The comma ends the number, so pid 12 would not match 123.
    EXPECT_NE(marker().find("\"ownerPid\": " + std::to_string(p::GetCurrentProcessId()) + ","), std::string::npos);
    // Ours, with this process alive, is never replaced.
    EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
    EXPECT_EQ(log.messages().back(), heldBy(p::GetCurrentProcessId()));
}

struct KeptCase {
    const char* what;
    // The pid the refusal is expected to name.
    std::uint32_t owner;
    std::string text;
};

TEST_F(Marker, ALiveOwnersMarkerOrOneItsWriterHasOpenStays) {
    auto owner = startOwner();
    const p::DWORD pid = static_cast<p::DWORD>(owner->pid());
    // Pid 4 is the Windows System process; its marker carries a start time of 0 and still counts
    // as held.
    const std::vector<KeptCase> cases = {
        {"a live owner", pid, maintenanceMarkerText(pid, startTimeOf(pid), 1)},
        {"an owner of pid 4", 4, maintenanceMarkerText(4, 0, 1)},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.what);
        // plant() creates the file anew and fails if one is there.
        fs::remove(world.hostPath(kMarker));
        plant(c.text);
        LogCapture log(world);
        EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
        EXPECT_EQ(log.messages(), std::vector<std::string>{heldBy(c.owner)});
        EXPECT_EQ(marker(), c.text);
    }
    {
        // The same marker path with a trailing separator.
        LogCapture log(world);
        // The marker of the last row is still in place, hence pid 4. The path in the message must
        // come out without a doubled separator.
        EXPECT_FALSE(writeMaintenanceMarker(p::widen(std::string(kProduct) + "\\")));
        EXPECT_EQ(log.messages(), std::vector<std::string>{heldBy(4)});
    }

    // A text that does not parse while a writer still has it open, the marker or its pending
    // text: that writer may be the one that finishes it.
    for (const std::string& path : {std::string(kMarker), std::string(kMarker) + ".new"}) {
        SCOPED_TRACE(path);
        // In the ".new" row this leaves no marker at all, so the pending text by itself has to
        // stop the write.
        fs::remove(world.hostPath(kMarker));
        plant("{\n  \"sche", path);
        kova::test::ChildOptions keepOpen;
        keepOpen.closeStdin = false;
        kova::test::Child writer(world, kova::test::simTool("hold_file"), std::vector<std::string>{path, "rw", "-", "-1"},
                                 keepOpen);
        ASSERT_TRUE(writer.waitForOutput("held", 20000));
        LogCapture held(world);
        EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
        EXPECT_EQ(held.messages(), std::vector<std::string>{kBeingWritten});
        // The refused writer must not have touched the other one's text.
        EXPECT_EQ(kova::test::readFile(world.hostPath(path)), "{\n  \"sche");
        writer.kill(SIGKILL);
        writer.wait();
        fs::remove(world.hostPath(path));
    }
}

// What a writer killed between creating and completing the marker leaves (an older build
// wrote the marker in place): replaced once, as an abandoned marker is.
TEST_F(Marker, AMarkerThatDoesNotParseAndThatNoWriterHasOpenIsReplacedOnce) {
    const std::string whole = maintenanceMarkerText(1234, 5, 6);
    // Nothing, foreign text, a real marker cut in half, and 65536 blanks: none of them names an
    // owner to wait for.
    for (const std::string& text : {std::string(), std::string("not a marker"), whole.substr(0, whole.size() / 2),
                                    std::string(65536, ' ')}) {
        SCOPED_TRACE(text.size());
        fs::remove(world.hostPath(kMarker));
        // Planted with a writer's descriptor and closed again, the two conditions that allow the
        // replacement.
        plant(text);
        LogCapture log(world);
        ASSERT_TRUE(writeMaintenanceMarker(p::widen(kProduct)));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"replacing a malformed maintenance marker"});
        EXPECT_NE(marker().find("\"ownerPid\": " + std::to_string(p::GetCurrentProcessId()) + ","), std::string::npos);
        // The marker is now whole and names this live process, so a second write is refused like
        // any other.
        EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
        EXPECT_EQ(log.messages().back(), heldBy(p::GetCurrentProcessId()));
    }
}

// An empty marker without a writer's own descriptor (an administrator's, say): it is not proven
// a writer's, so it stays; the line names the file and what clears it.
TEST_F(Marker, AMarkerNotProvenAWritersOwnStaysWithALineThatSaysWhatClearsIt) {
    {
        // Null attributes give the file default protection. An empty marker planted with the
        // setup's descriptor is replaced in the test above, so the descriptor makes the difference
        // here.
        const p::HANDLE file = p::CreateFileW(p::widen(kMarker).c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
        p::CloseHandle(file);
    }
    LogCapture log(world);
    EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  std::string("could not write the maintenance marker \"") + kMarker +
                                  "\" (error 80): it is not a marker a KOVA setup or update wrote; an administrator's "
                                  "deleting it, or \"kova_steam_setup uninstall\", clears it"});
    EXPECT_TRUE(hasMarker());
    EXPECT_EQ(marker(), "");
}

// A writer killed before its text had the marker's name: no marker, and the next writer and
// the removal clear the pending text without a line.
TEST_F(Marker, APendingTextAKilledWriterLeftIsCleared) {
    const std::string pending = std::string(kMarker) + ".new";
    for (const bool thenRemove : {false, true}) {
        SCOPED_TRACE(thenRemove);
        plant("{\n  \"sche", pending);
        // The readers go by the marker's name, so pending text alone does not announce
        // maintenance.
        EXPECT_EQ(evaluateMaintenance(p::widen(kProduct)).state, MaintenanceState::Free);
        LogCapture log(world);
        if (thenRemove) {
            removeMaintenanceMarker(p::widen(kProduct));
        } else {
            ASSERT_TRUE(writeMaintenanceMarker(p::widen(kProduct)));
            EXPECT_EQ(evaluateMaintenance(p::widen(kProduct)).state, MaintenanceState::Held);
            removeMaintenanceMarker(p::widen(kProduct));
        }
        EXPECT_TRUE(log.messages().empty());
        EXPECT_FALSE(fs::exists(world.hostPath(pending)));
        EXPECT_FALSE(hasMarker());
    }
}

// Writers at once: never more than one holds the marker, and what is there is whole.
TEST_F(Marker, OfWritersAtOnceAtMostOneHoldsTheMarker) {
    LogCapture log(world);
    for (int round = 0; round < 20; ++round) {
        // A marker left from the last round names this process, which is alive, and would turn
        // away all six writers.
        fs::remove(world.hostPath(kMarker));
        // Atomic because the writers count themselves from their own threads.
        std::atomic<int> holders{0};
        std::vector<std::thread> writers;
        for (int i = 0; i < 6; ++i) {
            writers.emplace_back([&] {
                if (writeMaintenanceMarker(p::widen(kProduct))) ++holders;
            });
        }
        for (std::thread& writer : writers) writer.join();
        // At most one, not exactly one: a round in which the writers all get in each other's way
        // is accepted.
        EXPECT_LE(holders.load(), 1) << round;
        if (hasMarker()) {
            MaintenanceLease lease;
            EXPECT_TRUE(parseMaintenanceLease(marker(), lease)) << round;
        }
        // Checked after the joins: neither the winner nor a refused writer may leave pending text.
        EXPECT_FALSE(fs::exists(world.hostPath(std::string(kMarker) + ".new"))) << round;
    }
}

TEST_F(Marker, AMarkerThatCouldNotBeCompletedIsGoneBeforeFalse) {
    for (const p::FileCallFault fault : {p::FileCallFault::Write, p::FileCallFault::Flush}) {
        LogCapture log(world);
        // Armed right before the write so that the fault hits the marker's own write or flush.
        p::failNextFileCall(fault, p::ERROR_DISK_FULL);
        EXPECT_FALSE(writeMaintenanceMarker(p::widen(kProduct)));
        // A partial marker left behind would hinder later writers, so it has to be gone by the
        // time false is returned.
        EXPECT_FALSE(hasMarker());
        EXPECT_TRUE(log.messages().empty());
    }
    // A product folder that is not there.
    LogCapture log(world);
    // Error 3 is ERROR_PATH_NOT_FOUND; the folder is not created on the way.
    EXPECT_FALSE(writeMaintenanceMarker(u"C:\\Program Files\\Missing"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "could not write the maintenance marker \"C:\\Program Files\\Missing\\.kova-maintenance\" (error 3)"});
}

TEST_F(Marker, RemovalReportsOnlyRealFailures) {
    LogCapture log(world);
    // With no marker there, the removal has nothing to do and says nothing.
    removeMaintenanceMarker(p::widen(kProduct));
    EXPECT_TRUE(log.messages().empty());
    ASSERT_TRUE(writeMaintenanceMarker(p::widen(kProduct)));
    // The trailing separator must lead to the same file.
    removeMaintenanceMarker(p::widen(std::string(kProduct) + "\\"));
    EXPECT_FALSE(hasMarker());
    EXPECT_TRUE(log.messages().empty());
    // A folder under the marker's name cannot be deleted as a file, which gives a real failure:
    // error 5, access denied.
    fs::create_directory(world.hostPath(kMarker));
    removeMaintenanceMarker(p::widen(kProduct));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not remove the maintenance marker (error 5)"});
}

}  // namespace
}  // namespace kova::steam_setup
