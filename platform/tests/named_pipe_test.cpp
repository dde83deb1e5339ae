/*
 * Tests the named pipe server calls against PipeClient, over what the tests themselves show to be
 * Unix sockets. Server operations are overlapped: a call either completes, or fails with
 * ERROR_IO_PENDING and is later collected with GetOverlappedResult once its event is signalled.
 * The fixture holds one OVERLAPPED and one event for a test's operations, so these run one after
 * another, while clients run on other threads or in child processes. Further cases cover instance
 * limits, access by user, cancelling, session ids and writes that cannot finish.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr const char16_t* kPipeName = u"\\\\.\\pipe\\KovaTestPipe";
// Overlapped mode is required: the refusal test below shows that a pipe without it is turned down.
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;

// A protected DACL that denies network logons everything, gives SYSTEM and administrators full
// access, and gives the user running the test read and write.
std::u16string ownDescriptor() {
    std::u16string sid;
    EXPECT_TRUE(getProcessUserSidString(sid));
    return u"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + sid + u")";
}

// With `first` set, creation fails if the name already has an instance. The instance limit counts
// for the name as a whole, so the calls of a test pass the same one.
HANDLE createInstance(bool first, DWORD maxInstances = 12, const std::u16string& sddl = ownDescriptor()) {
    return CreateNamedPipeW(kPipeName, kOpenMode | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0), PIPE_REJECT_REMOTE_CLIENTS,
                            maxInstances, 65536, 65536, 5000, sddl.c_str());
}

// Finishes an overlapped operation that `started` (the call's result) may have left
// pending; false on stop, time-out or failure.
bool finishOverlapped(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD timeoutMs) {
    // `started` comes from a call made in the argument list, so the last error still belongs to
    // that call when it is read below.
    if (started) return true;
    // The client came before the connect call. That call returns FALSE, yet the pipe is connected.
    if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // The operation's event comes first, so the loop goes on only for index 0; the stop event, a
    // time-out or a failed wait leaves it.
    HANDLE waits[2] = {overlapped.hEvent, stop};
    while (WaitForMultipleObjects(2, waits, FALSE, timeoutMs) == WAIT_OBJECT_0) {
        DWORD moved = 0;
        if (GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return true;
        // The event can be signalled while the operation is still unfinished, as when a client is
        // turned away; then the wait starts again with the full time-out.
        if (GetLastError() != ERROR_IO_INCOMPLETE) return false;
    }
    // The OVERLAPPED and the buffer belong to the caller's stack frame, so the operation is
    // cancelled and its result collected before returning.
    CancelIoEx(pipe, &overlapped);
    DWORD moved = 0;
    (void)GetOverlappedResult(pipe, &overlapped, &moved, FALSE);
    return false;
}

// Serves as the engine does: one listening instance at a time, and each connected one on
// a thread of its own that echoes one byte and then waits for its client to leave.
class EchoServer {
public:
    // The thread starts inside the initialiser list and uses `stop_` and `serving_` at once. Both
    // are declared before `thread_` and are therefore already constructed; keep that order.
    EchoServer() : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this] { acceptLoop(); }) {}
    // The accept thread is joined first, after which `serving_` can no longer grow and may be
    // walked. The stop event is closed last because the threads wait on it.
    ~EchoServer() {
        SetEvent(stop_);
        thread_.join();
        for (std::thread& t : serving_) t.join();
        CloseHandle(stop_);
    }

private:
    void acceptLoop() {
        OVERLAPPED overlapped;
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool first = true;
        while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
            HANDLE pipe = createInstance(first);
            if (pipe == INVALID_HANDLE_VALUE) {
                // Serves as a sleep of 5 ms that ends early when the server is stopped.
                WaitForSingleObject(stop_, 5);  // all busy: the engine retries the same way, only slower
                continue;
            }
            // Cleared only after a success, so a failed first attempt is repeated with the
            // first-instance flag.
            first = false;
            // One event serves every connect in this loop, so the signal of the previous one must
            // not pass for the next.
            ResetEvent(overlapped.hEvent);
            // On failure the handle is still this loop's to close; on success it passes to the
            // serving thread, which closes it.
            if (!finishOverlapped(pipe, overlapped, ConnectNamedPipe(pipe, &overlapped), stop_, INFINITE)) {
                CloseHandle(pipe);
                continue;
            }
            // The handle is captured by value, because the loop's variable is gone once the next
            // pass begins.
            serving_.emplace_back([this, pipe] { echoOnce(pipe); });
        }
        CloseHandle(overlapped.hEvent);
    }

    // Runs beside the accept loop and other serving threads, so it needs an OVERLAPPED and an
    // event of its own.
    void echoOnce(HANDLE pipe) {
        OVERLAPPED overlapped;
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char byte = 0;
        DWORD moved = 0;
        // The operations start in the argument lists, and && keeps the write from starting until
        // the read has delivered its byte.
        if (finishOverlapped(pipe, overlapped, ReadFile(pipe, &byte, 1, &moved, &overlapped), stop_, 10000) &&
            finishOverlapped(pipe, overlapped, WriteFile(pipe, &byte, 1, &moved, &overlapped), stop_, 10000)) {
            // Until the client leaves (the read then fails).
            while (finishOverlapped(pipe, overlapped, ReadFile(pipe, &byte, 1, &moved, &overlapped), stop_, 10000)) {
            }
        }
        // Gives the instance back; until then it counts towards the twelve that createInstance
        // allows.
        CloseHandle(pipe);
        CloseHandle(overlapped.hEvent);
    }

    HANDLE stop_;
    std::vector<std::thread> serving_;  // the accept thread's until it has ended
    // Declared last so that it starts after the members it uses.
    std::thread thread_;
};

class NamedPipeTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        overlapped.hEvent = event;
    }
    // Pipes go before the event, since an operation still pending on one refers to it.
    void TearDown() override {
        for (HANDLE h : pipes) CloseHandle(h);
        CloseHandle(event);
        CloseHandle(stop);
    }
    // Hands its argument back so that it can wrap a creation inside an assertion. Failed creations
    // are not stored, so TearDown closes real handles only.
    HANDLE keep(HANDLE pipe) {
        if (pipe != INVALID_HANDLE_VALUE) pipes.push_back(pipe);
        return pipe;
    }
    // Connects `pipe` to a client opened on another thread; true once both ends agree.
    bool connectClient(HANDLE pipe, PipeClient& client) {
        // Starts as an error, so success has to be written by openExisting itself.
        DWORD openError = 1;
        // Opening may wait for the server's side, so it runs on a second thread while this one
        // completes the connect.
        std::thread opener([&] { client.openExisting(kPipeName, 10000, openError); });
        // Either the client is already there, or the loop waits for the event. A test may have
        // started a connect on the same OVERLAPPED beforehand.
        bool connected = ConnectNamedPipe(pipe, &overlapped) == FALSE && GetLastError() == ERROR_PIPE_CONNECTED;
        while (!connected) {
            if (WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) break;
            DWORD moved = 0;
            if (GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) connected = true;
            else if (GetLastError() != ERROR_IO_INCOMPLETE) break;
        }
        // Joined on failure too: `openError` is written by that thread, and destroying a joinable
        // std::thread ends the program.
        opener.join();
        return connected && openError == ERROR_SUCCESS;
    }

    HANDLE event = nullptr;
    HANDLE stop = nullptr;
    // Shared by the operations of a test, so one must be finished or cancelled before the next
    // starts.
    OVERLAPPED overlapped;
    std::vector<HANDLE> pipes;
};

TEST_F(NamedPipeTest, ConnectsAClientAndMovesBytesBothWays) {
    HANDLE pipe = keep(createInstance(true));
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ConnectNamedPipe(pipe, &overlapped), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(pipe, &pid));
    // The client was opened on a thread of this process, hence our own id.
    EXPECT_EQ(pid, GetCurrentProcessId());

    char buffer[16] = {};
    DWORD moved = 0;
    // Nothing has been sent yet, so the read stays pending. It later completes with the 5 bytes
    // that arrive and does not wait to fill all 16.
    ASSERT_EQ(ReadFile(pipe, buffer, sizeof buffer, &moved, &overlapped), FALSE);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(client.write("hello", 5, 5000), 5);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(pipe, &overlapped, &moved, FALSE));
    EXPECT_EQ(std::string(buffer, moved), "hello");

    // Four bytes fit into the socket buffer, so the write completes within the call.
    ASSERT_TRUE(WriteFile(pipe, "back", 4, &moved, &overlapped));
    EXPECT_EQ(moved, 4u);
    char reply[8] = {};
    EXPECT_EQ(client.read(reply, sizeof reply, 5000), 4);
    EXPECT_EQ(std::string(reply, 4), "back");

    client.close();
    // With the client gone the read fails in the call itself instead of becoming pending.
    EXPECT_EQ(ReadFile(pipe, buffer, sizeof buffer, &moved, &overlapped), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST_F(NamedPipeTest, TheServerEndHasTheBufferSizesOfItsInstance) {
    HANDLE pipe = keep(createInstance(true));  // 64 KiB each way
    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));
    // The accepted end carries the listener's name, as the client's peer does.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    ASSERT_EQ(::getpeername(client.descriptor(), reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
    int found = 0;
    // The pipe handle does not show its descriptor, so the test searches for it: a socket with the
    // same name as the client's peer that is not itself listening. Unused numbers drop out because
    // getsockname fails on them.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un own{};
        socklen_t ownLength = sizeof own;
        int listening = 1;
        socklen_t size = sizeof listening;
        if (fd == client.descriptor() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
            ownLength != peerLength || std::memcmp(&own, &peer, peerLength) != 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) {
            continue;
        }
        ++found;
        int send = 0, receive = 0;
        size = sizeof send;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &size), 0);
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &size), 0);
        // 65536 bytes were asked for, so 131072 are reported.
        EXPECT_EQ(send, 2 * 65536) << "Linux doubles what is asked";
        EXPECT_EQ(receive, 2 * 65536);
    }
    // Without this count the size checks in the loop could pass by never running.
    EXPECT_EQ(found, 1);
}

TEST_F(NamedPipeTest, InstanceRulesFirstInstanceAndTwelveAtMost) {
    ASSERT_NE(keep(createInstance(true)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(createInstance(true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Eleven more on top of the first make twelve, the default limit of createInstance.
    for (int i = 1; i < 12; ++i) ASSERT_NE(keep(createInstance(false)), INVALID_HANDLE_VALUE) << i;
    EXPECT_EQ(createInstance(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    CloseHandle(pipes.back());
    // Removed from the list because it is closed already; TearDown would otherwise close it twice.
    pipes.pop_back();
    EXPECT_NE(keep(createInstance(false)), INVALID_HANDLE_VALUE);
}

TEST_F(NamedPipeTest, TwelveClientsOfOneProcessOpenAtOnceRoundAfterRound) {
    // One server outlives the rounds, so clients of a new round can meet instances still busy with
    // the last.
    EchoServer server;
    constexpr std::size_t kClients = 12;
    for (int round = 0; round < 20; ++round) {
        // Each client thread writes only its own element, so no lock is needed. The flags are int
        // because the elements of a vector<bool> may share a byte.
        std::vector<DWORD> errors(kClients, 0);
        std::vector<int> echoed(kClients, 0);
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                PipeClient client;
                DWORD error = 0;
                // As a client on Windows: no instance listening (2) or none free (231) means try again.
                const ULONGLONG deadline = GetTickCount64() + 30000;
                // Other errors end the loop at once and are reported through `errors`; the
                // deadline bounds the retries at about 30 seconds.
                while (!client.openExisting(kPipeName, 10000, error) &&
                       (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY) && GetTickCount64() < deadline) {
                    std::this_thread::yield();
                }
                errors[i] = error;
                // Client 0 sends 'a' and client 11 sends 'l', so an answer that reached the wrong
                // client shows as a mismatch.
                const char sent = static_cast<char>('a' + i);
                char back = 0;
                echoed[i] = error == ERROR_SUCCESS && client.write(&sent, 1, 10000) == 1 && client.read(&back, 1, 10000) == 1 &&
                            back == sent;
            });
        }
        for (std::thread& t : clients) t.join();
        for (std::size_t i = 0; i < kClients; ++i) {
            EXPECT_EQ(errors[i], ERROR_SUCCESS) << "round " << round << " client " << i;
            EXPECT_TRUE(echoed[i]) << "round " << round << " client " << i;
        }
        // Later rounds would only repeat the failure, possibly at the price of long time-outs.
        if (HasFailure()) break;
    }
}

TEST_F(NamedPipeTest, NameGoesWithTheLastInstance) {
    // Not given to keep(), as the test closes it itself.
    HANDLE pipe = createInstance(true);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    CloseHandle(pipe);
    PipeClient client;
    DWORD error = 0;
    EXPECT_FALSE(client.openExisting(kPipeName, 100, error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // Creation as first instance succeeds again only if the name is really gone.
    EXPECT_NE(keep(createInstance(true)), INVALID_HANDLE_VALUE);
}

TEST_F(NamedPipeTest, ANameHeldByAnotherProcessIsRefused) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);  // so that the parent's close is the end of the release pipe
        // The child creates its instance after the fork, so the name belongs to another process
        // when the parent tries it.
        HANDLE held = createInstance(true);
        const char ok = held != INVALID_HANDLE_VALUE ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // The two forms fail differently: claiming the first instance is denied, while joining is
    // reported as busy although only one of the twelve instances exists.
    EXPECT_EQ(createInstance(true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(createInstance(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    // The child has been reaped by now, so its instance is gone and the name is free.
    EXPECT_NE(keep(createInstance(true)), INVALID_HANDLE_VALUE);
}

TEST_F(NamedPipeTest, AClientOfAnotherUserIsTurnedAwayAndTheConnectStaysPending) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
    HANDLE pipe = keep(createInstance(true));
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ASSERT_EQ(ConnectNamedPipe(pipe, &overlapped), FALSE);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids go first, because after giving up uid 0 the process could no longer change
        // them. Exit codes: 10 means the drop failed, 11 the stranger got in, 12 another error,
        // and 0 the expected refusal.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        PipeClient stranger;
        DWORD error = 0;
        const bool opened = stranger.openExisting(kPipeName, 10000, error);
        ::_exit(opened ? 11 : (error == ERROR_ACCESS_DENIED ? 0 : 12));
    }
    // The server keeps looking for a granted client while the stranger is turned away.
    int status = 0;
    bool exited = false;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    // Polls for the child's exit without blocking, so that this thread can go on handling the
    // pending connect.
    while (!(exited = ::waitpid(child, &status, WNOHANG) == child) && GetTickCount64() < deadline) {
        if (WaitForSingleObject(event, 50) != WAIT_OBJECT_0) continue;
        DWORD moved = 0;
        // A wake-up caused by the stranger must not complete the connect; it has to report that it
        // is still incomplete.
        ASSERT_FALSE(GetOverlappedResult(pipe, &overlapped, &moved, FALSE));
        ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    }
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger must learn it was refused";
    PipeClient friendClient;
    DWORD error = 1;
    // No second ConnectNamedPipe is made: the connect started before the stranger came must still
    // accept a client with access.
    std::thread opener([&] { friendClient.openExisting(kPipeName, 10000, error); });
    bool connected = false;
    while (!connected && WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) {
        DWORD moved = 0;
        connected = GetOverlappedResult(pipe, &overlapped, &moved, FALSE) != FALSE;
    }
    opener.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(NamedPipeTest, TheStopEventCutsAPendingReadAndCancelAbortsIt) {
    HANDLE pipe = keep(createInstance(true));
    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));
    char buffer[8];
    DWORD moved = 0;
    ASSERT_EQ(ReadFile(pipe, buffer, sizeof buffer, &moved, &overlapped), FALSE);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread stopper([&] { SetEvent(stop); });
    HANDLE waits[2] = {event, stop};
    // WAIT_OBJECT_0 + 1 is the stop event, which shows that the read's own event was not
    // signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 30000), WAIT_OBJECT_0 + 1);
    stopper.join();
    EXPECT_TRUE(CancelIoEx(pipe, &overlapped));
    // Cancelling signals the operation's event before it returns, so a wait of zero is enough.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &moved, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(NamedPipeTest, AReadPendingAgainAfterACancelWaitsForData) {
    HANDLE pipe = keep(createInstance(true));
    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));
    char buffer[8];
    DWORD moved = 0;
    // Each new pending read watches the same descriptor again; none may fire without data.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ReadFile(pipe, buffer, sizeof buffer, &moved, &overlapped), FALSE);
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The cancel of the previous round left the event signalled, so starting a read has to
        // reset it.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << round;
        ASSERT_TRUE(CancelIoEx(pipe, &overlapped));
        EXPECT_FALSE(GetOverlappedResult(pipe, &overlapped, &moved, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    // After three cancelled rounds a fourth read must still be woken by real data.
    ASSERT_EQ(ReadFile(pipe, buffer, sizeof buffer, &moved, &overlapped), FALSE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_EQ(client.write("x", 1, 5000), 1);
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(pipe, &overlapped, &moved, FALSE));
    EXPECT_EQ(moved, 1u);
}

TEST_F(NamedPipeTest, SessionsAndTokenComeFromTheClientProcess) {
    HANDLE pipe = keep(createInstance(true));
    ASSERT_EQ(ConnectNamedPipe(pipe, &overlapped), FALSE);
    test::ChildOptions options;
    // The two sessions differ, 7 for the process and 9 for the token, so that mixing up the two
    // sources would show.
    options.env = {{"KOVA_SIM_SESSION", "7"}, {"KOVA_SIM_TOKEN_SESSION", "9"}};
    // The client holds the pipe until its stdin is closed at the end of the test.
    options.closeStdin = false;
    test::Child client(world, test::simTool("pipe_client"), {"\\\\.\\pipe\\KovaTestPipe", "--hold"}, options);
    bool connected = false;
    while (!connected && WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) {
        DWORD moved = 0;
        connected = GetOverlappedResult(pipe, &overlapped, &moved, FALSE) != FALSE;
    }
    ASSERT_TRUE(connected);
    // The client must still be running while its process id and sessions are looked up.
    ASSERT_TRUE(client.waitForOutput("holding", 10000)) << client.output();

    ULONG pid = 0, session = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(pipe, &pid));
    EXPECT_EQ(static_cast<int>(pid), client.pid());
    ASSERT_TRUE(GetNamedPipeClientSessionId(pipe, &session));
    EXPECT_EQ(session, 7u);
    DWORD own = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
    EXPECT_EQ(own, currentSessionId());

    DWORD tokenSession = 0;
    // Before impersonation there is no client token to read from.
    EXPECT_FALSE(getImpersonatedTokenSessionId(&tokenSession));
    ASSERT_TRUE(ImpersonateNamedPipeClient(pipe));
    ASSERT_TRUE(getImpersonatedTokenSessionId(&tokenSession));
    EXPECT_EQ(tokenSession, 9u);
    // Makes one revert fail; the next one must still succeed and drop the token.
    failNextRevertToSelfForTesting();
    EXPECT_FALSE(RevertToSelf());
    EXPECT_TRUE(RevertToSelf());
    EXPECT_FALSE(getImpersonatedTokenSessionId(&tokenSession));
    client.closeStdin();
    EXPECT_TRUE(client.waitForOutput("closed", 10000));
}

TEST_F(NamedPipeTest, RefusesWhatItCannotHonour) {
    struct Case {
        const char* what;
        DWORD openMode;
        DWORD pipeMode;
        std::u16string sddl;
    };
    // Each row differs from a valid call in one respect: the first two in the descriptor, the
    // third in the open mode, the last in the pipe mode.
    const std::vector<Case> cases = {
        {"no descriptor grants anyone", kOpenMode, PIPE_REJECT_REMOTE_CLIENTS, u"D:P(D;;GA;;;NU)"},
        {"not a DACL text", kOpenMode, PIPE_REJECT_REMOTE_CLIENTS, u"O:SY"},
        {"synchronous pipe", PIPE_ACCESS_DUPLEX, PIPE_REJECT_REMOTE_CLIENTS, ownDescriptor()},
        {"remote clients allowed", kOpenMode, 0, ownDescriptor()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateNamedPipeW(kPipeName, c.openMode, c.pipeMode, 12, 65536, 65536, 5000, c.sddl.c_str()), INVALID_HANDLE_VALUE)
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(CreateNamedPipeW(u"KovaTestPipe", kOpenMode, PIPE_REJECT_REMOTE_CLIENTS, 12, 0, 0, 0, ownDescriptor().c_str()),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(NamedPipeTest, AClientWriteMovesTheWholeBufferOrFails) {
    HANDLE pipe = keep(createInstance(true));
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    (void)ConnectNamedPipe(pipe, &overlapped);
    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));

    // Far more than the socket buffers hold: the server drains it while the write runs.
    const std::string big(4 << 20, 'k');
    std::string received;
    // Reads beside the writer, since the 4194304 bytes are 64 times the 65536 asked for as pipe
    // buffer.
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (received.size() < big.size()) {
            DWORD moved = 0;
            BOOL done = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &overlapped);
            // A read that completes in the call has already set `moved`; a pending one gets it
            // from GetOverlappedResult.
            if (!done) {
                if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(event, 10000) != WAIT_OBJECT_0 ||
                    !GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) {
                    break;
                }
            }
            received.append(buffer.data(), moved);
        }
    });
    EXPECT_EQ(client.write(big.data(), static_cast<int>(big.size()), 10000), static_cast<int>(big.size()));
    // `received` belongs to the reader until it is joined.
    reader.join();
    EXPECT_EQ(received.size(), big.size());

    // Nobody reads any more: the buffers fill and the write ends as a failure, never a count.
    EXPECT_EQ(client.write(big.data(), static_cast<int>(big.size()), 300), -1);
}

TEST_F(NamedPipeTest, AWriteAfterTheServerClosedFailsAtOnce) {
    HANDLE pipe = createInstance(true);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    (void)ConnectNamedPipe(pipe, &overlapped);
    PipeClient client;
    ASSERT_TRUE(connectClient(pipe, client));
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    // The write is allowed 5000 ms, so failing in under 1000 shows that it noticed the closed
    // server and did not just run out of time.
    const ULONGLONG before = GetTickCount64();
    EXPECT_EQ(client.write("abcd", 4, 5000), -1);
    EXPECT_LT(GetTickCount64() - before, 1000u);
}
}  // namespace
}  // namespace kova::platform
