// Server side of the named-pipe stand-in: instances over one listening socket per name,
// overlapped connect, read and write, cancellation and the client's identity.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/handle_table.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/sync/sync.h"
#include "pipes/named_pipe_internal.h"
#include "sync/overlapped_watcher.h"

namespace kova::platform {

namespace {

// Serves Windows-style overlapped named pipes over Unix stream sockets. CreateNamedPipeW checks
// its arguments, turns the name into an address and takes a share in that name's listener; the
// handle it returns leads the other calls to a PipeInstance, which holds at most one client
// connection. No data moves in the background: an operation that would block is recorded in a
// slot, its event is armed on the socket, and GetOverlappedResult makes the next attempt. Each
// instance guards its connection and slots with its own mutex, while registryMutex guards the
// names and instance counts.
constexpr int kListenBacklog = 16;
constexpr DWORD ERROR_NOT_FOUND_ = 1168;

// One bound name, shared by its instances; the name goes when the last instance closes.
struct Listener {
    ~Listener() { unbind(); }
    // Under registryMutex once instances exist, so that a new instance never meets a name
    // its own process is still letting go of.
    void unbind() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::string address;
    int fd = -1;
    DWORD instances = 0;  // under registryMutex
};

std::mutex registryMutex;
// The weak pointers do not keep a listener alive, so an entry can outlast it and has to be locked
// and checked before use.
std::map<std::string, std::weak_ptr<Listener>>& registry() {
    static auto* names = new std::map<std::string, std::weak_ptr<Listener>>();
    return *names;
}

enum class OpKind { Connect, Read, Write };

// One slot of an instance. The buffer stays the caller's and must remain valid while the operation
// is pending, because result reads or fills it at that later time.
struct PendingOp {
    OVERLAPPED* overlapped = nullptr;  // null: no operation
    void* buffer = nullptr;
    DWORD count = 0;
    std::uint64_t ticket = 0;
    bool cancelled = false;
};

class PipeInstance final : public detail::KernelObject {
public:
    PipeInstance(std::shared_ptr<Listener> listener, std::vector<uid_t> granted, DWORD outSize, DWORD inSize)
        : listener_(std::move(listener)), granted_(std::move(granted)), outSize_(outSize), inSize_(inSize) {}

    ~PipeInstance() override {
        // Disarmed before the socket closes, so the watcher is not left with a descriptor number
        // that may be reused.
        for (PendingOp& op : ops_) detail::disarmOverlapped(op.ticket);
        if (conn_ >= 0) ::close(conn_);
        std::lock_guard lock(registryMutex);
        // The last instance takes the name with it at once; clients still waiting in the
        // backlog see their connection end unanswered.
        if (--listener_->instances == 0) listener_->unbind();
    }

    // Returns FALSE on every path, and the last error tells the outcome: ERROR_PIPE_CONNECTED
    // means a client is already there and no result is to be collected, ERROR_IO_PENDING that
    // result will do the accept.
    BOOL connect(OVERLAPPED* overlapped) {
        std::lock_guard lock(mutex_);
        PendingOp& op = ops_[static_cast<int>(OpKind::Connect)];
        if (conn_ >= 0) return fail(ERROR_PIPE_CONNECTED);
        if (op.overlapped != nullptr) return fail(ERROR_INVALID_PARAMETER);
        if (tryAccept()) {
            SetEvent(overlapped->hEvent);
            return fail(ERROR_PIPE_CONNECTED);
        }
        op = PendingOp{overlapped};
        arm(op, listener_->fd, EPOLLIN);
        return fail(ERROR_IO_PENDING);
    }

    BOOL transfer(OpKind kind, void* buffer, DWORD count, DWORD* moved, OVERLAPPED* overlapped) {
        std::lock_guard lock(mutex_);
        PendingOp& op = ops_[static_cast<int>(kind)];
        // One operation of each kind at a time, though a read and a write can be pending together.
        // A zero count is refused because recv would return 0 for it, which move takes for a
        // closed peer.
        if (overlapped == nullptr || op.overlapped != nullptr || count == 0) return fail(ERROR_INVALID_PARAMETER);
        if (conn_ < 0) return fail(ERROR_BROKEN_PIPE);
        DWORD done = 0;
        const DWORD error = move(kind, buffer, count, done);
        // Finished at once: no slot is taken, so asking result about this OVERLAPPED would give
        // ERROR_INVALID_PARAMETER.
        if (error == ERROR_SUCCESS) {
            if (moved != nullptr) *moved = done;
            SetEvent(overlapped->hEvent);
            return TRUE;
        }
        if (error != ERROR_IO_PENDING) return fail(error);
        op = PendingOp{overlapped, buffer, count};
        arm(op, conn_, kind == OpKind::Read ? EPOLLIN : EPOLLOUT);
        return fail(ERROR_IO_PENDING);
    }

