/*
 * Opens published device interfaces and carries control calls to whoever serves them, over a Unix
 * socket. openDeviceInterface finds the socket behind a path, exchanges an open request for a
 * reply, and keeps the connection in a DeviceObject behind a handle. DeviceIoControl then sends
 * one request and waits for one reply on that connection, with the object's mutex keeping the pair
 * together. Descriptors travel beside the bytes: an event on the way out, memory to map on the way
 * back.
 */
#include "kova/platform/devices/device_io.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/event_internal.h"
#include "sync/handle_table.h"
#include "kova/platform/devices/device_host.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace device_wire {

// A packet socket sends a message whole or not at all, so a different count is a failure and not a
// remainder to send. A negative descriptor means that none is attached.
bool sendMessage(int socket, const void* bytes, std::size_t size, int descriptor) {
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error; without it SIGPIPE could end the
        // process.
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// On success the caller owns the descriptor, or gets -1 if none came. On failure nothing is left
// to close and bytes is empty.
bool receiveMessage(int socket, std::vector<std::uint8_t>& bytes, int& descriptor) {
    descriptor = -1;
    // A packet that doesn't fit loses its tail, so the buffer is sized for the largest payload
    // with room to spare, and truncation is treated as failure below.
    bytes.resize(sizeof(Reply) + kMaxBufferBytes + 4096);
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC keeps received descriptors from being inherited by a program started at
        // the same moment.
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length without the header, in descriptors: 8 bytes of 4-byte ints are two.
        // Each is already open in this process, so each must be kept or closed.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (descriptor < 0) {
                descriptor = fd;
            } else {
                ::close(fd);  // one descriptor per message
            }
        }
    }
    // Zero bytes means that the peer has closed the connection. The descriptors are collected
    // before this test so that a rejected message doesn't leak them.
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
        bytes.clear();
        return false;
    }
    bytes.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace device_wire

namespace {

using namespace device_wire;

// Bounds each wait for an answer; connectTo installs it as the socket's receive timeout.
constexpr int kReplyTimeoutSeconds = 60;

struct View {
    void* address;
    std::size_t bytes;
};

// Owns the connection and the memory mapped through it. When the object is destroyed the views are
// unmapped, so addresses handed out by earlier calls stop being valid.
class DeviceObject final : public detail::KernelObject {
public:
    DeviceObject(int socket, DWORD access, std::vector<HandleField> fields)
        : socket_(socket), access_(access), handleFields_(std::move(fields)) {}
    ~DeviceObject() override {
        for (auto& [token, view] : views_) ::munmap(view.address, view.bytes);
        ::close(socket_);
    }

