// Counts what the calling thread does that a real-time path must not: heap allocations
// (every global operator new form, and malloc/calloc/realloc where the binary owns them)
// and pthread_mutex_lock calls. Linking kova_realtime_probe replaces the allocators and
// interposes the lock for the whole test binary; counting happens only on a thread while
// a RealtimeProbe of that thread is alive.
#pragma once

#include <cstddef>

namespace kova::test {

struct RealtimeCounts {
    std::size_t allocations = 0;
    std::size_t locks = 0;
    std::size_t bytes = 0;  // requested by those allocations (a bound on the peak they reach)
};

// Arms the calling thread for its lifetime; probes nest, each counting from its own start.
class RealtimeProbe {
public:
    RealtimeProbe();
    ~RealtimeProbe();
    RealtimeProbe(const RealtimeProbe&) = delete;
    RealtimeProbe& operator=(const RealtimeProbe&) = delete;

    // Stops counting (once) and returns the final counts; later reads return the same.
    RealtimeCounts stop();
    // Counts so far (frozen after stop()).
    RealtimeCounts counts() const;
    std::size_t allocations() const { return counts().allocations; }
    std::size_t locks() const { return counts().locks; }

private:
    RealtimeCounts start_;
    RealtimeCounts final_;
    bool stopped_ = false;
};

// False in sanitized builds: the sanitizer owns malloc, so only operator new is counted.
bool realtimeProbeSeesMalloc();

}  // namespace kova::test
