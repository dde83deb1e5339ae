// Documents shaped to pass a nesting count that reads JSON by its grammar while a reader that
// does not share that grammar nests them without end, and short ones whose numbers overflow
// JUCE's integer arithmetic. Each caller of the JSON door is tried with all of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kova::test {

struct HostileJsonCase {
    std::string what;
    std::string text;
    bool validJson = false;  // the number shapes are JSON: read without overflow, not refused
};

// About `bytes` bytes of each shape (at least a megabyte where the default is kept).
inline std::vector<HostileJsonCase> hostileJsonCases(std::size_t bytes = 1000004) {
    std::vector<HostileJsonCase> out;
    // After "-" JUCE takes the next byte into the number: "-\"" opens a string for the count
    // and none for JUCE, so every "[" after it is nested by JUCE only.
    out.push_back({"minus before a quote, then brackets", "[-\"," + std::string(bytes - 4, '[')});
    // JUCE swallows the "]" after "-": it closes a level for the count only.
    {
        std::string text;
        text.reserve(bytes + 4);
        text += "[";
        while (text.size() + 4 <= bytes) text += "[-],";
        out.push_back({"minus before a closing bracket, repeated", text});
    }
    // An overlong quotation mark (C0 A2), read as '"' where no UTF-8 check comes first.
    out.push_back({"overlong quotation mark, then brackets", "[\xC0\xA2," + std::string(bytes - 4, '[')});
    out.push_back({"a million arrays", std::string(bytes / 2, '[') + std::string(bytes / 2, ']')});
    {
        std::string text;
        text.reserve(bytes + 8);
        while (text.size() + 5 <= bytes) text += "{\"k\":";
        out.push_back({"a million objects", text});
    }
    out.push_back({"integer past 64 bits", "[100000000000000000000000000000000000000000000000000]", true});
    out.push_back({"negative integer past 64 bits", "[-100000000000000000000000000000000000000000000000000]", true});
    out.push_back({"very big negative integer", "[-237462374673276894279832749832423479823246327846]", true});
    out.push_back({"huge exponent", "[0.4e00669999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999969999999006]", true});
    return out;
}

}  // namespace kova::test
