// A world state file shared by every process of the world: mapped whole, created and
// initialised once (ordered by a file lock), with a robust process-shared lock after the
// header words {magic, version, size, reserved} that every such state begins with.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova::platform::state_file {

struct Header {
    std::uint32_t magic;  // atomic; published last
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t reserved;
    pthread_mutex_t lock;
};

// The mapping of `size` bytes, or null. `initialise` runs on a fresh file after the lock and
// the header's version and size are set, before the magic is published. Fills `fd`.
void* map(const std::string& hostPath, std::size_t size, std::uint32_t magic, std::uint32_t version,
          void (*initialise)(void* state), int& fd);
void unmap(void* state, std::size_t size, int fd);

}  // namespace kova::platform::state_file
