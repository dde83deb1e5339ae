// The store edition's runtime as the rest of the application sees it: which edition is
// running and what it allows. This build detects the edition from the machine's setup only;
// the store SDK session is not part of it.
#pragma once

#include <cstdint>
#include <mutex>

namespace kova::steam {

enum class RuntimeKind : std::uint32_t { Unresolved = 0, Standalone = 1, Steam = 2, SteamUnavailable = 3 };

struct RuntimeContext {
    RuntimeKind kind = RuntimeKind::Unresolved;
    bool steamManaged = false;  // the engine and the maintenance marker live under Program Files\KOVA
    bool steamAvailable = false;
    bool updaterAllowed = false;
    bool cloudAllowed = false;
};

class SteamworksRuntime {
public:
    static SteamworksRuntime& instance();

    // A copy taken under the runtime's lock; safe on any thread.
    RuntimeContext snapshot();

    // The context the machine's setup describes: its "store-runtime" policy ("standalone",
    // "steam", "steam_unavailable" or "unresolved"); no policy is a standalone installation,
    // a word it does not know an unresolved one.
    static RuntimeContext detect();
    // Detection runs once per process; tests that change the machine's setup run it again.
    void redetectForTesting();

private:
    SteamworksRuntime();
    std::mutex mutex_;
    RuntimeContext context_;
};

}  // namespace kova::steam
