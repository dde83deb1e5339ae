/*
 * Keeps a count of failed installs on disk, with one entry per component. Each change reads the
 * whole file through readFailedApplies, edits the object in memory and writes it back complete
 * through writeFailedApplies. A file that is refused reads as void, so the next recorded failure
 * starts from a new object and takes the old file's place.
 */
#include "app/services/update_files/failed_applies.h"

#include "app/services/drive_file.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_files/update_plan_writer.h"
#include "common/json/json_door.h"

namespace {

std::u16string failedAppliesPath() {
    // An empty folder has to stay an empty path; with the name appended it would point at the root
    // of the current drive.
    const std::u16string folder = userUpdatesFolder();
    return folder.empty() ? std::u16string() : folder + u"\\failed-applies.json";
}

// The record is then read as empty: every version is offered again.
void refused(const std::string& why) {
    juce::Logger::writeToLog(juce::String("[UpdateClient] failed-applies.json was refused (") +
                             juce::String::fromUTF8(why.c_str()) + "); it is read as no failed updates");
}

void writeFailedApplies(const juce::var& object) {
    const std::u16string path = failedAppliesPath();
    if (!path.empty()) replaceUpdateFile(path, juce::JSON::toString(object, false));
}

}  // namespace

juce::var readFailedApplies() {
    const std::u16string path = failedAppliesPath();
    const juce::File file = path.empty() ? juce::File() : driveFile(path);
    // A missing file is the normal state before the first failure, so it gives void without a log
    // line.
    if (file == juce::File() || !file.existsAsFile()) return {};
    const juce::int64 size = file.getSize();
    if (size < 1 || size > static_cast<juce::int64>(kMaxFailedAppliesBytes)) {
        refused(size < 1 ? "empty" : "larger than 8192 bytes");
        return {};
    }
    juce::FileInputStream in(file);
    if (!in.openedOk()) return {};
    // At most one byte past the limit: a file that grew since it was measured reads as too large.
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock(bytes, static_cast<ssize_t>(kMaxFailedAppliesBytes + 1));
    const std::string_view text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    juce::var record = parseFailedApplies(text);
    if (record.isVoid()) {
        // parseFailedApplies answers only void, so the text is read a second time to learn the
        // reason for the log.
        kova::json::Strictness object;
        object.top = kova::json::TopLevel::Object;
        const kova::json::DoorVerdict verdict = kova::json::readJson(text, object);
        // The size is asked first, because an oversized text can be valid JSON and its verdict
        // would then name no reason. A text of allowed size that is accepted here but gave void
        // could not be turned into a var.
        refused(text.size() > kMaxFailedAppliesBytes ? std::string("larger than 8192 bytes")
                : verdict.accepted()                  ? std::string("its value cannot be held")
                                                      : kova::json::refusalWords(verdict));
    }
    return record;
}

bool hasFailedBefore(const juce::String& component, const juce::String& version) {
    return failedBeforeAt(readFailedApplies(), component, version, juce::Time::currentTimeMillis());
}

void recordFailedApply(const juce::String& component, const juce::String& version) {
    juce::var object = readFailedApplies();
    if (object.getDynamicObject() == nullptr) object = juce::var(new juce::DynamicObject());
    // failedBeforeAt uses the same "-" for an empty component; the two must stay alike or the
    // entry is not found again.
    const juce::Identifier key(component.isEmpty() ? "-" : component);
    const juce::var previous = object.getProperty(key, {});
    juce::int64 attempts = 1;
    if (previous.getDynamicObject() != nullptr && previous.getProperty("version", {}).isString() &&
        previous.getProperty("version", {}).toString() == version) {
        const juce::var stored = previous.getProperty("attempts", {});
        const juce::int64 count = stored.isInt() || stored.isInt64() ? static_cast<juce::int64>(stored) : 0;
        // A stored count outside 1 to 999999 is taken as 0: a stored 2 becomes 3, while a stored
        // 1000000 becomes 1.
        attempts = (count < 1 || count >= 1000000 ? 0 : count) + 1;
    }
    auto* entry = new juce::DynamicObject();
    entry->setProperty("version", version);
    entry->setProperty("attempts", attempts);
    entry->setProperty("at", juce::Time::currentTimeMillis());
    // This replaces the component's whole entry, so a failure of another version forgets the
    // earlier one.
    object.getDynamicObject()->setProperty(key, juce::var(entry));
    writeFailedApplies(object);
    juce::Logger::writeToLog("[UpdateClient] " + component + " " + version + " failed to apply (attempt " +
                             juce::String(attempts) + ")");
}

void clearFailedApply(const juce::String& component) {
    juce::var object = readFailedApplies();
    auto* dynamic = object.getDynamicObject();
    // Leaving before the write keeps the file untouched when there is nothing to clear.
    if (dynamic == nullptr || component.isEmpty() || !dynamic->hasProperty(juce::Identifier(component))) return;
    dynamic->removeProperty(juce::Identifier(component));
    writeFailedApplies(object);
}
