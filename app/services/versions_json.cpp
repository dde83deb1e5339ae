/*
 * Reads the version record beside the running program into memory, up to a fixed limit, and parses
 * it with a strict top-level rule. Each failure gives a void var, and a refusal by the parser is
 * also logged with its reason and byte offset.
 */
#include "app/services/versions_json.h"

#include <string>
#include <vector>

#include "app/services/install_folders.h"
#include "kova/platform/files/file_system.h"
#include "kova/text/text_from_utf8.h"
#include "common/json/json_door_var.h"

namespace {

namespace p = kova::platform;

// One byte more than the largest file taken, so that a larger one is told apart.
constexpr std::size_t kReadLimit = 65537;

}  // namespace

juce::var readVersionsJson() {
    const std::u16string folder = kova::bridge::applicationFolder();
    if (folder.empty()) return {};
    const std::u16string path = folder + u"\\versions.json";
    // Sharing for reading alone keeps others from opening the file for writing while it is read
    // here.
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                          p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return {};
    std::vector<char> bytes(kReadLimit);
    std::size_t total = 0;
    // ReadFile may return fewer bytes than asked, so the loop goes on until the buffer is full or
    // a read brings nothing.
    while (total < bytes.size()) {
        p::DWORD got = 0;
        if (!p::ReadFile(file, bytes.data() + total, static_cast<p::DWORD>(bytes.size() - total), &got, nullptr) ||
            got == 0) {
            break;
        }
        total += got;
    }
    p::CloseHandle(file);
    // A file of 65536 bytes leaves one byte of the buffer free and is parsed; one of 65537 or more
    // fills it and is refused, since its end was not seen.
    if (total == 0 || total == kReadLimit) return {};
    juce::var parsed;
    kova::json::Strictness rules;
    rules.top = kova::json::TopLevel::Object;
    const kova::json::DoorVerdict read = kova::json::readJsonVar(std::string_view(bytes.data(), total), rules, parsed);
    if (!read.accepted()) {
        juce::Logger::writeToLog(juce::String("[UpdateClient] versions.json was refused (") + kova::json::refusalText(read.refusal) +
                                 " at byte " + juce::String(static_cast<juce::int64>(read.offset)) + ")");
        return {};
    }
    return parsed;
}
