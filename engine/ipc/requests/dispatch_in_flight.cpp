/*
 * Keeps a record of the running command that other threads can read without a lock, using a
 * sequence counter that is odd while a write is under way. Writers change the fields between
 * beginWrite and endWrite; read copies them and accepts the copy only when the counter was even
 * and unchanged. The scope object sets the record when built and clears it when destroyed.
 */
#include "engine/ipc/requests/dispatch_in_flight.h"

namespace kova {

// A load and a store, not an atomic add, so only one thread may write at a time.
void DispatchInFlight::beginWrite() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The odd value is visible before any field store.
    std::atomic_thread_fence(std::memory_order_release);
}

void DispatchInFlight::endWrite() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void DispatchInFlight::set(std::string_view command, std::uint64_t startTick) {
    beginWrite();
    std::size_t length = 0;
    // Keeps the last byte for the terminator and cuts the name at the first byte outside printable
    // ASCII, so "get" followed by a line feed and more text is stored as "get".
    while (length < command.size() && length < kCommandBytes - 1) {
        const auto byte = static_cast<unsigned char>(command[length]);
        if (byte < 0x20 || byte > 0x7E) break;
        command_[length].store(command[length], std::memory_order_relaxed);
        ++length;
    }
    command_[length].store('\0', std::memory_order_relaxed);
    startTick_.store(startTick, std::memory_order_relaxed);
    active_.store(true, std::memory_order_relaxed);
    endWrite();
}

void DispatchInFlight::clear() {
    beginWrite();
    active_.store(false, std::memory_order_relaxed);
    startTick_.store(0, std::memory_order_relaxed);
    command_[0].store('\0', std::memory_order_relaxed);
    endWrite();
}

bool DispatchInFlight::read(Copy& out, int tries) const {
    for (int attempt = 0; attempt < tries; ++attempt) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        Copy copy;
        copy.active = active_.load(std::memory_order_relaxed);
        copy.startTick = startTick_.load(std::memory_order_relaxed);
        char name[kCommandBytes];
        for (std::size_t i = 0; i < kCommandBytes; ++i) name[i] = command_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // A write that began during the copy has changed the counter, so the possibly mixed copy
        // is dropped and one try is used up.
        if (sequence_.load(std::memory_order_relaxed) != before) continue;
        name[kCommandBytes - 1] = '\0';
        copy.command = name;
        out = std::move(copy);
        return true;
    }
    // With the tries used up, the caller gets an empty copy, not its old contents.
    out = Copy{};
    return false;
}

DispatchInFlightScope::DispatchInFlightScope(DispatchInFlight& record, std::string_view command, std::uint64_t startTick)
    : record_(record) {
    record_.set(command, startTick);
}

DispatchInFlightScope::~DispatchInFlightScope() { record_.clear(); }

}  // namespace kova
