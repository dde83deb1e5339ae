/*
 * Checks JSON text and reads members out of it without building a tree. The scanners walk the text
 * by position and call each other for nested values. parseSlices runs them over a whole text and
 * keeps the outer object's members as raw slices, still quoted and escaped; lookups then compare
 * decoded keys, and decodeUtf8 turns a string value into plain UTF-8. Request lookups differ in
 * two ways: a repeated key spoils only its own lookup, and the last large text is remembered per
 * thread together with its slices.
 */
#include "common/json/compact_json.h"

#include "common/json/json_door.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <new>

namespace kova {

namespace {

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipWhitespace(std::string_view text, std::size_t& position) {
    while (position < text.size() && isWhitespace(text[position])) {
        ++position;
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isNonAscii(char c) {
    // Where plain char is signed, a byte such as 0xC3 is negative and would compare below 0x80
    // without the cast.
    return static_cast<unsigned char>(c) >= 0x80;
}

// Raw slices of the outer object's members, pointing into the parsed text.
struct MemberSlice {
    // The text between the key's quotes, with its escapes still in place.
    std::string_view key;
    // The whole raw value, including the quotes of a string or the brackets of an array.
    std::string_view value;
};
using SliceList = std::pmr::vector<MemberSlice>;

// Small request objects are parsed without touching the heap.
struct ParseArena {
    alignas(std::max_align_t) std::byte buffer[3072];
    // Takes memory from `buffer` first and from the default resource once that is used up. It
    // gives nothing back until it is destroyed, so a list using it has to be declared after the
    // arena.
    std::pmr::monotonic_buffer_resource resource{buffer, sizeof buffer};
};

// Scans one object and checks everything nested in it. Inner objects get a null `slices` from
// scanJsonValue, so {"a":{"b":1}} yields the single member a with the value {"b":1}. `position`
// changes only on success, while `slices` can already hold members when a later one fails.
bool scanObjectSlices(std::string_view text, std::size_t& position, int depth, SliceList* slices) {
    if (depth > kJsonMaxDepth) {
        return false;
    }
    std::size_t p = position;
    if (p >= text.size() || text[p] != '{') {
        return false;
    }
    ++p;
    skipWhitespace(text, p);
    // The empty object is settled here, because the loop below expects a key at once.
    if (p < text.size() && text[p] == '}') {
        position = p + 1;
        return true;
    }
    for (;;) {
        std::size_t keyStart = 0;
        std::size_t keyEnd = 0;
        if (!scanJsonString(text, p, &keyStart, &keyEnd)) {
            return false;
        }
        skipWhitespace(text, p);
        if (p >= text.size() || text[p] != ':') {
            return false;
        }
        ++p;
        skipWhitespace(text, p);
        const std::size_t valueStart = p;
        // The value gets this object's own depth; scanJsonValue adds one when it enters a further
        // object or array.
        if (!scanJsonValue(text, p, depth)) {
            return false;
        }
        if (slices != nullptr) {
            slices->push_back({text.substr(keyStart, keyEnd - keyStart),
                               text.substr(valueStart, p - valueStart)});
        }
        skipWhitespace(text, p);
        if (p >= text.size()) {
            return false;
        }
        if (text[p] == '}') {
            position = p + 1;
            return true;
        }
        if (text[p] != ',') {
            return false;
        }
        ++p;
        skipWhitespace(text, p);
        // Only a further key may follow a comma, so "}" (a trailing comma) fails here too.
        if (p >= text.size() || text[p] != '"') {
            return false;
        }
    }
}

// NonAscii and Stopped end the walk early, so neither says that the rest of the body is well
// formed.
enum class AsciiDecode { Done, NonAscii, Invalid, Stopped };

// Decodes a raw body byte by byte into `emit` (which returns false to stop early).
template <typename Emit>
AsciiDecode decodeAscii(std::string_view body, Emit&& emit) {
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (isNonAscii(c)) {
            return AsciiDecode::NonAscii;
        }
        char decoded = c;
        std::size_t length = 1;
        if (c == '\\') {
            if (i + 1 >= body.size()) {
                return AsciiDecode::Invalid;
            }
            length = 2;
            switch (body[i + 1]) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case '/': decoded = '/'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                case 'u': {
                    const int unit = parseHex4(body, i + 2);
                    if (unit < 0) {
                        return AsciiDecode::Invalid;
                    }
                    if (unit > 0x7F) {
                        return AsciiDecode::NonAscii;
                    }
                    decoded = static_cast<char>(unit);
                    length = 6;
                    break;
                }
                default: return AsciiDecode::Invalid;
            }
        }
        if (!emit(decoded)) {
            return AsciiDecode::Stopped;
        }
        i += length;
    }
    return AsciiDecode::Done;
}

// Refuses only malformed escapes; a key that ends as NonAscii passes.
bool keysDecode(const SliceList& slices) {
    for (const MemberSlice& slice : slices) {
        if (decodeAscii(slice.key, [](char) { return true; }) == AsciiDecode::Invalid) {
            return false;
        }
    }
    return true;
}

// Repeated keys are judged on their decoded form, ASCII keys only.
bool keysAreUnique(const SliceList& slices, std::pmr::memory_resource* arena) {
    if (slices.size() < 2) {
        // A single key must still decode.
        return keysDecode(slices);
    }
    // Only keys with a backslash need a decoded copy, so they are counted to size its storage; the
    // others are compared as slices of the text.
    std::size_t escapedCount = 0;
    for (const MemberSlice& slice : slices) {
        if (slice.key.find('\\') != std::string_view::npos) {
            ++escapedCount;
        }
    }
    std::vector<std::string> decodedKeys;
    decodedKeys.reserve(escapedCount);  // no reallocation: the views below point into it
    std::pmr::vector<std::string_view> asciiKeys(arena);
    asciiKeys.reserve(slices.size());
    for (const MemberSlice& slice : slices) {
        if (slice.key.find('\\') == std::string_view::npos) {
            // A non-ASCII key is left out of the comparison, so two equal ones do not count as a
            // repeat.
            if (std::none_of(slice.key.begin(), slice.key.end(), isNonAscii)) {
                asciiKeys.push_back(slice.key);
            }
            continue;
        }
        std::string decoded;
        bool asciiOnly = true;
        if (!unescapeJsonString(slice.key, &decoded, &asciiOnly)) {
            return false;
        }
        if (asciiOnly) {
            decodedKeys.push_back(std::move(decoded));
            // The view is taken from the stored string, because `decoded` has been moved from and
            // ends with this round.
            asciiKeys.push_back(decodedKeys.back());
        }
    }
    std::sort(asciiKeys.begin(), asciiKeys.end());
    return std::adjacent_find(asciiKeys.begin(), asciiKeys.end()) == asciiKeys.end();
}

// Whether a key repeated anywhere in the object refuses the whole text, or only the
// lookups of that key (pipe requests).
enum class RepeatedKeys { RefuseText, RefuseKey };

// Accepts a text only if one object fills it, apart from whitespace around it. The slices point
// into `text`, which has to outlive them.
bool parseSlices(std::string_view text, SliceList& slices, std::pmr::memory_resource* arena,
                 RepeatedKeys repeated = RepeatedKeys::RefuseText) {
    std::size_t position = 0;
    skipWhitespace(text, position);
    if (!scanObjectSlices(text, position, 1, &slices)) {
        return false;
    }
    skipWhitespace(text, position);
    if (position != text.size()) {
        return false;
    }
    // With RefuseKey a repeat passes here and is caught by matchMember when that key is asked for.
    return repeated == RepeatedKeys::RefuseText ? keysAreUnique(slices, arena) : keysDecode(slices);
}

// Failed covers both a refused text and a requested key that occurs twice, so it must not be taken
// for Absent.
enum class Lookup { Failed, Absent, Found };

// A pipe handler reads its request member by member, and the connection and router read
// "cmd" again on the way: a large request is parsed once on its thread, and later lookups
// of the same text use that parse. Small requests parse faster than they compare.
constexpr std::size_t kRequestMemoMinBytes = 4096;

// Holds one large request with its parsed members. The slices point into `text`, so the two have
// to be replaced or dropped together.
struct RequestParseMemo {
    std::string text;  // a copy, so equal text and not an equal address decides a hit
    // Also false for a remembered text that was refused, so asking again for the same bad text
    // fails without a second scan.
    bool valid = false;
    std::vector<MemberSlice> slices;  // into `text`

