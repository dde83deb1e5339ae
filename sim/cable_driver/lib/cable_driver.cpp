// Command language (one line; replies "ok key=value ..." or "error <reason>"):
//   ping | quit | stats | violations
//   cable <n> [format= rate= channels= ring= offset= block= render=off:size capture=off:size]
//       recreates cable n's block (default: float stereo 48000 Hz, 65536-byte rings at 256)
//   override <n> [render=fmt:rate:ch] [capture=fmt:rate:ch]     (0:0:0 clears)
//   set <n> <field>=<value> ...          raw header write (any field; hostile tests)
//   invalidate <n> magic|abi|cable       rewrites the header in place while mapped
//   map-mode <n> normal|short=<bytes>|null|size=<bytes>
//   lease-busy on|off                    MAP_BUFFER of cable 0 refused with 5 while another handle maps it
//   fault code=<code> [cable=<n>] error=<e> [count=<k>]  |  fault clear
//   open-fault error=<e> [count=<k>] [path=<text>]   path: only opens of paths that contain the text
//                                                      (case-insensitive); a second one with its own path adds to the first
//   status-mode ok|fail=<e>|short=<bytes> [version=<v>] [build=<d>] [shm=<v>] [status=<v>] [caps=<bits>]
//   pool normal | pool count=<n> [dup=<cable>:<flow>] [unterminated=<i>] [empty=<i>] [cable=<i>:<value>]
//        [short=<bytes>]                  the GET_ENDPOINT_POOL reply
//   fault ... [flow=<f>]                 SET_ENDPOINT_VISIBLE faults may name one flow
//   publish control|ks|{guid} <entry> <path> [device=<instance id>]  |  withdraw control|ks|{guid} <entry>
//   render-start <n> [source=markers|silence|tone:<hz>|wav:<path>] [manual=1] [speed=] [ppm=]
//                [block=<frames>] [flow=1] [loop=1] [restart=<minMs>:<maxMs>]
//   render-stop|render-pause|render-resume <n>   render-write <n> frames=<f>
//   capture-start <n> [manual=1] [speed=] [ppm=] [verify=1] [readpos=<bytes>] [record=<wav path>]
//                 [restart=<minMs>:<maxMs>]
//   capture-stop <n>   capture-consume <n> frames=<f>
//   info <n>   wake <n>   last-signal <n>   (steady-clock time and count of the render wake signals)
// Numbers may be decimal or 0x hexadecimal.
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_host.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/cable_driver/lib/cable_block.h"
#include "sim/cable_driver/lib/markers.h"
#include "sim/cable_driver/lib/recorded_take.h"
#include "sim/cable_driver/lib/render_feed.h"
#include "sim/cable_driver/lib/wav_file.h"

namespace kova::sim {

// Plays the driver's part for ten simulated cables: it owns their shared blocks, answers clients
// over local sockets and streams audio through the rings as applications would. A service thread
// receives device requests, text commands and feed packets, while a clock thread ticks to write
// due render frames and drain due capture frames. Both threads, and command() on the caller's
// thread, change the same cables, connections and faults under one mutex. start() binds the
// sockets and builds the blocks before it publishes interfaces and launches the threads; stop()
// joins the threads before it frees what they use.
const char16_t kControlInterfacePath[] = u"\\\\?\\ROOT#MEDIA#0000#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl";
const char16_t kKsRenderInterfacePath[] = u"\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\KovaWaveRender";
const char16_t kKsCaptureInterfacePath[] =
    u"\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\KovaWaveCapture";

// Derives a path from the device's instance id by turning its backslashes into '#', since a
// backslash in the path separates the interface part from the trailing name. ROOT\MEDIA\0000 thus
// yields the same strings as the constants above. `capture` counts only when `control` is false.
std::u16string interfacePathFor(const std::u16string& instanceId, bool control, bool capture) {
    std::u16string key = instanceId;
    for (char16_t& unit : key) {
        if (unit == u'\\') unit = u'#';
    }
    if (control) return u"\\\\?\\" + key + u"#{a3f2b8c1-7d4e-4f5a-9b2c-1e8d6f3a4b5c}\\KovaControl";
    return u"\\\\?\\" + key + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" +
           (capture ? u"KovaWaveCapture" : u"KovaWaveRender");
}

// Holds one line, "@" followed by the control socket's name, which is how a client finds the
// command channel. start() writes it after the blocks exist, and stop() removes it if the driver
// had started.
std::string driverControlFile() { return platform::worldPath("cable_driver/control"); }
std::string driverEndpointStateFile() { return platform::worldPath("cable_driver/endpoints"); }
std::string driverVisibilityLogFile() { return platform::worldPath("cable_driver/visibility"); }

// Parses the records that appendVisibilityRecord adds, four words each: "show 3 1 4242" is cable
// 3, direction 1, shown by process 4242. A verb other than "show" reads as a hide. Reading ends at
// the first record that does not parse, and a file that cannot be opened gives an empty list.
std::vector<VisibilityRequest> readVisibilityLog() {
    std::vector<VisibilityRequest> requests;
    std::ifstream in(driverVisibilityLogFile());
    std::string verb;
    VisibilityRequest request;
    while (in >> verb >> request.cable >> request.direction >> request.pid) {
        request.show = verb == "show";
        requests.push_back(request);
    }
    return requests;
}

namespace {

using namespace platform::device_wire;
using Clock = std::chrono::steady_clock;

constexpr platform::GUID kControlClass = {0xA3F2B8C1, 0x7D4E, 0x4F5A, {0x9B, 0x2C, 0x1E, 0x8D, 0x6F, 0x3A, 0x4B, 0x5C}};
constexpr platform::GUID kKsAudioClass = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

constexpr std::uint32_t kMap = 0x226000, kUnmap = 0x22A004, kStatus = 0x226010, kRegister = 0x22A014,
                        kUnregister = 0x22A018, kVisible = 0x22A01C, kFriendlyName = 0x22A024, kPool = 0x226020;
// The pool reply is a 4-byte count followed by 20 entries of 140 bytes: 4 + 20 * 140 = 2804. An
// entry is 12 bytes of numbers and a name of 64 UTF-16 units (128 bytes). poolReply relies on
// these sums for its offsets.
constexpr std::uint32_t kPoolBytes = 2804, kPoolEntryBytes = 140;

constexpr std::uint32_t kErrInvalidFunction = 1, kErrInvalidHandle = 6, kErrInvalidParameter = 87,
                        kErrInsufficientBuffer = 122;

// `ok` reports the outcome, because 0 is a valid value as well as the result on failure. The whole
// text must be used up, so "12x" fails, and so does a value beyond 64 bits. The sign is taken off
// first and the result negated, so "-1" comes back as 0xFFFFFFFFFFFFFFFF; callers cast it to
// std::int64_t to get -1 again.
std::uint64_t parseNumber(const std::string& text, bool& ok) {
    ok = false;
    if (text.empty()) return 0;
    char* end = nullptr;
    const bool negative = text[0] == '-';
    // strtoull reports overflow through errno and leaves errno alone on success, so a stale value
    // from an earlier call would otherwise look like a failure here.
    errno = 0;
    const unsigned long long v = std::strtoull(negative ? text.c_str() + 1 : text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0') return 0;
    ok = true;
    return negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(v)) : v;
}

// A 64-bit FNV-1a hash of the simulation root. It goes into the socket names, so that drivers of
// different worlds can run side by side on one machine while two drivers of the same world collide
// on the name.
std::string worldHash() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : platform::simRoot()) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Opens a listening socket in Linux's abstract namespace, where the name is not a file and
// disappears with the socket. SOCK_SEQPACKET keeps message boundaries, so one receive gives one
// request or command. Returns -1 on failure, among others when the name is already bound, which is
// how start() notices another driver.
int listenOn(const std::string& abstractName) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name starts at the second byte: the leading zero byte is what makes the address
    // abstract.
    std::memcpy(address.sun_path + 1, abstractName.data(), std::min(abstractName.size(), sizeof address.sun_path - 1));
    // In an abstract address each byte within the length belongs to the name, so the length has to
    // end exactly after it. Passing sizeof address would bind a name padded with zeros, and a
    // client using the exact length could not reach it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                               std::min(abstractName.size(), sizeof address.sun_path - 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes beside the target and renames over it. rename replaces the target in one step within a
// file system, so a process reading the path sees either the old content or the complete new one,
// not a half-written file.
bool writeFileAtomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Makes a text fit into one space-separated word of the endpoint state file. Control characters,
// spaces, DEL and '%' itself become %XX, so "A b%" is written as "A%20b%25". Bytes from 0x80 up
// pass through unchanged, which keeps UTF-8 readable.
std::string escaped(const std::string& utf8) {
    std::string out;
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct Geometry {
    std::uint32_t blockBytes = 0;
    std::uint32_t renderOffset = 0, renderSize = 0, captureOffset = 0, captureSize = 0;
    // Both rings must have a size, start behind the header and end within the block. The sums are
    // made in 64 bits, since offset plus size of two 32-bit values could wrap and pass. With the
    // defaults the render ring covers 256 to 65792 and the capture ring 65792 to 131328, the
    // block's exact end. Overlapping rings are not refused.
    bool ringsUsable() const {
        auto inside = [&](std::uint64_t o, std::uint64_t s) {
            return s != 0 && o >= kHeaderBytes && o + s <= blockBytes;
        };
        return inside(renderOffset, renderSize) && inside(captureOffset, captureSize);
    }
};

// Settings of the "cable" command. They stay with the cable, so a value left out of a later
// command keeps what an earlier one set; the explicit geometry is the exception and is dropped by
// each such command.
struct CableConfig {
    std::uint32_t format = 3, rate = 48000, channels = 2;
    std::uint32_t ringBytes = 65536, ringOffset = 256;
    Geometry explicitGeometry;  // used when blockBytes != 0
};

enum class Source { Markers, Silence, Tone, Wav, Feed };

// State of the simulated application that plays into a cable. "render-start" replaces it whole,
// whereas startRender resets just the per-generation part, so the source, speed and restart range
// survive a scheduled restart.
struct Playback {
    bool running = false, manual = false, paused = false, flow = false, loop = false, finished = false;
    double speed = 1.0, ppm = 0.0;
    std::uint32_t blockFrames = 0;
    Source source = Source::Markers;
    double toneHz = 440.0, phase = 0.0;
    WavAudio wav;
    std::size_t wavFrame = 0;
    std::uint64_t frame = 0;  // frames written in this generation
    // Pacing works from `base` and `producedSinceBase`: due() computes the frames owed since
    // `base` and subtracts those already produced. The two must be reset together, otherwise the
    // writer owes or skips a burst.
    Clock::time_point base;
    std::uint64_t producedSinceBase = 0;
    std::uint32_t restartMinMs = 0, restartMaxMs = 0;
    Clock::time_point nextRestart;
};

// A stopped recording's take, written to its file once the driver's mutex is released.
struct PendingTake {
    // The samples are moved here out of the recording, so writing the file needs nothing from the
    // cable and the cable can start a new recording meanwhile.
    std::string path;
    std::uint32_t rate = 0, channels = 0;
    RecordedTake recorded;
};

// State of the simulated application that records from a cable. `consumed` and `underrun` count
// over the whole recording, while `consumedSinceBase` is pacing state that startCapture sets back
// to 0 on a restart.
struct Recording {
    bool running = false, manual = false, verify = false;
    double speed = 1.0, ppm = 0.0;
    // Placed into the header at each start of the capture side, scheduled restarts included. A
    // value other than 0 lets a test begin at an arbitrary ring position.
    std::int64_t startReadPos = 0;
    std::uint64_t consumed = 0, underrun = 0, markerErrors = 0;
    bool haveLast = false;
    std::uint32_t last = 0;
    RecordedTake recorded;
    std::uint32_t recordedChannels = 0, recordedRate = 0;
    std::string recordPath;
    Clock::time_point base;
    std::uint64_t consumedSinceBase = 0;
    std::uint32_t restartMinMs = 0, restartMaxMs = 0;
    Clock::time_point nextRestart;
};

enum class MapMode { Normal, Short, Null, Size };

// One cable and the two applications on it. Ring offsets and sizes come from `geometry`, not from
// the header, so rewriting a ring field with "set" changes what clients read but not where the
// driver copies. The sample formats, in contrast, are read from the block each time.
struct Cable {
    CableConfig config;
    Geometry geometry;
    int memfd = -1;
    std::uint8_t* block = nullptr;
    std::size_t mappedBytes = 0;
    std::map<std::uint32_t, std::uint64_t> shadow;  // driver-owned field offset -> last value written
    MapMode mapMode = MapMode::Normal;
    std::uint32_t mapArgument = 0;
    Playback play;
    Recording rec;
    std::uint32_t visible[2] = {1, 1};
    // A render stream of the cable's playback endpoint (see render_feed.h): its socket and
    // the frames it sent that the render ring has not taken yet.
    int feedFd = -1;
    std::uint32_t feedChannels = 0;
    std::uint32_t feedRate = 0;
    // Interleaved samples with `feedChannels` per frame. Removing a part of a frame would shift
    // the channels for the rest of the queue, so both places that trim it remove whole frames.
    std::deque<float> feedSamples;
};

struct Fault {
    std::uint32_t code;
    std::int64_t cable;  // -1 = any
    std::uint32_t error;
    std::int64_t remaining;  // -1 = always
    std::int64_t flow = -1;  // SET_ENDPOINT_VISIBLE: -1 = either
};

// How GET_ENDPOINT_POOL answers: render cables 0-9 then capture cables 0-9, changed by the knobs.
struct PoolShape {
    // The number announced in the reply's first field. The 20 entries are laid out whatever it
    // says, so a test can announce more or fewer than are there.
    std::uint32_t count = 20;
    std::int64_t dupCable = -1, dupFlow = -1;  // the last entry becomes this pair
    std::int64_t unterminated = -1, empty = -1;
    std::int64_t cableEntry = -1;
    std::uint32_t cableValue = 0;
    std::int64_t shortBytes = -1;
};

// One open device handle of a client. It owns its socket and the duplicated event descriptors and
// closes them on destruction. The driver keeps connections behind unique_ptr, so growth of the
// list moves pointers and not objects whose destructor closes descriptors.
struct Connection {
    int fd = -1;
    int peer = 0;  // the process that opened the device
    bool opened = false;
    // Tokens of the views handed out, by cable, in the order they were mapped. An unmap takes the
    // newest one back, and an entry with an empty list means the client no longer holds that
    // cable.
    std::map<std::uint32_t, std::vector<std::uint64_t>> views;
    // Indexed by cable and side, 0 for render and 1 for capture; -1 means that no event is
    // registered.
    int events[kCables][2];
    Connection() {
        for (auto& cable : events) cable[0] = cable[1] = -1;
    }
    ~Connection() {
        for (auto& cable : events) {
            for (int fd2 : cable) {
                if (fd2 >= 0) ::close(fd2);
            }
        }
        if (fd >= 0) ::close(fd);
    }
};

using Args = std::map<std::string, std::string>;

}  // namespace

// The methods below, from put to dispatch, take no lock themselves and expect `mutex` to be held
// once the threads run. The locking is done by run, clockLoop, serviceLoop and serveFeed. The
// mutex is not recursive, so a method that runs under it must not call run. start() may call
// createBlock without it, because the threads do not exist yet.
struct CableDriver::Impl {
    std::mutex mutex;
    std::optional<PendingTake> pendingTake;  // set by capture-stop under the mutex
    std::condition_variable clockWake;  // a side starts streaming, or the driver stops
    DriverOptions options;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> quit{false};
    int wake = -1;  // eventfd that interrupts the service loop
    int deviceListen = -1, controlListen = -1, feedListen = -1;
    std::vector<int> feeds;  // accepted feed sockets, with or without their greeting
    std::string deviceSocket, controlSocket;
    std::thread service, clock;
    Cable cables[kCables];
    std::vector<std::unique_ptr<Connection>> devices;
    std::vector<int> controls;
    std::vector<Fault> faults;
    std::uint32_t openError = 0;
    std::int64_t openRemaining = 0;
    struct PathOpenFault {
        std::string path;  // lower case
        std::uint32_t error;
        std::int64_t remaining;
    };
    std::vector<PathOpenFault> pathOpenFaults;
    enum class StatusMode { Ok, Fail, Short } statusMode = StatusMode::Ok;
    std::uint32_t statusArgument = 0;
    std::uint32_t version = 0;
    std::uint32_t loadedBuild = 0, shmAbi = 3, statusAbi = 3, capabilities = 1;
    PoolShape pool;
    bool leaseBusy = false;
    std::map<std::string, std::uint64_t> counters;
    std::map<std::u16string, std::u16string> names;
    std::vector<std::string> violations;
    std::uint32_t nextGeneration = 1;
    std::uint64_t nextToken = 1;
    // A fixed seed, so the same order of draws gives the same restart delays in each run.
    std::mt19937 random{12345};
    // Buffers shared by the cables and by both directions to avoid an allocation per tick. Their
    // content is valid only until the next writeRender or consumeCapture, which the mutex keeps
    // apart.
    std::vector<std::uint8_t> scratch;
    std::vector<float> floats;
    Clock::time_point lastSignal[kCables][2] = {};
    std::uint64_t signals[kCables][2] = {};
    struct Published {
        platform::GUID cls;
        std::string entry;
    };
    std::vector<Published> published;

