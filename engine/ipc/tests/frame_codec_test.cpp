/*
 * Tests the framing of messages on a byte stream: a four-byte length, low byte first, followed by
 * the body. Each test gets a new pair of connected Unix sockets and wraps an end in a stream that
 * counts its transfers, or writes raw bytes to the peer's end to form broken or late frames. Two
 * limits shape the tests: the idle wait before a frame begins and the shorter wait once inside
 * one.
 */
#include "engine/ipc/transport/frame_codec.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/ipc/tests/socket_byte_stream.h"

namespace kova {
namespace {

using test::ChunkedByteStream;
using test::SocketByteStream;

class FrameCodec : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_) {
            // A test that closes an end itself sets it to -1, so it is not closed twice.
            if (fd >= 0) ::close(fd);
        }
    }

    void sendRaw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a signal that would end the test
            // process.
            const ssize_t n = ::send(fds_[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    // A length of 10 gives the bytes 0A 00 00 00.
    static std::string header(std::uint32_t length) {
        return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                           static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
    }

    int fds_[2] = {-1, -1};
    // Long enough that a loaded machine never hits them where the test expects success.
    FrameTimeouts patient_{30000, 30000};
};

TEST_F(FrameCodec, ZeroAndOversizedLengthsFailTheRead) {
    // Both lengths lie just outside the accepted range, 1 to kMaxFrameBody.
    for (std::uint32_t length : {0u, kMaxFrameBody + 1}) {
        sendRaw(header(length) + "{}");
        SocketByteStream server(fds_[0]);
        std::string body = "old";
        EXPECT_FALSE(readMessage(server, body, patient_)) << length;
        std::string rest(2, '\0');
        // Taking the two bytes also empties the socket, so the next round starts at its own
        // header.
        ASSERT_EQ(::recv(fds_[0], rest.data(), 2, 0), 2) << "the body of a refused frame is not read";
    }
}

TEST_F(FrameCodec, MaximalFrameCrossesPartialWritesAndReads) {
    std::string sent(kMaxFrameBody, 'x');
    sent.front() = '{';
    sent.back() = '}';
    SocketByteStream client(fds_[1]);
    bool written = false;
    // The writer needs its own thread: the frame is larger than the socket buffer, so the write
    // finishes only while the other side reads.
    std::thread writer([&] { written = writeMessage(client, sent, patient_); });
    SocketByteStream server(fds_[0]);
    std::string body;
    EXPECT_TRUE(readMessage(server, body, patient_));
    // The join must come before written is read, as the thread sets it without a lock.
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(body.size(), sent.size());
    EXPECT_TRUE(body == sent);
    // Without splitting, two reads would do, one for the length and one for the body.
    EXPECT_GT(server.calls, 2) << "the socket buffer splits the body into partial reads";
    EXPECT_GT(client.calls, 2);
}

TEST_F(FrameCodec, FramesBackToBackInTinyPieces) {
    SocketByteStream rawClient(fds_[1]);
    SocketByteStream rawServer(fds_[0]);
    ChunkedByteStream client(rawClient, 3);
    ChunkedByteStream server(rawServer, 1);
    ASSERT_TRUE(writeMessage(client, "{\"cmd\":\"a\"}", patient_));
    // Both frames are queued before the first read, so that read must stop exactly at its frame's
    // end.
    ASSERT_TRUE(writeMessage(client, "{\"cmd\":\"bb\"}", patient_));
    std::string first;
    std::string second;
    ASSERT_TRUE(readMessage(server, first, patient_));
    ASSERT_TRUE(readMessage(server, second, patient_));
    EXPECT_EQ(first, "{\"cmd\":\"a\"}");
    EXPECT_EQ(second, "{\"cmd\":\"bb\"}");
    // The bodies are 11 and 12 bytes, each behind a 4-byte length. At one byte per transfer that
    // makes at least 31 calls.
    EXPECT_GE(rawServer.calls, 4 + 11 + 4 + 12);
}

TEST_F(FrameCodec, StallWithinAFrameDropsIt) {
    const FrameTimeouts shortParts{30000, 150};
    SocketByteStream server(fds_[0]);
    std::string body;
    sendRaw(header(10));
    EXPECT_FALSE(readMessage(server, body, shortParts)) << "length sent, body never comes";
    // The read above has already taken its four length bytes, so this one begins on an empty
    // socket and finds two bytes of a length.
    sendRaw(header(10).substr(0, 2));
    EXPECT_FALSE(readMessage(server, body, shortParts)) << "half a length";
}

TEST_F(FrameCodec, LongIdleBetweenFramesKeepsTheConnection) {
    // The idle wait is long, the within-frame wait short: only the idle one applies before a frame.
    const FrameTimeouts shortParts{30000, 100};
    SocketByteStream server(fds_[0]);
    std::thread late([&] {
        // 400 ms is past the 100 ms allowed within a frame but far below the 30 s idle wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sendRaw(header(2) + "{}");
    });
    std::string body;
    EXPECT_TRUE(readMessage(server, body, shortParts));
    late.join();
    EXPECT_EQ(body, "{}");
}

TEST_F(FrameCodec, IdleTimeOutAndClosedPeerFailTheRead) {
    SocketByteStream server(fds_[0]);
    std::string body;
    EXPECT_FALSE(readMessage(server, body, FrameTimeouts{50, 50}));
    ::close(fds_[1]);
    fds_[1] = -1;
    EXPECT_FALSE(readMessage(server, body, patient_));
    char byte = 0;
    // readMessage returns false for a timeout and a closed peer alike; the stream's own result of
    // 0 identifies the closed peer.
    EXPECT_EQ(server.transfer(false, &byte, 1, 0), 0) << "a closed peer reads as a broken pipe";
}

TEST_F(FrameCodec, StopEndsAWaitingRead) {
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    SocketByteStream server(fds_[0], stop[0]);
    // The byte stays in the pipe until read, so it does not matter whether it is written before or
    // after the read starts waiting.
    std::thread stopper([&] { ASSERT_EQ(::write(stop[1], "s", 1), 1); });
    std::string body;
    EXPECT_FALSE(readMessage(server, body, patient_));
    stopper.join();
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST_F(FrameCodec, OversizedWriteIsRefusedUnwritten) {
    SocketByteStream client(fds_[1]);
    EXPECT_FALSE(writeMessage(client, std::string(kMaxFrameBody + 1, 'x'), patient_));
    // The size is checked before the stream is touched, so not even a header goes out.
    EXPECT_EQ(client.calls, 0);
    SocketByteStream server(fds_[0]);
    std::string body;
    EXPECT_FALSE(readMessage(server, body, FrameTimeouts{50, 50})) << "nothing reached the peer";
}

TEST_F(FrameCodec, HeaderAndBodyLeaveInOneWrite) {
    SocketByteStream client(fds_[1]);
    ASSERT_TRUE(writeMessage(client, R"({"cmd":"getStatus"})", patient_));
    // Length and body, 4 + 19 bytes, go out together in a single transfer.
    EXPECT_EQ(client.calls, 1);
    SocketByteStream server(fds_[0]);
    std::string body;
    ASSERT_TRUE(readMessage(server, body, patient_));
    EXPECT_EQ(body, R"({"cmd":"getStatus"})");
}

TEST_F(FrameCodec, WriteToAPeerThatStopsReadingTimesOut) {
    SocketByteStream server(fds_[0]);
    // Nobody reads the other end, so the socket buffer fills up and the rest of the frame waits
    // until the 150 ms limit ends it.
    EXPECT_FALSE(writeMessage(server, std::string(kMaxFrameBody, 'x'), FrameTimeouts{150, 150}));
}

}  // namespace
}  // namespace kova
