/*
 * Checks a JSON text in one forward pass and reports what it finds as events. A cursor moves
 * through the bytes while an explicit stack remembers the open arrays and objects, so nesting
 * costs heap memory rather than call depth. One routine reads down to the next complete scalar or
 * empty container, and the loop around it handles commas, closers and the end of the text. Any
 * helper can end the reading by throwing, and the public entry turns that into a verdict with a
 * byte offset. The cursor, stack, key lists and decoding buffer are shared by the helpers and
 * serve a single reading.
 */
#include "common/json/json_door.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace kova::json {

const char* refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: return "accepted";
        case Refusal::Empty: return "empty document";
        case Refusal::Utf8: return "invalid UTF-8";
        case Refusal::Token: return "not JSON";
        case Refusal::Control: return "control character in string";
        case Refusal::Escape: return "invalid escape";
        case Refusal::Surrogate: return "unpaired surrogate escape";
        case Refusal::Nul: return "U+0000 in string";
        case Refusal::EmptyKey: return "empty key";
        case Refusal::RepeatedKey: return "repeated key";
        case Refusal::Depth: return "nested too deeply";
        case Refusal::Trailing: return "text after the value";
        case Refusal::Truncated: return "truncated";
        case Refusal::TopLevel: return "wrong kind of document";
        case Refusal::Memory: return "out of memory";
        case Refusal::Names: return "too many distinct keys";
        case Refusal::ByteOrderMark: return "byte-order mark after the start";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers
    // that check enum switches can point out a new enumerator without a phrase.
    return "refused";
}

// The caller must pass a position inside the text, since the lead byte is read unchecked. A
// sequence cut off by the end of the text gives 0, the same as a malformed one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t position) {
    const std::size_t left = text.size() - position;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[position + i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    // The bounds test comes first, so a byte past the end is never read.
    const auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < left && at(i) >= low && at(i) <= high;
    };
    // Unicode's table of well-formed sequences: no overlong forms, no encoded surrogates,
    // nothing past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's range narrows for two leads: after E0, anything below A0 would be an
        // overlong form (E0 80 80 would encode U+0000), and after ED, anything above 9F would be a
        // surrogate (ED A0 80 would be U+D800).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
    }
    // Left over are stray continuation bytes 80 to BF and the leads C0, C1 and F5 to FF, which
    // begin no well-formed sequence.
    return 0;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Why a read stopped, carried out of the nested helpers.
struct Stop {
    Refusal refusal;
    std::size_t offset;
};

// The keys of one open object, for the repeated-key check: a short list searched in place,
// a set once the object grows.
struct KeySet {
    static constexpr std::size_t kLinearLimit = 16;
    std::vector<std::string> list;
    std::unordered_set<std::string> set;

    void clear() {
        list.clear();
        set.clear();
    }
    // False when the key was there already.
    bool insert(std::string_view key) {
        // A non-empty set means the keys have already moved there and the list is empty, so
        // exactly one of the two holds the object's keys.
        if (!set.empty()) return set.emplace(key).second;
        if (std::find(list.begin(), list.end(), key) != list.end()) return false;
        if (list.size() < kLinearLimit) {
            list.emplace_back(key);
            return true;
        }
        // Runs when a 17th distinct key arrives: the 16 listed ones are moved over and the new one
        // joins them.
        set.insert(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        list.clear();
        return set.emplace(key).second;
    }
};

// Good for one reading, because the position is never set back. It keeps a reference to the rules
// and a view of the text, so both must outlive it.
class Door {
public:
    Door(std::string_view text, const Strictness& rules, JsonEvents* events)
        : text_(text), n_(text.size()), rules_(rules), events_(events) {}

    DoorVerdict read() {
        try {
            run();
            return {};
        } catch (const Stop& stop) {
            return {stop.refusal, stop.offset};
        } catch (const SinkRefusal& refused) {
            // A sink knows no offsets, so the position reached stands in: for a string or key this
            // is just past its closing quotation mark.
            return {refused.refusal, p_};
        } catch (const std::bad_alloc&) {
            // Covers allocations made here (stack, key lists, decoded text) as well as those of
            // the sink.
            return {Refusal::Memory, p_};
        }
    }

private:
    enum class Kind : std::uint8_t { Array, Object };

