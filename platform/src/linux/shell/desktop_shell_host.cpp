// The session's desktop shell: one thread takes callers, one thread per caller answers its
// calls in order. A caller's objects are numbers into its own table, gone with its connection.
#include "kova/platform/shell/desktop_shell_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop_shell_wire.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/shell/shell_windows.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "processes/command_line.h"
#include "world/log_append.h"
#include "pipes/named_pipe_internal.h"

namespace kova::platform {

namespace {

// Each object a caller holds is created by a call on an earlier kind: find on Windows gives
// Desktop, service gives Browser, view gives View, item gives Background, application gives
// Application, which alone takes execute. A call sent to an object of the wrong kind is answered
// with E_INVALIDARG.
enum class Kind { Windows, Desktop, Browser, View, Background, Application };

std::string number(std::uint32_t value) { return std::to_string(value); }
// The cast to unsigned keeps a minus sign off the wire, since parseShellNumber takes digits only.
// E_INVALIDARG, 0x80070057, travels as "2147942487".
std::string hresult(HRESULT hr) { return number(static_cast<std::uint32_t>(hr)); }

// The fault the world's policy names for `call`, or S_OK.
HRESULT policyFault(const std::string& call) {
    // The policy reads as a call name, one blank and a hexadecimal HRESULT: "view 80004005" makes
    // view calls answer E_FAIL and leaves other calls alone.
    const std::string policy = worldPolicy("desktop-shell-fault");
    const std::size_t blank = policy.find(' ');
    if (blank == std::string::npos || policy.substr(0, blank) != call) return S_OK;
    char* end = nullptr;
    const unsigned long value = std::strtoul(policy.c_str() + blank + 1, &end, 16);
    // Trailing text, a missing or zero number and a value above 32 bits all count as no fault, so
    // a malformed policy leaves the call to run normally.
    if (end == nullptr || *end != 0 || value == 0 || value > 0xFFFFFFFFul) return S_OK;
    return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}

// The session of the process at the other end; false when it cannot be known.
bool peerSession(int fd, DWORD& session) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, so the session does not rest on anything the caller
    // says in its messages. A process id of 0 or less names no process that could be looked up.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return false;
    if (static_cast<DWORD>(peer.pid) == GetCurrentProcessId()) {
        session = currentSessionId();
        return true;
    }
    return detail::otherProcessSessionId(static_cast<DWORD>(peer.pid), &session) != FALSE;
}

// Reads request[2] to request[6] unchecked; serve calls it only for requests of exactly seven
// fields.
HRESULT execute(const std::vector<std::string>& request) {
    // execute <object> <file> <arguments> <folder> <verb> <show>
    const std::string& verb = request[5];
    if (!verb.empty() && verb != "open") return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    // Logged before the launch, so a launch that then fails still leaves its line. A verb refused
    // above leaves none.
    detail::appendWorldLogLine("desktop-shell.log",
                               request[2] + "\t" + request[3] + "\t" + request[4] + "\t" + verb + "\t" + request[6] + "\n");
    const std::u16string file = widen(request[2]);
    const std::u16string folder = widen(request[4]);
    std::u16string line = detail::joinCommandLine({file});
    // The arguments are already command-line text and are appended as they stand after one blank;
    // passing them through joinCommandLine would treat them as a single argument.
    if (!request[3].empty()) line += u" " + widen(request[3]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // The line is passed through data() because CreateProcessW takes a writable command line. An
    // empty folder becomes null, which gives the child this process's current directory.
    if (!CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &child)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    // Closing both handles does not end the child. Nothing here waits for it, so S_OK means
    // started, not finished.
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return S_OK;
}

// One caller's calls, answered until it hangs up or the shell stops.
void serve(int fd) {
    // Number 0 is there from the start, so a caller has an object to call find on. Entries are
    // only appended, which keeps every number handed out valid until the connection ends.
    std::vector<Kind> objects = {Kind::Windows};
    std::vector<std::string> request;
    DWORD session = 0;
    const bool ownSession = peerSession(fd, session) && session == currentSessionId();
    // The answer to each call: its HRESULT, then what it gives.
    auto answer = [fd](HRESULT hr, const std::vector<std::string>& rest = {}) {
        std::vector<std::string> fields(1 + rest.size());
        fields[0] = hresult(hr);
        std::copy(rest.begin(), rest.end(), fields.begin() + 1);
        return detail::sendShellFrame(fd, fields);
    };
    // The new object's number is its index in the table: the first create on a connection returns
    // "1".
    auto create = [&objects](Kind kind) {
        objects.push_back(kind);
        return number(static_cast<std::uint32_t>(objects.size() - 1));
    };
    bool open = true;
    // A received frame has at least one field, because decodeShellFields refuses an empty body, so
    // request[0] exists. A failed receive ends the loop, as does an answer that could not be sent.
    while (open && detail::receiveShellFrame(fd, request)) {
        const std::string& call = request[0];
        if (call == "hello" && request.size() == 1) {
            // A caller from another session is told E_ACCESSDENIED and then dropped, even when the
            // answer was sent.
            open = answer(ownSession ? S_OK : E_ACCESSDENIED) && ownSession;
            continue;
        }
        std::uint32_t id = 0;
        // The session is tested again here because nothing forces a caller to send hello first.
        // The number is checked against the table before it is used as an index.
        if (!ownSession || request.size() < 2 || !detail::parseShellNumber(request[1], id) || id >= objects.size()) {
            open = answer(E_INVALIDARG);
            continue;
        }
        // Copied, not referenced: create may reallocate the table while the call is being
        // answered.
        const Kind kind = objects[id];
        // Comes after the object check, so a bad number gives E_INVALIDARG even when the policy
        // names a fault for the call. The hello call never gets here.
        if (const HRESULT fault = policyFault(call); fault != S_OK) {
            open = answer(fault);
            continue;
        }
        GUID first{};
        GUID second{};
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (call == "find" && kind == Kind::Windows && request.size() == 4 && detail::parseShellNumber(request[2], a) &&
            detail::parseShellNumber(request[3], b)) {
            // Only the desktop can be found. Other window classes get S_FALSE with no further
            // fields, and the table stays as it was.
            if (static_cast<int>(a) != SWC_DESKTOP) {
                open = answer(S_FALSE);
            } else if ((b & SWFO_NEEDDISPATCH) != 0) {
                open = answer(S_OK, {number(static_cast<std::uint32_t>(GetCurrentProcessId())), create(Kind::Desktop)});
            } else {
                open = answer(S_OK, {number(static_cast<std::uint32_t>(GetCurrentProcessId()))});
            }
        } else if (call == "service" && kind == Kind::Desktop && request.size() == 4 && parseGuid(request[2], first) &&
                   parseGuid(request[3], second)) {
            const bool known = first == SID_STopLevelBrowser && (second == IID_IShellBrowser || second == IID_IUnknown);
            open = known ? answer(S_OK, {create(Kind::Browser)}) : answer(E_NOINTERFACE);
        } else if (call == "view" && kind == Kind::Browser && request.size() == 2) {
            open = answer(S_OK, {create(Kind::View)});
        } else if (call == "item" && kind == Kind::View && request.size() == 4 && detail::parseShellNumber(request[2], a) &&
                   parseGuid(request[3], second)) {
            if (a != SVGIO_BACKGROUND) {
                open = answer(E_INVALIDARG);
            } else if (second == IID_IDispatch || second == IID_IShellFolderViewDual || second == IID_IUnknown) {
                open = answer(S_OK, {create(Kind::Background)});
            } else {
                open = answer(E_NOINTERFACE);
            }
        } else if (call == "application" && kind == Kind::Background && request.size() == 2) {
            open = answer(S_OK, {create(Kind::Application)});
        } else if (call == "execute" && kind == Kind::Application && request.size() == 7 &&
                   detail::parseShellNumber(request[6], a)) {
            open = answer(execute(request));
        } else {
            // Unknown calls, wrong field counts and unreadable numbers or GUIDs also end here; the
            // connection stays open for the next call.
            open = answer(E_INVALIDARG);
        }
    }
}

}  // namespace

struct DesktopShellHost::State {
    // The worker keeps a raw pointer to its Caller, so callers holds them by unique_ptr: their
    // addresses stay put when the vector grows or erases.
    struct Caller {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread worker;
    };
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread taker;
    std::vector<std::unique_ptr<Caller>> callers;  // the taker's alone until it has ended