    // ---- blocks -------------------------------------------------------------------------

    void put(Cable& c, std::uint32_t offset, std::uint64_t value, std::uint32_t width) {
        // Writes of the driver to a header go through here. One that would pass the block's end is
        // dropped, as a test may ask for a block smaller than the header.
        if (!c.block || offset + width > c.mappedBytes) return;
        if (width == 8) {
            store64(c.block, offset, static_cast<std::int64_t>(value));
        } else {
            store32(c.block, offset, static_cast<std::uint32_t>(value));
        }
        // Remembering the driver's own writes is what lets checkOwnership tell them from a
        // client's. A store that bypassed put would be reported as a violation. Fields owned by
        // the engine are left out, as they change without the driver.
        if (const HeaderField* f = fieldAt(offset); f && f->owner == Owner::Driver) c.shadow[offset] = value;
    }
    void put32(Cable& c, std::uint32_t offset, std::uint32_t value) { put(c, offset, value, 4); }
    void put64(Cable& c, std::uint32_t offset, std::int64_t value) { put(c, offset, static_cast<std::uint64_t>(value), 8); }
    // Reads 0 when there is no block or the field lies outside it, so callers need no check of
    // their own.
    std::uint32_t get32(const Cable& c, std::uint32_t offset) const {
        return (c.block && offset + 4 <= c.mappedBytes) ? load32(c.block, offset) : 0;
    }
    std::int64_t get64(const Cable& c, std::uint32_t offset) const {
        return (c.block && offset + 8 <= c.mappedBytes) ? load64(c.block, offset) : 0;
    }

