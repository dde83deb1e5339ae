// The store edition's runtime as the rest of the application sees it: which edition is
// running and what it allows. This build detects the edition from the machine's setup only;
// the store SDK session is not part of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kova::steam {

enum class RuntimeKind : std::uint32_t { unresolved = 0, standalone = 1, steam = 2, steam_unavailable = 3 };

// A 12-byte value: the kind, four one-byte flags around one reserved byte (always 0), padding.
struct RuntimeContext {
    RuntimeKind kind = RuntimeKind::standalone;
    bool steamManaged = false;  // the engine and the maintenance marker live under Program Files\KOVA
    bool steamAvailable = false;
    bool updaterAllowed = true;
    std::uint8_t reserved = 0;
    bool cloudAllowed = false;

    constexpr RuntimeContext() = default;
    // The reserved byte is never given: a positional list names the four flags only.
    constexpr RuntimeContext(RuntimeKind kind_, bool managed, bool available, bool updater, bool cloud)
        : kind(kind_), steamManaged(managed), steamAvailable(available), updaterAllowed(updater), cloudAllowed(cloud) {}
};
static_assert(sizeof(RuntimeContext) == 12 && offsetof(RuntimeContext, cloudAllowed) == 8);

class SteamworksRuntime {
public:
    static SteamworksRuntime& instance();

    // A copy taken under the runtime's lock; safe on any thread. Each call is counted.
    RuntimeContext snapshot();
    int snapshotCount() const { return snapshots_.load(); }
    // The same context as the store integration reads it itself, not counted.
    RuntimeContext currentContext();

    // The context the machine's setup describes: its "store-runtime" policy ("standalone",
    // "steam", "steam_unavailable" or "unresolved"); no policy is a standalone installation,
    // a word it does not know an unresolved one.
    static RuntimeContext detect();

    // The store session's start and end. This build has no store SDK: they are recorded only,
    // for the application's start and shutdown order.
    void initialise();
    void shutdown();
    int initialiseCount() const { return initialised_.load(); }
    int shutdownCount() const { return shutdowns_.load(); }

    // Detection runs once per process; tests that change the machine's setup run it again.
    void redetectForTesting();
    // Test script: the context snapshots answer from now on; the count starts over.
    void setContextForTests(const RuntimeContext& context);

private:
    SteamworksRuntime();
    std::mutex mutex_;
    RuntimeContext context_;
    std::atomic<int> snapshots_{0};
    std::atomic<int> initialised_{0};
    std::atomic<int> shutdowns_{0};
};

}  // namespace kova::steam
