// Who holds a device node: asked of its running stand-in driver over the world's driver
// control socket ("stats": open device handles, mapped cable views and the first holder's
// process).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device_world_internal.h"
#include "files/drive_paths.h"
#include "kova/platform/devices/device_host.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::pnp::detail {

namespace {

// Finds out whether a client holds a node by sending one command to the running driver and reading
// "key=value" words from its reply. The socket's name comes from the first line of a control file,
// and a failure on the way yields an empty reply, which nodeHolder takes as not held. The holder's
// pid in the reply is then turned into an image name through /proc.
std::string askDriver(const std::string& command) {
    std::ifstream in(worldPath("cable_driver/control"));
    std::string name;
    if (!in || !std::getline(in, name) || name.size() < 2 || name[0] != '@') return {};
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size() - 1, sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data() + 1, n);
    // An abstract socket name starts with a zero byte, left by the zeroed struct, and has no
    // terminator, so the length must be exact: "@abc" gives n = 3 and counts 1 + 3 bytes after the
    // offset.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        device_wire::sendMessage(fd, command.data(), command.size())) {
        std::vector<std::uint8_t> bytes;
        int descriptor = -1;
        if (device_wire::receiveMessage(fd, bytes, descriptor)) reply.assign(bytes.begin(), bytes.end());
        if (descriptor >= 0) ::close(descriptor);
    }
    ::close(fd);
    return reply;
}

long field(const std::string& reply, const std::string& key) {
    std::istringstream words(reply);
    for (std::string word; words >> word;) {
        // Matching with the '=' keeps "view" from finding "views=3". An absent key gives -1.
        if (word.rfind(key + "=", 0) == 0) return std::strtol(word.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace

bool nodeHolder(const DeviceNode& node, std::u16string& holder) {
    holder.clear();
    if (!driverRuns(node)) return false;
    const std::string reply = askDriver("stats");
    if (reply.rfind("ok", 0) != 0) return false;
    const long connections = field(reply, "connections");
    const long views = field(reply, "views");
    // Either count above zero is enough to hold the node; a missing one, -1, counts as none.
    if (connections <= 0 && views <= 0) return false;
    // The holder's image name, as Windows names the vetoing process.
    const long pid = field(reply, "holder");
    char path[4096] = {};
    // readlink adds no terminator, so the name below is built from n.
    const ssize_t n = pid > 0 ? ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1) : -1;
    if (n > 0) {
        const std::string host(path, static_cast<std::size_t>(n));
        std::u16string windows;
        holder = kova::platform::detail::windowsPathOfHost(host, windows) ? windows.substr(windows.find_last_of(u'\\') + 1)
                                                          : widen(host.substr(host.rfind('/') + 1));
    }
    // The node is held even when its holder cannot be named, so the result stays true.
    if (holder.empty()) holder = u"unknown";
    return true;
}

}  // namespace kova::platform::pnp::detail