    // Looks for a field that starts exactly at `offset`. An offset without a named field gives
    // null, and put then records no shadow for it.
    static const HeaderField* fieldAt(std::uint32_t offset) {
        std::size_t count = 0;
        const HeaderField* fields = headerFields(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].offset == offset) return &fields[i];
        }
        return nullptr;
    }

    // A block is released when the driver stops and when a cable's block is made anew: the
    // views clients still hold die with it, as the real driver's sections do.
    void releaseBlock(Cable& c) {
        // The teardown needs both the mapping and the descriptor, so it comes before the unmap and
        // the close. Safe to repeat on a cable that has no block, since each step tests for it.
        if (c.block) tearDownBlock(c.block, c.mappedBytes, c.memfd);
        if (c.block) ::munmap(c.block, c.mappedBytes);
        if (c.memfd >= 0) ::close(c.memfd);
        c.block = nullptr;
        c.memfd = -1;
        c.mappedBytes = 0;
        // The remembered values belong to the old block. Left in place, they would be compared
        // with the fresh header and reported as overwritten.
        c.shadow.clear();
    }

    // Replaces a cable's block by a new one and resets the streams on it, which is why a "cable"
    // command ends a running playback or recording. The old block is gone before the new one is
    // tried: on failure the cable stays without a block, map requests are refused and the cable
    // commands answer "error no block".
    bool createBlock(std::uint32_t index, std::string& error) {
        Cable& c = cables[index];
        c.play = Playback{};
        c.rec = Recording{};
        releaseBlock(c);
        Geometry g;
        if (c.config.explicitGeometry.blockBytes != 0) {
            g = c.config.explicitGeometry;
        } else {
            // Puts the two rings back to back behind the header. With the defaults this gives
            // capture at 256 + 65536 = 65792 and a block of 65792 + 65536 = 131328 bytes.
            g.renderOffset = c.config.ringOffset;
            g.renderSize = c.config.ringBytes;
            g.captureOffset = c.config.ringOffset + c.config.ringBytes;
            g.captureSize = c.config.ringBytes;
            g.blockBytes = g.captureOffset + g.captureSize;
        }
        // Accepts up to 64 MiB, that size included. The geometry of the rings is not judged here,
        // so a test can build a block whose header describes unusable rings; the streaming methods
        // ask ringsUsable themselves.
        if (g.blockBytes == 0 || g.blockBytes > (64u << 20)) {
            error = "block size";
            return false;
        }
        const std::string name = "kova-cable-" + std::to_string(index);
        c.memfd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        // A new memfd has no length, and touching a mapping beyond the file's end raises SIGBUS,
        // so it is sized before it is mapped. The added bytes read as zeros.
        if (c.memfd < 0 || ::ftruncate(c.memfd, g.blockBytes) != 0) {
            error = "memfd";
            releaseBlock(c);
            return false;
        }
        void* p = ::mmap(nullptr, g.blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, c.memfd, 0);
        if (p == MAP_FAILED) {
            error = "mmap";
            releaseBlock(c);
            return false;
        }
        c.block = static_cast<std::uint8_t*>(p);
        // Must be set before the first put below, which drops each write that does not fit into
        // `mappedBytes`.
        c.mappedBytes = g.blockBytes;
        c.geometry = g;
        put32(c, off::magic, kMagic);
        put32(c, off::abiVersion, kAbi);
        put32(c, off::cable, index);
        put32(c, off::format, c.config.format);
        put32(c, off::sampleRate, c.config.rate);
        put32(c, off::channels, c.config.channels);
        put32(c, off::renderRingOffset, g.renderOffset);
        put32(c, off::renderRingSize, g.renderSize);
        put32(c, off::captureRingOffset, g.captureOffset);
        put32(c, off::captureRingSize, g.captureSize);
        // The pages are already zero, but writing the zeros still matters: put enters the
        // driver-owned fields into the shadow, and only fields found there are watched for foreign
        // writes.
        put32(c, off::renderActive, 0);
        put32(c, off::captureActive, 0);
        put64(c, off::renderWritePos, 0);
        put64(c, off::renderReadPos, -1);  // not placed yet
        put32(c, off::renderGeneration, 0);
        put64(c, off::captureReadPos, 0);
        put32(c, off::captureGeneration, 0);
        for (std::uint32_t o : {off::renderFormatOverride, off::renderRateOverride, off::renderChannelsOverride,
                                off::captureFormatOverride, off::captureRateOverride, off::captureChannelsOverride}) {
            put32(c, o, 0);
        }
        return true;
    }

    // Compares the remembered driver-owned values with the block and records a violation such as
    // "cable3.renderWritePos" for each difference. The comparison runs on each tick and before
    // "violations" answers.
    void checkOwnership(Cable& c, std::uint32_t index) {
        if (!c.block) return;
        for (auto& [offset, value] : c.shadow) {
            const HeaderField* f = fieldAt(offset);
            if (!f || offset + f->width > c.mappedBytes) continue;
            const std::uint64_t now = loadField(c.block, *f);
            if (now != value) {
                violations.push_back("cable" + std::to_string(index) + "." + f->name);
                // Adopts the foreign value, so one overwrite is reported once and not again on
                // each tick. A position adopted here is also the one the streams continue from,
                // because they take their positions from the shadow.
                value = now;
            }
        }
    }

    // ---- applications ---------------------------------------------------------------------

    std::uint32_t newGeneration() {
        // One counter serves all cables and both sides, so two streams started in turn do not
        // share a number. It skips 0 when it wraps, since 0 is what a fresh block holds before a
        // stream has started.
        const std::uint32_t g = nextGeneration++;
        if (nextGeneration == 0) nextGeneration = 1;
        return g;
    }

    // Wakes the clients waiting on one side of a cable, 0 for render and 1 for capture. The time
    // and count are kept even when no client has registered, as "last-signal" reports them.
    void signal(std::uint32_t cable, int side) {
        lastSignal[cable][side] = Clock::now();
        ++signals[cable][side];
        for (auto& d : devices) {
            if (d->events[cable][side] >= 0) {
                // Adds 1 to the client's event counter. The result is ignored because a full
                // counter is already signalled.
                const std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = ::write(d->events[cable][side], &one, sizeof one);
            }
        }
    }

    std::uint32_t renderSize(const Cable& c) const { return c.geometry.renderSize; }

    // Begins a new generation of the playback. The side is marked inactive first, then generation
    // and write position change, and it becomes active last, so a reader that checks the active
    // field does not take a new generation together with the old position for a running stream.
    void startRender(Cable& c) {
        put32(c, off::renderActive, 0);
        put32(c, off::renderGeneration, newGeneration());
        put64(c, off::renderWritePos, 0);
        put32(c, off::renderActive, 1);
        c.play.running = true;
        clockWake.notify_all();
        c.play.paused = false;
        c.play.finished = false;
        // Marker numbering and a wav source begin again with the generation. The tone's phase is
        // left alone and carries on.
        c.play.frame = 0;
        c.play.wavFrame = 0;
        c.play.base = Clock::now();
        c.play.producedSinceBase = 0;
        scheduleRestart(c.play.restartMinMs, c.play.restartMaxMs, c.play.nextRestart);
    }

    // The capture counterpart of startRender with the same order of writes. It clears `haveLast`,
    // so the first marker of the new generation is accepted whatever its number and a restart does
    // not count as a marker error.
    void startCapture(Cable& c) {
        put32(c, off::captureActive, 0);
        put32(c, off::captureGeneration, newGeneration());
        put64(c, off::captureReadPos, c.rec.startReadPos);
        put32(c, off::captureActive, 1);
        c.rec.running = true;
        clockWake.notify_all();
        c.rec.haveLast = false;
        c.rec.base = Clock::now();
        c.rec.consumedSinceBase = 0;
        scheduleRestart(c.rec.restartMinMs, c.rec.restartMaxMs, c.rec.nextRestart);
    }

    // Picks the time of the next restart; a maximum of 0 leaves restarts off. A maximum below the
    // minimum is raised to it, as the distribution needs an ordered range. The extra 0 to 999
    // microseconds keep restarts off whole milliseconds: restart=50:200 gives between 50.000 and
    // 200.999 ms.
    void scheduleRestart(std::uint32_t minMs, std::uint32_t maxMs, Clock::time_point& next) {
        if (maxMs == 0) return;
        std::uniform_int_distribution<std::uint32_t> d(minMs, std::max(minMs, maxMs));
        next = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(d(random)) * 1000 +
                                                        static_cast<std::int64_t>(random() % 1000));
    }

    // Writes up to `frames` frames of the playback source; returns the frames written.
    std::uint64_t writeRender(std::uint32_t index, std::uint64_t frames, bool respectFlow) {
        // Returns 0 when the rings or the format cannot be used, since a client or a "set" may
        // have put anything into the header. The write position comes from the shadow and not from
        // the block, so a foreign value counts only after checkOwnership has adopted it.
        Cable& c = cables[index];
        if (!c.block || !c.geometry.ringsUsable()) return 0;
        const SideFormat fmt = renderFormatOf(c.block);
        if (!fmt.usable()) return 0;
        const std::uint32_t fb = fmt.frameBytes();
        const std::uint32_t size = renderSize(c);
        const std::int64_t w = static_cast<std::int64_t>(c.shadow[off::renderWritePos]);
        if (respectFlow && c.play.flow) {
            // Stay a margin behind the reader so that the writer never laps it.
            const bool acked = get32(c, off::renderAckGeneration) == get32(c, off::renderGeneration);
            std::int64_t r = acked ? get64(c, off::renderReadPos) : 0;
            // A negative position means the reader is not placed yet and counts as 0. One ahead of
            // the writer, once acknowledged, counts as equal to it, which keeps the distance below
            // from turning negative.
            if (r < 0 || r > w) r = acked && r > w ? w : 0;
            // Three quarters of the ring may be filled. For a 65536-byte ring with 16384 bytes
            // unread the room is 65536 - 16384 - 16384 = 32768 bytes, or 4096 frames of 8 bytes. A
            // partial frame is rounded away.
            const std::int64_t room = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(size / 4) - (w - r);
            frames = std::min<std::uint64_t>(frames, room > 0 ? static_cast<std::uint64_t>(room) / fb : 0);
        }
        std::uint64_t written = 0;
        while (written < frames) {
            // Works in pieces of at most half a ring, so one copy does not overwrite itself even
            // if more than a ring of frames is asked for. A 65536-byte ring of 8-byte frames gives
            // 8192 / 2 = 4096 frames a piece.
            std::uint32_t chunk =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - written, std::max(1u, size / fb / 2)));
            // Sized before produce is called, because produce encodes straight into it.
            scratch.resize(static_cast<std::size_t>(chunk) * fb);
            chunk = produce(c, fmt, chunk);
            if (chunk == 0) break;
            const std::size_t bytes = static_cast<std::size_t>(chunk) * fb;
            ringWrite(c.block + c.geometry.renderOffset, size, w + static_cast<std::int64_t>(written * fb), scratch.data(),
                      bytes);
            written += chunk;
            // The position moves after the bytes are in the ring. The other way round, a reader
            // could follow it into data not yet written.
            put64(c, off::renderWritePos, w + static_cast<std::int64_t>(written * fb));
            if (c.play.finished) break;
        }
        // One wake for the whole call rather than one per piece, and none when nothing was
        // written.
        if (written) signal(index, 0);
        return written;
    }

    // Fills `scratch` with up to `frames` frames of the source in the side's format; fewer
    // when a file ends. Returns the frames produced.
    std::uint32_t produce(Cable& c, const SideFormat& fmt, std::uint32_t frames) {
        // Converts the source to the channels and sample format of the side at the moment. The
        // markers are encoded directly from the running frame number; the other sources pass
        // through `floats` and the sample codec.
        Playback& p = c.play;
        if (p.source == Source::Markers) {
            encodeMarkerFrames(p.frame, frames, fmt.channels, fmt.format, scratch.data());
            p.frame += frames;
            return frames;
        }
        // Starts from silence, so a source that fills only some frames or channels needs no code
        // for the rest. The Silence source has no branch below for that reason.
        floats.assign(static_cast<std::size_t>(frames) * fmt.channels, 0.0f);
        if (p.source == Source::Tone) {
            const double step = 2.0 * std::numbers::pi * p.toneHz / std::max(1u, fmt.rate);
            for (std::uint32_t f = 0; f < frames; ++f) {
                const float v = static_cast<float>(0.5 * std::sin(p.phase));
                // Keeping the phase between calls joins the pieces without a jump, and wrapping it
                // at a full turn keeps it small, so precision does not fade over a long run.
                p.phase = std::fmod(p.phase + step, 2.0 * std::numbers::pi);
                for (std::uint32_t ch = 0; ch < fmt.channels; ++ch) floats[f * fmt.channels + ch] = v;
            }
        } else if (p.source == Source::Feed && c.feedChannels) {
            // What the stream sent, silence where it has not kept up.
            const std::size_t available = c.feedSamples.size() / c.feedChannels;
            for (std::uint32_t f = 0; f < frames && f < available; ++f) {
                for (std::uint32_t ch = 0; ch < fmt.channels; ++ch) {
                    // Equal channel numbers map straight through, and a mono feed goes to all
                    // channels. For the rest the index is set to feedChannels, one past the end,
                    // which the next line turns into silence: with a stereo feed into four
                    // channels, channels 2 and 3 stay at 0.
                    const std::uint32_t from = ch < c.feedChannels ? ch : (c.feedChannels == 1 ? 0 : c.feedChannels);
                    floats[f * fmt.channels + ch] = from < c.feedChannels ? c.feedSamples[f * c.feedChannels + from] : 0.0f;
                }
            }
            c.feedSamples.erase(c.feedSamples.begin(),
                                c.feedSamples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(frames, available) *
                                                                                    c.feedChannels));
        } else if (p.source == Source::Wav && p.wav.channels) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                if (p.wavFrame >= p.wav.frames()) {
                    // At the end of the file the piece is cut to the frames already filled. If the
                    // file ends exactly with a piece, the next call finds that out and returns 0.
                    // The test for an empty file keeps a looping playback from reading a frame
                    // that does not exist.
                    if (!p.loop || p.wav.frames() == 0) {
                        p.finished = true;
                        frames = f;
                        break;
                    }
                    p.wavFrame = 0;
                }
                const float* in = &p.wav.samples[p.wavFrame * p.wav.channels];
                for (std::uint32_t ch = 0; ch < fmt.channels; ++ch) {
                    float v = 0.0f;
                    if (ch < p.wav.channels) {
                        v = in[ch];
                    } else if (p.wav.channels == 1 && ch == 1) {
                        // A mono file is heard on the first two channels; channels the file does
                        // not have stay silent otherwise.
                        v = in[0];
                    }
                    floats[f * fmt.channels + ch] = v;
                }
                ++p.wavFrame;
            }
        }
        encodeSamples(floats.data(), static_cast<std::size_t>(frames) * fmt.channels, fmt.format, scratch.data());
        p.frame += frames;
        return frames;
    }

    // Consumes up to `frames` frames of what the engine published; returns them. A recorder on
    // the device clock (`onClock`) is handed silence for what the engine had not written, as a
    // real capture endpoint hands its application a packet every period: its take lasts as
    // long as it ran, whatever the engine delivered.
    std::uint64_t consumeCapture(std::uint32_t index, std::uint64_t frames, bool onClock = false) {
        // Like the render side, this takes its own position from the shadow and gives up with 0 on
        // an unusable ring or format. The engine's write position is used only after the engine
        // has acknowledged this generation; until then nothing is available.
        Cable& c = cables[index];
        if (!c.block || !c.geometry.ringsUsable()) return 0;
        const SideFormat fmt = captureFormatOf(c.block);
        if (!fmt.usable()) return 0;
        const std::uint32_t fb = fmt.frameBytes();
        const std::uint32_t size = c.geometry.captureSize;
        const std::int64_t r = static_cast<std::int64_t>(c.shadow[off::captureReadPos]);
        std::uint64_t available = 0;
        if (get32(c, off::captureAckGeneration) == get32(c, off::captureGeneration)) {
            const std::int64_t w = get64(c, off::captureWritePos);
            // A write position behind the reader holds nothing new; more than a ring is capped.
            if (w > r) available = static_cast<std::uint64_t>(std::min<std::int64_t>(w - r, size)) / fb;
        }
        const std::uint64_t take = std::min(frames, available);
        Recording& rec = c.rec;
        // A take has one rate and one channel count for all its samples, so it is set up again
        // when the side's format has changed since the last call.
        if (rec.recordedChannels != fmt.channels || rec.recordedRate != fmt.rate) {
            rec.recordedChannels = fmt.channels;
            rec.recordedRate = fmt.rate;
            rec.recorded.reset(fmt.rate, fmt.channels);
        }
        if (take) {
            const std::size_t bytes = static_cast<std::size_t>(take) * fb;
            scratch.resize(bytes);
            ringRead(c.block + c.geometry.captureOffset, size, r, scratch.data(), bytes);
            floats.resize(static_cast<std::size_t>(take) * fmt.channels);
            decodeSamples(scratch.data(), floats.size(), fmt.format, floats.data());
            if (rec.verify) {
                for (std::uint64_t f = 0; f < take; ++f) {
                    const auto k = markerFrame(&floats[f * fmt.channels], fmt.channels);
                    // Counts a frame that is not a marker, or one that does not follow the last
                    // marker; the modulus lets the numbering wrap. After 7, a 9 is one error and
                    // the 10 behind it is fine, since `last` moves to each marker seen. A frame
                    // without a marker leaves `last` as it was.
                    if (!k || (rec.haveLast && *k != (rec.last + 1) % kMarkerModulus)) ++rec.markerErrors;
                    if (k) {
                        rec.last = *k;
                        rec.haveLast = true;
                    }
                }
            }
            rec.recorded.append(floats.data(), floats.size());
            // Advances the position after the samples have been copied out: once it moves, the
            // engine may reuse that space. The signal then tells waiting clients that there is
            // room.
            put64(c, off::captureReadPos, r + static_cast<std::int64_t>(bytes));
            signal(index, 1);
        }
        if (onClock && take < frames) {
            floats.assign(static_cast<std::size_t>(frames - take) * fmt.channels, 0.0f);
            rec.recorded.append(floats.data(), floats.size());
        }
        // Silence handed to a recorder is counted as underrun and not as consumed, so "info" shows
        // how much the engine really delivered.
        rec.consumed += take;
        rec.underrun += frames - take;
        return take;
    }

    // Frames owed since `base`, less those done. After half a second at 48000 Hz with ppm=100 the
    // total is 24000 * 1.0001 = 24002.4, cut to 24002; with 23520 done, 482 are due. Computing
    // from the start time instead of adding up ticks means that late ticks and rounding do not
    // accumulate.
    static std::uint64_t due(Clock::time_point base, std::uint32_t rate, double speed, double ppm, std::uint64_t done) {
        const double seconds = std::chrono::duration<double>(Clock::now() - base).count();
        const double total = seconds * rate * speed * (1.0 + ppm * 1e-6);
        const auto whole = static_cast<std::uint64_t>(total > 0 ? total : 0);
        return whole > done ? whole - done : 0;
    }

    // One step of the driver's clock over all cables, called with the mutex held. Scheduled
    // restarts come before the transfer, so frames due in the same tick already belong to the new
    // generation.
    void tick() {
        const auto now = Clock::now();
        for (std::uint32_t i = 0; i < kCables; ++i) {
            Cable& c = cables[i];
            checkOwnership(c, i);
            if (!c.block) continue;
            Playback& p = c.play;
            if (p.running && p.restartMaxMs && now >= p.nextRestart) startRender(c);
            if (p.running && !p.manual && !p.paused && !p.finished) {
                const SideFormat fmt = renderFormatOf(c.block);
                if (fmt.usable() && fmt.rate) {
                    std::uint64_t want = due(p.base, fmt.rate, p.speed, p.ppm, p.producedSinceBase);
                    // Without block= a piece lasts 10 ms, 480 frames at 48000 Hz. Only whole
                    // pieces are written, so 482 frames due become 480 and the other 2 wait for a
                    // later tick.
                    const std::uint32_t block = p.blockFrames ? p.blockFrames : std::max(1u, fmt.rate / 100);
                    if (want >= block) {
                        want = want / block * block;
                        const std::uint64_t written = writeRender(i, want, true);
                        // Adds what was written and not what was wanted, so frames held back by
                        // flow control remain due until the debt check below drops them.
                        p.producedSinceBase += written;
                        // A writer held back by flow control does not build up a debt beyond a second.
                        if (due(p.base, fmt.rate, p.speed, p.ppm, p.producedSinceBase) >
                            static_cast<std::uint64_t>(fmt.rate * p.speed)) {
                            p.base = Clock::now();
                            p.producedSinceBase = 0;
                        }
                    }
                }
            }
            Recording& r = c.rec;
            if (r.running && r.restartMaxMs && now >= r.nextRestart) startCapture(c);
            if (r.running && !r.manual) {
                const SideFormat fmt = captureFormatOf(c.block);
                if (fmt.usable() && fmt.rate) {
                    const std::uint64_t want = due(r.base, fmt.rate, r.speed, r.ppm, r.consumedSinceBase);
                    if (want) {
                        consumeCapture(i, want, true);
                        // Adds the full amount wanted, unlike the render side: silence has already
                        // stood in for what was not there, and asking for it again would lengthen
                        // the take.
                        r.consumedSinceBase += want;
                    }
                }
            }
        }
    }

    void clockLoop() {
        // The driver's clock is a kernel timer, ahead of every thread of the applications and
        // of the engine: a loaded machine must not hold both of a cable's sides back and then
        // let them catch up at once. Best effort: without a real-time class it runs as it is.
        sched_param param{};
        param.sched_priority = 80;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        auto next = Clock::now();
        while (!stopping.load()) {
            // Adding to the previous deadline rather than to the present time keeps the wakes at 1
            // ms on average, whatever a tick costs.
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            // After a stall of more than 50 ms the schedule starts anew instead of running the
            // missed ticks back to back. No frames are lost by it, as due() measures from the
            // stream's own start.
            if (Clock::now() - next > std::chrono::milliseconds(50)) next = Clock::now();
            std::unique_lock lock(mutex);
            tick();
            // With no side streaming a tick only looks over the blocks' fields, and a field an
            // application overwrote stays overwritten until seen (the violations request looks
            // itself): a thousand wakes a second of an idle driver are the machine's for nothing.
            if (!streaming()) {
                // The wait releases the mutex, so requests go on meanwhile. startRender and
                // startCapture notify it, which lets a new stream begin at once and not after up
                // to 20 ms; without them the timeout still leads to a look at the fields.
                clockWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping.load() || streaming(); });
                next = Clock::now();
            }
        }
    }

    // Counts manual, paused and finished streams too, as it asks only whether a side has been
    // started and not stopped.
    bool streaming() const {
        for (const Cable& c : cables) {
            if (c.play.running || c.rec.running) return true;
        }
        return false;
    }

    // ---- device requests --------------------------------------------------------------------

    bool takeFault(std::uint32_t code, std::int64_t cable, std::uint32_t& error, std::int64_t flow = -1) {
        // Looks for the first fault that fits the request and uses up one of its counts; it is
        // removed when the last one is spent. A fault bound to a cable does not fit requests that
        // pass -1 here, such as status and pool. The flow is compared only when both sides name
        // one.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->code != code || (it->cable >= 0 && it->cable != cable)) continue;
            if (it->flow >= 0 && flow >= 0 && it->flow != flow) continue;
            error = it->error;
            if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
            return true;
        }
        return false;
    }

    // Rewrites the whole state after each change, one "visible <cable> <direction> <0|1>" line per
    // endpoint and one "name <id> <text>" line per renamed one. Id and text are escaped because
    // the words are separated by spaces.
    void writeEndpointState() {
        std::ostringstream out;
        for (std::uint32_t i = 0; i < kCables; ++i) {
            for (int d = 0; d < 2; ++d) out << "visible " << i << ' ' << d << ' ' << cables[i].visible[d] << '\n';
        }
        for (const auto& [id, name] : names) {
            out << "name " << escaped(platform::narrow(id)) << ' ' << escaped(platform::narrow(name)) << '\n';
        }
        platform::ensureWorldDir("cable_driver");
        writeFileAtomically(driverEndpointStateFile(), out.str());
    }

    // Appends, so that the file keeps the order and the repeats of the requests, which the
    // endpoint state file with its latest values cannot show.
    static void appendVisibilityRecord(bool show, std::uint32_t cable, std::uint32_t direction, int peer) {
        platform::ensureWorldDir("cable_driver");
        std::ofstream out(driverVisibilityLogFile(), std::ios::app);
        out << (show ? "show " : "hide ") << cable << ' ' << direction << ' ' << peer << '\n';
    }

    // What handleRequest decides about a request, before serveDevice makes the wire reply of it.
    // The descriptor is borrowed from the cable and is not closed after sending.
    struct Answer {
        std::uint32_t error = 0;
        std::vector<std::uint8_t> output;
        std::uint32_t action = kActionNone;
        std::uint64_t mapBytes = 0, token = 0;
        int descriptor = -1;
    };

    // Leaves `v` untouched when the input is too short, so callers that skip the result rely on
    // the value they set before.
    static bool readU32(const std::vector<std::uint8_t>& in, std::size_t at, std::uint32_t& v) {
        if (in.size() < at + 4) return false;
        std::memcpy(&v, in.data() + at, 4);
        return true;
    }

    // Validates the input first, then asks for an injected fault and acts last, so a refused
    // request changes nothing but the counters. The form "return a.error = x, a" sets the error
    // and returns the answer in one statement.
    Answer handleRequest(Connection& conn, const Request& request, const std::vector<std::uint8_t>& input,
                         int descriptor) {
        Answer a;
        const std::uint32_t code = request.code;
        std::uint32_t cable = 0;
        const bool haveCable = readU32(input, 0, cable);
        std::uint32_t injected = 0;
        // Runs ahead of the checks, so "stats" also counts requests that are refused.
        auto count = [&](const char* name) { ++counters[name]; };
        switch (code) {
            case kMap: {
                count("map");
                if (!haveCable) return a.error = kErrInvalidParameter, a;
                if (request.outputBytes < 16) return a.error = kErrInsufficientBuffer, a;
                if (cable >= kCables) return a.error = kErrInvalidParameter, a;
                if (takeFault(code, cable, injected)) return a.error = injected, a;
                if (leaseBusy && cable == 0) {
                    // Looks for a different connection that still has a view of cable 0. The
                    // caller's own views do not count, so a client may map the cable again.
                    for (const auto& other : devices) {
                        const auto views = other->views.find(0);
                        if (other.get() != &conn && views != other->views.end() && !views->second.empty()) {
                            return a.error = 5, a;  // ERROR_ACCESS_DENIED: another client holds the lease
                        }
                    }
                }
                Cable& c = cables[cable];
                if (!c.block) return a.error = kErrInvalidParameter, a;
                a.output.assign(16, 0);
                std::uint32_t reported = static_cast<std::uint32_t>(c.mappedBytes);
                std::uint32_t returned = 16;
                bool map = true;
                // The map mode falsifies the reply alone: Size changes the number reported to the
                // client while the view keeps its true length, Null leaves the view out, and Short
                // cuts the output.
                if (c.mapMode == MapMode::Short) returned = std::min<std::uint32_t>(c.mapArgument, 16);
                if (c.mapMode == MapMode::Null) map = false;
                if (c.mapMode == MapMode::Size) reported = c.mapArgument;
                std::memcpy(a.output.data() + 8, &reported, 4);
                a.output.resize(returned);
                // A reply cut below eight bytes gets no view, and no token is noted for it either.
                // With short=8 the view is made, but the size at byte 8 is missing.
                if (map && returned >= 8) {
                    a.action = kActionMapView;
                    a.mapBytes = c.mappedBytes;
                    a.token = nextToken++;
                    a.descriptor = c.memfd;
                    // Noted per connection, so that unmap, lease-busy and "stats" know who holds
                    // what. Dropping the connection forgets the tokens with it.
                    conn.views[cable].push_back(a.token);
                }
                return a;
            }
            case kUnmap: {
                count("unmap");
                if (!haveCable || cable >= kCables) return a.error = kErrInvalidParameter, a;
                if (takeFault(code, cable, injected)) return a.error = injected, a;
                auto it = conn.views.find(cable);
                if (it != conn.views.end() && !it->second.empty()) {
                    // An unmap without a view held succeeds and asks the client to do nothing.
                    a.action = kActionUnmapView;
                    a.token = it->second.back();
                    it->second.pop_back();
                }
                return a;
            }
            case kStatus: {
                count("status");
                if (takeFault(code, -1, injected)) return a.error = injected, a;
                if (statusMode == StatusMode::Fail) return a.error = statusArgument, a;
                std::vector<std::uint8_t> status(128, 0);
                auto at = [&](std::size_t o, std::uint32_t v) { std::memcpy(status.data() + o, &v, 4); };
                at(0, version);
                at(0x68, shmAbi);        // shared-memory ABI
                at(0x6C, statusAbi);     // status ABI
                at(0x70, capabilities);  // capabilities
                at(0x78, loadedBuild);   // fourth DriverVer part of the loaded image
                // Short cuts the 128 bytes to the length asked for, so short=40 returns bytes 0 to
                // 39. In that mode a smaller client buffer simply shortens the reply further,
                // whereas the normal mode refuses it with an error.
                std::size_t n = statusMode == StatusMode::Short ? std::min<std::size_t>(statusArgument, 128) : 128;
                if (request.outputBytes < n) {
                    if (statusMode == StatusMode::Ok) return a.error = kErrInsufficientBuffer, a;
                    n = request.outputBytes;
                }
                status.resize(n);
                a.output = std::move(status);
                return a;
            }
            case kRegister:
            case kUnregister: {
                count(code == kRegister ? "register" : "unregister");
                std::uint32_t side = 0;
                // The size check also vouches for `cable`, which was read from the first four
                // bytes before the switch.
                if (input.size() != 16 || !readU32(input, 4, side)) return a.error = kErrInvalidParameter, a;
                if (cable >= kCables || side > 1) return a.error = kErrInvalidParameter, a;
                if (takeFault(code, cable, injected)) return a.error = injected, a;
                int& slot = conn.events[cable][side];
                if (code == kUnregister) {
                    // Unregistering a side that has no event is no error. The slot must go back to
                    // -1, or signal would write to a closed descriptor number that may since have
                    // been given to something else.
                    if (slot >= 0) ::close(slot);
                    slot = -1;
                    return a;
                }
                if (descriptor < 0) return a.error = kErrInvalidHandle, a;
                if (slot >= 0) ::close(slot);
                // serviceLoop closes the descriptor it received after the request, so the
                // connection needs a duplicate of its own. The one registered before was closed
                // above, leaving one event per side.
                slot = ::dup(descriptor);
                return a;
            }
            case kVisible: {
                count("visible");
                std::uint32_t direction = 0, show = 0;
                if (input.size() != 12 || !readU32(input, 4, direction) || !readU32(input, 8, show) ||
                    cable >= kCables || direction > 1 || show > 1) {
                    return a.error = kErrInvalidParameter, a;
                }
                if (takeFault(code, cable, injected, direction)) return a.error = injected, a;
                // The state is changed first, then written out as a whole, because
                // writeEndpointState reads it from the cables.
                cables[cable].visible[direction] = show;
                writeEndpointState();
                appendVisibilityRecord(show != 0, cable, direction, conn.peer);
                // The endpoint service sees the change too (nothing happens in a world without one).
                kova::sim::audio::driverSetEndpointVisible(cable, direction, show != 0);
                return a;
            }
            case kPool: {
                count("pool");
                if (takeFault(code, -1, injected)) return a.error = injected, a;
                if (request.outputBytes < kPoolBytes) return a.error = kErrInsufficientBuffer, a;
                a.output = poolReply();
                return a;
            }
            case kFriendlyName: {
                count("name");
                if (input.size() != 1024) return a.error = kErrInvalidParameter, a;
                if (takeFault(code, -1, injected)) return a.error = injected, a;
                std::u16string texts[2];
                for (int t = 0; t < 2; ++t) {
                    // The input is two fixed fields of 512 bytes, room for 256 UTF-16 units each:
                    // the endpoint's id and then its new name. A field without a zero unit is
                    // refused, which limits a text to 255 units. The name may be empty, the id may
                    // not.
                    const std::size_t base = static_cast<std::size_t>(t) * 512;
                    std::size_t n = 0;
                    char16_t unit = 1;
                    for (; n < 256; ++n) {
                        // Copied out unit by unit, since a byte buffer need not be aligned for
                        // char16_t.
                        std::memcpy(&unit, input.data() + base + n * 2, 2);
                        if (unit == 0) break;
                        texts[t].push_back(unit);
                    }
                    if (n == 256) return a.error = kErrInvalidParameter, a;  // not terminated
                }
                if (texts[0].empty()) return a.error = kErrInvalidParameter, a;
                names[texts[0]] = texts[1];
                writeEndpointState();
                kova::sim::audio::driverSetEndpointFriendlyName(texts[0], texts[1]);
                return a;
            }
            default:
                count("other");
                if (takeFault(code, -1, injected)) return a.error = injected, a;
                return a.error = kErrInvalidFunction, a;
        }
    }

    // Lays out the pool as the knobs have shaped it. Entry i starts at 4 + 140 * i, so the last
    // one, 19, starts at 2664 and ends at 2804. The dup knob is applied before the cable knob,
    // which therefore wins if both name entry 19.
    std::vector<std::uint8_t> poolReply() const {
        std::vector<std::uint8_t> out(kPoolBytes, 0);
        auto at = [&](std::size_t o, std::uint32_t v) { std::memcpy(out.data() + o, &v, 4); };
        at(0, pool.count);
        for (std::uint32_t i = 0; i < 20; ++i) {
            const std::size_t base = 4 + static_cast<std::size_t>(kPoolEntryBytes) * i;
            std::uint32_t cable = i % 10, flow = i < 10 ? 0 : 1;
            if (i == 19 && pool.dupCable >= 0) {
                cable = static_cast<std::uint32_t>(pool.dupCable);
                flow = static_cast<std::uint32_t>(pool.dupFlow);
            }
            if (static_cast<std::int64_t>(i) == pool.cableEntry) cable = pool.cableValue;
            at(base, cable);
            at(base + 4, flow);
            std::u16string name = flow == 0 ? u"WaveRender" : u"WaveCapture";
            if (static_cast<std::int64_t>(i) == pool.empty) name.clear();
            // Fills all 64 units of the name field, so the client finds no terminating zero in it.
            // The ordinary names are shorter and end in the zeros the buffer began with.
            if (static_cast<std::int64_t>(i) == pool.unterminated) name.assign(64, u'x');
            std::memcpy(out.data() + base + 12, name.data(), std::min<std::size_t>(name.size(), 64) * 2);
        }
        // Cuts after everything is laid out, so the bytes that remain are those of the full reply.
        if (pool.shortBytes >= 0) out.resize(std::min<std::size_t>(static_cast<std::size_t>(pool.shortBytes), kPoolBytes));
        return out;
    }

    // Compares the path of an open request with the path faults, both in lower case, and returns
    // the error to inject or 0. The caller has checked that the fixed part of the request is
    // present; a message shorter than its own path length matches nothing. A fault whose count has
    // run out stays in the list and is passed over.
    std::uint32_t pathOpenFault(const std::vector<std::uint8_t>& message) {
        OpenRequest open{};
        std::memcpy(&open, message.data(), sizeof open);
        if (message.size() < sizeof open + open.pathBytes) return 0;
        std::u16string path(open.pathBytes / 2, u'\0');
        std::memcpy(path.data(), message.data() + sizeof open, path.size() * 2);
        std::string lower = platform::narrow(path);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (PathOpenFault& fault : pathOpenFaults) {
            if (fault.remaining == 0 || lower.find(fault.path) == std::string::npos) continue;
            if (fault.remaining > 0) --fault.remaining;
            return fault.error;
        }
        return 0;
    }

    // Handles one message of a client. The first on a connection is the open; until one succeeds,
    // each further message is treated as another attempt. After that a message is a request header
    // followed by exactly `inputBytes` of input.
    void serveDevice(Connection& conn, const std::vector<std::uint8_t>& message, int descriptor) {
        if (!conn.opened) {
            OpenReply reply{kOpenReplyMagic, 0, 0, 0};
            ++counters["open"];
            if (message.size() < sizeof(OpenRequest)) {
                reply.error = kErrInvalidParameter;
            } else if (std::uint32_t pathError = pathOpenFault(message); pathError != 0) {
                reply.error = pathError;
            } else if (openRemaining != 0 && openError != 0) {
                reply.error = openError;
                if (openRemaining > 0) --openRemaining;
            }
            // Names the one request whose input carries a handle, the event registration, and the
            // handle's place at byte 8, behind cable and side. The event itself arrives as a
            // descriptor beside the message.
            const HandleField fields[] = {{kRegister, 8}};
            std::vector<std::uint8_t> out(sizeof reply);
            if (reply.error == 0) {
                reply.handleFieldCount = 1;
                out.resize(sizeof reply + sizeof fields);
                std::memcpy(out.data() + sizeof reply, fields, sizeof fields);
                conn.opened = true;
            }
            std::memcpy(out.data(), &reply, sizeof reply);
            sendMessage(conn.fd, out.data(), out.size());
            return;
        }
        Request request{};
        Answer a;
        std::vector<std::uint8_t> input;
        if (message.size() < sizeof request) {
            a.error = kErrInvalidParameter;
        } else {
            std::memcpy(&request, message.data(), sizeof request);
            if (request.magic != kRequestMagic || message.size() != sizeof request + request.inputBytes) {
                a.error = kErrInvalidParameter;
            } else {
                input.assign(message.begin() + sizeof request, message.end());
                a = handleRequest(conn, request, input, descriptor);
            }
        }
        // A failed request carries no output, view or descriptor, whatever its handler had filled
        // in before it failed.
        if (a.error != 0) {
            a.output.clear();
            a.action = kActionNone;
            a.descriptor = -1;
        }
        Reply reply{kReplyMagic, a.error, static_cast<std::uint32_t>(a.output.size()), a.action, 0, 0, a.mapBytes,
                    a.token};
        std::vector<std::uint8_t> out(sizeof reply + a.output.size());
        std::memcpy(out.data(), &reply, sizeof reply);
        if (!a.output.empty()) std::memcpy(out.data() + sizeof reply, a.output.data(), a.output.size());
        sendMessage(conn.fd, out.data(), out.size(), a.descriptor);
    }

    // ---- service loop --------------------------------------------------------------------------

    void serviceLoop() {
        // Waits on all sockets at once and handles what is ready. The poll set is rebuilt on each
        // round, because connections come and go. The lock is held only to copy the lists and not
        // during poll, which would stop the clock.
        std::vector<std::uint8_t> message;
        while (!stopping.load()) {
            std::vector<pollfd> fds;
            fds.push_back({wake, POLLIN, 0});
            fds.push_back({deviceListen, POLLIN, 0});
            fds.push_back({controlListen, POLLIN, 0});
            std::vector<int> deviceFds, controlFds;
            {
                std::lock_guard lock(mutex);
                for (auto& d : devices) deviceFds.push_back(d->fd);
                controlFds = controls;
            }
            std::vector<int> feedFds;
            {
                std::lock_guard lock(mutex);
                feedFds = feeds;
            }
            for (int fd : deviceFds) fds.push_back({fd, POLLIN, 0});
            for (int fd : controlFds) fds.push_back({fd, POLLIN, 0});
            fds.push_back({feedListen, POLLIN, 0});
            for (int fd : feedFds) fds.push_back({fd, POLLIN, 0});
            // The 200 ms limit is a fallback for noticing `stopping`; normally the eventfd in slot
            // 0 ends the wait. A timeout or an interrupted call just begins a new round.
            if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(deviceListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    auto conn = std::make_unique<Connection>();
                    conn->fd = fd;
                    ucred credentials{};
                    socklen_t length = sizeof credentials;
                    // The kernel supplies the peer's process id, so it does not depend on what the
                    // client says. It appears in the visibility log and as the holder in "stats".
                    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) conn->peer = credentials.pid;
                    std::lock_guard lock(mutex);
                    devices.push_back(std::move(conn));
                }
            }
            if (fds[2].revents & POLLIN) {
                int fd = ::accept4(controlListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard lock(mutex);
                    controls.push_back(fd);
                }
            }
            // The offsets into `fds` follow the copies made before poll, not the lists as they are
            // now, since the accepts above may have lengthened those. A connection accepted in
            // this round is first served in the next one.
            for (std::size_t i = 0; i < deviceFds.size(); ++i) {
                if (!fds[3 + i].revents) continue;
                int descriptor = -1;
                const bool got = receiveMessage(deviceFds[i], message, descriptor);
                std::lock_guard lock(mutex);
                auto it = std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d->fd == deviceFds[i]; });
                if (it == devices.end()) continue;
                if (!got) {
                    // The handle was closed or its process died: forget its views and events.
                    devices.erase(it);
                } else {
                    serveDevice(**it, message, descriptor);
                }
                if (descriptor >= 0) ::close(descriptor);
            }
            for (std::size_t i = 0; i < controlFds.size(); ++i) {
                if (!fds[3 + deviceFds.size() + i].revents) continue;
                int descriptor = -1;
                const bool got = receiveMessage(controlFds[i], message, descriptor);
                if (descriptor >= 0) ::close(descriptor);
                if (!got) {
                    std::lock_guard lock(mutex);
                    ::close(controlFds[i]);
                    controls.erase(std::remove(controls.begin(), controls.end(), controlFds[i]), controls.end());
                    continue;
                }
                // Called without the mutex, as run takes it itself.
                const std::string reply = run(std::string(message.begin(), message.end()));
                sendMessage(controlFds[i], reply.data(), reply.size());
            }
            // The feed listener comes behind the controls. With 2 device and 1 control connection
            // it is slot 3 + 2 + 1 = 6, and the first feed is slot 7.
            const std::size_t feedBase = 3 + deviceFds.size() + controlFds.size();
            if (fds[feedBase].revents & POLLIN) {
                const int fd = ::accept4(feedListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    std::lock_guard lock(mutex);
                    feeds.push_back(fd);
                }
            }
            for (std::size_t i = 0; i < feedFds.size(); ++i) {
                if (fds[feedBase + 1 + i].revents) serveFeed(feedFds[i]);
            }
        }
    }

    // One packet of a feed socket: its greeting starts the cable's playback from it, its
    // frames queue for the render ring, its end stops that playback.
    void serveFeed(int fd) {
        // A feed socket without a cable has not been greeted yet, so its packet must read "feed
        // <cable> <rate> <channels>", for example "feed 2 48000 2". Once the cable has taken the
        // socket, its packets are raw floats in whole interleaved frames. A greeting that is
        // refused leaves the socket open and unowned.
        std::vector<std::uint8_t> packet(65536);
        const ssize_t got = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EAGAIN) return;  // EWOULDBLOCK is the same code here
        std::lock_guard lock(mutex);
        Cable* owner = nullptr;
        for (Cable& c : cables)
            if (c.feedFd == fd) owner = &c;
        if (got <= 0) {
            if (owner) {
                owner->feedFd = -1;
                owner->feedSamples.clear();
                // Stops the playback only if the feed was its source; one started by a command on
                // the same cable goes on.
                if (owner->play.running && owner->play.source == Source::Feed) {
                    put32(*owner, off::renderActive, 0);
                    owner->play.running = false;
                }
            }
            ::close(fd);
            feeds.erase(std::remove(feeds.begin(), feeds.end(), fd), feeds.end());
            return;
        }
        if (!owner) {
            unsigned cable = 0, rate = 0, channels = 0;
            const std::string hello(packet.begin(), packet.begin() + got);
            if (std::sscanf(hello.c_str(), "feed %u %u %u", &cable, &rate, &channels) != 3 || cable >= kCables ||
                channels == 0 || channels > 16 || rate == 0)
                return;
            Cable& c = cables[cable];
            if (c.feedFd >= 0) return;  // one stream per cable is taken; a second one is not heard
            c.feedFd = fd;
            c.feedChannels = channels;
            c.feedRate = rate;
            c.feedSamples.clear();
            // A playback already running is not replaced: the stream is taken and its samples
            // queue up, but the running source is kept. Otherwise the feed starts one with flow
            // control, so the ring is not filled past the reader.
            if (!c.play.running) {
                c.play.source = Source::Feed;
                c.play.flow = true;
                c.play.manual = false;
                c.play.blockFrames = 0;
                startRender(c);
            }
            return;
        }
        const auto* samples = reinterpret_cast<const float*>(packet.data());
        owner->feedSamples.insert(owner->feedSamples.end(), samples, samples + got / static_cast<ssize_t>(sizeof(float)));
        // At most half a second waits; older frames give way.
        const std::size_t limit = static_cast<std::size_t>(owner->feedRate / 2) * owner->feedChannels;
        // At 48000 Hz stereo the limit is 24000 * 2 = 48000 samples. The oldest samples go, so the
        // delay stays bounded when the ring takes less than the stream sends.
        if (owner->feedSamples.size() > limit)
            owner->feedSamples.erase(owner->feedSamples.begin(),
                                     owner->feedSamples.begin() + static_cast<std::ptrdiff_t>(owner->feedSamples.size() - limit));
    }

    // ---- commands ----------------------------------------------------------------------------

    static bool splitPair(const std::string& text, std::string& a, std::string& b) {
        // Splits at the first colon and leaves further ones in `b`, which triple uses to take
        // "3:48000:2" apart in two steps.
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) return false;
        a = text.substr(0, colon);
        b = text.substr(colon + 1);
        return true;
    }

    static bool triple(const std::string& text, std::uint32_t (&out)[3]) {
        std::string a, rest, b, c;
        if (!splitPair(text, a, rest) || !splitPair(rest, b, c)) return false;
        bool ok1, ok2, ok3;
        out[0] = static_cast<std::uint32_t>(parseNumber(a, ok1));
        out[1] = static_cast<std::uint32_t>(parseNumber(b, ok2));
        out[2] = static_cast<std::uint32_t>(parseNumber(c, ok3));
        return ok1 && ok2 && ok3;
    }

    std::string info(std::uint32_t index) {
        Cable& c = cables[index];
        std::ostringstream out;
        out << "ok";
        std::size_t count = 0;
        const HeaderField* fields = headerFields(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].offset + fields[i].width > c.mappedBytes) continue;
            const std::uint64_t v = loadField(c.block, fields[i]);
            out << ' ' << fields[i].name << '=';
            if (fields[i].isSigned) {
                out << static_cast<std::int64_t>(v);
            } else {
                out << v;
            }
        }
        out << " blockBytes=" << c.mappedBytes << " playing=" << c.play.running << " played=" << c.play.frame
            << " finished=" << c.play.finished << " recording=" << c.rec.running << " consumed=" << c.rec.consumed
            << " underrun=" << c.rec.underrun << " markerErrors=" << c.rec.markerErrors
            << " recorded=" << (c.rec.recordedChannels ? c.rec.recorded.size() / c.rec.recordedChannels : 0);
        return out.str();
    }

    // Runs one command line and returns its reply; it serves both control clients and command().
    // It takes the mutex for the dispatch alone, so it must be called without it. If the finished
    // take cannot be written, the error replaces the reply the command had given.
    std::string run(const std::string& line) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) return "error empty";
        std::string reply;
        std::optional<PendingTake> take;
        {
            std::lock_guard lock(mutex);
            reply = dispatch(words);
            take.swap(pendingTake);
        }
        // A long take is written with every cable's clock running.
        if (take) {
            WavAudio audio;
            audio.channels = take->channels;
            audio.sampleRate = take->rate;
            audio.samples = take->recorded.joined();
            const std::string path = take->path;
            take.reset();
            std::string error;
            if (!writeWavFile(path, audio, true, error)) return "error " + error;
        }
        return reply;
    }

    // Sorts the words behind the verb into key=value pairs and plain words, then looks for the
    // verb. Commands for the whole driver come first, so that they do not need a cable number; the
    // rest share the checks of the cable and its block.
    std::string dispatch(const std::vector<std::string>& words) {
        const std::string& verb = words[0];
        Args args;
        std::vector<std::string> plain;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::size_t eq = words[i].find('=');
            if (eq == std::string::npos) {
                plain.push_back(words[i]);
            } else {
                args[words[i].substr(0, eq)] = words[i].substr(eq + 1);
            }
        }
        // Sets `bad` on a malformed number and leaves it alone otherwise, so a command can read
        // several values and test once at the end.
        auto num = [&](const std::string& key, std::uint64_t fallback, bool& bad) -> std::uint64_t {
            auto it = args.find(key);
            if (it == args.end()) return fallback;
            bool ok = false;
            const std::uint64_t v = parseNumber(it->second, ok);
            if (!ok) bad = true;
            return v;
        };
        auto real = [&](const std::string& key, double fallback) {
            auto it = args.find(key);
            return it == args.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
        };
        bool bad = false;

        if (verb == "ping") return "ok";
        if (verb == "quit") {
            quit.store(true);
            return "ok";
        }
        if (verb == "stats") {
            std::ostringstream out;
            out << "ok connections=" << devices.size();
            for (const char* key :
                 {"open", "map", "unmap", "status", "pool", "register", "unregister", "visible", "name", "other"}) {
                out << ' ' << key << '=' << counters[key];
            }
            int events = 0;
            for (auto& d : devices) {
                for (auto& cable : d->events) events += (cable[0] >= 0) + (cable[1] >= 0);
            }
            std::size_t views = 0;
            for (auto& d : devices) {
                for (auto& [cable, tokens] : d->views) views += tokens.size();
            }
            out << " events=" << events << " views=" << views;
            // The first client still holding the device, for who vetoes a removal.
            out << " holder=" << (devices.empty() ? 0 : devices.front()->peer);
            return out.str();
        }
        if (verb == "violations") {
            // Looks over the blocks at once, so a write made just before the request is included
            // although no tick has passed. The count covers every violation recorded, while the
            // names stop at 20 to keep the reply short.
            for (std::uint32_t i = 0; i < kCables; ++i) checkOwnership(cables[i], i);
            std::ostringstream out;
            out << "ok count=" << violations.size() << " fields=";
            for (std::size_t i = 0; i < violations.size() && i < 20; ++i) out << (i ? "," : "") << violations[i];
            return out.str();
        }
        if (verb == "fault") {
            if (!plain.empty() && plain[0] == "clear") {
                faults.clear();
                return "ok";
            }
            const std::uint64_t code = num("code", 0, bad);
            const std::uint64_t error = num("error", 0, bad);
            const std::int64_t cable = args.count("cable") ? static_cast<std::int64_t>(num("cable", 0, bad)) : -1;
            // A count left out becomes -1, which takeFault does not count down, so the fault lasts
            // until "fault clear".
            const auto remaining = static_cast<std::int64_t>(num("count", static_cast<std::uint64_t>(-1), bad));
            const std::int64_t flow = args.count("flow") ? static_cast<std::int64_t>(num("flow", 0, bad)) : -1;
            if (bad || code == 0 || error == 0) return "error fault needs code= and error=";
            faults.push_back({static_cast<std::uint32_t>(code), cable, static_cast<std::uint32_t>(error), remaining, flow});
            return "ok";
        }
        if (verb == "open-fault" && args.count("path")) {
            std::string path = args["path"];
            for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto error = static_cast<std::uint32_t>(num("error", 0, bad));
            const auto remaining = static_cast<std::int64_t>(num("count", static_cast<std::uint64_t>(-1), bad));
            if (bad || error == 0 || path.empty()) return "error open-fault";
            pathOpenFaults.push_back({path, error, remaining});
            return "ok";
        }
        // Replaces the one general open fault, whereas the form with a path adds to a list.
        // error=0 switches it off.
        if (verb == "open-fault") {
            openError = static_cast<std::uint32_t>(num("error", 0, bad));
            openRemaining = static_cast<std::int64_t>(num("count", static_cast<std::uint64_t>(-1), bad));
            return bad ? "error open-fault" : "ok";
        }
        // Without ok, fail= or short= the mode stays as it is, so the version fields can be
        // changed by themselves. Each of them defaults to its present value.
        if (verb == "status-mode") {
            if (plain.size() == 1 && plain[0] == "ok") {
                statusMode = StatusMode::Ok;
            } else if (args.count("fail")) {
                statusMode = StatusMode::Fail;
                statusArgument = static_cast<std::uint32_t>(num("fail", 0, bad));
            } else if (args.count("short")) {
                statusMode = StatusMode::Short;
                statusArgument = static_cast<std::uint32_t>(num("short", 0, bad));
            }
            version = static_cast<std::uint32_t>(num("version", version, bad));
            loadedBuild = static_cast<std::uint32_t>(num("build", loadedBuild, bad));
            shmAbi = static_cast<std::uint32_t>(num("shm", shmAbi, bad));
            statusAbi = static_cast<std::uint32_t>(num("status", statusAbi, bad));
            capabilities = static_cast<std::uint32_t>(num("caps", capabilities, bad));
            return bad ? "error status-mode" : "ok";
        }
        if (verb == "lease-busy") {
            if (plain.size() != 1 || (plain[0] != "on" && plain[0] != "off")) return "error lease-busy on|off";
            leaseBusy = plain[0] == "on";
            return "ok";
        }
        if (verb == "pool") {
            // Starts from the normal shape, so the knobs of an earlier pool command do not linger.
            pool = PoolShape{};
            if (!plain.empty() && plain[0] == "normal") return "ok";
            pool.count = static_cast<std::uint32_t>(num("count", 20, bad));
            auto pair = [&](const char* key, std::int64_t& first, std::int64_t& second) {
                if (!args.count(key)) return;
                std::string a, b;
                bool ok1 = false, ok2 = false;
                if (splitPair(args[key], a, b)) {
                    first = static_cast<std::int64_t>(parseNumber(a, ok1));
                    second = static_cast<std::int64_t>(parseNumber(b, ok2));
                }
                if (!ok1 || !ok2) bad = true;
            };
            pair("dup", pool.dupCable, pool.dupFlow);
            std::int64_t cableValue = 0;
            pair("cable", pool.cableEntry, cableValue);
            pool.cableValue = static_cast<std::uint32_t>(cableValue);
            if (args.count("unterminated")) pool.unterminated = static_cast<std::int64_t>(num("unterminated", 0, bad));
            if (args.count("empty")) pool.empty = static_cast<std::int64_t>(num("empty", 0, bad));
            if (args.count("short")) pool.shortBytes = static_cast<std::int64_t>(num("short", 0, bad));
            return bad ? "error pool" : "ok";
        }
        if (verb == "publish" || verb == "withdraw") {
            if (plain.size() < (verb == "publish" ? 3u : 2u)) return "error publish <class> <entry> <path>";
            platform::GUID cls{};
            if (plain[0] == "control") {
                cls = kControlClass;
            } else if (plain[0] == "ks") {
                cls = kKsAudioClass;
            } else if (!platform::parseGuid(plain[0], cls)) {
                return "error class";
            }
            // The path and device are needed only to publish, so a withdrawal ends here with class
            // and entry.
            if (verb == "withdraw") return platform::withdrawDeviceInterface(cls, plain[1]) ? "ok" : "error withdraw";
            std::u16string path;
            if (!platform::utf8ToUtf16(plain[2], path)) return "error path";
            std::u16string device = options.instanceId;
            if (args.count("device") && !platform::utf8ToUtf16(args["device"], device)) return "error device";
            if (!platform::publishDeviceInterface(cls, plain[1], path, "@" + deviceSocket, device)) return "error publish";
            // Remembered so that stop() can withdraw it and leave no interface that leads to a
            // closed socket.
            published.push_back({cls, plain[1]});
            return "ok";
        }

        // Commands on one cable.
        if (plain.empty()) return "error missing cable";
        bool okCable = false;
        const std::uint64_t index = parseNumber(plain[0], okCable);
        if (!okCable || index >= kCables) return "error cable";
        const auto n = static_cast<std::uint32_t>(index);
        Cable& c = cables[n];

        if (verb == "cable") {
            CableConfig& k = c.config;
            k.format = static_cast<std::uint32_t>(num("format", k.format, bad));
            k.rate = static_cast<std::uint32_t>(num("rate", k.rate, bad));
            k.channels = static_cast<std::uint32_t>(num("channels", k.channels, bad));
            k.ringBytes = static_cast<std::uint32_t>(num("ring", k.ringBytes, bad));
            k.ringOffset = static_cast<std::uint32_t>(num("offset", k.ringOffset, bad));
            k.explicitGeometry = Geometry{};
            // Any of the three switches to an explicit layout, which then must state the block
            // size. A ring left out has size 0, so the block is created but the streams refuse it
            // with "error geometry".
            if (args.count("block") || args.count("render") || args.count("capture")) {
                Geometry g;
                g.blockBytes = static_cast<std::uint32_t>(num("block", 0, bad));
                std::string o, s;
                bool ok1 = true, ok2 = true;
                if (args.count("render") && splitPair(args["render"], o, s)) {
                    g.renderOffset = static_cast<std::uint32_t>(parseNumber(o, ok1));
                    g.renderSize = static_cast<std::uint32_t>(parseNumber(s, ok2));
                }
                if (args.count("capture") && splitPair(args["capture"], o, s)) {
                    g.captureOffset = static_cast<std::uint32_t>(parseNumber(o, ok1));
                    g.captureSize = static_cast<std::uint32_t>(parseNumber(s, ok2));
                }
                if (!ok1 || !ok2 || g.blockBytes == 0) return "error geometry needs block=";
                k.explicitGeometry = g;
            }
            if (bad) return "error cable";
            std::string error;
            if (!createBlock(n, error)) return "error " + error;
            return "ok blockBytes=" + std::to_string(c.mappedBytes);
        }
        // The "cable" command stands before this check, because it is the one that can give a
        // cable its block back.
        if (!c.block) return "error no block";
        if (verb == "info") return info(n);
        if (verb == "wake") {
            signal(n, 0);
            return "ok";
        }
        if (verb == "last-signal") {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lastSignal[n][0].time_since_epoch());
            return "ok ns=" + std::to_string(ns.count()) + " count=" + std::to_string(signals[n][0]);
        }
        if (verb == "override") {
            std::uint32_t t[3];
            if (args.count("render")) {
                if (!triple(args["render"], t)) return "error render=fmt:rate:channels";
                put32(c, off::renderFormatOverride, t[0]);
                put32(c, off::renderRateOverride, t[1]);
                put32(c, off::renderChannelsOverride, t[2]);
            }
            if (args.count("capture")) {
                if (!triple(args["capture"], t)) return "error capture=fmt:rate:channels";
                put32(c, off::captureFormatOverride, t[0]);
                put32(c, off::captureRateOverride, t[1]);
                put32(c, off::captureChannelsOverride, t[2]);
            }
            return "ok";
        }
        if (verb == "set") {
            // The fields are written in alphabetical order, as the arguments sit in a map, not in
            // the order typed. If one is unknown or malformed, those before it have already been
            // written. Going through put keeps the shadow in step, so the driver's own "set" is
            // not reported as a violation.
            for (const auto& [key, value] : args) {
                const HeaderField* f = findHeaderField(key);
                bool ok = false;
                const std::uint64_t v = parseNumber(value, ok);
                if (!f || !ok) return "error field " + key;
                put(c, f->offset, v, f->width);
            }
            return "ok";
        }
        if (verb == "invalidate") {
            const std::string what = plain.size() > 1 ? plain[1] : "magic";
            if (what == "magic") {
                put32(c, off::magic, 0);
            } else if (what == "abi") {
                put32(c, off::abiVersion, 2);
            } else if (what == "cable") {
                // Names the next cable, 0 for cable 9: a valid index that is wrong for this block.
                put32(c, off::cable, (n + 1) % kCables);
            } else {
                return "error invalidate magic|abi|cable";
            }
            return "ok";
        }
        if (verb == "map-mode") {
            const std::string mode = plain.size() > 1 ? plain[1] : "";
            if (mode == "normal") {
                c.mapMode = MapMode::Normal;
            } else if (mode == "null") {
                c.mapMode = MapMode::Null;
            } else if (args.count("short")) {
                c.mapMode = MapMode::Short;
                c.mapArgument = static_cast<std::uint32_t>(num("short", 0, bad));
            } else if (args.count("size")) {
                c.mapMode = MapMode::Size;
                c.mapArgument = static_cast<std::uint32_t>(num("size", 0, bad));
            } else {
                return "error map-mode normal|null|short=|size=";
            }
            return bad ? "error map-mode" : "ok";
        }
        if (verb == "render-start") {
            Playback& p = c.play;
            p = Playback{};
            p.manual = num("manual", 0, bad) != 0;
            p.flow = num("flow", 0, bad) != 0;
            p.loop = num("loop", 0, bad) != 0;
            p.blockFrames = static_cast<std::uint32_t>(num("block", 0, bad));
            p.speed = real("speed", 1.0);
            p.ppm = real("ppm", 0.0);
            if (args.count("restart")) {
                std::string a, b;
                bool ok1 = false, ok2 = false;
                if (splitPair(args["restart"], a, b)) {
                    p.restartMinMs = static_cast<std::uint32_t>(parseNumber(a, ok1));
                    p.restartMaxMs = static_cast<std::uint32_t>(parseNumber(b, ok2));
                }
                if (!ok1 || !ok2) return "error restart=min:max";
            }
            const std::string source = args.count("source") ? args["source"] : "markers";
            if (source == "markers") {
                p.source = Source::Markers;
            } else if (source == "silence") {
                p.source = Source::Silence;
            } else if (source.rfind("tone:", 0) == 0) {
                p.source = Source::Tone;
                p.toneHz = std::strtod(source.c_str() + 5, nullptr);
            } else if (source.rfind("wav:", 0) == 0) {
                std::string error;
                p.source = Source::Wav;
                if (!readWavFile(source.substr(4), p.wav, error)) return "error " + error;
            } else {
                return "error source";
            }
            // A speed that is not a number comes out of strtod as 0 and is refused here together
            // with negative ones.
            if (bad || p.speed <= 0) return "error render-start";
            if (!c.geometry.ringsUsable()) return "error geometry";
            startRender(c);
            return "ok generation=" + std::to_string(get32(c, off::renderGeneration));
        }
        if (verb == "render-stop") {
            put32(c, off::renderActive, 0);
            c.play.running = false;
            return "ok";
        }
        // The time spent paused must not count as owed, so both commands begin the pacing anew;
        // without it a resume would write the whole pause in one burst. The side stays active in
        // the header while paused.
        if (verb == "render-pause" || verb == "render-resume") {
            c.play.paused = verb == "render-pause";
            c.play.base = Clock::now();
            c.play.producedSinceBase = 0;
            return "ok";
        }
        if (verb == "render-write") {
            const std::uint64_t frames = num("frames", 0, bad);
            if (bad) return "error frames";
            // Writes without flow control, so a test can deliberately run past the engine's read
            // position. The frames go out at once, whether or not a playback is running.
            const std::uint64_t written = writeRender(n, frames, false);
            return "ok written=" + std::to_string(written) +
                   " renderWritePos=" + std::to_string(get64(c, off::renderWritePos));
        }
        if (verb == "capture-start") {
            Recording& r = c.rec;
            const std::string recordPath = args.count("record") ? args["record"] : "";
            r = Recording{};
            r.manual = num("manual", 0, bad) != 0;
            r.verify = num("verify", 0, bad) != 0;
            r.speed = real("speed", 1.0);
            r.ppm = real("ppm", 0.0);
            r.startReadPos = static_cast<std::int64_t>(num("readpos", 0, bad));
            r.recordPath = recordPath;
            if (args.count("restart")) {
                std::string a, b;
                bool ok1 = false, ok2 = false;
                if (splitPair(args["restart"], a, b)) {
                    r.restartMinMs = static_cast<std::uint32_t>(parseNumber(a, ok1));
                    r.restartMaxMs = static_cast<std::uint32_t>(parseNumber(b, ok2));
                }
                if (!ok1 || !ok2) return "error restart=min:max";
            }
            if (bad || r.speed <= 0) return "error capture-start";
            if (!c.geometry.ringsUsable()) return "error geometry";
            const SideFormat format = c.block ? captureFormatOf(c.block) : SideFormat{};
            // Sets up the take at the start, so a recording that never receives a frame still has
            // the side's rate and channels for its file.
            if (format.usable()) {
                r.recordedChannels = format.channels;
                r.recordedRate = format.rate;
                r.recorded.reset(format.rate, format.channels);
            }
            startCapture(c);
            return "ok generation=" + std::to_string(get32(c, off::captureGeneration));
        }
        if (verb == "capture-stop") {
            Recording& r = c.rec;
            // The recorder reads up to the moment it stops, not only to the clock's last tick.
            if (r.running && !r.manual && c.block) {
                const SideFormat fmt = captureFormatOf(c.block);
                if (fmt.usable() && fmt.rate) {
                    const std::uint64_t want = due(r.base, fmt.rate, r.speed, r.ppm, r.consumedSinceBase);
                    // Asks for what has come due since the last tick, with silence for what is
                    // missing, so the take's length matches the time it ran. A manual recorder is
                    // left as its consume commands made it.
                    if (want) consumeCapture(n, want, true);
                    r.consumedSinceBase += want;
                }
            }
            put32(c, off::captureActive, 0);
            r.running = false;
            // The take counts samples, so 96000 of a stereo recording are 48000 frames. Computed
            // before the take is moved away below.
            const std::size_t frames = r.recordedChannels ? r.recorded.size() / r.recordedChannels : 0;
            if (!r.recordPath.empty()) {
                pendingTake = PendingTake{r.recordPath, r.recordedRate ? r.recordedRate : 48000,
                                          r.recordedChannels ? r.recordedChannels : 1, std::move(r.recorded)};
                r.recorded = RecordedTake{};
            }
            return "ok frames=" + std::to_string(frames) + " underrun=" + std::to_string(r.underrun);
        }
        if (verb == "capture-consume") {
            const std::uint64_t frames = num("frames", 0, bad);
            if (bad) return "error frames";
            // The recording's underrun is a running total; the difference gives the part that
            // belongs to this call.
            const std::uint64_t before = c.rec.underrun;
            const std::uint64_t took = consumeCapture(n, frames);
            return "ok consumed=" + std::to_string(took) + " underrun=" + std::to_string(c.rec.underrun - before) +
                   " captureReadPos=" + std::to_string(get64(c, off::captureReadPos));
        }
        return "error unknown command " + verb;
    }
};

