/*
 * Turns a status and a list of plug-in classes into one byte image and back. The image is a
 * 32-byte header (magic, version, status, class count, payload length, checksum) followed by one
 * record per class: a flags word and four length-prefixed strings. encodeProbeResult() builds the
 * payload first because the header carries its length and checksum; decodeProbeResult() checks the
 * header against the image before it reads a record. Both apply the same limits, text rules and
 * ban on duplicate class ids, so a rule changed on one side must change on the other.
 */
#include "engine/hosting/scan/probe_result.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

namespace kova {

namespace {

constexpr char kProbeMagic[8] = {'K', 'O', 'V', 'A', 'P', 'R', 'B', '1'};
constexpr std::uint32_t kProbeVersion = 1;
constexpr std::uint32_t kProbeMaxStatus = 3;
// 1048576 - 32 = 1048544 bytes, so a payload at this limit fills the largest allowed file exactly.
constexpr std::size_t kProbeMaxPayload = kProbeResultMaxFileSize - kProbeResultHeaderSize;
constexpr std::size_t kProbeMaxUidBytes = 1024;
constexpr std::size_t kProbeMaxTextBytes = 4096;

// 64-bit FNV-1a: each byte is XORed in before the multiplication. An empty payload yields the
// start value, which is therefore the checksum of a result without classes.
std::uint64_t fnv1a64(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    appendU32LE(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads little-endian fields and strings from an image, refusing anything past its end.
class ProbeImageReader {
public:
    // The reader keeps a reference, so the image must outlive it. `offset` must not exceed the
    // image size, or the unsigned subtraction in the bounds checks would wrap; at_ moves only
    // after such a check has passed.
    ProbeImageReader(const std::vector<std::uint8_t>& image, std::size_t offset) : image_(image), at_(offset) {}

    bool u32(std::uint32_t& value) {
        if (image_.size() - at_ < 4) return false;
        value = 0;
        // Starts at the highest byte: 78 56 34 12 gives 0x12345678.
        for (int i = 3; i >= 0; --i) value = (value << 8) | image_[at_ + static_cast<std::size_t>(i)];
        at_ += 4;
        return true;
    }
    bool u64(std::uint64_t& value) {
        std::uint32_t low = 0, high = 0;
        if (!u32(low) || !u32(high)) return false;
        value = (static_cast<std::uint64_t>(high) << 32) | low;
        return true;
    }
    // A length within `limit`, its bytes present and passing the text rule.
    bool text(std::string& out, std::size_t limit) {
        std::uint32_t length = 0;
        if (!u32(length) || length > limit || image_.size() - at_ < length) return false;
        // `out` is filled before the text rule is checked, so it can hold refused text when this
        // returns false.
        out.assign(reinterpret_cast<const char*>(image_.data() + at_), length);
        at_ += length;
        return validateUtf8(out);
    }
    bool atEnd() const { return at_ == image_.size(); }

private:
    const std::vector<std::uint8_t>& image_;
    std::size_t at_;
};

// ClassesFound needs at least one class and every other status needs none.
bool statusMatchesCount(std::uint32_t status, std::size_t count) {
    return (status == static_cast<std::uint32_t>(ProbeStatus::ClassesFound)) == (count != 0);
}

}  // namespace

// Decodes each sequence to its code point, since some byte patterns are well formed but not
// allowed. E2 82 AC gives 0x2, then 0x82, then 0x20AC and passes. Empty text passes.
bool validateUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t point;
        // C0 and C1 are not accepted as leads: they could only encode values below 0x80, which
        // must take one byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            point = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            point = lead & 0x07u;
        } else {
            return false;
        }
        // Checks that the continuation bytes exist before the loop reads them; i < size keeps the
        // subtraction from wrapping.
        if (size - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0u) != 0x80u) return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        // Refuses overlong forms, such as E0 80 80 for 0, and the surrogates D800 to DFFF.
        if (extra == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return false;
        // The lead F4 can still exceed Unicode: F4 90 80 80 decodes to 0x110000 and is refused
        // here.
        if (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Only the class id must be non-empty. Sizes count bytes, not characters.
bool validateProbeDescriptor(const ProbeDescriptor& descriptor) {
    if (descriptor.classUid.empty() || descriptor.classUid.size() > kProbeMaxUidBytes) return false;
    if (descriptor.name.size() > kProbeMaxTextBytes || descriptor.vendor.size() > kProbeMaxTextBytes ||
        descriptor.category.size() > kProbeMaxTextBytes)
        return false;
    return validateUtf8(descriptor.classUid) && validateUtf8(descriptor.name) && validateUtf8(descriptor.vendor) &&
           validateUtf8(descriptor.category);
}

void appendU32LE(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

bool encodeProbeResult(std::uint32_t status, const std::vector<ProbeDescriptor>& classes,
                       std::vector<std::uint8_t>& out) {
    try {
        out.clear();
        if (classes.size() > kProbeResultMaxClasses || status > kProbeMaxStatus) return false;
        if (!statusMatchesCount(status, classes.size())) return false;

        std::vector<std::uint8_t> payload;
        // Views suffice here because `classes` is not changed while the set lives.
        std::unordered_set<std::string_view> seen;
        for (const ProbeDescriptor& descriptor : classes) {
            if (!validateProbeDescriptor(descriptor)) return false;
            if (!seen.insert(descriptor.classUid).second) return false;
            appendU32LE(payload, descriptor.isInstrument ? 1u : 0u);
            appendText(payload, descriptor.classUid);
            appendText(payload, descriptor.name);
            appendText(payload, descriptor.vendor);
            appendText(payload, descriptor.category);
            // Checked after each record, so the payload overshoots by at most one record, 20 +
            // 1024 + 3 * 4096 = 13332 bytes, before it is refused.
            if (payload.size() > kProbeMaxPayload) return false;
        }

        out.reserve(payload.size() + kProbeResultHeaderSize);
        out.insert(out.end(), kProbeMagic, kProbeMagic + sizeof kProbeMagic);
        appendU32LE(out, kProbeVersion);
        appendU32LE(out, status);
        appendU32LE(out, static_cast<std::uint32_t>(classes.size()));
        appendU32LE(out, static_cast<std::uint32_t>(payload.size()));
        const std::uint64_t checksum = fnv1a64(payload.data(), payload.size());
        for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(checksum >> shift));
        out.insert(out.end(), payload.begin(), payload.end());
        return out.size() <= kProbeResultMaxFileSize;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool decodeProbeResult(const std::vector<std::uint8_t>& image, std::uint32_t& status,
                       std::vector<ProbeDescriptor>& classes) {
    try {
        classes.clear();
        if (image.size() < kProbeResultHeaderSize || image.size() > kProbeResultMaxFileSize) return false;
        if (std::memcmp(image.data(), kProbeMagic, sizeof kProbeMagic) != 0) return false;

        ProbeImageReader header(image, sizeof kProbeMagic);
        std::uint32_t version = 0, fileStatus = 0, count = 0, payloadLength = 0;
        std::uint64_t checksum = 0;
        // The results can go unchecked: the image has at least 32 bytes, and the magic (8), four
        // words (16) and the checksum (8) use exactly those.
        header.u32(version);
        header.u32(fileStatus);
        header.u32(count);
        header.u32(payloadLength);
        header.u64(checksum);
        if (version != kProbeVersion || count > kProbeResultMaxClasses || fileStatus > kProbeMaxStatus) return false;
        // The length must match exactly, so both cut-off and extended files fail, and the checksum
        // below stays within the image.
        if (payloadLength != image.size() - kProbeResultHeaderSize) return false;
        if (checksum != fnv1a64(image.data() + kProbeResultHeaderSize, payloadLength)) return false;

        status = fileStatus;
        if (!statusMatchesCount(fileStatus, count)) return false;

        ProbeImageReader records(image, kProbeResultHeaderSize);
        // Owns copies of the ids, because each descriptor is moved into `classes` after its id has
        // been recorded.
        std::unordered_set<std::string> seen;
        for (std::uint32_t n = 0; n < count; ++n) {
            ProbeDescriptor descriptor;
            std::uint32_t flags = 0;
            // Bits other than the instrument flag are refused, as the encoder never sets them.
            if (!records.u32(flags) || flags > 1) return false;
            descriptor.isInstrument = (flags & 1u) != 0;
            if (!records.text(descriptor.classUid, kProbeMaxUidBytes) ||
                !records.text(descriptor.name, kProbeMaxTextBytes) ||
                !records.text(descriptor.vendor, kProbeMaxTextBytes) ||
                !records.text(descriptor.category, kProbeMaxTextBytes))
                return false;
            // Adds what text() does not check: an empty class id.
            if (!validateProbeDescriptor(descriptor)) return false;
            if (!seen.insert(descriptor.classUid).second) return false;
            classes.push_back(std::move(descriptor));
        }
        // Bytes left after the last record make the image invalid, even when the checksum covers
        // them.
        return records.atEnd();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace kova
