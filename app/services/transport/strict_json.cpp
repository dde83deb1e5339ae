#include "app/services/transport/strict_json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int kMaxDepth = 64;
// Below this many members a linear search of the object's own names is cheaper than a set.
constexpr int kLinearKeyLimit = 16;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Validates and builds in one pass over the text's UTF-8 bytes. A juce::String holds valid
// UTF-8, and every byte of a multi-byte sequence is 0x80 or above, so the grammar's decisions
// all fall on ASCII bytes and other characters are copied through unchanged.
class StrictReader {
public:
    explicit StrictReader(const juce::String& text)
        : bytes_(reinterpret_cast<const unsigned char*>(text.toRawUTF8())), size_(text.getNumBytesAsUTF8()) {}

    bool readDocument(juce::var& out) {
        skipWhitespace();
        if (!readValue(0, out)) return false;
        skipWhitespace();
        return pos_ == size_;
    }

private:
    bool atEnd() const { return pos_ >= size_; }
    char32_t peek() const { return atEnd() ? 0 : bytes_[pos_]; }

    void skipWhitespace() {
        while (!atEnd()) {
            const char32_t c = bytes_[pos_];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
            ++pos_;
        }
    }

    bool match(const char* literal) {
        std::size_t at = pos_;
        for (const char* p = literal; *p != 0; ++p, ++at) {
            if (at >= size_ || bytes_[at] != static_cast<unsigned char>(*p)) return false;
        }
        pos_ = at;
        return true;
    }

    bool readValue(int depth, juce::var& out) {
        if (depth > kMaxDepth) return false;
        switch (peek()) {
            case '"': {
                std::string text;
                if (!readString(text)) return false;
                out = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
                return true;
            }
            case '[': return readArray(depth, out);
            case '{': return readObject(depth, out);
            case 't':
                if (!match("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!match("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!match("null")) return false;
                out = juce::var();
                return true;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return readNumber(out);
                return false;
        }
    }

    bool readArray(int depth, juce::var& out) {
        if (depth + 1 > kMaxDepth) return false;
        ++pos_;
        juce::Array<juce::var> elements;
        skipWhitespace();
        if (peek() == ']') {
            ++pos_;
            out = std::move(elements);
            return true;
        }
        for (;;) {
            juce::var element;
            if (!readValue(depth + 1, element)) return false;
            elements.add(std::move(element));
            skipWhitespace();
            if (peek() == ']') {
                ++pos_;
                out = std::move(elements);
                return true;
            }
            if (peek() != ',') return false;
            ++pos_;
            skipWhitespace();
        }
    }

    bool readObject(int depth, juce::var& out) {
        if (depth + 1 > kMaxDepth) return false;
        ++pos_;
        auto* object = new juce::DynamicObject();
        juce::var holder(object);
        auto& properties = object->getProperties();
        std::unordered_set<const void*> seen;  // pooled names, filled once the object grows
        skipWhitespace();
        if (peek() == '}') {
            ++pos_;
            out = std::move(holder);
            return true;
        }
        for (;;) {
            if (peek() != '"') return false;
            std::string key;
            if (!readString(key) || key.empty()) return false;
            const juce::Identifier name = identifierFor(key);
            if (properties.size() < kLinearKeyLimit) {
                if (properties.contains(name)) return false;
            } else {
                if (seen.empty()) {
                    for (const auto& member : properties) seen.insert(member.name.getCharPointer().getAddress());
                }
                if (!seen.insert(name.getCharPointer().getAddress()).second) return false;
            }
            skipWhitespace();
            if (peek() != ':') return false;
            ++pos_;
            skipWhitespace();
            juce::var value;
            if (!readValue(depth + 1, value)) return false;
            properties.set(name, std::move(value));
            skipWhitespace();
            if (peek() == '}') {
                ++pos_;
                out = std::move(holder);
                return true;
            }
            if (peek() != ',') return false;
            ++pos_;
            skipWhitespace();
        }
    }

    // Answers repeat the same few names in every record; the global name pool takes a lock.
    juce::Identifier identifierFor(const std::string& key) {
        const auto found = names_.find(key);
        if (found != names_.end()) return found->second;
        juce::Identifier name(juce::String::fromUTF8(key.data(), static_cast<int>(key.size())));
        names_.emplace(key, name);
        return name;
    }

    bool readHex4(char32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char32_t c = peek();
            int digit;
            if (c >= '0' && c <= '9') digit = static_cast<int>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<int>(c - 'a') + 10;
            else if (c >= 'A' && c <= 'F') digit = static_cast<int>(c - 'A') + 10;
            else return false;
            ++pos_;
            value = (value << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    // At the opening quotation mark; decodes into UTF-8.
    bool readString(std::string& out) {
        ++pos_;
        for (;;) {
            const std::size_t run = pos_;
            while (pos_ < size_ && bytes_[pos_] >= 0x20 && bytes_[pos_] != '"' && bytes_[pos_] != '\\') ++pos_;
            out.append(reinterpret_cast<const char*>(bytes_ + run), pos_ - run);
            if (atEnd()) return false;
            char32_t c = bytes_[pos_++];
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (atEnd()) return false;
                const char32_t escape = bytes_[pos_++];
                switch (escape) {
                    case '"': case '/': case '\\': c = escape; break;
                    case 'b': c = 0x08; break;
                    case 'f': c = 0x0C; break;
                    case 'n': c = 0x0A; break;
                    case 'r': c = 0x0D; break;
                    case 't': c = 0x09; break;
                    case 'u': {
                        if (!readHex4(c)) return false;
                        if (c >= 0xDC00 && c <= 0xDFFF) return false;
                        if (c >= 0xD800 && c <= 0xDBFF) {
                            char32_t low = 0;
                            if (!match("\\u") || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                            c = (c << 10) + low - 0x35FDC00;
                        }
                        // A juce::String ends at U+0000, so such a text cannot be held.
                        if (c == 0) return false;
                        break;
                    }
                    default: return false;
                }
            }
            appendUtf8(out, c);
        }
    }

    bool readDigits() {
        const std::size_t start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool readNumber(juce::var& out) {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
            if (peek() >= '0' && peek() <= '9') return false;
        } else if (!readDigits()) {
            return false;
        }
        bool integral = true;
        if (peek() == '.') {
            ++pos_;
            if (!readDigits()) return false;
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!readDigits()) return false;
            integral = false;
        }
        std::string digits;
        digits.assign(reinterpret_cast<const char*>(bytes_ + start), pos_ - start);
        const char* first = digits.data();
        const char* last = first + digits.size();
        if (integral) {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(first, last, value);
            if (error == std::errc() && end == last) {
                if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                    out = static_cast<int>(value);
                else
                    out = static_cast<juce::int64>(value);
                return true;
            }
        }
        // JUCE's reader of doubles does not depend on the C locale.
        const double value = juce::String(juce::CharPointer_ASCII(first), digits.size()).getDoubleValue();
        out = value;
        return true;
    }

    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::unordered_map<std::string, juce::Identifier> names_;
};

}  // namespace

bool parseStrictJson(const juce::String& text, juce::var& out) {
    out = juce::var();
    try {
        juce::var value;
        StrictReader reader(text);
        if (!reader.readDocument(value) || value.isVoid()) return false;
        out = std::move(value);
        return true;
    } catch (...) {
        return false;
    }
}
