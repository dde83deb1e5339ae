// The world's boundary through symbolic links: no open, creation, move, delete, listing or
// attribute query reaches outside the world, whatever the links on the way say, and links
// that stay inside still work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// Builds symbolic links on the host and runs platform file calls through them. Each test starts
// with a folder C:\links inside the world and a temporary folder outside it that holds one file,
// secret. The main test crosses a table of link layouts with a table of operations, expects the
// same refusal from every pair, and checks the outside folder after each. The other tests cover
// links that stay inside, loops, and creating a new file on a link's name.
class FileLinksTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be a writable buffer, and
        // outside is set only after the call.
        char pattern[] = "/tmp/kova-outside-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        outside = pattern;
        test::writeFile(outside + "/secret", "outside\n");
        ASSERT_TRUE(CreateDirectoryW(u"C:\\links", nullptr));
        test::writeFile(host("C:\\links\\inside.txt"), "inside\n");
        ASSERT_TRUE(CreateDirectoryW(u"C:\\links\\folder", nullptr));
        test::writeFile(host("C:\\links\\folder\\file.txt"), "in folder\n");
    }
    void TearDown() override {
        // The outside folder is not part of the world, so the fixture removes it itself. The error
        // code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(outside, ignored);
    }

    std::string host(const std::string& windowsPath) const { return world.hostPath(windowsPath); }
    // The target is stored exactly as given, so it may be relative, dangling or a host path; only
    // the link's own name is translated from a drive path.
    void link(const std::string& target, const std::string& windowsPath) const {
        ASSERT_EQ(::symlink(target.c_str(), host(windowsPath).c_str()), 0) << windowsPath;
    }
    // Everything outside the world as it was set up.
    void expectOutsideUntouched() const {
        // The content check catches a write or truncation, and the exact list of names catches a
        // file created, removed or renamed.
        EXPECT_EQ(test::readFile(outside + "/secret"), "outside\n");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"secret"});
    }

    std::string outside;
};

// Shares everything, so a sharing violation can never hide the error a test is looking for.
HANDLE openPath(const char16_t* path, DWORD access, DWORD disposition) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// 0 when the call succeeded, else its last error.
DWORD outcome(bool succeeded) { return succeeded ? 0 : GetLastError(); }

DWORD openOutcome(const char16_t* path, DWORD access, DWORD disposition) {
    HANDLE h = openPath(path, access, disposition);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    // Writes a byte whenever writing was asked for. An open that wrongly reached the outside file
    // would then change its content and be caught by expectOutsideUntouched.
    if ((access & GENERIC_WRITE) != 0) {
        DWORD written = 0;
        WriteFile(h, "x", 1, &written, nullptr);
    }
    CloseHandle(h);
    return 0;
}

// One operation on a path; run returns 0 on success and the last error otherwise, so every kind of
// call can be compared in the same way.
struct LinkOperation {
    const char* name;
    std::function<DWORD(const char16_t* path)> run;
};