    [[noreturn]] void refuse(Refusal refusal, std::size_t at) const { throw Stop{refusal, at}; }
    // The end of the text is tested first, so running out is reported as truncation and not as a
    // bad token.
    [[noreturn]] void refuseHere() const {
        if (p_ >= n_) refuse(Refusal::Truncated, p_);
        refuse(byteOrderMarkAt(p_) ? Refusal::ByteOrderMark : Refusal::Token, p_);
    }
    // substr throws when the start lies past the end, so this relies on the position never
    // exceeding the text's length.
    bool byteOrderMarkAt(std::size_t at) const { return text_.substr(at, 3) == kByteOrderMark; }
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    void skipWhitespace() {
        while (p_ < n_) {
            const char c = text_[p_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
    }

    // Needs a byte at the position, which run() ensures by refusing an empty document first. The
    // mark is tested before the kind, so a second mark after a skipped one is named as such and
    // not as a wrong top level.
    void checkTopLevel() const {
        if (byteOrderMarkAt(p_)) refuse(Refusal::ByteOrderMark, p_);
        const char c = text_[p_];
        switch (rules_.top) {
            case TopLevel::Any: return;
            case TopLevel::Container:
                if (c != '{' && c != '[') refuse(Refusal::TopLevel, p_);
                return;
            case TopLevel::Object:
                if (c != '{') refuse(Refusal::TopLevel, p_);
                return;
            case TopLevel::Array:
                if (c != '[') refuse(Refusal::TopLevel, p_);
                return;
        }
    }

    void run() {
        if (byteOrderMarkAt(0) && !rules_.refuseByteOrderMark) p_ = kByteOrderMark.size();
        skipWhitespace();
        if (p_ >= n_) refuse(Refusal::Empty, p_);
        checkTopLevel();
        // The loop reads one value, then closes what it can and moves to the next value.
        for (;;) {
            readValue();
            // Each turn either closes a container and looks again, or passes a comma and leaves
            // for the next value. In [[1],2] the 1 is read, the inner ] closes and loops, then the
            // comma breaks out to read 2.
            for (;;) {
                skipWhitespace();
                if (stack_.empty()) {
                    if (p_ != n_) refuse(Refusal::Trailing, p_);
                    return;
                }
                if (p_ >= n_) refuse(Refusal::Truncated, p_);
                const char c = text_[p_];
                if (stack_.back() == Kind::Array) {
                    if (c == ']') {
                        ++p_;
                        close();
                        continue;
                    }
                    if (c != ',') refuseHere();
                    ++p_;
                    // A closer is not looked for after the comma, so [1,] fails in readValue(),
                    // where ] starts no value.
                    skipWhitespace();
                    break;
                }
                if (c == '}') {
                    ++p_;
                    close();
                    continue;
                }
                if (c != ',') refuseHere();
                ++p_;
                skipWhitespace();
                readKey();
                break;
            }
        }
    }

    void open(Kind kind) {
        // Tested before the push, so the bound counts the container being opened: with a bound of
        // 2, [[[ is refused at offset 2.
        if (static_cast<int>(stack_.size()) >= rules_.maxNesting) refuse(Refusal::Depth, p_);
        stack_.push_back(kind);
        if (kind == Kind::Object && rules_.refuseRepeatedKeys) {
            // Key sets are indexed by depth and kept after a container closes, so sibling objects
            // reuse one slot; clearing it keeps an earlier sibling's keys from counting as
            // repeats.
            if (keys_.size() < stack_.size()) keys_.resize(stack_.size());
            keys_[stack_.size() - 1].clear();
        }
        ++p_;
        if (events_ != nullptr) {
            if (kind == Kind::Object) events_->beginObject();
            else events_->beginArray();
        }
    }

    void close() {
        const Kind kind = stack_.back();
        stack_.pop_back();
        if (events_ != nullptr) {
            if (kind == Kind::Object) events_->endObject();
            else events_->endArray();
        }
    }

    // Reads one value; an array or object is opened and, when empty, closed at once. For a
    // non-empty object the first key is read, so the next call reads its value.
    void readValue() {
        // Going round again replaces recursion: each opening bracket that is not closed at once
        // leads straight to its first element.
        for (;;) {
            if (p_ >= n_) refuse(Refusal::Truncated, p_);
            switch (text_[p_]) {
                case '{':
                    open(Kind::Object);
                    skipWhitespace();
                    if (p_ < n_ && text_[p_] == '}') {
                        ++p_;
                        close();
                        return;
                    }
                    readKey();
                    continue;
                case '[':
                    open(Kind::Array);
                    skipWhitespace();
                    if (p_ < n_ && text_[p_] == ']') {
                        ++p_;
                        close();
                        return;
                    }
                    continue;
                case '"': {
                    const std::string_view decoded = readString();
                    if (events_ != nullptr) events_->string(decoded);
                    return;
                }
                case 't': readLiteral("true"); if (events_ != nullptr) events_->boolean(true); return;
                case 'f': readLiteral("false"); if (events_ != nullptr) events_->boolean(false); return;
                case 'n': readLiteral("null"); if (events_ != nullptr) events_->null(); return;
                default: {
                    const std::size_t start = p_;
                    // The scan moves the position only on success, so a malformed number is
                    // reported at its first byte.
                    if (!scanNumberToken(text_, p_)) refuseHere();
                    if (events_ != nullptr) events_->number(text_.substr(start, p_ - start));
                    return;
                }
            }
        }
    }

    // At a key's opening quotation mark; leaves the position at the start of its value.
    void readKey() {
        if (p_ >= n_) refuse(Refusal::Truncated, p_);
        if (text_[p_] != '"') refuseHere();
        const std::size_t start = p_;
        const std::string_view key = readString();
        if (key.empty() && !rules_.allowEmptyKeys) refuse(Refusal::EmptyKey, start);
        if (rules_.refuseRepeatedKeys && !keys_[stack_.size() - 1].insert(key)) refuse(Refusal::RepeatedKey, start);
        // Handed on before anything else is read, because the key may lie in the scratch buffer,
        // which the next escaped string overwrites.
        if (events_ != nullptr) events_->key(key);
        skipWhitespace();
        if (p_ >= n_) refuse(Refusal::Truncated, p_);
        if (text_[p_] != ':') refuseHere();
        ++p_;
        skipWhitespace();
    }

    // Reports the first byte that differs: trux is refused at the x. What follows a full match is
    // judged by the caller, so truex fails there.
    void readLiteral(std::string_view literal) {
        for (std::size_t i = 0; i < literal.size(); ++i) {
            if (p_ + i >= n_) refuse(Refusal::Truncated, n_);
            if (text_[p_ + i] != literal[i]) refuse(Refusal::Token, p_ + i);
        }
        p_ += literal.size();
    }

    int readHex4() {
        if (n_ - p_ < 4) {
            for (std::size_t i = p_; i < n_; ++i) {
                if (hexDigit(text_[i]) < 0) refuse(Refusal::Escape, i);
            }
            refuse(Refusal::Truncated, n_);
        }
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(text_[p_]);
            if (digit < 0) refuse(Refusal::Escape, p_);
            value = value * 16 + digit;
            ++p_;
        }
        return value;
    }

    // At the opening quotation mark; the decoded text, a slice of the document when it holds
    // no escape.
    std::string_view readString() {
        ++p_;
        const std::size_t start = p_;
        // Turns true at the first escape; until then nothing is copied and the result can be a
        // slice of the document.
        bool copied = false;
        for (;;) {
            const std::size_t run = p_;
            while (p_ < n_) {
                const auto byte = static_cast<unsigned char>(text_[p_]);
                if (byte == '"' || byte == '\\' || byte < 0x20) break;
                if (byte < 0x80) {
                    ++p_;
                    continue;
                }
                const std::size_t length = utf8SequenceLength(text_, p_);
                if (length == 0) refuse(Refusal::Utf8, p_);
                p_ += length;
            }
            if (copied) scratch_.append(text_.data() + run, p_ - run);
            if (p_ >= n_) refuse(Refusal::Truncated, n_);
            const char c = text_[p_];
            if (c == '"') {
                ++p_;
                // The position is already past the closing mark: for "ab" at offset 0, start is 1
                // and the position 4, giving a length of 2.
                if (!copied) return text_.substr(start, p_ - 1 - start);
                return scratch_;
            }
            // The scan above stops only at a quotation mark, a backslash or a byte below 0x20, so
            // this is the last of these.
            if (c != '\\') refuse(Refusal::Control, p_);
            if (!copied) {
                // Replaces what an earlier string left in the buffer with the plain text read so
                // far; later runs are appended to it.
                scratch_.assign(text_.data() + start, p_ - start);
                copied = true;
            }
            readEscape();
        }
    }

    // At a backslash; appends what it stands for.
    void readEscape() {
        const std::size_t at = p_;
        ++p_;
        if (p_ >= n_) refuse(Refusal::Truncated, n_);
        const char e = text_[p_++];
        switch (e) {
            case '"': scratch_.push_back('"'); return;
            case '\\': scratch_.push_back('\\'); return;
            case '/': scratch_.push_back('/'); return;
            case 'b': scratch_.push_back('\b'); return;
            case 'f': scratch_.push_back('\f'); return;
            case 'n': scratch_.push_back('\n'); return;
            case 'r': scratch_.push_back('\r'); return;
            case 't': scratch_.push_back('\t'); return;
            case 'u': break;
            default: refuse(Refusal::Escape, at);
        }
        std::uint32_t unit = static_cast<std::uint32_t>(readHex4());
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (n_ - p_ >= 6 && text_[p_] == '\\' && text_[p_ + 1] == 'u') {
                const std::size_t lowAt = p_;
                p_ += 2;
                const auto low = static_cast<std::uint32_t>(readHex4());
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Each half carries ten bits: D83D and DE00 give 0xF400 + 0x200 + 0x10000 =
                    // 0x1F600.
                    appendUtf8(scratch_, ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000);
                    return;
                }
                // Not a pair: the second escape is read on its own.
                p_ = lowAt;
            }
            if (rules_.refuseLoneSurrogates) refuse(Refusal::Surrogate, at);
        }
        // A low half that belongs to a pair was consumed above, so one arriving here has no
        // partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF && rules_.refuseLoneSurrogates) refuse(Refusal::Surrogate, at);
        if (unit == 0 && !rules_.allowNul) refuse(Refusal::Nul, at);
        appendUtf8(scratch_, unit);
    }

