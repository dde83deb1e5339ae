// The command now holding the pipe's dispatch lock, published for readers that take no lock
// (the status command tells a busy engine from a stalled one with it). Written only under
// the dispatch lock; a sequence counter, odd while a write is in progress, lets a reader
// detect a torn copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

class DispatchInFlight {
public:
    static constexpr std::size_t kCommandBytes = 48;  // at most 47 characters and a zero byte

    struct Copy {
        bool active = false;
        std::uint64_t startTick = 0;
        std::string command;
    };

    // Writers (under the dispatch lock). The name is cut at 47 bytes and before the first
    // byte outside 0x20..0x7E.
    void set(std::string_view command, std::uint64_t startTick);
    void clear();

    // Up to `tries` attempts at a consistent copy; false (out cleared) when every attempt
    // met a write.
    bool read(Copy& out, int tries = 16) const;

    std::uint32_t sequence() const { return sequence_.load(std::memory_order_acquire); }

private:
    void beginWrite();
    void endWrite();

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint64_t> startTick_{0};
    std::atomic<bool> active_{false};
    std::array<std::atomic<char>, kCommandBytes> command_{};
};

// Set on construction, Clear on destruction.
class DispatchInFlightScope {
public:
    DispatchInFlightScope(DispatchInFlight& record, std::string_view command, std::uint64_t startTick);
    ~DispatchInFlightScope();
    DispatchInFlightScope(const DispatchInFlightScope&) = delete;
    DispatchInFlightScope& operator=(const DispatchInFlightScope&) = delete;

private:
    DispatchInFlight& record_;
};

}  // namespace kova
