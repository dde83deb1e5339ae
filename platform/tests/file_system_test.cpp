// Conformance of the file facility with the Windows behaviours the product branches on,
// share modes checked against a second process.
#include "kova/platform/files/file_system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using test::Child;
using test::ChildOptions;
using test::simTool;

// Exercises the Win32-style file calls on a simulated C: drive, arranging and checking entries
// through their host paths. Share rules need a rival, so hold() starts a second process that keeps
// a file open, tryOpen() attempts the conflicting open here and returns its error, and release()
// ends the rival. The tables write access and sharing as letters, which accessOf and shareOf turn
// into masks; other characters add nothing, so "-" gives zero. Later tests cover error codes,
// dispositions, wildcards, attributes, policy files, queued deletions and volume handles.
DWORD accessOf(const std::string& letters) {
    DWORD access = 0;
    for (char c : letters) {
        if (c == 'r') access |= GENERIC_READ;
        if (c == 'w') access |= GENERIC_WRITE;
        if (c == 'd') access |= DELETE;
    }
    return access;
}

// "rw" gives FILE_SHARE_READ | FILE_SHARE_WRITE; a result of zero shares nothing with other
// openers.
DWORD shareOf(const std::string& letters) {
    DWORD share = 0;
    for (char c : letters) {
        if (c == 'r') share |= FILE_SHARE_READ;
        if (c == 'w') share |= FILE_SHARE_WRITE;
        if (c == 'd') share |= FILE_SHARE_DELETE;
    }
    return share;
}

class FileSystemTest : public test::SimWorldTest {
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on C:\fs
    // being there.
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(u"C:\\fs", nullptr)); }

    std::string host(const std::string& windowsPath) const { return world.hostPath(windowsPath); }

    // A file "C:\fs\<name>" with `content`; returns its Windows path.
    std::string makeFile(const std::string& name, const std::string& content = "content") const {
        std::string path = "C:\\fs\\" + name;
        // Written by host path and not through CreateFileW, so preparing a file does not depend on
        // the calls under test.
        test::writeFile(host(path), content);
        return path;
    }

    // Another process holding `path` open until it is destroyed.
    std::unique_ptr<Child> hold(const std::string& path, const std::string& access, const std::string& share) {
        ChildOptions options;
        // The child's standard input has to stay open, because closing it is how release() tells
        // the holder to let go.
        options.closeStdin = false;
        auto child = std::make_unique<Child>(world, simTool("hold_file"),
                                             std::vector<std::string>{path, access, share, "-1"}, options);
        // Waits for the child to report that it has the file. Without this the open in the test
        // could run first and be granted by accident. A timeout is recorded as a failure, but the
        // child is still returned.
        EXPECT_TRUE(child->waitForOutput("held\n", 10000)) << child->output();
        return child;
    }

    // Takes a non-null holder and leaves it null. The order matters: closing the input asks the
    // child to end, and the wait makes sure it has ended before the caller opens, moves or reads
    // the file again.
    static void release(std::unique_ptr<Child>& holder) {
        holder->closeStdin();
        holder->wait();
        holder.reset();
    }
};

