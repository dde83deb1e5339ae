// Streams and opens on entries Windows has not (a FIFO, a socket): refused at once, as an
// entry that may not be read, never a wait for a writer that does not come.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kova/platform/files/file_streams.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Checks that openFileStream and CreateFileW refuse a FIFO and a socket with ERROR_ACCESS_DENIED,
// while plain files still open, read, truncate and get created through standard streams. SetUp
// puts the three entries at host paths behind the simulated C: drive, and the tests then name them
// by Windows paths. The socket is bound but never listened on; its descriptor stays open during
// the test and TearDown closes it.
class FileStreamsTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(world.hostPath("C:\\Users\\user\\fifo.txt").c_str(), 0644), 0);
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = world.hostPath("C:\\Users\\user\\socket.txt");
        // sun_path is a fixed array; the strict comparison leaves room for the terminating zero
        // that memcpy copies along.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        test::writeFile(world.hostPath("C:\\Users\\user\\plain.txt"), "plain");
    }
    void TearDown() override { ::close(socketFd); }
    int socketFd = -1;
};

TEST_F(FileStreamsTest, EntriesThatAreNoFilesAreRefusedAtOnce) {
    // The socket was created as socket.txt, so the capitals also prove that a name is found
    // regardless of case before its kind is judged.
    for (const char16_t* path : {u"C:\\Users\\user\\fifo.txt", u"C:\\Users\\user\\SOCKET.TXT"}) {
        std::ifstream in;
        // Cleared so that the code checked after the open cannot be left over from an earlier
        // call.
        SetLastError(0);
        EXPECT_FALSE(openFileStream(in, path, std::ios::in | std::ios::binary)) << narrow(path);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << narrow(path);
        std::ofstream out;
        EXPECT_FALSE(openFileStream(out, path, std::ios::out | std::ios::trunc)) << narrow(path);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << narrow(path);
        for (const DWORD access : {GENERIC_READ, GENERIC_WRITE}) {
            EXPECT_EQ(CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                      INVALID_HANDLE_VALUE)
                << narrow(path);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << narrow(path);
        }
    }
}

TEST_F(FileStreamsTest, FilesReadWriteAndCreateThroughStreams) {
    std::ifstream in;
    ASSERT_TRUE(openFileStream(in, u"C:\\USERS\\USER\\PLAIN.TXT", std::ios::in));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "plain");
    std::ifstream missing;
    EXPECT_FALSE(openFileStream(missing, u"C:\\Users\\user\\missing.txt", std::ios::in));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
        // The inner scope ends the stream's life: its destructor flushes and closes the file
        // before the content is read back.
        std::ofstream out;
        ASSERT_TRUE(openFileStream(out, u"C:\\Users\\user\\plain.txt", std::ios::out | std::ios::trunc));
        out << "replaced";
    }
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Users\\user\\plain.txt")), "replaced");
    {
        std::ofstream out;
        ASSERT_TRUE(openFileStream(out, u"C:\\Users\\user\\new.txt", std::ios::out));
        out << "new";
    }
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Users\\user\\new.txt")), "new");
}

}  // namespace
}  // namespace kova::platform