const std::vector<LinkOperation>& linkOperations() {
    static const std::vector<LinkOperation> operations = {
        {"open for reading", [](const char16_t* p) { return openOutcome(p, GENERIC_READ, OPEN_EXISTING); }},
        {"open for writing", [](const char16_t* p) { return openOutcome(p, GENERIC_WRITE, OPEN_EXISTING); }},
        {"truncate", [](const char16_t* p) { return openOutcome(p, GENERIC_WRITE, TRUNCATE_EXISTING); }},
        {"create always", [](const char16_t* p) { return openOutcome(p, GENERIC_WRITE, CREATE_ALWAYS); }},
        {"open always", [](const char16_t* p) { return openOutcome(p, GENERIC_WRITE, OPEN_ALWAYS); }},
        {"delete", [](const char16_t* p) { return outcome(DeleteFileW(p)); }},
        {"move away", [](const char16_t* p) { return outcome(MoveFileExW(p, u"C:\\links\\moved", 0)); }},
        {"replace by a move", [](const char16_t* p) {
             // The source of the move is an ordinary file inside the world, made anew each time,
             // so only the destination can cause a refusal.
             const HANDLE h = openPath(u"C:\\links\\fresh", GENERIC_WRITE, CREATE_ALWAYS);
             CloseHandle(h);
             return outcome(MoveFileExW(u"C:\\links\\fresh", p, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
         }},
        {"attributes", [](const char16_t* p) { return outcome(GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES); }},
        {"reopen a stream on it", [](const char16_t* p) {
             // The temporary file merely supplies an open stream to reopen. The error is saved
             // before fclose so that closing cannot disturb it.
             std::FILE* stream = std::tmpfile();
             const bool reopened = crtReopenStream(p, "w", stream);
             const DWORD error = GetLastError();
             std::fclose(stream);
             return reopened ? 0 : error;
         }},
    };
    return operations;
}

TEST_F(FileLinksTest, NoOperationGoesThroughALinkThatLeavesTheWorld) {
    const std::string drive = world.root() + "/drives/c";
    // Each layout names, at C:\links\probe or below it, the outside file or a place beside it.
    struct Layout {
        const char* name;
        std::function<void()> make;
        const char16_t* path;
    };
    // The layouts differ in where the escape lies: in the last name, in a folder on the way,
    // behind a second link, or in a target that begins with the world's own root and then climbs
    // out. The last kind defeats a check that only compares the start of the link's text.
    const std::vector<Layout> layouts = {
        {"absolute link to an outside file", [&] { link(outside + "/secret", "C:\\links\\probe"); }, u"C:\\links\\probe"},
        {"relative link climbing out", [&] { link(fs::relative(outside + "/secret", host("C:\\links")).string(), "C:\\links\\probe"); },
         u"C:\\links\\probe"},
        {"dangling link to an outside name", [&] { link(outside + "/made", "C:\\links\\probe"); }, u"C:\\links\\probe"},
        {"folder link to an outside folder", [&] { link(outside, "C:\\links\\probe"); }, u"C:\\links\\probe\\secret"},
        {"new name in a linked outside folder", [&] { link(outside, "C:\\links\\probe"); }, u"C:\\links\\probe\\made"},
        {"inside link to an inside link out",
         [&] {
             link(outside + "/secret", "C:\\links\\hop");
             link(drive + "/links/hop", "C:\\links\\probe");
         },
         u"C:\\links\\probe"},
        {"inside link into the world root and up", [&] { link(world.root() + "/" + fs::relative(outside, world.root()).string(), "C:\\links\\probe"); },
         u"C:\\links\\probe\\secret"},
    };
    for (const Layout& layout : layouts) {
        for (const LinkOperation& operation : linkOperations()) {
            SCOPED_TRACE(std::string(layout.name) + ": " + operation.name);
            // The link is made again for each of the 70 pairs, since an operation could have moved
            // or removed it and left the next one with a plain missing name.
            layout.make();
            // The refusal also covers deleting or moving the link itself, and querying its
            // attributes. A dangling target gives the same error, not a missing-file one.
            EXPECT_EQ(operation.run(layout.path), ERROR_ACCESS_DENIED);
            expectOutsideUntouched();
            // Many of these names do not exist after a given pair, so errors are ignored. Removing
            // a link never touches its target.
            std::error_code ignored;
            fs::remove(host("C:\\links\\probe"), ignored);
            fs::remove(host("C:\\links\\hop"), ignored);
            fs::remove(host("C:\\links\\moved"), ignored);
            fs::remove(host("C:\\links\\fresh"), ignored);
        }
    }
    // Listing and folder operations through a folder link out.
    link(outside, "C:\\links\\probe");
    WIN32_FIND_DATAW found{};
    EXPECT_EQ(FindFirstFileW(u"C:\\links\\probe\\*", &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\links\\probe\\made", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Here the link is the last name, not a folder on the way, and it is still refused.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\links\\probe"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    expectOutsideUntouched();
}

TEST_F(FileLinksTest, LinksThatStayInsideStillWork) {
    const std::string drive = world.root() + "/drives/c";
    link(drive + "/links/inside.txt", "C:\\links\\absolute");
    link("inside.txt", "C:\\links\\relative");
    link("folder", "C:\\links\\folderLink");
    // The target passes through a folder and back up again. It ends inside the world, so ".." in a
    // link is not refused by itself.
    link("folder/../inside.txt", "C:\\links\\dotted");
    for (const char16_t* path : {u"C:\\links\\absolute", u"C:\\links\\relative", u"C:\\links\\dotted"}) {
        HANDLE h = openPath(path, GENERIC_READ, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << narrow(path) << " " << GetLastError();
        char buffer[16] = {};
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
        EXPECT_EQ(std::string(buffer, got), "inside\n") << narrow(path);
        CloseHandle(h);
    }
    // Through a folder link, a file is read and a new one created inside the real folder.
    EXPECT_EQ(openOutcome(u"C:\\links\\folderLink\\file.txt", GENERIC_READ, OPEN_EXISTING), 0u);
    // CREATE_NEW is allowed here because only the folder on the way is a link; the last name is
    // new.
    EXPECT_EQ(openOutcome(u"C:\\links\\folderLink\\new.txt", GENERIC_WRITE, CREATE_NEW), 0u);
    EXPECT_TRUE(test::fileExists(host("C:\\links\\folder\\new.txt")));
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"C:\\links\\folderLink\\*.txt", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);
    // A delete or a move takes the link, not what it names.
    EXPECT_TRUE(MoveFileExW(u"C:\\links\\relative", u"C:\\links\\renamed", 0));
    // Deletes the link made with an absolute target; inside.txt must keep its content.
    EXPECT_TRUE(DeleteFileW(u"C:\\links\\absolute"));
    EXPECT_EQ(test::readFile(host("C:\\links\\inside.txt")), "inside\n");
    // By name, a folder link reports both bits: it is a link, and it leads to a folder.
    EXPECT_EQ(GetFileAttributesW(u"C:\\links\\folderLink"), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(test::fileExists(host("C:\\links\\absolute")));
}

TEST_F(FileLinksTest, ALinkLoopIsRefused) {
    link("b", "C:\\links\\a");
    link("a", "C:\\links\\b");
    // Each link names the other, so resolving never ends at a file. The loop has its own error,
    // distinct from the access refusal for links that leave the world.
    EXPECT_EQ(openOutcome(u"C:\\links\\a", GENERIC_READ, OPEN_EXISTING), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(openOutcome(u"C:\\links\\a", GENERIC_WRITE, CREATE_ALWAYS), ERROR_CANT_RESOLVE_FILENAME);
    // A delete would act on the link alone, yet a loop is still refused because the path cannot be
    // resolved.
    EXPECT_EQ(outcome(DeleteFileW(u"C:\\links\\a")), ERROR_CANT_RESOLVE_FILENAME);
}

// A new file is never made through a link: the link's own name exists on Windows, so
// CREATE_NEW fails there with ERROR_FILE_EXISTS whether the link points at a file, at nothing,
// or at a name in a folder that does not exist; nothing appears at the target.
TEST_F(FileLinksTest, CreateNewOnALinkFailsAsTheNameExists) {
    const std::string drive = world.root() + "/drives/c";
    struct Layout {
        const char* name;
        std::string target;
        const char* madeAt;  // where a followed link would have made the file, or null
    };
    const std::vector<Layout> layouts = {
        {"dangling absolute link", drive + "/links/made.txt", "C:\\links\\made.txt"},
        {"dangling relative link", "made.txt", "C:\\links\\made.txt"},
        {"dangling link into a folder", "folder/made.txt", "C:\\links\\folder\\made.txt"},
        {"link to an existing file", "inside.txt", nullptr},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        link(layout.target, "C:\\links\\probe");
        // ERROR_FILE_EXISTS must come back even when the target is missing. Deciding by whether
        // the target exists would create the file there instead.
        EXPECT_EQ(openOutcome(u"C:\\links\\probe", GENERIC_WRITE, CREATE_NEW), ERROR_FILE_EXISTS);
        if (layout.madeAt != nullptr) {
            EXPECT_FALSE(fs::exists(host(layout.madeAt)));
        }
        EXPECT_EQ(test::readFile(host("C:\\links\\inside.txt")), "inside\n");
        // The link itself is still there, as it was.
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and fail for the dangling layouts.
        EXPECT_EQ(::lstat(host("C:\\links\\probe").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // Frees the name for the next layout, whose symlink call would fail if it were still
        // taken.
        fs::remove(host("C:\\links\\probe"));
    }
    // A plain new name is still made.
    EXPECT_EQ(openOutcome(u"C:\\links\\fresh.txt", GENERIC_WRITE, CREATE_NEW), 0u);
    // The second attempt meets an ordinary file and gives the same error as a link did above.
    EXPECT_EQ(openOutcome(u"C:\\links\\fresh.txt", GENERIC_WRITE, CREATE_NEW), ERROR_FILE_EXISTS);
}

}  // namespace
}  // namespace kova::platform