// Opens in this process; 0 when granted, else the Win32 error.
DWORD tryOpen(const std::string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    HANDLE h = CreateFileW(widen(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    // Closed at once so that a granted open leaves no claim behind to disturb the next case.
    CloseHandle(h);
    return 0;
}

// An open is granted only if both directions fit: the new access must lie within the held share
// mode, and the held access within the new share mode. Held "w" sharing "r" against an open of "r"
// sharing "r" fails, because the holder writes and the newcomer does not share writing; sharing
// "rw" instead gives 0. A side with no access takes no part in the conflict, so "-"/"-" is granted
// even beside a holder that shares nothing.
struct ShareCase {
    const char* heldAccess;
    const char* heldShare;
    const char* openAccess;
    const char* openShare;
    DWORD expected;
};

// The first handle lives in another process; "-" is no access / no sharing.
const ShareCase kShareCases[] = {
    {"r", "r", "r", "r", 0},
    {"r", "r", "r", "rw", 0},
    {"r", "r", "w", "r", ERROR_SHARING_VIOLATION},
    {"r", "r", "r", "w", ERROR_SHARING_VIOLATION},
    {"r", "r", "rw", "rw", ERROR_SHARING_VIOLATION},
    {"r", "r", "d", "rwd", ERROR_SHARING_VIOLATION},
    {"r", "r", "-", "-", 0},
    {"w", "r", "r", "w", 0},
    {"w", "r", "r", "rw", 0},
    {"w", "r", "r", "r", ERROR_SHARING_VIOLATION},
    {"w", "r", "w", "rw", ERROR_SHARING_VIOLATION},
    {"rw", "rw", "rw", "rw", 0},
    {"rw", "rw", "r", "r", ERROR_SHARING_VIOLATION},
    {"rw", "rw", "w", "w", ERROR_SHARING_VIOLATION},
    {"rw", "rw", "r", "rwd", 0},
    {"rw", "rw", "d", "rw", ERROR_SHARING_VIOLATION},
    {"r", "rwd", "d", "rw", 0},
    {"r", "rwd", "w", "r", 0},
    {"r", "rwd", "rwd", "-", ERROR_SHARING_VIOLATION},
    {"d", "rw", "r", "rw", ERROR_SHARING_VIOLATION},
    {"d", "rw", "r", "rwd", 0},
    {"d", "rw", "d", "rwd", ERROR_SHARING_VIOLATION},
    {"r", "-", "r", "rwd", ERROR_SHARING_VIOLATION},
    {"r", "-", "-", "-", 0},
    {"-", "-", "rwd", "-", 0},
};

TEST_F(FileSystemTest, ShareMatrixAgainstAnotherProcess) {
    const std::string path = makeFile("shared.bin");
    std::string heldAccess;
    std::string heldShare;
    std::unique_ptr<Child> holder;
    for (const ShareCase& c : kShareCases) {
        // Neighbouring rows with the same held access and share reuse one holder, so the 25 rows
        // need seven child processes. Keep such rows together when adding to the table; a
        // scattered row still works but costs another process.
        if (!holder || heldAccess != c.heldAccess || heldShare != c.heldShare) {
            // The old holder must be gone before the new one starts, or its share mode could
            // refuse the new holder's own open.
            if (holder) release(holder);
            heldAccess = c.heldAccess;
            heldShare = c.heldShare;
            holder = hold(path, heldAccess, heldShare);
        }
        EXPECT_EQ(tryOpen(path, accessOf(c.openAccess), shareOf(c.openShare)), c.expected)
            << "held " << c.heldAccess << "/" << c.heldShare << ", opened " << c.openAccess << "/" << c.openShare;
    }
    release(holder);
    // The opens above all use OPEN_EXISTING, so even the granted writable ones must leave the
    // content as it was.
    EXPECT_EQ(test::readFile(host(path)), "content");
}

TEST_F(FileSystemTest, ShareModesApplyBetweenHandlesOfOneProcess) {
    const std::u16string path = widen(makeFile("own.bin"));
    HANDLE first = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The first handle shares reading only, so a writer is refused even though both handles belong
    // to this process.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(first);
    // Sharing nothing while asking to write would conflict with the earlier reader, so this
    // success shows that CloseHandle gave up the first handle's claim.
    HANDLE second = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
}

TEST_F(FileSystemTest, RefusedOpenLeavesContentAlone) {
    const std::string path = makeFile("kept.txt", "old");
    auto holder = hold(path, "r", "r");
    // Both dispositions empty the file when granted. The share check therefore has to come before
    // the truncation; in the other order the call would still report the violation, but "old"
    // would already be lost.
    EXPECT_EQ(tryOpen(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(tryOpen(path, GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING), ERROR_SHARING_VIOLATION);
    release(holder);
    EXPECT_EQ(test::readFile(host(path)), "old");
}

// The text in what selects the call: "delete" uses DeleteFileW, "replace" uses MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, and "move" uses it without flags. A source held without delete
// sharing gives ERROR_SHARING_VIOLATION, whereas a target held that way gives ERROR_ACCESS_DENIED,
// so callers can tell the two apart.
struct NameCase {
    const char* what;
    const char* heldShare;  // the holder has read access
    bool holdTarget;        // else the source is held
    DWORD expected;
};

TEST_F(FileSystemTest, MovesAndDeletesOfHeldFiles) {
    const NameCase cases[] = {
        {"move", "rw", false, ERROR_SHARING_VIOLATION},
        {"move", "rwd", false, 0},
        {"replace", "rw", true, ERROR_ACCESS_DENIED},
        {"delete", "rw", false, ERROR_SHARING_VIOLATION},
        {"delete", "rwd", false, 0},
        {"delete", "-", false, ERROR_SHARING_VIOLATION},
    };
    int round = 0;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " held with share " + c.heldShare);
        // Each round gets its own file names, since a refused case leaves its source behind and a
        // granted move leaves its target.
        const std::string tag = std::to_string(round++);
        const std::string source = makeFile("source" + tag, "new");
        const std::string target = "C:\\fs\\target" + tag;
        const std::string what = c.what;
        // Only the replace case has a target beforehand; a plain move onto an existing file would
        // fail for that reason and not because of the holder.
        if (what == "replace") test::writeFile(host(target), "old");
        auto holder = hold(c.holdTarget ? target : source, "r", c.heldShare);

        BOOL ok;
        if (what == "delete") {
            ok = DeleteFileW(widen(source).c_str());
        } else {
            ok = MoveFileExW(widen(source).c_str(), widen(target).c_str(),
                             what == "replace" ? MOVEFILE_REPLACE_EXISTING : 0);
        }
        // The error is read before release(), whose own system calls could change it.
        EXPECT_EQ(ok ? 0 : GetLastError(), c.expected);
        release(holder);
        // A refused operation must have changed nothing, so the source, and the target of a
        // replace, keep their content. After a granted one the source name must be gone, checked
        // once the holder has closed the file.
        if (c.expected != 0) {
            EXPECT_EQ(test::readFile(host(source)), "new");
            if (what == "replace") {
                EXPECT_EQ(test::readFile(host(target)), "old");
            }
        } else {
            EXPECT_FALSE(test::fileExists(host(source)));
        }
    }
}

TEST_F(FileSystemTest, SharesOfAKilledHolderAreGone) {
    const std::string path = makeFile("engine.log");
    auto holder = hold(path, "rw", "-");
    // Shows that the exclusive hold is in force; otherwise the grant after the kill would prove
    // nothing.
    ASSERT_EQ(tryOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), ERROR_SHARING_VIOLATION);
    // SIGKILL cannot be caught, so the child gets no chance to close its file or clean up. Its
    // claim must vanish with the process alone.
    holder->kill(SIGKILL);
    test::ChildResult result = holder->wait();
    EXPECT_EQ(result.signal, SIGKILL);
    // The most demanding form of the open: reading and writing while sharing nothing, which a
    // leftover claim of the holder would refuse.
    EXPECT_EQ(tryOpen(path, GENERIC_READ | GENERIC_WRITE, 0), 0u);
    EXPECT_TRUE(MoveFileExW(widen(path).c_str(), u"C:\\fs\\engine.log.old", MOVEFILE_REPLACE_EXISTING));
}

TEST_F(FileSystemTest, Win32ErrorsOfPathOperations) {
    makeFile("existing.txt");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\folder", nullptr));
    test::writeFile(host("C:\\fs\\folder\\inside.txt"), "x");
    // Three units for the drive prefix plus 32767 letters make 32770, just over the limit of
    // 32767.
    const std::u16string overlong = u"C:\\" + std::u16string(32767, u'a');

    // The return type is deduced, so ERROR_SUCCESS and the result of GetLastError() must have the
    // same type here. A granted handle is closed at once, so that it cannot cause a share conflict
    // in a later row.
    auto openError = [](const std::u16string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
        HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return ERROR_SUCCESS;
    };
    auto open = [&](const std::u16string& path, DWORD disposition) {
        return openError(path, GENERIC_READ, FILE_SHARE_READ, disposition, FILE_ATTRIBUTE_NORMAL);
    };
    // The argument is evaluated before the body runs, so the error is read directly after the call
    // being tested.
    auto status = [](BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); };
    auto attributes = [](const std::u16string& path) {
        return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    };

    struct Case {
        const char* what;
        // Stored as a callable so that the operation runs in the loop below, and not while the
        // table is being built.
        std::function<DWORD()> run;
        DWORD expected;
    };
    // Every row expects a refusal, so the rows leave the tree unchanged and do not depend on their
    // order; one that wrongly succeeded could upset later rows. Note the line between the two
    // not-found codes: a missing last component gives ERROR_FILE_NOT_FOUND, while a missing
    // parent, or a file used as one, gives ERROR_PATH_NOT_FOUND.
    const std::vector<Case> cases = {
        {"CREATE_NEW on an existing file", [&] { return open(u"C:\\fs\\existing.txt", CREATE_NEW); },
         ERROR_FILE_EXISTS},
        {"missing file in an existing folder", [&] { return open(u"C:\\fs\\missing.txt", OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        {"file in a missing folder", [&] { return open(u"C:\\fs\\nowhere\\file.txt", OPEN_EXISTING); },
         ERROR_PATH_NOT_FOUND},
        {"create in a missing folder", [&] { return open(u"C:\\fs\\nowhere\\file.txt", CREATE_NEW); },
         ERROR_PATH_NOT_FOUND},
        {"a file used as a folder", [&] { return open(u"C:\\fs\\existing.txt\\x", OPEN_EXISTING); },
         ERROR_PATH_NOT_FOUND},
        {"open a folder", [&] { return open(u"C:\\fs\\folder", OPEN_EXISTING); }, ERROR_ACCESS_DENIED},
        {"unknown access right",
         [&] { return openError(u"C:\\fs\\existing.txt", 0x20000000u, 0, OPEN_EXISTING, 0); },
         ERROR_INVALID_PARAMETER},
        {"unknown share bit", [&] { return openError(u"C:\\fs\\existing.txt", GENERIC_READ, 8, OPEN_EXISTING, 0); },
         ERROR_INVALID_PARAMETER},
        {"unknown flag",
         [&] { return openError(u"C:\\fs\\existing.txt", GENERIC_READ, 0, OPEN_EXISTING, 0x40000000u); },
         ERROR_INVALID_PARAMETER},
        {"CreateDirectoryW on a folder", [&] { return status(CreateDirectoryW(u"C:\\fs\\folder", nullptr)); },
         ERROR_ALREADY_EXISTS},
        {"CreateDirectoryW on a file", [&] { return status(CreateDirectoryW(u"C:\\fs\\existing.txt", nullptr)); },
         ERROR_ALREADY_EXISTS},
        {"CreateDirectoryW without parent", [&] { return status(CreateDirectoryW(u"C:\\fs\\a\\b", nullptr)); },
         ERROR_PATH_NOT_FOUND},
        {"RemoveDirectoryW not empty", [&] { return status(RemoveDirectoryW(u"C:\\fs\\folder")); },
         ERROR_DIR_NOT_EMPTY},
        {"RemoveDirectoryW on a file", [&] { return status(RemoveDirectoryW(u"C:\\fs\\existing.txt")); },
         ERROR_DIRECTORY},
        {"DeleteFileW missing", [&] { return status(DeleteFileW(u"C:\\fs\\missing.txt")); }, ERROR_FILE_NOT_FOUND},
        {"DeleteFileW on a folder", [&] { return status(DeleteFileW(u"C:\\fs\\folder")); }, ERROR_ACCESS_DENIED},
        {"move onto an existing file without replace",
         [&] { return status(MoveFileExW(u"C:\\fs\\folder\\inside.txt", u"C:\\fs\\existing.txt", 0)); },
         ERROR_ALREADY_EXISTS},
        {"move of a missing file",
         [&] { return status(MoveFileExW(u"C:\\fs\\missing.txt", u"C:\\fs\\other.txt", 0)); },
         ERROR_FILE_NOT_FOUND},
        {"move into a missing folder",
         [&] { return status(MoveFileExW(u"C:\\fs\\existing.txt", u"C:\\fs\\nowhere\\x.txt", 0)); },
         ERROR_PATH_NOT_FOUND},
        {"attributes of a missing file", [&] { return attributes(u"C:\\fs\\missing.txt"); }, ERROR_FILE_NOT_FOUND},
        {"attributes in a missing folder", [&] { return attributes(u"C:\\fs\\nowhere\\x"); }, ERROR_PATH_NOT_FOUND},
        // Nothing outside the world's drives is reachable.
        {"relative path", [&] { return open(u"fs\\existing.txt", OPEN_EXISTING); }, ERROR_PATH_NOT_FOUND},
        {"host path", [&] { return open(u"/etc/passwd", OPEN_EXISTING); }, ERROR_PATH_NOT_FOUND},
        {"UNC path", [&] { return open(u"\\\\server\\share\\x", OPEN_EXISTING); }, ERROR_PATH_NOT_FOUND},
        {"climbing out of the drive", [&] { return open(u"C:\\..\\..\\etc\\passwd", OPEN_EXISTING); },
         ERROR_INVALID_NAME},
        {"delete outside the world", [&] { return status(DeleteFileW(u"/tmp/x")); }, ERROR_PATH_NOT_FOUND},
        {"path over 32767 units", [&] { return open(overlong, OPEN_EXISTING); }, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;

    EXPECT_EQ(GetFileAttributesW(u"C:\\fs\\folder"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"C:\\fs\\existing.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetFileAttributesW(u"C:\\fs\\existing.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileSystemTest, DispositionsAndTheirLastError) {
    const std::string path = makeFile("disp.txt", "abc");
    const std::u16string wide = widen(path);
    struct Case {
        DWORD disposition;
        // The value GetLastError has after a successful open: ERROR_ALREADY_EXISTS tells the
        // caller that OPEN_ALWAYS or CREATE_ALWAYS met an existing file.
        DWORD lastError;
        const char* contentAfter;
    };
    // The rows share one file, so the order counts: CREATE_ALWAYS empties it and has to come after
    // the rows that expect "abc".
    const Case cases[] = {
        {OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "abc"},
        {OPEN_EXISTING, ERROR_SUCCESS, "abc"},
        {CREATE_ALWAYS, ERROR_ALREADY_EXISTS, ""},
    };
    for (const Case& c : cases) {
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Read before CloseHandle, which might replace the value.
        EXPECT_EQ(GetLastError(), c.lastError) << c.disposition;
        CloseHandle(h);
        EXPECT_EQ(test::readFile(host(path)), c.contentAfter) << c.disposition;
    }
    // The counterpart of the first row: when OPEN_ALWAYS has to create the file, the last error is
    // ERROR_SUCCESS.
    HANDLE fresh = CreateFileW(u"C:\\fs\\fresh.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(fresh);
    // Truncating needs GENERIC_WRITE, so asking for it with read access is a parameter error and
    // not an access error.
    EXPECT_EQ(tryOpen(path, GENERIC_READ, 0, TRUNCATE_EXISTING), ERROR_INVALID_PARAMETER);
}

TEST_F(FileSystemTest, ReadWriteSeekAndSize) {
    HANDLE h = CreateFileW(u"C:\\fs\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    EXPECT_TRUE(FlushFileBuffers(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    LARGE_INTEGER to{};
    // Position 1 skips the "h", so four of the five bytes are left for the read.
    to.QuadPart = 1;
    LARGE_INTEGER at{};
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 1);
    char buffer[8] = {};
    DWORD read = 0;
    // Asking for eight bytes with four left is a success with a short count; a caller has to go by
    // read and not by the size it asked for.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "ello");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));  // end of file
    EXPECT_EQ(read, 0u);
    // The pointer is at 5 after the reads, so moving by -10 would land at -5, and the call must
    // refuse.
    to.QuadPart = -10;
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
    EXPECT_TRUE(CloseHandle(h));
    // A second close has to fail and not succeed quietly, and the write below must likewise meet a
    // handle that no longer counts as valid.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE reader = CreateFileW(u"C:\\fs\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The handle is valid but was opened for reading, which gives ERROR_ACCESS_DENIED and not
    // ERROR_INVALID_HANDLE. The final content check confirms that no byte got through.
    EXPECT_FALSE(WriteFile(reader, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    EXPECT_EQ(test::readFile(host("C:\\fs\\data.bin")), "hello");
}

TEST_F(FileSystemTest, SetEndOfFileCutsAtTheFilePointer) {
    test::writeFile(host("C:\\fs\\cut.tmp"), "old content");
    HANDLE h = CreateFileW(u"C:\\fs\\cut.tmp", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_WRITE_THROUGH, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER to{};
    // The new length is wherever the pointer stands: cutting "old content" (11 bytes) at 3 leaves
    // "old".
    to.QuadPart = 3;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    // Read while the handle is still open, so the cut has to reach the host file at once and not
    // only on close.
    EXPECT_EQ(test::readFile(host("C:\\fs\\cut.tmp")), "old");
    CloseHandle(h);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE reader = CreateFileW(u"C:\\fs\\cut.tmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Changing the length counts as writing, so a handle opened for reading is refused and the
    // file keeps its three bytes.
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    EXPECT_EQ(test::readFile(host("C:\\fs\\cut.tmp")), "old");
}

// Returns the matches in the order the search delivers them, and in *error the code of the call
// that ended the search: FindFirstFileW's if nothing was found, else that of the last
// FindNextFileW, which is ERROR_NO_MORE_FILES after a full run. If attributes is given, its
// entries line up with the names by index; values are appended, so the caller passes an empty
// vector.
std::vector<std::string> listing(const std::u16string& pattern, DWORD* error, std::vector<DWORD>* attributes = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // FindFirstFileW has already filled data with the first match, so the body must run once
    // before FindNextFileW overwrites it.
    do {
        names.push_back(narrow(data.cFileName));
        if (attributes) attributes->push_back(data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(find));
    return names;
}

TEST_F(FileSystemTest, FindFilesMatchesAsWindows) {
    for (const char* name : {"engine.log", "engine.log.old", "engine.123.log", "ENGINE.45.LOG",
                             "engine.1.fallback.log", "engine..log", "engine.12.log.bak", "other.txt", "README"}) {
        makeFile(name);
    }
    // A folder whose name fits the log patterns, to show that a search returns folders along with
    // files.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\engine.7.log", nullptr));

    struct Case {
        const char16_t* pattern;
        std::vector<std::string> names;
    };
    // The vectors are compared whole, so the case-insensitive order of names is part of the
    // expectation. In engine.*.log the star may stand for nothing, which admits "engine..log", but
    // both dots are required, which keeps "engine.log" out; "engine.12.log.bak" fails because the
    // pattern must reach the end of the name. The question mark takes exactly one character here,
    // leaving only "engine.7.log". The pattern read*.* finds "README" although that name has no
    // dot.
    const Case cases[] = {
        {u"C:\\fs\\engine.*.log",
         {"engine..log", "engine.1.fallback.log", "engine.123.log", "ENGINE.45.LOG", "engine.7.log"}},
        {u"C:\\fs\\engine.?.log", {"engine.7.log"}},
        {u"C:\\fs\\ENGINE.LOG", {"engine.log"}},
        {u"C:\\fs\\*.txt", {"other.txt"}},
        {u"C:\\fs\\read*.*", {"README"}},
        {u"C:\\fs\\*",
         {".", "..", "engine..log", "engine.1.fallback.log", "engine.12.log.bak", "engine.123.log", "ENGINE.45.LOG",
          "engine.7.log", "engine.log", "engine.log.old", "other.txt", "README"}},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(listing(c.pattern, &error), c.names) << narrow(c.pattern);
        EXPECT_EQ(error, ERROR_NO_MORE_FILES);
    }

    DWORD error = 0;
    std::vector<DWORD> attributes;
    std::vector<std::string> names = listing(u"C:\\fs\\engine.*.log", &error, &attributes);
    ASSERT_EQ(names.size(), attributes.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The equality works both ways: the folder must carry the directory bit, and the files
        // must not.
        EXPECT_EQ((attributes[i] & FILE_ATTRIBUTE_DIRECTORY) != 0, names[i] == "engine.7.log") << names[i];
    }

    // An existing folder without a match gives ERROR_FILE_NOT_FOUND, whereas a missing folder
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_TRUE(listing(u"C:\\fs\\nothing.*", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(listing(u"C:\\fs\\missing\\*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // A drive root lists no "." and "..".
    names = listing(u"C:\\*", &error);
    EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
    // Finding the test folder proves that the listing worked, so the zero counts do not merely
    // come from an empty result.
    EXPECT_EQ(std::count(names.begin(), names.end(), "fs"), 1);
}

// The log reopens standard output on a file; other processes then see that file held
// with the C runtime's default sharing, and the locks go with the stream.
TEST_F(FileSystemTest, ReopenedStdoutHoldsItsFile) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\KOVA", nullptr));
    const std::u16string log = u"C:\\fs\\KOVA\\engine.log";
    // Flushed first so that text still buffered goes to the original output and does not end up in
    // the log.
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates keep the original outputs reachable. Until they are restored, results are only
    // stored in variables, because a failing assertion would print its message into the log file.
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);

    const bool reopened = crtReopenStream(log.c_str(), "w", stdout);
    std::printf("to stdout\n");
    // Flushing here puts the first line in the file before the stderr line, the order expected at
    // the end. Only stdout is reopened by name, yet the stderr text is expected in the same file.
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    // Asks for reading and writing while sharing nothing, and is expected to print "error 32", the
    // number of ERROR_SHARING_VIOLATION. The viewer below shares reading and writing, so it gets
    // in beside the open log.
    const test::ChildResult exclusive =
        test::runChild(world, simTool("hold_file"), {narrow(log), "rw", "-", "0"});
    const test::ChildResult viewer = test::runChild(world, simTool("hold_file"), {narrow(log), "r", "rw", "0"});
    const BOOL movedWhileOpen = MoveFileExW(log.c_str(), u"C:\\fs\\KOVA\\engine.log.old", MOVEFILE_REPLACE_EXISTING);
    // Saved at once, as restoring the streams makes further calls that could change it.
    const DWORD moveError = GetLastError();

    // What is still buffered must go out before dup2 switches the descriptor, or it would land in
    // the original output. The dup2 calls then replace the descriptors that refer to the log.
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);

    ASSERT_TRUE(reopened);
    EXPECT_EQ(exclusive.out, "error 32\n");
    EXPECT_EQ(viewer.out, "held\n");
    EXPECT_FALSE(movedWhileOpen);
    EXPECT_EQ(moveError, ERROR_SHARING_VIOLATION);
    // The same move that was refused a moment ago must now succeed, which shows that restoring the
    // outputs ended the hold on the file.
    EXPECT_TRUE(MoveFileExW(log.c_str(), u"C:\\fs\\KOVA\\engine.log.old", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(test::readFile(host("C:\\fs\\KOVA\\engine.log.old")), "to stdout\nto stderr\n");

    EXPECT_FALSE(crtReopenStream(u"C:\\fs\\missing\\engine.log", "w", stdout));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Mode "a" is refused as a parameter, unlike the "w" used above. The folder exists this time,
    // so the path cannot be the cause.
    EXPECT_FALSE(crtReopenStream(log.c_str(), "a", stdout));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kova::platform

namespace kova::platform {
namespace {

TEST_F(FileSystemTest, TheShortReadPolicyWithholdsTheLastByteOfTheNamedFile) {
    const std::string named = makeFile("Notices.TXT", "abcdef");
    const std::string other = makeFile("other.txt", "abcdef");
    std::filesystem::create_directories(world.root() + "/policy");
    // The policy line holds a bare file name in lower case, while the file is "Notices.TXT": it
    // applies by name, regardless of case and without a folder.
    test::writeFile(world.root() + "/policy/short-read", "notices.txt\n");
    for (const auto& [path, expected] : {std::pair{named, std::string("abcde")}, std::pair{other, std::string("abcdef")}}) {
        const std::u16string wide = widen(path);
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::string content;
        // Smaller than the six-byte files, so each takes several reads. The named one yields
        // "abcd" and then "e": a single byte is held back at the end of the file, not one in every
        // read.
        char buffer[4];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
        CloseHandle(file);
        EXPECT_EQ(content, expected) << path;
    }
}

TEST_F(FileSystemTest, KeptAttributesReadBackAndNormalClearsThem) {
    const std::u16string file = widen(makeFile("a.txt"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\dir", nullptr));
    // Made on the host, since the link has to exist before its attributes can be asked for.
    std::filesystem::create_directory_symlink(host("C:\\fs\\dir"), host("C:\\fs\\link"));
    struct Case {
        const char16_t* path;
        DWORD set;
        BOOL ok;
        DWORD after;  // GetFileAttributesW afterwards
    };
    // The rows run in order and build on each other. FILE_ATTRIBUTE_NORMAL in the second row
    // clears the hidden bit set by the first. The fourth row is refused, so the folder still shows
    // what the third gave it. For the link, setting the hidden bit reports success, but the bit
    // does not show up afterwards.
    const Case cases[] = {
        {file.c_str(), FILE_ATTRIBUTE_HIDDEN, TRUE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
        {file.c_str(), FILE_ATTRIBUTE_NORMAL, TRUE, FILE_ATTRIBUTE_ARCHIVE},
        {u"C:\\fs\\dir", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, TRUE,
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {u"C:\\fs\\dir", FILE_ATTRIBUTE_DIRECTORY, FALSE, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {u"C:\\fs\\link", FILE_ATTRIBUTE_HIDDEN, TRUE, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetFileAttributesW(c.path, c.set), c.ok) << narrow(c.path);
        EXPECT_EQ(GetFileAttributesW(c.path), c.after) << narrow(c.path);
        // A listing reports the entry as GetFileAttributesW does.
        DWORD error = 0;
        std::vector<DWORD> listed;
        listing(c.path, &error, &listed);
        // The path has no wildcard, so exactly one entry is expected. The braces build a vector
        // holding that one value, and not one of that length.
        EXPECT_EQ(listed, std::vector<DWORD>{c.after}) << narrow(c.path);
    }
    EXPECT_FALSE(SetFileAttributesW(u"C:\\fs\\missing", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileSystemTest, DeleteFileWRemovesTheEntryItsNameLeadsTo) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\real", nullptr));
    std::filesystem::create_directory_symlink(host("C:\\fs\\real"), host("C:\\fs\\via"));
    struct Case {
        const char* what;
        // Runs just before the deletion of its own row, so an entry is created only when it is
        // needed.
        std::function<void()> make;
        const char16_t* path;
        const char* gone;  // Windows path of the entry removed
        const char* kept;  // and of one that must stay, if any
    };
    // The link "via" is made once, before the table, and must outlive the deletion that passes
    // through it: links in the folder part are followed, but a link in the last place is itself
    // what gets removed. The read-only file can go because on a POSIX host removing a name depends
    // on the rights of its folder, not on those of the file.
    const Case cases[] = {
        {"the name as written", [&] { makeFile("plain.txt"); }, u"C:\\fs\\plain.txt", "C:\\fs\\plain.txt", nullptr},
        {"another spelling", [&] { makeFile("Mixed.Txt"); }, u"C:\\FS\\MIXED.TXT", "C:\\fs\\Mixed.Txt", nullptr},
        {"through a folder link", [&] { makeFile("real\\inner.txt"); }, u"C:\\fs\\via\\inner.txt",
         "C:\\fs\\real\\inner.txt", "C:\\fs\\via"},
        {"a link to a file",
         [&] {
             makeFile("target.txt");
             std::filesystem::create_symlink(host("C:\\fs\\target.txt"), host("C:\\fs\\tolink"));
         },
         u"C:\\fs\\tolink", "C:\\fs\\tolink", "C:\\fs\\target.txt"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(host("C:\\fs\\pipe").c_str(), 0644), 0); }, u"C:\\fs\\pipe",
         "C:\\fs\\pipe", nullptr},
        {"a file the host lets nobody write",
         [&] { std::filesystem::permissions(host(makeFile("locked.txt")), std::filesystem::perms::owner_read); },
         u"C:\\fs\\locked.txt", "C:\\fs\\locked.txt", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT inside make only leaves that callable. The loop carries on, and the deletion
        // below then fails as well.
        c.make();
        EXPECT_TRUE(DeleteFileW(c.path)) << GetLastError();
        namespace fs = std::filesystem;
        // symlink_status does not follow links, so a link still in place would be seen even if its
        // target had gone. The check of the kept entry uses it for the same reason.
        EXPECT_EQ(fs::symlink_status(host(c.gone)).type(), fs::file_type::not_found);
        if (c.kept != nullptr) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(host(c.kept))));
        }
    }
}

TEST_F(FileSystemTest, DeletionAtRestartIsQueuedInOrderAndTouchesNothingNow) {
    const std::u16string file = widen(makeFile("a.txt"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\dir", nullptr));
    // With a null target and MOVEFILE_DELAY_UNTIL_REBOOT the call means deletion at the next
    // restart, and it accepts both files and folders.
    EXPECT_TRUE(MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(MoveFileExW(u"C:\\fs\\dir", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(MoveFileExW(u"C:\\fs\\gone", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The same request with MOVEFILE_WRITE_THROUGH added is refused, although the file exists and
    // has been queued before.
    EXPECT_FALSE(MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One line for each accepted request, in the order of the calls. The two refused requests must
    // not have left a line.
    EXPECT_EQ(test::readFile(world.root() + "/pending-renames"), "delete C:\\fs\\a.txt\ndelete C:\\fs\\dir\n");
    EXPECT_TRUE(test::fileExists(host("C:\\fs\\a.txt")));
}

TEST_F(FileSystemTest, AWithdrawnDeletionLeavesTheOthersQueued) {
    const std::u16string file = widen(makeFile("a.txt"));
    makeFile("b.txt");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\fs\\dir", nullptr));
    // Nothing queued yet: nothing to withdraw.
    EXPECT_TRUE(WithdrawPendingDeletionW(u"C:\\fs\\a.txt"));
    // The folder is queued twice, with a file in between, so the queue reads a, dir, b, dir before
    // the withdrawal.
    for (const char16_t* path : {u"C:\\fs\\a.txt", u"C:\\fs\\dir", u"C:\\fs\\b.txt", u"C:\\fs\\dir"})
        ASSERT_TRUE(MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // Every line of the folder goes, whatever the case it is named in; the others stay in order.
    EXPECT_TRUE(WithdrawPendingDeletionW(u"c:\\FS\\Dir"));
    EXPECT_EQ(test::readFile(world.root() + "/pending-renames"), "delete C:\\fs\\a.txt\ndelete C:\\fs\\b.txt\n");
    // Withdrawing a path that was not queued still reports success, and the queue must come out
    // unchanged.
    EXPECT_TRUE(WithdrawPendingDeletionW(u"C:\\fs\\elsewhere"));
    EXPECT_EQ(test::readFile(world.root() + "/pending-renames"), "delete C:\\fs\\a.txt\ndelete C:\\fs\\b.txt\n");
    EXPECT_TRUE(WithdrawPendingDeletionW(file.c_str()));
    // Once a.txt is withdrawn only b.txt remains; the folder, queued afresh, goes to the end and
    // not back to its former place.
    EXPECT_TRUE(MoveFileExW(u"C:\\fs\\dir", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(test::readFile(world.root() + "/pending-renames"), "delete C:\\fs\\b.txt\ndelete C:\\fs\\dir\n");
    EXPECT_FALSE(WithdrawPendingDeletionW(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileSystemTest, TheMoveRefusedPolicyFailsMovesOfItsSourceOnly) {
    makeFile("a.txt");
    makeFile("b.txt");
    std::filesystem::create_directories(world.root() + "/policy");
    // This policy names the full path of the source, and the different case of "FS" shows that it
    // is compared without regard to case.
    test::writeFile(world.root() + "/policy/move-refused", "c:\\FS\\a.txt\n");
    EXPECT_FALSE(MoveFileExW(u"C:\\fs\\a.txt", u"C:\\fs\\c.txt", 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A second file in the same folder still moves, so the refusal depends on the source named and
    // not on the folder.
    EXPECT_TRUE(MoveFileExW(u"C:\\fs\\b.txt", u"C:\\fs\\d.txt", 0));
}

TEST_F(FileSystemTest, AVolumeHandleFlushesTheWholeDrive) {
    HANDLE volume = CreateFileW(u"\\\\.\\C:", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(volume));
    // The first flush shows that the handle works. The fault armed here makes the next one fail,
    // and the code passed in must come back through GetLastError.
    failNextFileCall(FileCallFault::Flush, ERROR_WRITE_FAULT);
    EXPECT_FALSE(FlushFileBuffers(volume));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    CloseHandle(volume);
    HANDLE readOnly = CreateFileW(u"\\\\.\\c:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // Flushing needs write access, so this handle opens normally, with the drive letter in lower
    // case, but its flush is refused.
    EXPECT_FALSE(FlushFileBuffers(readOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
    // The world has no such drive, and the open reports ERROR_FILE_NOT_FOUND instead of handing
    // out a handle.
    EXPECT_EQ(CreateFileW(u"\\\\.\\Q:", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace kova::platform
