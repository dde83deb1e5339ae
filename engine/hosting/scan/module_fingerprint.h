// A module's installed state in one number: its own last-write time and size and, for a
// bundle, the paths, sizes and times of the files that make up the plug-in, so that a new
// build changes it even when the bundle folder's own time stays the same.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct ModuleFingerprint {
    bool ok = false;
    std::uint64_t value = 0;  // 1 .. 2^63-1 when ok
};

// Bundle files that hold plug-in code: the Windows binaries, and this platform's shared
// objects (a Linux bundle keeps Contents/x86_64-linux/<name>.so), without which a swapped
// binary would leave the fingerprint unchanged.
inline constexpr const char* kWindowsBundleBinarySuffixes[] = {".vst3", ".dll"};
inline constexpr const char* kPlatformBundleBinarySuffix = ".so";

// Not ok for a path that is a link, a bundle that cannot be walked within its bounds
// (16 384 entries, 16 levels, 512 relevant files, no relevant link), or anything that is
// neither a file nor a folder.
ModuleFingerprint moduleFingerprint(const std::u16string& path);

}  // namespace kova