    std::string_view text_;
    std::size_t n_;
    const Strictness& rules_;
    JsonEvents* events_;
    std::size_t p_ = 0;
    std::vector<Kind> stack_;
    // May be longer than the stack, since slots of closed depths stay for reuse.
    std::vector<KeySet> keys_;
    std::string scratch_;
};

}  // namespace

// Lead bits give the length and each further byte carries six bits: U+00E9 becomes C3 A9. The
// caller keeps the value within U+10FFFF, which is also the largest a surrogate pair can yield.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Works on a copy of the position and writes it back only on success.
bool scanNumberToken(std::string_view text, std::size_t& position) {
    std::size_t p = position;
    const std::size_t n = text.size();
    if (p < n && text[p] == '-') ++p;
    if (p >= n) return false;
    // A leading zero ends the integer part, so from 01 only the 0 is taken and the caller meets
    // the 1 as an unexpected byte.
    if (text[p] == '0') {
        ++p;
    } else if (text[p] >= '1' && text[p] <= '9') {
        while (p < n && isDigit(text[p])) ++p;
    } else {
        return false;
    }
    if (p < n && text[p] == '.') {
        ++p;
        if (p >= n || !isDigit(text[p])) return false;
        while (p < n && isDigit(text[p])) ++p;
    }
    if (p < n && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
        if (p >= n || !isDigit(text[p])) return false;
        while (p < n && isDigit(text[p])) ++p;
    }
    position = p;
    return true;
}

std::string refusalWords(const DoorVerdict& verdict) {
    return std::string(refusalText(verdict.refusal)) + " at byte " + std::to_string(verdict.offset);
}

DoorVerdict readJson(std::string_view text, const Strictness& rules, JsonEvents* events) {
    return Door(text, rules, events).read();
}

}  // namespace kova::json
