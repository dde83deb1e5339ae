// The files the web view serves from the `ui` folder: which file a request path names, and
// its bytes and MIME type. Containment is decided on the Windows form of the path, before it
// is mapped to the machine's own file system, so an absolute or climbing request can never
// name a file outside the folder; and only a file whose final path, links followed, lies
// inside the folder is served. Names are looked up without regard to case, as on Windows.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kova::shell {

inline constexpr std::int64_t kMaxResourceBytes = 67108864;  // 64 MiB, served; one byte more is not

struct ServedResource {
    std::vector<std::byte> data;
    juce::String mimeType;
};

// The lower-cased extension (with its "."), looked up in the page's type table.
juce::String mimeTypeForExtension(const juce::String& extension);

// The Windows path a request names inside `windowsRoot`, or nothing when it would lie
// outside. The request's leading "/" and query are dropped; "" names "index.html".
std::optional<std::u16string> resolveResourcePath(const std::u16string& windowsRoot, const juce::String& requestPath);

// How the provider reaches files: tests replace the reader to fail reads.
struct ResourceFiles {
    // The host path of a Windows path inside the world; empty when it cannot be mapped.
    std::function<std::string(const std::u16string& windowsPath)> map;
    // The host path with every link followed, or empty when there is no such file.
    std::function<std::string(const std::string& hostPath)> finalPath;
    // Whether the host path is a regular file, and its size.
    std::function<std::optional<std::int64_t>(const std::string& hostPath)> fileSize;
    // The whole file, or nothing when it cannot be read.
    std::function<std::optional<std::vector<std::byte>>(const std::string& hostPath)> read;

    static ResourceFiles system();
};

// The resource for a request on the application origin, or nothing.
std::optional<ServedResource> serveResource(const std::u16string& windowsRoot, const juce::String& requestPath,
                                            const ResourceFiles& files = ResourceFiles::system());

// The `ui` folder beside the running program, in Windows form.
std::u16string uiFolderBesideProgram();

}  // namespace kova::shell