    void clear() {
        // Swapping with an empty temporary releases the memory, which a plain clear() would keep
        // as capacity.
        std::string().swap(text);
        std::vector<MemberSlice>().swap(slices);
        valid = false;
    }
    // Throws only std::bad_alloc, leaving the memo empty.
    void parse(std::string_view request) {
        try {
            // The old slices go first, because assigning `text` overwrites or frees the characters
            // they point to.
            slices.clear();
            valid = false;
            text.assign(request);
            ParseArena arena;
            SliceList parsed(&arena.resource);
            valid = parseSlices(text, parsed, &arena.resource, RepeatedKeys::RefuseKey);
            // `parsed` lives in the arena, which ends with this block, so the slices are copied
            // out; the characters they view stay in `text`.
            if (valid) slices.assign(parsed.begin(), parsed.end());
        } catch (const std::bad_alloc&) {
            clear();
            throw;
        }
    }
};

// The members of a request read with RefuseKey; nullptr when it is no valid object.
const std::vector<MemberSlice>* memoizedRequestSlices(std::string_view request) {
    // One memo per thread, so no lock is needed. The returned pointer holds until a later call on
    // this thread clears the memo or parses another text.
    thread_local RequestParseMemo memo;
    if (request.size() < kRequestMemoMinBytes) {
        // The next request is small: the large copy is not kept for nothing.
        if (!memo.text.empty()) memo.clear();
        return nullptr;
    }
    // The sizes are compared first, as memcmp may read only as many bytes as both texts have.
    const bool same = memo.text.size() == request.size() && !memo.text.empty() &&
                      std::memcmp(memo.text.data(), request.data(), request.size()) == 0;
    if (!same) memo.parse(request);
    return memo.valid ? &memo.slices : nullptr;
}

// Goes on after a hit, since a second one turns the result into Failed. `value` is written only
// for Found.
Lookup matchMember(const MemberSlice* begin, const MemberSlice* end, const char* key, std::string_view* value) {
    // Keys compare decoded, so "a" and "\u0061" are the same key repeated.
    const MemberSlice* match = nullptr;
    for (const MemberSlice* slice = begin; slice != end; ++slice) {
        if (jsonStringEquals(slice->key, key)) {
            if (match != nullptr) {
                return Lookup::Failed;
            }
            match = slice;
        }
    }
    if (match == nullptr) {
        return Lookup::Absent;
    }
    *value = match->value;
    return Lookup::Found;
}

// Throws only std::bad_alloc.
Lookup lookupMember(std::string_view text, const char* key, std::string_view* value,
                    RepeatedKeys repeated = RepeatedKeys::RefuseText) {
    // Here `value` ends up pointing into the thread's memo and not into `text`, so it has to be
    // used before the next request lookup on the thread; findMember copies it and getString
    // decodes it at once.
    if (repeated == RepeatedKeys::RefuseKey && text.size() >= kRequestMemoMinBytes) {
        const std::vector<MemberSlice>* slices = memoizedRequestSlices(text);
        if (slices == nullptr) return Lookup::Failed;
        return matchMember(slices->data(), slices->data() + slices->size(), key, value);
    }
    // Called for its side effect: a small request drops a large one remembered earlier. The
    // nullptr it returns has no meaning here.
    if (repeated == RepeatedKeys::RefuseKey) memoizedRequestSlices(text);
    ParseArena arena;
    SliceList slices(&arena.resource);
    // Room for 16 members up front, because a list that grows step by step leaves its old blocks
    // unused in the arena.
    slices.reserve(16);
    if (!parseSlices(text, slices, &arena.resource, repeated)) {
        return Lookup::Failed;
    }
    return matchMember(slices.data(), slices.data() + slices.size(), key, value);
}

}  // namespace

void appendUtf8(std::string& out, std::uint32_t codePoint) { json::appendUtf8(out, codePoint); }

namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

bool isHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Full UTF-8 decoding of a validated string body; false on a malformed escape.
bool decodeUtf8(std::string_view body, std::string& out) {
    // Enough for the whole result, because no escape grows: two characters become one byte, six
    // become at most three, and the twelve of a surrogate pair become four.
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c != '\\') {
            // Bytes outside escapes are copied as they are, so non-ASCII text passes through
            // without a UTF-8 check.
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) {
            return false;
        }
        const char escape = body[i + 1];
        if (escape != 'u') {
            char decoded = 0;
            switch (escape) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case '/': decoded = '/'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                default: return false;
            }
            out.push_back(decoded);
            i += 2;
            continue;
        }
        const int unit = parseHex4(body, i + 2);
        if (unit < 0) {
            return false;
        }
        i += 6;
        std::uint32_t codePoint = static_cast<std::uint32_t>(unit);
        if (isHighSurrogate(unit)) {
            codePoint = kReplacementCharacter;
            // A high surrogate needs a low one right behind it. If another escape follows, only
            // the high one becomes U+FFFD, and `i` stays at that escape so that the next round
            // decodes it by itself.
            if (i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u') {
                const int low = parseHex4(body, i + 2);
                if (isLowSurrogate(low)) {
                    codePoint = (static_cast<std::uint32_t>(unit) - 0xD800) * 0x400 +
                                (static_cast<std::uint32_t>(low) - 0xDC00) + 0x10000;
                    i += 6;
                }
            }
        } else if (isLowSurrogate(unit)) {
            codePoint = kReplacementCharacter;
        }
        appendUtf8(out, codePoint);
    }
    return true;
}

}  // namespace