    // Finds the slot by the OVERLAPPED's address and retries without blocking. If it is still not
    // ready, the slot stays, the event is armed again and the error is ERROR_IO_INCOMPLETE. Any
    // other outcome empties the slot, so it can be collected once.
    BOOL result(OVERLAPPED* overlapped, DWORD* moved) {
        std::lock_guard lock(mutex_);
        if (moved != nullptr) *moved = 0;
        for (int k = 0; k < 3; ++k) {
            PendingOp& op = ops_[k];
            if (op.overlapped != overlapped || overlapped == nullptr) continue;
            const auto kind = static_cast<OpKind>(k);
            if (op.cancelled) {
                op = PendingOp{};
                return fail(ERROR_OPERATION_ABORTED);
            }
            if (kind == OpKind::Connect) {
                // Instances of a name share the listening socket, so another one may have taken
                // the client that set the event off; the wait is then renewed.
                if (!tryAccept()) return rearm(op, listener_->fd, EPOLLIN);
                op = PendingOp{};
                return TRUE;
            }
            if (conn_ < 0) {
                op = PendingOp{};
                return fail(ERROR_BROKEN_PIPE);
            }
            DWORD done = 0;
            const DWORD error = move(kind, op.buffer, op.count, done);
            if (error == ERROR_IO_PENDING) return rearm(op, conn_, kind == OpKind::Read ? EPOLLIN : EPOLLOUT);
            op = PendingOp{};
            if (error != ERROR_SUCCESS) return fail(error);
            // A short count is a success: a pending read of 4096 bytes for which 100 have arrived
            // reports 100.
            if (moved != nullptr) *moved = done;
            return TRUE;
        }
        return fail(ERROR_INVALID_PARAMETER);
    }

    // A null OVERLAPPED cancels all pending operations. The event is set to wake a waiter, and the
    // slot is kept so that result can report ERROR_OPERATION_ABORTED; until then a new operation
    // of that kind is refused.
    BOOL cancel(OVERLAPPED* overlapped) {
        std::lock_guard lock(mutex_);
        bool any = false;
        for (PendingOp& op : ops_) {
            if (op.overlapped == nullptr || (overlapped != nullptr && op.overlapped != overlapped)) continue;
            detail::disarmOverlapped(op.ticket);
            op.ticket = 0;
            op.cancelled = true;
            SetEvent(op.overlapped->hEvent);
            any = true;
        }
        return any ? TRUE : fail(ERROR_NOT_FOUND_);
    }

    BOOL disconnect() {
        std::lock_guard lock(mutex_);
        if (conn_ >= 0) {
            ::shutdown(conn_, SHUT_RDWR);
            ::close(conn_);
            // The slots are left alone: a pending read or write ends in ERROR_BROKEN_PIPE when its
            // result is asked for, and connect can take the next client.
            conn_ = -1;
        }
        return TRUE;
    }

    bool client(pid_t& pid) {
        std::lock_guard lock(mutex_);
        // The pid stays set after a disconnect, so only the return value tells whether a client is
        // connected.
        pid = peerPid_;
        return conn_ >= 0;
    }

private:
    static BOOL fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    void arm(PendingOp& op, int fd, std::uint32_t events) {
        // Reset first: after arming, it could wipe out a signal the watcher has just given.
        ResetEvent(op.overlapped->hEvent);
        op.ticket = detail::armOverlapped(fd, events, op.overlapped->hEvent);
    }

    BOOL rearm(PendingOp& op, int fd, std::uint32_t events) {
        arm(op, fd, events);
        return fail(ERROR_IO_INCOMPLETE);
    }

