// A sink module for the cable driver's playback endpoints: what a render stream plays is
// sent to the stand-in driver, which writes it into the cable's render ring. The module
// keeps the stream's clock itself; without a driver the frames are dropped.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kova/platform/audio/audio_service_host.h"
#include "sim/cable_driver/lib/render_feed.h"

namespace {

// One open render stream. While fd is -1 no driver is connected, and the stream keeps its pace
// without sending.
struct Sink {
    int fd = -1;
    unsigned cable = 0;
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned writesSinceConnect = 0;
    timespec deadline{};
};

void connectFeed(Sink& sink) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const std::string name = kova::sim::renderFeedSocketName();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract socket name: byte 0 of sun_path stays zero, and the address length counts only
    // the bytes in use, since padding would make it another name.
    const std::size_t length = name.size() < sizeof address.sun_path - 1 ? name.size() : sizeof address.sun_path - 1;
    std::memcpy(address.sun_path + 1, name.data(), length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    char hello[64];
    // The first packet gives the stream's shape, for example "feed 3 48000 2"; SOCK_SEQPACKET
    // keeps it apart from the samples.
    const int helloBytes = std::snprintf(hello, sizeof hello, "feed %u %u %u", sink.cable, sink.rate, sink.channels);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::send(fd, hello, static_cast<std::size_t>(helloBytes), MSG_NOSIGNAL) != helloBytes) {
        ::close(fd);
        return;
    }
    sink.fd = fd;
}

void advance(timespec& t, long nanoseconds) {
    t.tv_nsec += nanoseconds;
    // clock_nanosleep refuses a tv_nsec of a full second, so 999000000 + 10000000 becomes 9000000
    // and one more second.
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

void* openSink(const char* device, unsigned sampleRate, unsigned channels, unsigned periodFrames) {
    (void)periodFrames;
    // writeSink divides by the rate, so 0 is refused here. A failed connection, by contrast, does
    // not fail the open.
    if (!device || sampleRate == 0 || channels == 0) return nullptr;
    auto* sink = new (std::nothrow) Sink;
    if (!sink) return nullptr;
    sink->cable = static_cast<unsigned>(std::strtoul(device, nullptr, 10));
    sink->rate = sampleRate;
    sink->channels = channels;
    connectFeed(*sink);
    ::clock_gettime(CLOCK_MONOTONIC, &sink->deadline);
    return sink;
}

int writeSink(void* handle, const float* interleaved, unsigned frames) {
    auto* sink = static_cast<Sink*>(handle);
    if (sink->fd < 0 && ++sink->writesSinceConnect % 100 == 0) connectFeed(*sink);
    if (sink->fd >= 0) {
        const std::size_t bytes = static_cast<std::size_t>(frames) * sink->channels * sizeof(float);
        // A full socket gives EAGAIN: these frames are dropped and the connection is kept, so a
        // slow driver does not hold up the clock.
        if (::send(sink->fd, interleaved, bytes, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            ::close(sink->fd);  // the driver went away
            sink->fd = -1;
        }
    }
    // The stream's clock: one period per write, caught up after a stall.
    advance(sink->deadline, static_cast<long>(static_cast<long long>(frames) * 1000000000LL / sink->rate));
    // The deadline is absolute: 480 frames at 48000 Hz move it on by 10000000 ns however long the
    // send took. If it has already passed, the sleep returns at once and late writes catch up.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // A lag of two seconds or more restarts the clock from now instead of being caught up in a
    // burst.
    if (now.tv_sec > sink->deadline.tv_sec + 1) sink->deadline = now;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &sink->deadline, nullptr);
    return 0;
}

void closeSink(void* handle) {
    auto* sink = static_cast<Sink*>(handle);
    if (sink->fd >= 0) ::close(sink->fd);
    delete sink;
}

const KovaAudioSinkApi kApi = {1, openSink, writeSink, closeSink};

}  // namespace

// Exported unmangled so that a loader can look it up by name; the table is static and is not freed
// by the caller.
extern "C" __attribute__((visibility("default"))) const KovaAudioSinkApi* kova_audio_sink_entry() { return &kApi; }