    static void end(Caller& c) {
        // The join comes before the close, or the descriptor number could be reused by another
        // file while serve still reads from it.
        c.worker.join();
        ::close(c.fd);
    }

    void take() {
        for (;;) {
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is looked at before the listener, so a stop wins over a connection
            // waiting at the same moment.
            if (fds[0].revents != 0) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Callers that hung up leave no descriptor behind.
            for (auto it = callers.begin(); it != callers.end();) {
                // Ended callers are collected when the next connection is accepted; those left
                // over are collected by the destructor. The flag is set after serve returns, so
                // the join in end is brief.
                if ((*it)->done.load()) {
                    end(**it);
                    it = callers.erase(it);
                } else {
                    ++it;
                }
            }
            auto caller = std::make_unique<Caller>();
            caller->fd = fd;
            Caller* c = caller.get();
            c->worker = std::thread([c] {
                serve(c->fd);
                c->done.store(true);
            });
            callers.push_back(std::move(caller));
        }
    }
};

DesktopShellHost::DesktopShellHost() : state_(std::make_unique<State>()) {}

DesktopShellHost::~DesktopShellHost() {
    // The order matters: with the taker joined first, callers can no longer change and no new
    // connection is accepted. Then every socket is shut down before any thread is joined, so the
    // workers wind down together instead of one after another.
    State& s = *state_;
    if (s.taker.joinable()) {
        const char stop = 1;
        while (::write(s.wake[1], &stop, 1) < 0 && errno == EINTR) {
        }
        s.taker.join();
    }
    // Callers still connected see the shell gone; their threads end with the connection.
    for (auto& c : s.callers) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : s.callers) State::end(*c);
    if (s.listener >= 0) ::close(s.listener);
    for (int fd : s.wake) {
        if (fd >= 0) ::close(fd);
    }
}

bool DesktopShellHost::start() {
    State& s = *state_;
    // A second start on a running host succeeds and does nothing.
    if (s.listener >= 0) return true;
    const DWORD session = currentSessionId();
    const std::string address = detail::desktopShellAddress(session);
    if (session == 0 || address.empty()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name exactly as long as sun_path is accepted, because the length passed to bind marks its
    // end and no terminating zero is needed.
    if (address.size() > sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    address.copy(addr.sun_path, address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // The pipe is made last, so each failure leaves just the socket to close. The listener is
    // stored only after all three succeed, which lets a failed start be tried again.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(s.wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    s.listener = fd;
    s.taker = std::thread([&s] { s.take(); });
    return true;
}

}  // namespace kova::platform
