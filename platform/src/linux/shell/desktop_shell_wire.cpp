/*
 * Turns lists of strings into length-prefixed frames and back over a stream socket. Sending packs
 * the fields into a body, puts the body's length in front and writes until all of it is out;
 * receiving reads four bytes of length, then exactly that many bytes, and splits them into fields.
 * The same limits hold in both directions and are checked before the body is allocated. After a
 * failure the stream may stand in the middle of a frame, so the connection should not be used
 * further.
 */
#include "shell/desktop_shell_wire.h"

#include <sys/socket.h>

#include <cerrno>

namespace kova::platform::detail {
namespace {

// Lowest byte first: 300 is written as 2C 01 00 00.
void putLength(std::string& out, std::size_t length) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

std::uint32_t getLength(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the peer closed, which is a failure here even when part of the data
        // has arrived.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool encodeShellFields(const std::vector<std::string>& fields, std::string& body) {
    body.clear();
    if (fields.empty() || fields.size() > kShellFieldLimit) return false;
    for (const std::string& field : fields) {
        // The four length bytes count towards the limit, so a single field holds at most 16380
        // bytes.
        if (body.size() + 4 + field.size() > kShellFrameLimit) return false;
        putLength(body, field.size());
        body += field;
    }
    return true;
}

bool decodeShellFields(std::string_view body, std::vector<std::string>& fields) {
    fields.clear();
    if (body.empty() || body.size() > kShellFrameLimit) return false;
    while (!body.empty()) {
        if (body.size() < 4 || fields.size() == kShellFieldLimit) return false;
        const std::uint32_t length = getLength(body);
        body.remove_prefix(4);
        if (length > body.size()) return false;
        fields.emplace_back(body.substr(0, length));
        body.remove_prefix(length);
    }
    return true;
}

bool parseShellNumber(std::string_view text, std::uint32_t& value) {
    // Ten digits suffice for 4294967295 and cannot overflow the 64-bit sum; the range check after
    // the loop refuses values such as 4294967296.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool sendShellFrame(int fd, const std::vector<std::string>& fields) {
    std::string body;
    if (!encodeShellFields(fields, body)) return false;
    std::string frame;
    putLength(frame, body.size());
    frame += body;
    return sendAll(fd, frame.data(), frame.size());
}

bool receiveShellFrame(int fd, std::vector<std::string>& fields) {
    char head[4];
    if (!receiveAll(fd, head, sizeof head)) return false;
    const std::uint32_t length = getLength(std::string_view(head, 4));
    if (length == 0 || length > kShellFrameLimit) return false;
    std::string body(length, '\0');
    if (!receiveAll(fd, body.data(), body.size())) return false;
    return decodeShellFields(body, fields);
}

}  // namespace kova::platform::detail