// Finds the end of a string and checks its escapes without decoding them. On success `position`
// stands behind the closing quote and the bounds, each of which may be null, exclude both quotes.
// On failure none of the three is written.
bool scanJsonString(std::string_view text, std::size_t& position, std::size_t* bodyStart,
                    std::size_t* bodyEnd) {
    std::size_t p = position;
    if (p >= text.size() || text[p] != '"') {
        return false;
    }
    ++p;
    const std::size_t start = p;
    while (p < text.size()) {
        // Unsigned, so that bytes of 0x80 and above are not taken for control characters below.
        const auto byte = static_cast<unsigned char>(text[p]);
        if (byte == '"') {
            if (bodyStart != nullptr) *bodyStart = start;
            if (bodyEnd != nullptr) *bodyEnd = p;
            position = p + 1;
            return true;
        }
        if (byte < 0x20) {
            return false;
        }
        if (byte != '\\') {
            ++p;
            continue;
        }
        if (p + 1 >= text.size()) {
            return false;
        }
        switch (text[p + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                // Skipping both characters keeps an escaped quote from ending the string.
                p += 2;
                break;
            case 'u':
                if (parseHex4(text, p + 2) < 0) {
                    return false;
                }
                p += 6;
                break;
            default:
                return false;
        }
    }
    return false;
}

bool scanJsonNumber(std::string_view text, std::size_t& position) {
    // One number grammar for every reader.
    return json::scanNumberToken(text, position);
}

// Expects `position` to be past any whitespace. `depth` is that of the container around the value,
// not of the value itself.
bool scanJsonValue(std::string_view text, std::size_t& position, int depth) {
    // Checked before any recursion so that hostile nesting cannot exhaust the stack.
    if (depth > kJsonMaxDepth || position >= text.size()) {
        return false;
    }
    const std::string_view rest = text.substr(position);
    switch (rest.front()) {
        case '"': return scanJsonString(text, position);
        case '{': return scanObjectSlices(text, position, depth + 1, nullptr);
        case '[': return scanJsonArray(text, position, depth + 1);
        default: break;
    }
    for (const std::string_view literal : {std::string_view("true"), std::string_view("false"),
                                           std::string_view("null")}) {
        // Only the prefix is compared, so truex passes as true here; scanObjectSlices and
        // scanJsonArray then refuse the x, as they expect a comma or a closing bracket.
        if (rest.substr(0, literal.size()) == literal) {
            position += literal.size();
            return true;
        }
    }
    return scanJsonNumber(text, position);
}

// Takes the depth of the array itself and hands it on to its elements. `position` changes only on
// success.
bool scanJsonArray(std::string_view text, std::size_t& position, int depth) {
    if (depth > kJsonMaxDepth) {
        return false;
    }
    std::size_t p = position;
    if (p >= text.size() || text[p] != '[') {
        return false;
    }
    ++p;
    skipWhitespace(text, p);
    if (p < text.size() && text[p] == ']') {
        position = p + 1;
        return true;
    }
    for (;;) {
        if (!scanJsonValue(text, p, depth)) {
            return false;
        }
        skipWhitespace(text, p);
        if (p >= text.size()) {
            return false;
        }
        if (text[p] == ']') {
            position = p + 1;
            return true;
        }
        if (text[p] != ',') {
            return false;
        }
        ++p;
        skipWhitespace(text, p);
        // Refuses a trailing comma, as in [1,]. A text that stops after the comma is left to
        // scanJsonValue, which fails at the end of the text.
        if (p < text.size() && text[p] == ']') {
            return false;
        }
    }
}

// Appends raw copies of the members to what `members` already holds; with null it only validates
// and moves `position`. Repeated keys are not looked for here, unlike in parseJsonObjectMembers.
bool scanJsonObject(std::string_view text, std::size_t& position, int depth,
                    std::vector<JsonMember>* members) {
    try {
        ParseArena arena;
        SliceList slices(&arena.resource);
        std::size_t p = position;
        if (!scanObjectSlices(text, p, depth, members != nullptr ? &slices : nullptr)) {
            return false;
        }
        if (members != nullptr) {
            // The strings are built aside, so running out of memory while copying one leaves
            // `members` as it was.
            std::vector<JsonMember> collected;
            collected.reserve(slices.size());
            for (const MemberSlice& slice : slices) {
                collected.push_back({std::string(slice.key), std::string(slice.value)});
            }
            members->insert(members->end(), std::make_move_iterator(collected.begin()),
                            std::make_move_iterator(collected.end()));
        }
        position = p;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Works like scanJsonObject, but the appended views point into `text`, which has to stay alive and
// unchanged while they are in use.
bool scanJsonObjectViews(std::string_view text, std::size_t& position, int depth,
                         std::vector<JsonMemberView>& members) {
    try {
        ParseArena arena;
        SliceList slices(&arena.resource);
        std::size_t p = position;
        if (!scanObjectSlices(text, p, depth, &slices)) {
            return false;
        }
        // After this the push_backs need no memory, so an allocation failure cannot leave half of
        // the members behind.
        members.reserve(members.size() + slices.size());
        for (const MemberSlice& slice : slices) members.push_back({slice.key, slice.value});
        position = p;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Replaces the contents of `members` with owned raw copies in text order, and leaves it empty
// after a failure. Null means validation only.
bool parseJsonObjectMembers(std::string_view text, std::vector<JsonMember>* members) {
    if (members == nullptr) {
        return parseJsonObjectViews(text, nullptr);
    }
    members->clear();
    try {
        std::vector<JsonMemberView> views;
        // The whole text has to pass, repeated keys included, before any string is copied.
        if (!parseJsonObjectViews(text, &views)) {
            return false;
        }
        members->reserve(views.size());
        for (const JsonMemberView& view : views) {
            members->push_back({std::string(view.key), std::string(view.value)});
        }
        return true;
    } catch (const std::bad_alloc&) {
        members->clear();
        return false;
    }
}

// Reads a whole text as one object and refuses repeated ASCII keys. The views point into `text`,
// and `members` is empty after a failure.
bool parseJsonObjectViews(std::string_view text, std::vector<JsonMemberView>* members) {
    if (members != nullptr) {
        members->clear();
    }
    try {
        ParseArena arena;
        SliceList slices(&arena.resource);
        slices.reserve(16);
        if (!parseSlices(text, slices, &arena.resource)) {
            return false;
        }
        if (members != nullptr) {
            members->reserve(slices.size());
            for (const MemberSlice& slice : slices) members->push_back({slice.key, slice.value});
        }
        return true;
    } catch (const std::bad_alloc&) {
        if (members != nullptr) {
            members->clear();
        }
        return false;
    }
}

// Gives an empty list both for {} and for a refused text; parseJsonObjectMembers tells them apart.
std::vector<JsonMember> parseJsonObject(std::string_view text) {
    std::vector<JsonMember> members;
    parseJsonObjectMembers(text, &members);
    return members;
}

namespace {

// With `present`, an absent key is a success that leaves *present false; without it, an absent key
// returns false like a failure. `value` gets the raw JSON, so a string keeps its quotes, and it is
// untouched unless the key was found.
bool findMember(std::string_view text, const char* key, std::string* value, bool* present,
                RepeatedKeys repeated) {
    if (present != nullptr) {
        *present = false;
    }
    if (key == nullptr || value == nullptr) {
        return false;
    }
    try {
        std::string_view found;
        switch (lookupMember(text, key, &found, repeated)) {
            case Lookup::Failed:
                return false;
            case Lookup::Absent:
                return present != nullptr;
            case Lookup::Found:
                // Copied before *present is set, so an allocation failure here still reports the
                // key as not present.
                value->assign(found);
                if (present != nullptr) {
                    *present = true;
                }
                return true;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// An empty result can mean a refused text, an absent key, a value that is no string, or an empty
// string.
std::string getString(std::string_view text, const char* key, RepeatedKeys repeated) {
    if (key == nullptr) {
        return {};
    }
    std::string_view raw;
    try {
        if (lookupMember(text, key, &raw, repeated) != Lookup::Found) {
            return {};
        }
    } catch (const std::bad_alloc&) {
        return {};
    }
    // Other kinds of value end here: for {"n":5} and the key n, `raw` is 5.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return {};
    }
    std::string decoded;
    if (!decodeUtf8(raw.substr(1, raw.size() - 2), decoded)) {
        return {};
    }
    return decoded;
}

}  // namespace

// An ASCII key repeated anywhere in the outer object makes this fail, even when another key is
// asked for.
bool findJsonMember(std::string_view text, const char* key, std::string* value, bool* present) {
    return findMember(text, key, value, present, RepeatedKeys::RefuseText);
}

// Fails over a repeat only if `key` itself is repeated: in {"id":1,"id":2,"cmd":"x"}, cmd is found
// and id fails.
bool findRequestMember(std::string_view text, const char* key, std::string* value, bool* present) {
    return findMember(text, key, value, present, RepeatedKeys::RefuseKey);
}

std::string getJsonString(std::string_view text, const char* key) {
    return getString(text, key, RepeatedKeys::RefuseText);
}

std::string getRequestString(std::string_view text, const char* key) {
    return getString(text, key, RepeatedKeys::RefuseKey);
}

// Takes a raw string value with its quotes, as findJsonMember delivers it. `raw` must not point
// into `output`, which is cleared before `raw` is read.
bool decodeJsonStringValue(std::string_view raw, std::string* output) {
    if (output == nullptr) {
        return false;
    }
    output->clear();
    std::size_t position = 0;
    // The string has to fill `raw` exactly, so even a trailing space is refused. The scan also
    // gives decodeUtf8 the validated body it expects.
    if (raw.empty() || raw.front() != '"' || !scanJsonString(raw, position) || position != raw.size()) {
        return false;
    }
    try {
        if (!decodeUtf8(raw.substr(1, raw.size() - 2), *output)) {
            output->clear();
            return false;
        }
    } catch (const std::bad_alloc&) {
        output->clear();
        return false;
    }
    return true;
}

// Has three outcomes: true with the decoded ASCII text, true with `asciiOnly` false and an empty
// output once a non-ASCII character turns up, and false for a malformed escape, a null argument or
// lack of memory.
bool unescapeJsonString(std::string_view body, std::string* output, bool* asciiOnly) {
    if (output == nullptr || asciiOnly == nullptr) {
        return false;
    }
    *asciiOnly = true;
    output->clear();
    try {
        output->reserve(body.size());
        switch (decodeAscii(body, [output](char c) {
                    output->push_back(c);
                    return true;
                })) {
            case AsciiDecode::Done:
            case AsciiDecode::Stopped:
                return true;
            case AsciiDecode::NonAscii:
                output->clear();
                *asciiOnly = false;
                return true;
            case AsciiDecode::Invalid:
                output->clear();
                return false;
        }
    } catch (const std::bad_alloc&) {
        output->clear();
    }
    return false;
}

bool jsonStringEquals(std::string_view body, const char* text) {
    if (text == nullptr) {
        return false;
    }
    std::size_t i = 0;
    const AsciiDecode result = decodeAscii(body, [text, &i](char c) {
        // A NUL from \u0000 meets the end of `text` and so never matches.
        if (text[i] == '\0' || text[i] != c) {
            return false;
        }
        ++i;
        return true;
    });
    // Done alone is not enough: the body ab matches the start of abc, and the leftover c shows
    // that they differ.
    return result == AsciiDecode::Done && text[i] == '\0';
}

// Returns 0 to 0xFFFF, or -1 unless four hex digits start at `position`, which may lie at or
// beyond the end of the text.
int parseHex4(std::string_view text, std::size_t position) {
    // The first test keeps the unsigned subtraction from wrapping round to a huge count.
    if (position > text.size() || text.size() - position < 4) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexValue(text[position + i]);
        if (digit < 0) {
            return -1;
        }
        // For 00e9 the value runs through 0, 0, 14 and 14 * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

// Accepts 1 to 64 characters; the explicit ranges keep the locale out of it and refuse non-ASCII
// bytes.
bool isValidParameterId(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' ||
               c == '_';
    });
}

}  // namespace kova
