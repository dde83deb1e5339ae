// The record walk of a folder listing batch, checked against the buffer it arrived in.
#include <cstring>

#include "kova/platform/files/file_identity.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace {

// The name starts right after the fixed part of a record; the offsets below are counted from the
// record's start.
constexpr std::size_t kFixedPart = 104;
constexpr std::size_t kLastRecordOffset = 65424;
constexpr std::size_t kNextOffsetAt = 0;
constexpr std::size_t kAttributesAt = 56;
constexpr std::size_t kNameLengthAt = 60;

// Copies the bytes because a record in the buffer need not be aligned for a direct read.
std::uint32_t readU32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

// Entries are appended as the walk goes, so a false result can leave a partial list behind.
bool appendDirectoryRecords(const std::uint8_t* batch, std::size_t batchSize, std::vector<Directory::Entry>& entries,
                            std::size_t maximum) {
    if (batch == nullptr || batchSize < kFixedPart) return false;
    std::size_t offset = 0;
    while (true) {
        if (offset > kLastRecordOffset || offset + kFixedPart > batchSize) return false;
        const std::size_t left = batchSize - offset;
        const std::uint8_t* record = batch + offset;
        const std::uint32_t next = readU32(record + kNextOffsetAt);
        const std::uint32_t nameBytes = readU32(record + kNameLengthAt);
        // Names are UTF-16, so an odd byte count is malformed. With 120 bytes left, a name may
        // take 16 bytes, or 8 code units.
        if ((nameBytes & 1u) != 0 || nameBytes > left - kFixedPart) return false;
        // A step of at least the fixed part keeps records from overlapping it and makes the walk
        // end.
        if (next != 0 && (next < kFixedPart || next > left)) return false;
        std::u16string name(nameBytes / 2, u'\0');
        std::memcpy(name.data(), record + kFixedPart, nameBytes);
        // The two dot entries are skipped before the limit, so they do not count towards
        // `maximum`.
        if (name != u"." && name != u"..") {
            if (!isSafeComponentName(name)) return false;
            if (entries.size() >= maximum) return false;
            entries.push_back({std::move(name), readU32(record + kAttributesAt)});
        }
        if (next == 0) return true;
        offset += next;
    }
}

}  // namespace kova::privileged_input
