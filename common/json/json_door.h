// The one reader of JSON that comes from outside a process: service answers, files in the
// user's and the installation's folders, store and cloud files, page messages and pipe
// texts. It decides the grammar alone, in one pass over the bytes and without recursion:
// well-formed UTF-8, RFC 8259 tokens exactly, one nesting bound, nothing after the value,
// and the strictness a document asks for. One UTF-8 byte-order mark as the very first bytes
// is skipped unless the document refuses it: Windows editors write one, and the updater's
// reader skips it too. What it accepts it hands on as events, so no
// library's own reader ever sees outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kova/json/json_nesting.h"

namespace kova::json {

// The nesting bound of outside JSON in every program, the outer array or object included.
inline constexpr int kDoorNesting = kMaxNesting;

enum class Refusal : std::uint8_t {
    None = 0,
    Empty,        // nothing but white space
    Utf8,         // a byte sequence that is not well-formed UTF-8
    Token,        // a byte the grammar does not allow where it stands
    Control,      // a raw character below U+0020 inside a string
    Escape,       // a backslash not followed by one of the grammar's escapes
    Surrogate,    // a \u surrogate without its partner, where the document refuses one
    Nul,          // U+0000 inside a string or key, where the document refuses it
    EmptyKey,     // "" as a key, where the document refuses it
    RepeatedKey,  // the same decoded key twice in one object, where the document refuses it
    Depth,        // arrays and objects nested deeper than the bound
    Trailing,     // anything but white space after the value
    Truncated,    // the text ends inside a value
    TopLevel,     // a value of another kind than the document's
    Memory,       // the value could not be held
    Names,        // more distinct keys than a document's value may pool
    ByteOrderMark,  // a byte-order mark anywhere but the document's first three bytes
};

// A short phrase naming the refusal, for the log lines of the callers.
const char* refusalText(Refusal refusal);

enum class TopLevel : std::uint8_t { Any, Container, Object, Array };

// What a document asks beyond the grammar. The defaults are JUCE's own: an array or object,
// no U+0000, no empty key, repeated keys taken (the last value in the first one's place).
struct Strictness {
    int maxNesting = kDoorNesting;
    TopLevel top = TopLevel::Container;
    bool refuseRepeatedKeys = false;
    bool allowNul = false;
    bool allowEmptyKeys = false;
    // A lone surrogate escape is kept in its three-byte form, as JUCE keeps it: no well-formed
    // UTF-8, so a later UTF-8 check (a cloud write's, say) still sees it. Unless refused.
    bool refuseLoneSurrogates = false;
    // A document read elsewhere as a page reads it (JavaScript's reader refuses the mark).
    bool refuseByteOrderMark = false;
};

// Thrown by a sink that cannot take the value: the reading ends with its refusal at the byte
// reached.
struct SinkRefusal {
    Refusal refusal;
};

// Receives an accepted document's value in reading order. Texts are decoded UTF-8, valid for
// the call only; numbers are their token exactly as written. A sink may throw std::bad_alloc
// (the reading ends with Refusal::Memory) or a SinkRefusal; the door itself allocates only for
// decoded strings and the repeated-key check.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual void beginObject() = 0;
    virtual void key(std::string_view text) = 0;
    virtual void endObject() = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;
    virtual void string(std::string_view text) = 0;
    virtual void number(std::string_view token) = 0;
    virtual void boolean(bool value) = 0;
    virtual void null() = 0;
};

struct DoorVerdict {
    Refusal refusal = Refusal::None;
    std::size_t offset = 0;  // the byte where the refusal was decided
    bool accepted() const { return refusal == Refusal::None; }
};

// Reads `text` as one document. Events reach `events` (optional) as they are read, so a
// refused text may have sent some: a sink keeps what it builds until the verdict is known.
DoorVerdict readJson(std::string_view text, const Strictness& rules, JsonEvents* events = nullptr);

// The refusal and where it was decided, for a log line: "empty key at byte 12".
std::string refusalWords(const DoorVerdict& verdict);

// Whether `text` is one document under `rules`, with nothing handed on.
inline bool isAcceptedJson(std::string_view text, const Strictness& rules = {}) {
    return readJson(text, rules).accepted();
}

// The grammar's number token at `position` (RFC 8259's int, frac and exp), advancing past it.
bool scanNumberToken(std::string_view text, std::size_t& position);

// Appends the code point as UTF-8 (surrogates are not checked).
void appendUtf8(std::string& out, std::uint32_t codePoint);

// The length of the well-formed UTF-8 sequence starting at `position`, or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t position);

}  // namespace kova::json
