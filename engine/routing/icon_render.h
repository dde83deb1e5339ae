// Making an executable's icon: the shell's 64 × 64 icon (else its icon at another size,
// else the generic icon of its type) as 32-bit BGRA, encoded as PNG and Base64; several
// at once on worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/shell/icons.h"

namespace kova {

std::vector<std::uint8_t> encodePngWic(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> iconToBgra(platform::HICON icon, std::uint32_t& width, std::uint32_t& height);
std::string extractIconPngBase64(const std::u16string& path);
std::vector<std::string> renderIconsInParallel(const std::vector<std::u16string>& paths);
void iconRenderWorker(const std::vector<std::u16string>& paths, std::vector<std::string>& results,
                      std::atomic<std::size_t>& next);

// The threads the last renderIconsInParallel started (0: it ran on the calling thread).
unsigned lastIconWorkerThreadsForTesting();

}  // namespace kova