    // Takes one waiting client the descriptor grants; others are turned away (their open
    // sees the connection end before the handshake).
    bool tryAccept() {
        for (;;) {
            // The listening socket is non-blocking, so an empty backlog ends the loop at once. The
            // accepted socket is made non-blocking too, which move needs in order to report a
            // pending operation while mutex_ is held.
            const int fd = ::accept4(listener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return false;
            ucred cred{};
            socklen_t size = sizeof cred;
            bool granted = false;
            // The kernel recorded these credentials when the client connected, so they do not
            // depend on anything the client sends. With granted_ = {0, 1000}, uid 1000 is taken
            // and uid 1001 refused.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
                for (uid_t uid : granted_) granted = granted || uid == cred.uid;
            }
            if (!granted) {
                (void)::send(fd, &detail::kHandshakeRefused, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            const int out = static_cast<int>(outSize_), in = static_cast<int>(inSize_);
            if (out > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
            if (in > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
            // This byte is what PipeClient::openExisting waits for. If the client has already
            // left, the send fails and the next one in the backlog is tried.
            if (::send(fd, &detail::kHandshakeAccepted, 1, MSG_NOSIGNAL) != 1) {
                ::close(fd);
                continue;
            }
            conn_ = fd;
            peerPid_ = cred.pid;
            return true;
        }
    }

    DWORD move(OpKind kind, void* buffer, DWORD count, DWORD& done) {
        const ssize_t n = kind == OpKind::Read ? ::recv(conn_, buffer, count, 0)
                                               : ::send(conn_, buffer, count, MSG_NOSIGNAL);
        if (n > 0) {
            done = static_cast<DWORD>(n);
            return ERROR_SUCCESS;
        }
        if (n == 0) return ERROR_BROKEN_PIPE;
        // No data, no room or an interrupting signal can all pass, so the operation stays pending;
        // other errors count as a lost peer.
        if (errno == EAGAIN || errno == EINTR) return ERROR_IO_PENDING;
        return ERROR_BROKEN_PIPE;
    }

    std::shared_ptr<Listener> listener_;
    std::vector<uid_t> granted_;
    DWORD outSize_, inSize_;
    std::mutex mutex_;
    int conn_ = -1;
    pid_t peerPid_ = 0;
    PendingOp ops_[3];
};

std::shared_ptr<PipeInstance> instanceOf(HANDLE pipe) {
    auto instance = detail::lookupHandleAs<PipeInstance>(pipe);
    if (!instance) SetLastError(ERROR_INVALID_HANDLE);
    return instance;
}

// Binds the name, or shares this process's listener for it; null with the last error.
std::shared_ptr<Listener> listenerFor(const std::string& address, bool firstInstance, DWORD maxInstances) {
    // Held over lookup, bind and count, so two threads creating the same name cannot both find it
    // absent.
    std::lock_guard lock(registryMutex);
    auto existing = registry()[address].lock();
    // A listener can still be alive with no instances while its last PipeInstance is being
    // destroyed. Its socket is closed by then, so a fresh one is bound below.
    if (existing && existing->instances > 0) {
        if (firstInstance) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The limit is the one given in this call: with two instances open, 2 yields
        // ERROR_PIPE_BUSY and 3 gets a share.
        if (existing->instances >= maxInstances) {
            SetLastError(ERROR_PIPE_BUSY);
            return nullptr;
        }
        // Lowered again only by ~PipeInstance, so the caller has to put the returned listener into
        // an instance.
        ++existing->instances;
        return existing;
    }
    auto listener = std::make_shared<Listener>();
    listener->address = address;
    listener->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // On this and the later failures, the Listener's destructor closes whatever was opened.
    if (listener->fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    address.copy(addr.sun_path, address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        // The name belongs to another process: squatting when this should be the first.
        SetLastError(errno == EADDRINUSE ? (firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY) : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (::listen(listener->fd, kListenBacklog) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    listener->instances = 1;
    registry()[address] = listener;
    return listener;
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPCWSTR sddl) {
    (void)defaultTimeOut;  // only used by clients' WaitNamedPipe, which no caller uses
    const DWORD baseMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    std::vector<uid_t> granted;
    // The first-instance flag is the one optional part of the mode; any other difference is
    // refused, as is a descriptor that grants nobody.
    if ((openMode & ~FILE_FLAG_FIRST_PIPE_INSTANCE) != baseMode || pipeMode != PIPE_REJECT_REMOTE_CLIENTS ||
        maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES || sddl == nullptr ||
        !detail::pipeGrantedUids(sddl, granted)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string address;
    if (!detail::pipeSocketAddress(name, address)) return INVALID_HANDLE_VALUE;
    auto listener = listenerFor(address, (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, maxInstances);
    if (!listener) return INVALID_HANDLE_VALUE;
    return detail::insertHandle(std::make_shared<PipeInstance>(std::move(listener), std::move(granted), outBufferSize, inBufferSize));
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
    auto instance = instanceOf(pipe);
    if (!instance) return FALSE;
    if (overlapped == nullptr || overlapped->hEvent == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return instance->connect(overlapped);
}

BOOL GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* moved, BOOL wait) {
    auto instance = instanceOf(pipe);
    if (!instance) return FALSE;
    // This call does not block: callers wait on the event themselves and then ask for the result.
    if (wait) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return instance->result(overlapped, moved);
}

BOOL CancelIoEx(HANDLE pipe, OVERLAPPED* overlapped) {
    auto instance = instanceOf(pipe);
    return instance ? instance->cancel(overlapped) : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto instance = instanceOf(pipe);
    return instance ? instance->disconnect() : FALSE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* processId) {
    auto instance = instanceOf(pipe);
    if (!instance) return FALSE;
    pid_t pid = 0;
    if (processId == nullptr || !instance->client(pid)) {
        SetLastError(processId == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PIPE_LISTENING);
        return FALSE;
    }
    *processId = static_cast<ULONG>(pid);
    return TRUE;
}

BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* sessionId) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return FALSE;
    if (sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return FALSE;
    *sessionId = session;
    return TRUE;
}

namespace detail {

bool pipeTransfer(HANDLE handle, bool write, void* buffer, DWORD count, DWORD* moved, void* overlapped, BOOL& result) {
    auto instance = lookupHandleAs<PipeInstance>(handle);
    // False means the handle is not a pipe, with moved and result untouched; for a pipe the
    // outcome is in result, even when the transfer failed.
    if (!instance) return false;
    if (moved != nullptr) *moved = 0;
    result = instance->transfer(write ? OpKind::Write : OpKind::Read, buffer, count, moved, static_cast<OVERLAPPED*>(overlapped));
    return true;
}

}  // namespace detail

}  // namespace kova::platform
