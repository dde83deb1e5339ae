/*
 * Serialises a juce::var tree to JSON bytes and quotes single strings by the same rules.
 * writeCanonicalJson tells a CanonicalWriter how many bytes `out` already holds; write checks the
 * limits and calls writeKind, which comes back to write for each array element and object member.
 * The text grows in one UTF-8 std::string and becomes a juce::String once at the end. The value
 * counter belongs to the caller and is shared by the whole recursion.
 */
#include "app/services/transport/canonical_json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxValues = 4096;
constexpr int kCanonicalMaxDepth = 32;
constexpr std::size_t kMaxBytes = 32768;
// Beyond this a double no longer holds every integer: 2^53 and 2^53 + 1 read back as the same
// number.
constexpr std::int64_t kMaxExactInteger = 9007199254740991;  // 2^53 - 1


class CanonicalWriter {
public:
    CanonicalWriter(std::size_t bytesBefore, int& counter) : bytesBefore_(bytesBefore), counter_(counter) {}

    bool write(const juce::var& value, int depth) {
        // The outermost value has depth 0, so depth 32 still passes and 33 fails. An array or
        // object counts as one value and so does each thing in it; names do not count.
        if (++counter_ > kMaxValues || depth > kCanonicalMaxDepth) return false;
        if (!writeKind(value, depth)) return false;
        // Tested after the value is appended, so the text may overshoot before this fails; exactly
        // 32768 bytes pass.
        return bytesBefore_ + text.size() <= kMaxBytes;
    }

    std::string text;

private:
    bool writeKind(const juce::var& value, int depth) {
        if (value.isVoid()) {
            text += "null";
        } else if (value.isBool()) {
            text += static_cast<bool>(value) ? "true" : "false";
        } else if (value.isString()) {
            appendJsonQuoted(text, value.toString());
        } else if (value.isInt() || value.isInt64()) {
            const auto number = static_cast<juce::int64>(value);
            if (number > kMaxExactInteger || number < -kMaxExactInteger) return false;
            text += std::to_string(number);
        } else if (const auto* array = value.getArray()) {
            text.push_back('[');
            for (int i = 0; i < array->size(); ++i) {
                if (i > 0) text.push_back(',');
                if (!write(array->getReference(i), depth + 1)) return false;
            }
            text.push_back(']');
        } else if (auto* object = value.getDynamicObject()) {
            return writeObject(*object, depth);
        } else {
            return false;
        }
        return true;
    }

    bool writeObject(juce::DynamicObject& object, int depth) {
        const auto& properties = object.getProperties();
        // Each sort key carries its property's index, which finds the name and value again after
        // sorting.
        std::vector<std::pair<std::u16string, int>> order;
        order.reserve(static_cast<std::size_t>(properties.size()));
        for (int i = 0; i < properties.size(); ++i) {
            const juce::String name = properties.getName(i).toString();
            // Code point order would differ from UTF-16 order: U+1F600 becomes D83D DE00 and sorts
            // before U+FF61, although its code point is higher.
            std::u16string units;
            for (auto p = name.getCharPointer(); !p.isEmpty();) {
                const auto c = static_cast<char32_t>(p.getAndAdvance());
                if (c >= 0x10000) {
                    // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D, its low
                    // ten bits 0x200 give 0xDE00.
                    units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                    units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                } else {
                    units.push_back(static_cast<char16_t>(c));
                }
            }
            order.emplace_back(std::move(units), i);
        }
        std::sort(order.begin(), order.end());
        text.push_back('{');
        bool first = true;
        for (const auto& [units, index] : order) {
            if (!first) text.push_back(',');
            first = false;
            appendJsonQuoted(text, properties.getName(index).toString());
            text.push_back(':');
            if (!write(*properties.getVarPointerAt(index), depth + 1)) return false;
        }
        text.push_back('}');
        return true;
    }

    std::size_t bytesBefore_;
    int& counter_;
};

}  // namespace

bool writeCanonicalJson(const juce::var& value, juce::String& out, int depth, int& counter) {
    CanonicalWriter writer(out.getNumBytesAsUTF8(), counter);
    const bool written = writer.write(value, depth);
    // Appended on failure too, so `out` can end in the middle of a value.
    out += juce::String::fromUTF8(writer.text.data(), static_cast<int>(writer.text.size()));
    return written;
}

juce::String quoteJsonString(const juce::String& text) {
    std::string quoted;
    appendJsonQuoted(quoted, text);
    return juce::String::fromUTF8(quoted.data(), static_cast<int>(quoted.size()));
}

void appendJsonQuoted(std::string& out, const juce::String& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // juce::String holds UTF-8: every byte of a multi-byte sequence is 0x80 or above and is
    // copied unchanged, so only ASCII needs a decision.
    const char* bytes = text.toRawUTF8();
    for (const char* p = bytes; *p != 0; ++p) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // count as a control character below 0x20.
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}
