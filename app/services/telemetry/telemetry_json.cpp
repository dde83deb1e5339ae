/*
 * Turns a juce::var tree into compact text with one fixed form, and checks the shape of ids,
 * digests and numbers. writeTelemetryJson hands the tree to the recursive writeValue, which
 * appends to one string and throws on a value it can't express; callers must be ready to catch.
 * The checks only return false, so they can be used on untrusted answers without a try block.
 */
#include "app/services/telemetry/telemetry_json.h"

#include "app/services/transport/canonical_json.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kTelemetryMaxDepth = 16;

// The top value has depth 0 and each array or object adds one, so a value at depth 16 is written
// and one at 17 throws. By then out may hold half a document, which writeTelemetryJson discards as
// the exception passes.
void writeValue(const juce::var& value, int depth, std::string& out) {
    if (depth > kTelemetryMaxDepth) throw std::runtime_error("telemetry JSON depth");
    if (value.isUndefined()) throw std::runtime_error("telemetry JSON value");
    if (value.isVoid()) {
        out += "null";
    } else if (value.isBool()) {
        out += static_cast<bool>(value) ? "true" : "false";
    } else if (value.isInt() || value.isInt64()) {
        out += std::to_string(static_cast<juce::int64>(value));
    } else if (value.isString()) {
        appendJsonQuoted(out, value.toString());
    } else if (const juce::Array<juce::var>* items = value.getArray()) {
        out.push_back('[');
        for (int i = 0; i < items->size(); ++i) {
            if (i > 0) out.push_back(',');
            writeValue(items->getReference(i), depth + 1, out);
        }
        out.push_back(']');
    } else if (juce::DynamicObject* object = value.getDynamicObject()) {
        std::vector<const juce::NamedValueSet::NamedValue*> members;
        for (const auto& property : object->getProperties()) {
            if (property.value.isMethod()) throw std::runtime_error("telemetry JSON value");
            members.push_back(&property);
        }
        // Sorting makes the bytes independent of the order in which properties were set. The
        // pointers refer to the object's own entries, so it must not change while it is written.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return a->name.toString().compare(b->name.toString()) < 0;
        });
        out.push_back('{');
        bool first = true;
        for (const auto* member : members) {
            if (!first) out.push_back(',');
            first = false;
            appendJsonQuoted(out, member->name.toString());
            out.push_back(':');
            writeValue(member->value, depth + 1, out);
        }
        out.push_back('}');
    } else {
        throw std::runtime_error("telemetry JSON value");
    }
}

bool isLowerHexDigit(juce::juce_wchar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

juce::String writeTelemetryJson(const juce::var& value) {
    std::string out;
    writeValue(value, 0, out);
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

bool isCanonicalUuid(const juce::String& text, bool requireVersion4) {
    if (text.length() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const juce::juce_wchar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isLowerHexDigit(c)) {
            return false;
        }
    }
    // Character 14 opens the third group and holds the version; character 19 opens the fourth and
    // holds the variant.
    const juce::juce_wchar version = text[14];
    if (requireVersion4 ? version != '4' : (version < '1' || version > '8')) return false;
    const juce::juce_wchar variant = text[19];
    return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool isLowerHex64(const juce::String& text) {
    if (text.length() != 64) return false;
    for (int i = 0; i < 64; ++i) {
        if (!isLowerHexDigit(text[i])) return false;
    }
    return true;
}

bool readWholeNumber(const juce::var& value, juce::int64& out, juce::int64 max) {
    if (value.isInt() || value.isInt64()) {
        const auto number = static_cast<juce::int64>(value);
        if (number < 0 || number > max) return false;
        out = number;
        return true;
    }
    if (!value.isDouble()) return false;
    const double number = static_cast<double>(value);
    if (!std::isfinite(number) || number < 0 || number > static_cast<double>(max) || std::floor(number) != number) {
        return false;
    }
    out = static_cast<juce::int64>(number);
    return true;
}
