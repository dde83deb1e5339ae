/*
 * Turns a juce::var tree into JSON text, appended as UTF-8 to a memory stream. write and toString
 * both enter writeValue at depth 0; it picks the form by the value's type and comes back to itself
 * through writeArray and writeObject, one depth further per level. String values, property names
 * and quoted share writeString, while doubles go through numberText. No whitespace is put between
 * tokens.
 */
#include "kova/json/json_format.h"

#include <charconv>
#include <cmath>

namespace kova::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Does no range check of its own: writeString keeps surrogates and codes above 0x10FFFF away from
// it. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void writeUtf8(juce::MemoryOutputStream& out, juce::juce_wchar c) {
    auto code = static_cast<juce::uint32>(c);
    char bytes[4];
    size_t count = 0;
    if (code < 0x80) {
        bytes[count++] = static_cast<char>(code);
    } else if (code < 0x800) {
        bytes[count++] = static_cast<char>(0xC0 | (code >> 6));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes[count++] = static_cast<char>(0xE0 | (code >> 12));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes[count++] = static_cast<char>(0xF0 | (code >> 18));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[count++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    out.write(bytes, count);
}

void writeEscape(juce::MemoryOutputStream& out, juce::uint32 unit) {
    const char text[6] = {'\\', 'u', hexDigits[(unit >> 12) & 0xF], hexDigits[(unit >> 8) & 0xF],
                          hexDigits[(unit >> 4) & 0xF], hexDigits[unit & 0xF]};
    out.write(text, sizeof text);
}

// Text outside ASCII goes out as raw UTF-8; only quotes, backslashes, control characters and lone
// surrogates are escaped.
void writeString(juce::MemoryOutputStream& out, const juce::String& text) {
    out.writeByte('"');
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = p.getAndAdvance();
        const auto code = static_cast<juce::uint32>(c);
        switch (c) {
            case '"': out.write("\\\"", 2); break;
            case '\\': out.write("\\\\", 2); break;
            case '\b': out.write("\\b", 2); break;
            case '\f': out.write("\\f", 2); break;
            case '\n': out.write("\\n", 2); break;
            case '\r': out.write("\\r", 2); break;
            case '\t': out.write("\\t", 2); break;
            default:
                if (code < 0x20) {
                    writeEscape(out, code);
                } else if (code >= 0xD800 && code <= 0xDFFF) {
                    // A lone surrogate has no UTF-8 form; its escape keeps the text valid.
                    writeEscape(out, code);
                } else if (code > 0x10FFFF) {
                    // Beyond the last Unicode code point there is no valid encoding, so the
                    // replacement character stands in.
                    writeUtf8(out, 0xFFFD);
                } else {
                    writeUtf8(out, c);
                }
        }
    }
    out.writeByte('"');
}

void writeValue(juce::MemoryOutputStream& out, const juce::var& value, int depth);

void writeArray(juce::MemoryOutputStream& out, const juce::Array<juce::var>& items, int depth) {
    out.writeByte('[');
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0) out.writeByte(',');
        writeValue(out, items.getReference(i), depth + 1);
    }
    out.writeByte(']');
}

void writeObject(juce::MemoryOutputStream& out, juce::DynamicObject& object, int depth) {
    out.writeByte('{');
    const auto& properties = object.getProperties();
    for (int i = 0; i < properties.size(); ++i) {
        if (i > 0) out.writeByte(',');
        writeString(out, properties.getName(i).toString());
        out.writeByte(':');
        writeValue(out, properties.getValueAt(i), depth + 1);
    }
    out.writeByte('}');
}

// The root has depth 0, so a value at depth 512 is still written and one at 513 becomes null.
// Without the limit, a cycle would recurse until the stack ran out.
void writeValue(juce::MemoryOutputStream& out, const juce::var& value, int depth) {
    // A value that contains itself has no JSON text; the cut is written as null.
    if (depth > 512) {
        out << "null";
    } else if (value.isString()) {
        writeString(out, value.toString());
    } else if (value.isBool()) {
        out << (static_cast<bool>(value) ? "true" : "false");
    } else if (value.isInt()) {
        out << juce::String(static_cast<int>(value));
    } else if (value.isInt64()) {
        out << juce::String(static_cast<juce::int64>(value));
    } else if (value.isDouble()) {
        out << numberText(static_cast<double>(value));
    } else if (const auto* items = value.getArray()) {
        writeArray(out, *items, depth);
    } else if (auto* object = value.getDynamicObject()) {
        writeObject(out, *object, depth);
    } else {
        // void, undefined, methods, binary data and other objects have no JSON form.
        out << "null";
    }
}

}  // namespace

// Every finite result has a point or an exponent, so a double stays distinguishable from an
// integer. NaN and the infinities, which JSON cannot express, become null.
juce::String numberText(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[400];
    // From here on the shortest form that reads back to the same double is used: 1e15 gives
    // "1e+15", while 1234567890123456 comes out as bare digits and gets ".0" added.
    if (std::fabs(value) >= 1e15) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        juce::String text(buffer, static_cast<size_t>(result.ptr - buffer));
        // The shortest form of a large whole number can lack both a point and an exponent.
        if (!text.containsAnyOf(".e")) text << ".0";
        return text;
    }
    // to_chars: the C locale's form whatever locale the process runs in.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 15);
    // to_chars writes no terminator, so the length is tracked by hand. 0.1 arrives as
    // "0.100000000000000" and is trimmed to "0.1".
    auto end = result.ptr - buffer;
    while (end > 0 && buffer[end - 1] == '0') --end;
    // The zero taken back is still in the buffer, as trimming only moved the end.
    if (end > 0 && buffer[end - 1] == '.') ++end;  // keep one decimal: "3.0"
    return juce::String(buffer, static_cast<size_t>(end));
}

void write(juce::MemoryOutputStream& out, const juce::var& value) { writeValue(out, value, 0); }

// The Spacing argument is unnamed and has no effect on the text.
juce::String toString(const juce::var& value, Spacing) {
    juce::MemoryOutputStream out;
    writeValue(out, value, 0);
    return out.toUTF8();
}

// The result includes the surrounding quotes.
juce::String quoted(const juce::String& text) {
    juce::MemoryOutputStream out;
    writeString(out, text);
    return out.toUTF8();
}

}  // namespace kova::json
