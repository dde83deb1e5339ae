/*
 * Keeps one random id per installation in a small JSON file. Loading reads the file within a size
 * limit, parses it and returns the stored id if its form is right; otherwise a new id is made and
 * the file is replaced through a temporary one. Disk errors while writing do not stop the caller
 * from getting an id.
 */
#include "app/services/telemetry/install_identity.h"

#include "app/services/drive_file.h"
#include "app/services/transport/uuid_text.h"
#include "kova/platform/files/file_system.h"
#include "common/json/json_door_var.h"
#include "kova/text/text_from_utf8.h"

namespace {

constexpr juce::int64 kMaxIdFileBytes = 1048576;

bool isHexDigit(juce::juce_wchar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool readFileBounded(const juce::File& file, juce::int64 maxBytes, std::string& out) {
    out.clear();
    if (maxBytes < 1) return false;
    juce::FileInputStream in(file);
    if (!in.openedOk()) return false;
    juce::MemoryBlock bytes;
    // Asks for one byte more than allowed, so an oversized file shows itself without being read in
    // full: with a limit of 1048576, getting 1048577 bytes means too large.
    in.readIntoMemoryBlock(bytes, static_cast<ssize_t>(maxBytes + 1));
    if (bytes.getSize() == 0 || static_cast<juce::int64>(bytes.getSize()) > maxBytes) return false;
    out.assign(static_cast<const char*>(bytes.getData()), bytes.getSize());
    return true;
}

bool readTextFileBounded(const juce::File& file, juce::int64 maxBytes, juce::String& out) {
    out.clear();
    std::string bytes;
    // JUCE's own decoding of broken UTF-8 reads past the buffer: checked first.
    if (!readFileBounded(file, maxBytes, bytes) || !kova::text::textFromUtf8(bytes.data(), bytes.size(), out)) return false;
    return out.isNotEmpty();
}

bool acceptStoredInstallId(const juce::var& value, juce::String& out) {
    out.clear();
    if (!value.isString()) return false;
    const juce::String text = value.toString();
    if (text.length() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const juce::juce_wchar c = text[i];
        // The hyphens follow groups of 8, 4, 4 and 4 digits, which puts them at indexes 8, 13, 18
        // and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isHexDigit(c)) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, where
    // the standard variant allows only 8, 9, a or b.
    if (text[14] != '4' || !juce::String("89abAB").containsChar(text[19])) return false;
    // The pipeline's subject checks take lower case only.
    out = text.toLowerCase();
    return true;
}

juce::String loadOrCreateInstallId(const std::u16string& telemetryJson) {
    const juce::File file = driveFile(telemetryJson);
    if (file == juce::File()) return {};
    std::string bytes;
    if (readFileBounded(file, kMaxIdFileBytes, bytes)) {
        // The door reads the bytes themselves, their UTF-8 included.
        juce::var parsed;
        const kova::json::DoorVerdict read = kova::json::readJsonVar(bytes, {}, parsed);
        juce::String id;
        if (parsed.getDynamicObject() != nullptr && acceptStoredInstallId(parsed["installId"], id)) return id;
        // Only a file the reader refused is moved aside. JSON that was accepted but lacks a valid
        // id is simply replaced below, with anything else it held.
        if (!read.accepted()) {
            // Kept for a look, out of the way of the new id, so that the refusal happens once.
            const std::u16string asidePath = telemetryJson + u".unreadable";
            const bool aside = kova::platform::MoveFileExW(telemetryJson.c_str(), asidePath.c_str(),
                                                           kova::platform::MOVEFILE_REPLACE_EXISTING) != 0;
            juce::Logger::writeToLog(juce::String("[Telemetry] telemetry.json was refused (") +
                                     kova::json::refusalText(read.refusal) + " at byte " +
                                     juce::String(static_cast<juce::int64>(read.offset)) + ")" +
                                     (aside ? "; moved aside to telemetry.json.unreadable" : "") +
                                     "; a new install id is made");
        }
    }
    juce::String id;
    // Reached when the file is absent, empty, too large, refused or without a valid id.
    if (!makeUuidV4(id)) return {};
    auto* object = new juce::DynamicObject();
    object->setProperty("installId", id);
    juce::String written = juce::JSON::toString(juce::var(object), false, 15);
    // Line ends are first reduced to LF and then widened, so a CR LF already present does not
    // become CR CR LF.
    written = written.replace("\r\n", "\n").replace("\n", "\r\n");
    file.getParentDirectory().createDirectory();
    // A failed write is not reported: the id holds for this run.
    const std::u16string temporaryPath = telemetryJson + u".tmp";
    const juce::File temporary = driveFile(temporaryPath);
    // The text goes to a neighbouring file first and is then moved over the real one, so an
    // interrupted write does not leave a half-written telemetry.json.
    if (temporary != juce::File() && temporary.replaceWithText(written, false, false, nullptr)) {
        if (kova::platform::MoveFileExW(temporaryPath.c_str(), telemetryJson.c_str(),
                                        kova::platform::MOVEFILE_REPLACE_EXISTING |
                                            kova::platform::MOVEFILE_WRITE_THROUGH) == 0) {
            // When the move fails, the temporary file is removed and the earlier telemetry.json,
            // if there is one, stays; the next start then goes through the same steps again.
            temporary.deleteFile();
        }
    }
    return id;
}
