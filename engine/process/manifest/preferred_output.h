// The hardware output device the user chose for monitoring, kept in
// "preferred_output.txt" (a binary record despite its name) with a ".bak" of the
// previous good file beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

struct PreferredOutput {
    std::u16string deviceId;    // the endpoint id that was requested; never empty when stored
    std::u16string deviceName;  // friendly name of the device opened for it; may be empty
};

enum class PreferredOutputState : std::uint32_t {
    None = 0,    // neither the file nor its backup exists
    Loaded = 1,
    Failed = 2,  // a file exists but nothing usable could be read, or no path
};

struct PreferredOutputLoad {
    PreferredOutputState state = PreferredOutputState::None;
    PreferredOutput output;
};

// Results of readPreferredOutputFile.
enum : int {
    kPreferredFileRead = 0,
    kPreferredFileMissing = 1,
    kPreferredFileBadSize = 2,  // empty, too large, or changed while being read
    kPreferredFileUnreadable = 3,
};

constexpr std::size_t kPreferredOutputMaxFileBytes = 32768;

std::u16string preferredOutputPath();
bool encodePreferredOutput(const PreferredOutput& record, std::string& bytes);
bool parsePreferredOutput(std::string_view bytes, PreferredOutput& record);
int readPreferredOutputFile(const std::u16string& path, std::string& bytes);
bool savePreferredOutput(const std::u16string& deviceId, const std::u16string& deviceName);
PreferredOutputLoad loadPreferredOutput();

}  // namespace kova
