// The engine's verified copy: the depot's engine folder checked against a fixed list of files,
// copied into the protected "engine.incoming" and verified there (signers, the pinned model,
// the version), then swapped in for "engine" under the maintenance marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/privileged_input/privileged_input.h"

namespace kova::steam_setup {

enum class EngineFileKind : std::uint32_t { ReleaseExecutable = 0, MicrosoftLibrary = 1, PinnedModel = 2 };

struct EngineFile {
    const char16_t* relativePath;
    EngineFileKind kind;
    bool required;
    std::uint64_t sizeLimit;
};

inline constexpr EngineFile kEngineFiles[] = {
    {u"kova_engine.exe", EngineFileKind::ReleaseExecutable, true, 268435456ull},
    {u"onnxruntime.dll", EngineFileKind::MicrosoftLibrary, true, 268435456ull},
    {u"DirectML.dll", EngineFileKind::MicrosoftLibrary, false, 268435456ull},
    {u"models\\nr\\dfn3_stream.onnx", EngineFileKind::PinnedModel, false, 67108864ull},
};
inline constexpr std::size_t kEngineListingLimit = 16;
inline constexpr std::uint32_t kSwitchAttempts = 3;
inline constexpr std::uint32_t kSwitchRetryMs = 5000;

// The whole relative path, any letter case.
std::optional<EngineFile> findEngineFileEntry(std::u16string_view relativePath);
bool checkStagedEngineFile(const std::u16string& path, const EngineFile& entry);
// "a.b.c" of the file version when its fourth part is 0; else, or without a usable version
// resource, the empty text.
std::u16string readFileVersion(const std::u16string& path);
std::u16string formatFileVersion(std::uint32_t fileVersionMS, std::uint32_t fileVersionLS);

// `version` receives the staged engine's version also when it does not match.
bool placeEngine(const privileged_input::Directory& depot, const std::u16string& stagingPath, std::u16string& version);
// True when the staged folder is now the "engine" folder of the product folder. The swap alone
// is for a caller that holds the maintenance marker; the switch holds it for the swap.
bool swapEngineFolder(const std::u16string& productFolder, const std::u16string& stagingPath);
bool switchEngineFolder(const std::u16string& productFolder, const std::u16string& stagingPath);

}  // namespace kova::steam_setup
