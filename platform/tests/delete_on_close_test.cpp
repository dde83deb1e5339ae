// Delete-on-close files: gone at the last close, and gone too when the holding process is
// killed, as soon as another process opens, queries or lists the folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// DELETE has to be in the mask because kLockFlags holds FILE_FLAG_DELETE_ON_CLOSE; the same flags
// without it are refused, as NeedsDeleteAccess shows.
constexpr DWORD kLockAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD kLockFlags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
const std::u16string kLock = u"C:\\dc\\.lock";

class DeleteOnCloseTest : public test::SimWorldTest {
protected:
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\dc", nullptr)); }
    // Looks at the host path instead of asking the layer: GetFileAttributesW would itself remove a
    // killed holder's file and so change what is being checked.
    bool onDisk() const { return test::fileExists(world.hostPath("C:\\dc\\.lock")); }

    // A holder in another process, killed with SIGKILL once it holds the lock.
    void killHolder() {
        test::ChildOptions options;
        options.closeStdin = false;
        test::Child holder(world, test::simTool("hold_file"),
                           std::vector<std::string>{narrow(kLock), "rwd", "-", "-1", "delete-on-close"}, options);
        // The kill must wait for this line of output. A holder killed before it has the lock might
        // leave no file, and the onDisk check below would fail.
        ASSERT_TRUE(holder.waitForOutput("held\n", 10000)) << holder.output();
        // SIGKILL cannot be caught, so the holder gets no chance to close its handle or remove the
        // file.
        holder.kill(SIGKILL);
        holder.wait();
        ASSERT_TRUE(onDisk()) << "a killed holder leaves the name behind until someone meets it";
    }
};

TEST_F(DeleteOnCloseTest, TheFileLastsAsLongAsItsHandleAndKeepsOthersOut) {
    HANDLE lock = CreateFileW(kLock.c_str(), kLockAccess, 0, nullptr, OPEN_ALWAYS, kLockFlags, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(lock, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(basic.FileAttributes & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
    // A live holder's file is not reaped by another look.
    EXPECT_EQ(CreateFileW(kLock.c_str(), kLockAccess, 0, nullptr, OPEN_ALWAYS, kLockFlags, nullptr), INVALID_HANDLE_VALUE);
    // The first handle was opened with share mode 0, so even a second open from the same process
    // is refused.
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(onDisk());
    CloseHandle(lock);
    // No other open, query or listing comes between the close and this check, so the close itself
    // must have removed the file.
    EXPECT_FALSE(onDisk());
}

TEST_F(DeleteOnCloseTest, NeedsDeleteAccess) {
    EXPECT_EQ(CreateFileW(kLock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, kLockFlags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // OPEN_ALWAYS would normally create the file, so the refusal has to come before anything is
    // made on disk.
    EXPECT_FALSE(onDisk());
}

TEST_F(DeleteOnCloseTest, AKilledHoldersFileIsGoneForTheNextOpenQueryOrListing) {
    // The next acquirer opens it afresh: no "already exists", and it is its own lock now.
    killHolder();
    HANDLE lock = CreateFileW(kLock.c_str(), kLockAccess, 0, nullptr, OPEN_ALWAYS, kLockFlags, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
    // A successful OPEN_ALWAYS on an existing file sets ERROR_ALREADY_EXISTS. ERROR_SUCCESS
    // therefore shows that the leftover was removed first and a new file created.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(lock);
    EXPECT_FALSE(onDisk());

    // Each look uses up the leftover, so the query and the listing each need a newly killed
    // holder.
    killHolder();
    EXPECT_EQ(GetFileAttributesW(kLock.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(onDisk());

    killHolder();
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"C:\\dc\\*", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names;
    do names.emplace_back(found.cFileName);
    while (FindNextFileW(find, &found));
    FindClose(find);
    // The first listing must already leave the name out, not merely cause its removal for the next
    // one.
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u".."}));
    EXPECT_FALSE(onDisk());
}

TEST_F(DeleteOnCloseTest, AnOrdinaryFileIsNeverReaped) {
    // Written straight to the host and never opened with delete-on-close, so neither the query nor
    // the open and close below may remove it.
    test::writeFile(world.hostPath("C:\\dc\\.lock"), "x");
    EXPECT_NE(GetFileAttributesW(kLock.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE file = CreateFileW(kLock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(onDisk());
}

}  // namespace
}  // namespace kova::platform
