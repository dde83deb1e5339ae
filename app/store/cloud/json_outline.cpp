/*
 * Checks a text against the JSON grammar in one forward pass and, without building a tree, notes
 * where one named member of the outermost object has its value. The reader for a value is chosen
 * by its first character, and containers call back into that choice for what they hold. All share
 * one cursor, and the first error ends the whole pass with a default outline.
 */
#include "app/store/cloud/json_outline.h"

#include "kova/json/json_nesting.h"

namespace kova::steam {

namespace {

class OutlineReader {
public:
    OutlineReader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    JsonOutline read() {
        JsonOutline out;
        skipSpace();
        // Noted before value() moves the cursor past the bracket.
        const bool object = at('{');
        if (!value(1)) return out;
        skipSpace();
        if (pos_ != text_.size()) return out;
        out.wellFormed = true;
        out.isObject = object;
        out.member = member_;
        return out;
    }

private:
    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;
    // A slice of text_, not a copy, with quotes and escapes as written. It may be set before a
    // later error is met, so read() hands it out only at the end.
    std::optional<std::string_view> member_;

    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool digitAt() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    void skipDigits() {
        while (digitAt()) ++pos_;
    }
    void skipSpace() {
        while (at(' ') || at('\t') || at('\n') || at('\r')) ++pos_;
    }

    // `depth` counts the containers this value opens or lies in, the outermost as 1.
    bool value(int depth) {
        if (pos_ >= text_.size()) return false;
        switch (text_[pos_]) {
            case '{': return container(depth, true, '}');
            case '[': return container(depth, false, ']');
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // An object (members with keys) or an array, from its opening bracket to `close`.
    bool container(int depth, bool members, char close) {
        // Bounds the recursion between value() and container(): a container at depth kMaxNesting
        // is read, one level deeper is refused.
        if (depth > kova::json::kMaxNesting) return false;
        ++pos_;
        skipSpace();
        // Only an empty container may close here. After a comma the loop demands another entry, so
        // [1,] fails when number() meets the bracket.
        if (at(close)) {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            bool named = false;
            if (members) {
                // Keys are compared at depth 1 only: in {"a":{"b":1}} the inner "b" is read at
                // depth 2 and cannot match.
                if (!string(depth == 1 ? &named : nullptr)) return false;
                skipSpace();
                if (!at(':')) return false;
                ++pos_;
                skipSpace();
            }
            const std::size_t start = pos_;
            if (!value(depth + 1)) return false;
            // A repeated key is read as its last value, as JSON.parse and JUCE both do.
            if (named) member_ = text_.substr(start, pos_ - start);
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (!at(close)) return false;
            ++pos_;
            return true;
        }
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A string; with `matches`, whether its unescaped text is the member name asked for.
    bool string(bool* matches) {
        if (!at('"')) return false;
        ++pos_;
        std::size_t matched = 0;
        bool same = true;
        // Once one unit differs, same stays false. The length test at the end refuses a mere
        // prefix: the key "ver" against the name "version" stops at 3 of 7.
        const auto compare = [&](unsigned long unit) {
            if (same && matched < name_.size() && unit == static_cast<unsigned char>(name_[matched])) ++matched;
            else same = false;
        };
        for (;;) {
            if (pos_ >= text_.size()) return false;
            // Unsigned, or UTF-8 bytes from 0x80 up could be negative and fall to the control
            // character test.
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c != '\\') {
                compare(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char escape = text_[pos_++];
            switch (escape) {
                case '"': case '\\': case '/': compare(static_cast<unsigned char>(escape)); break;
                case 'b': compare('\b'); break;
                case 'f': compare('\f'); break;
                case 'n': compare('\n'); break;
                case 'r': compare('\r'); break;
                case 't': compare('\t'); break;
                case 'u': {
                    if (text_.size() - pos_ < 4) return false;
                    unsigned long unit = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = hexValue(text_[pos_++]);
                        if (digit < 0) return false;
                        unit = unit * 16 + static_cast<unsigned long>(digit);
                    }
                    compare(unit);
                    break;
                }
                default: return false;
            }
        }
        if (matches != nullptr) *matches = same && matched == name_.size();
        return true;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut "tru" simply compares unequal.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool number() {
        if (at('-')) ++pos_;
        // A leading zero stands alone: 012 is read as 0, and the caller then refuses the 1 where
        // it needs a comma, a closing bracket or the end.
        if (at('0')) {
            ++pos_;
        } else {
            if (!digitAt()) return false;
            skipDigits();
        }
        if (at('.')) {
            ++pos_;
            if (!digitAt()) return false;
            skipDigits();
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!digitAt()) return false;
            skipDigits();
        }
        return true;
    }
};

}  // namespace

JsonOutline outlineJson(std::string_view text, std::string_view memberName) {
    return OutlineReader(text, memberName).read();
}

}  // namespace kova::steam