CableDriver::CableDriver() : impl_(std::make_unique<Impl>()) {}

CableDriver::~CableDriver() { stop(); }

// Brings the driver up, or returns true without looking at the options if it is already running. A
// failure goes through stop(), which undoes whatever had been set up by then, so the caller has
// nothing to clean up.
bool CableDriver::start(const DriverOptions& options, std::string* error) {
    Impl& s = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        stop();
        return false;
    };
    if (s.started) return true;
    if (platform::simRoot().empty()) return fail("no world (KOVA_SIM_ROOT)");
    s.options = options;
    s.version = options.version;
    s.loadedBuild = options.loadedBuild;
    s.stopping.store(false);
    const std::string hash = worldHash();
    s.deviceSocket = "kova-sim-" + hash + "-cable-device";
    s.controlSocket = "kova-sim-" + hash + "-cable-control";
    // The sockets come first, as binding them is what detects a second driver in the same world,
    // before a block or an interface exists.
    s.deviceListen = listenOn(s.deviceSocket);
    s.controlListen = listenOn(s.controlSocket);
    s.feedListen = listenOn(renderFeedSocketName());
    if (s.deviceListen < 0 || s.controlListen < 0 || s.feedListen < 0)
        return fail("cannot listen (another driver in this world?)");
    s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (std::uint32_t i = 0; i < kCables; ++i) {
        std::string why;
        if (!s.createBlock(i, why)) return fail(why);
    }
    // Set before the interfaces and the control file, since stop() removes that file only when
    // this is true. A driver that failed to bind thus does not delete the file of the one already
    // running.
    s.started = true;
    const std::u16string& node = options.instanceId;
    // From here on clients can find the device. A connection made before the service thread runs
    // waits in the socket's queue.
    if (options.publishControl) {
        platform::publishDeviceInterface(kControlClass, "kova-control", interfacePathFor(node, true, false),
                                         "@" + s.deviceSocket, node);
        s.published.push_back({kControlClass, "kova-control"});
    }
    if (options.publishKs) {
        platform::publishDeviceInterface(kKsAudioClass, "kova-wave-render", interfacePathFor(node, false, false),
                                         "@" + s.deviceSocket, node);
        platform::publishDeviceInterface(kKsAudioClass, "kova-wave-capture", interfacePathFor(node, false, true),
                                         "@" + s.deviceSocket, node);
        s.published.push_back({kKsAudioClass, "kova-wave-render"});
        s.published.push_back({kKsAudioClass, "kova-wave-capture"});
    }
    s.writeEndpointState();
    if (!writeFileAtomically(driverControlFile(), "@" + s.controlSocket + "\n")) return fail("control file");
    s.service = std::thread([&s] { s.serviceLoop(); });
    s.clock = std::thread([&s] { s.clockLoop(); });
    return true;
}