    int socket() const { return socket_; }
    DWORD access() const { return access_; }
    std::mutex& io() { return io_; }
    const std::vector<HandleField>& handleFields() const { return handleFields_; }
    std::map<std::uint64_t, View>& views() { return views_; }

private:
    int socket_;
    // The access granted at open, which DeviceIoControl compares with what each control code
    // requires.
    DWORD access_;
    // Sent by the device at open: for a control code, the input offset at which an event handle
    // sits.
    std::vector<HandleField> handleFields_;
    // Held from sending a request until its reply is handled, so that two threads can't pick up
    // each other's answers.
    std::mutex io_;
    std::map<std::uint64_t, View> views_;  // guarded by io_
};

char16_t lowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool sameInterfacePath(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// The published interface with this path, in any class.
bool findPublished(std::u16string_view path, PublishedInterface& found) {
    const std::string root = worldPath("devinterfaces");
    if (root.empty()) return false;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return false;
    std::vector<std::string> classes;
    while (dirent* e = ::readdir(dir)) {
        // Class directories are named by a GUID in braces, so this also skips "." and "..".
        if (e->d_name[0] == '{') classes.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : classes) {
        GUID cls{};
        if (!parseGuid(name, cls)) continue;
        std::vector<PublishedInterface> entries;
        if (!listDeviceInterfaces(cls, entries)) continue;
        for (PublishedInterface& entry : entries) {
            if (sameInterfacePath(entry.path, path)) {
                found = std::move(entry);
                return true;
            }
        }
    }
    return false;
}

int connectTo(const std::string& socketName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    // A leading @ means the abstract namespace, where a null byte takes its place. The length must
    // be exact, since trailing zeros would belong to the name: "@demo" counts 5 bytes after the
    // family field.
    if (socketName[0] == '@') {
        if (socketName.size() > sizeof address.sun_path) return -1;
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, socketName.data() + 1, socketName.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    } else {
        // A file system path needs room for its terminator, so it must be shorter than the field,
        // while an abstract name may fill it.
        if (socketName.size() >= sizeof address.sun_path) return -1;
        std::memcpy(address.sun_path, socketName.data(), socketName.size());
        length = static_cast<socklen_t>(sizeof address);
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

HANDLE failOpen(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL failIo(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Needs a device prefix and a class GUID part: \\?\ROOT#MEDIA#0000#{...} qualifies, and \\.\COM1
// doesn't.
bool isDeviceInterfacePath(LPCWSTR fileName) {
    if (!fileName) return false;
    std::u16string_view p(fileName);
    if (p.size() < 5) return false;
    const bool prefixed = p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\\\.\\";
    return prefixed && p.find(u"#{") != std::u16string_view::npos;
}

HANDLE openDeviceInterface(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                           SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                           DWORD flagsAndAttributes, HANDLE templateFile) {
    constexpr DWORD knownShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Options that would have no effect here are refused rather than silently ignored.
    if (!fileName || securityAttributes || templateFile || creationDisposition != OPEN_EXISTING ||
        (desiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0 || (shareMode & ~knownShare) != 0 ||
        (flagsAndAttributes != 0 && flagsAndAttributes != FILE_ATTRIBUTE_NORMAL)) {
        return failOpen(ERROR_INVALID_PARAMETER);
    }
    PublishedInterface entry;
    if (!isDeviceInterfacePath(fileName) || !findPublished(fileName, entry)) return failOpen(ERROR_FILE_NOT_FOUND);
    int fd = connectTo(entry.socket);
    if (fd < 0) return failOpen(ERROR_FILE_NOT_FOUND);

    std::u16string_view path(fileName);
    std::vector<std::uint8_t> message(sizeof(OpenRequest) + path.size() * sizeof(char16_t));
    OpenRequest open{kOpenMagic, desiredAccess, shareMode, static_cast<std::uint32_t>(::getpid()),
                     static_cast<std::uint32_t>(path.size() * sizeof(char16_t)), 0};
    std::memcpy(message.data(), &open, sizeof open);
    std::memcpy(message.data() + sizeof open, path.data(), path.size() * sizeof(char16_t));
    std::vector<std::uint8_t> answer;
    int passed = -1;
    if (!sendMessage(fd, message.data(), message.size()) || !receiveMessage(fd, answer, passed)) {
        ::close(fd);
        return failOpen(ERROR_FILE_NOT_FOUND);
    }
    // An open reply has no use for a descriptor, so one that arrives anyway is closed.
    if (passed >= 0) ::close(passed);
    OpenReply reply{};
    if (answer.size() < sizeof reply) {
        ::close(fd);
        return failOpen(ERROR_GEN_FAILURE);
    }
    std::memcpy(&reply, answer.data(), sizeof reply);
    // The field count is bounded before it enters the size, and the size must match exactly: a
    // count of 2 needs the header plus two HandleFields. This makes the copy below stay within the
    // answer.
    if (reply.magic != kOpenReplyMagic || reply.handleFieldCount > kMaxHandleFields ||
        answer.size() != sizeof reply + reply.handleFieldCount * sizeof(HandleField)) {
        ::close(fd);
        return failOpen(ERROR_GEN_FAILURE);
    }
    if (reply.error != 0) {
        ::close(fd);
        return failOpen(reply.error);
    }
    std::vector<HandleField> fields(reply.handleFieldCount);
    if (!fields.empty()) std::memcpy(fields.data(), answer.data() + sizeof reply, fields.size() * sizeof(HandleField));
    // From here on the object closes the socket; the returns above have to do it themselves.
    HANDLE handle = detail::insertHandle(std::make_shared<DeviceObject>(fd, desiredAccess, std::move(fields)));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped) {
    auto object = detail::lookupHandleAs<DeviceObject>(device);
    // Tells a live handle of another kind from a value that is no handle at all.
    if (!object) return failIo(detail::lookupHandle(device) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    if (overlapped || !bytesReturned || (ioControlCode & 3) != METHOD_BUFFERED || inBufferSize > kMaxBufferBytes ||
        outBufferSize > kMaxBufferBytes) {
        return failIo(ERROR_INVALID_PARAMETER);
    }
    *bytesReturned = 0;
    if ((!inBuffer && inBufferSize != 0) || (!outBuffer && outBufferSize != 0)) return failIo(ERROR_NOACCESS);
    // Bits 14 and 15 of a control code hold the access it requires: 0x0022E004 shifted by 14 is
    // 0x8B, whose low two bits are 3, so both read and write are needed.
    const DWORD required = (ioControlCode >> 14) & 3;
    if (((required & FILE_READ_ACCESS) && !(object->access() & GENERIC_READ)) ||
        ((required & FILE_WRITE_ACCESS) && !(object->access() & GENERIC_WRITE))) {
        return failIo(ERROR_ACCESS_DENIED);
    }

    // An event handle in the input travels as its descriptor.
    int descriptor = -1;
    for (const HandleField& field : object->handleFields()) {
        // The offset is compared first so that the subtraction can't wrap. With 16 bytes of input,
        // 8 is the last offset that leaves room for a handle.
        if (field.code != ioControlCode || field.offset > inBufferSize || inBufferSize - field.offset < 8) continue;
        std::uint64_t value = 0;
        std::memcpy(&value, static_cast<const std::uint8_t*>(inBuffer) + field.offset, sizeof value);
        // A null handle means that the caller passes no event, and the request goes out without a
        // descriptor.
        if (value == 0) break;
        descriptor = detail::eventFileDescriptor(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
        if (descriptor < 0) return failIo(ERROR_INVALID_HANDLE);
        break;
    }

    std::vector<std::uint8_t> message(sizeof(Request) + inBufferSize);
    Request request{kRequestMagic, ioControlCode, inBufferSize, outBufferSize, descriptor >= 0 ? 1u : 0u, 0};
    std::memcpy(message.data(), &request, sizeof request);
    if (inBufferSize) std::memcpy(message.data() + sizeof request, inBuffer, inBufferSize);

    std::lock_guard lock(object->io());
    std::vector<std::uint8_t> answer;
    int passed = -1;
    if (!sendMessage(object->socket(), message.data(), message.size(), descriptor) ||
        !receiveMessage(object->socket(), answer, passed)) {
        // EAGAIN is how the receive timeout shows up.
        return failIo(errno == EAGAIN ? ERROR_SEM_TIMEOUT : ERROR_DEVICE_NOT_CONNECTED);
    }
    // Closes the received descriptor on every way out. A mapping made from it stays valid, because
    // mmap keeps its own reference to the memory.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{passed};

    Reply reply{};
    if (answer.size() < sizeof reply) return failIo(ERROR_GEN_FAILURE);
    std::memcpy(&reply, answer.data(), sizeof reply);
    if (reply.magic != kReplyMagic || reply.bytesReturned > outBufferSize ||
        answer.size() != sizeof reply + reply.bytesReturned) {
        return failIo(ERROR_GEN_FAILURE);
    }
    std::uint8_t* output = answer.data() + sizeof reply;
    // ERROR_MORE_DATA goes on, since it comes with partial output that the caller should still
    // get; the call returns FALSE for it at the end.
    if (reply.error != 0 && reply.error != ERROR_MORE_DATA) return failIo(reply.error);

    if (reply.error == 0 && reply.action == kActionMapView) {
        struct stat st {};
        // The file must be at least as large as the mapping, as touching pages past its end raises
        // SIGBUS. The output needs 8 bytes for the address, and a token already in use would lose
        // track of the new view.
        if (passed < 0 || reply.mapBytes == 0 || reply.addressOffset > reply.bytesReturned ||
            reply.bytesReturned - reply.addressOffset < 8 || ::fstat(passed, &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) < reply.mapBytes || object->views().count(reply.viewToken)) {
            return failIo(ERROR_GEN_FAILURE);
        }
        void* view = ::mmap(nullptr, static_cast<std::size_t>(reply.mapBytes), PROT_READ | PROT_WRITE, MAP_SHARED,
                            passed, 0);
        if (view == MAP_FAILED) return failIo(ERROR_NOT_ENOUGH_MEMORY);
        object->views().emplace(reply.viewToken, View{view, static_cast<std::size_t>(reply.mapBytes)});
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(view);
        // The device can't know where the memory lands in this process, so the address is written
        // into its output before that is copied to the caller.
        std::memcpy(output + reply.addressOffset, &address, sizeof address);
    } else if (reply.error == 0 && reply.action == kActionUnmapView) {
        // A token with no view here is passed over, and the call still succeeds.
        auto it = object->views().find(reply.viewToken);
        if (it != object->views().end()) {
            ::munmap(it->second.address, it->second.bytes);
            object->views().erase(it);
        }
    }
    if (reply.bytesReturned) std::memcpy(outBuffer, output, reply.bytesReturned);
    *bytesReturned = reply.bytesReturned;
    if (reply.error != 0) return failIo(reply.error);
    return TRUE;
}

}  // namespace kova::platform
