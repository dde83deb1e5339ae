// Any value the bytes describe: its compact text is one line that JUCE's parser reads back to
// an equal value, numbers within the 15 decimals the text keeps, numbers that are not finite
// and void as null. (The bytes are not parsed as JSON: JUCE's parser itself overflows on
// long numbers, which is not the formatter's concern.)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kova/json/json_format.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

// A cursor over the fuzzer's input. Reading past the end gives zeros instead of failing, so values
// built from an exhausted input come out as void (choice 0) and containers as empty.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return empty() ? 0 : data[at++]; }
    template <typename T>
    T take() {
        // Copied bytewise in the host's byte order, so any bit pattern can appear and the input
        // needs no alignment; a value cut off by the end is filled up with zeros.
        T value{};
        std::uint8_t raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    juce::String text() {
        const std::size_t length = std::min<std::size_t>(byte() % 24, size - std::min(at, size));
        const auto* start = reinterpret_cast<const char*>(data + at);
        at += length;
        // The bytes are already consumed here, so a malformed piece becomes "?" and reading goes
        // on behind it.
        if (!kova::web::isWellFormedUtf8(std::string_view(start, length))) return "?";
        return juce::String::fromUTF8(start, static_cast<int>(length));
    }
};

juce::var make(Bytes& in, int depth) {
    // From depth 6 on the two container choices drop out, which bounds the recursion: byte 16
    // picks an array at depth 5 (16 % 9 = 7) but an int32 at depth 6 (16 % 7 = 2).
    switch (in.byte() % (depth < 6 ? 9 : 7)) {
        case 0: return {};
        case 1: return juce::var(static_cast<bool>(in.byte() & 1));
        case 2: return juce::var(in.take<std::int32_t>());
        case 3: {
            const auto v = in.take<std::int64_t>();
            return juce::var(static_cast<juce::int64>(v == INT64_MIN ? INT64_MAX : v));
        }
        // Any bit pattern, NaN and the infinities included; equal() expects those back as void.
        case 4: return juce::var(in.take<double>());
        // Short decimal fractions, which raw bit patterns rarely give: 1234567 becomes 1234.567.
        case 5: return juce::var(static_cast<double>(in.take<std::int32_t>()) / 1000.0);
        case 6: return juce::var(in.text());
        case 7: {
            juce::Array<juce::var> items;
            const int count = in.byte() % 5;
            for (int i = 0; i < count; ++i) items.add(make(in, depth + 1));
            return juce::var(items);
        }
        default: {
            auto* object = new juce::DynamicObject();
            const int count = in.byte() % 5;
            for (int i = 0; i < count; ++i) {
                auto name = in.text();
                if (name.isEmpty()) name = "k";
                // Setting a name again makes JUCE compare the values, which it cannot do for NaN.
                auto member = make(in, depth + 1);
                // The first value under a name stays; a repeated one has still consumed its bytes.
                if (!object->hasProperty(name)) object->setProperty(name, member);
            }
            return juce::var(object);
        }
    }
}

bool equal(const juce::var& written, const juce::var& read) {
    // Comes before the numeric comparison, which a NaN could not pass even against itself.
    if (written.isDouble() && !std::isfinite(static_cast<double>(written))) return read.isVoid();
    if (written.isVoid()) return read.isVoid();
    if (written.isBool()) return read.isBool() && static_cast<bool>(written) == static_cast<bool>(read);
    if (written.isInt() || written.isInt64())
        return (read.isInt() || read.isInt64()) && static_cast<juce::int64>(written) == static_cast<juce::int64>(read);
    if (written.isDouble()) {
        if (!read.isDouble() && !read.isInt() && !read.isInt64()) return false;
        const double a = static_cast<double>(written);
        const double b = static_cast<double>(read);
        // The slack grows with the magnitude: 1e-15 up to 1.0, 2e-12 at 2000. So 1e-20 may come
        // back as 0, while from 1e15 on the value must match exactly.
        const double allowed = std::fabs(a) >= 1e15 ? 0.0 : 1e-15 * std::fmax(1.0, std::fabs(a));
        return a == b || std::fabs(a - b) <= allowed;
    }
    if (written.isString()) return read.isString() && written.toString() == read.toString();
    if (const auto* items = written.getArray()) {
        const auto* back = read.getArray();
        if (!back || back->size() != items->size()) return false;
        for (int i = 0; i < items->size(); ++i) {
            if (!equal(items->getReference(i), back->getReference(i))) return false;
        }
        return true;
    }
    auto* object = written.getDynamicObject();
    auto* back = read.getDynamicObject();
    if (!object || !back) return false;
    const auto& a = object->getProperties();
    const auto& b = back->getProperties();
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i) {
        // Compared index by index, so members must also keep the order they were set in.
        if (a.getName(i) != b.getName(i) || !equal(a.getValueAt(i), b.getValueAt(i))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    // Each make() consumes at least one byte, so the loop ends; empty input tests an empty array.
    juce::Array<juce::var> top;  // JUCE's parser takes an array or an object at the top
    while (!in.empty() && top.size() < 64) top.add(make(in, 0));
    const juce::var value(top);
    const juce::String text = kova::json::toString(value);
    for (auto p = text.toRawUTF8(); *p; ++p) {
        // The cast keeps UTF-8 bytes from 0x80 up from counting as negative where char is signed.
        // A line break is below 0x20 too, so this also checks that the text is one line.
        if (static_cast<unsigned char>(*p) < 0x20) std::abort();
    }
    juce::var back;
    if (!juce::JSON::parse(text, back).wasOk() || !equal(value, back)) std::abort();
    return 0;
}