// Also serves a start that failed halfway and a driver that was never started: threads are joined
// only if they run, and descriptors are closed only if they are not -1. Because of that it can be
// called twice, as the destructor does after an explicit stop.
void CableDriver::stop() {
    Impl& s = *impl_;
    {
        // Set under the mutex, so the clock thread cannot test the flag, find it false and go to
        // sleep just after the notification has passed.
        std::lock_guard lock(s.mutex);
        s.stopping.store(true);
    }
    s.clockWake.notify_all();
    if (s.wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.wake, &one, sizeof one);
    }
    // The threads must be gone before anything below is freed, as the rest of the function touches
    // lists and blocks without the mutex.
    if (s.service.joinable()) s.service.join();
    if (s.clock.joinable()) s.clock.join();
    for (const auto& p : s.published) platform::withdrawDeviceInterface(p.cls, p.entry);
    s.published.clear();
    if (s.started) std::remove(driverControlFile().c_str());
    s.devices.clear();
    for (int fd : s.controls) ::close(fd);
    s.controls.clear();
    for (int fd : s.feeds) ::close(fd);
    s.feeds.clear();
    for (Cable& c : s.cables) c.feedFd = -1;
    // Tears each block down, so clients that still map one see its identity vanish.
    for (Cable& c : s.cables) s.releaseBlock(c);
    for (int* fd : {&s.deviceListen, &s.controlListen, &s.feedListen, &s.wake}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    s.started = false;
}

std::string CableDriver::command(const std::string& line) { return impl_->run(line); }

// Only reports the "quit" command; the program that owns the driver has to ask and then stop it.
// The flag is atomic and needs no lock.
bool CableDriver::quitRequested() const { return impl_->quit.load(); }

}  // namespace kova::sim
