/*
 * Turns the bytes of an INF into a document of sections, lines and fields. The bytes are decoded
 * to UTF-16, physical lines are joined into logical ones, and each of these either selects a
 * section or is split into key and fields. This first stage keeps raw pieces that remember their
 * quoting, because the Strings section may come after the lines that use it. Once all sections are
 * collected, a second stage replaces the %name% tokens and checks field lengths. Syntax errors
 * give the first physical line of the logical line at fault.
 */
#include "setupapi/inf_parser.h"

#include <unordered_map>

namespace kova::platform::inf {
namespace {

constexpr std::uint32_t kErrorNotEnoughMemory = 8;

// Folds to upper case, so 0xE9 becomes 0xC9. 0xF7 is left alone because it is the division sign,
// not a letter, and 0xFF because its capital lies outside Latin-1.
char16_t foldUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // Latin-1 letters fold too; INF keys outside it are compared exactly.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

std::u16string folded(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = foldUnit(c);
    return out;
}

// NUL and 0x1A count as blank, so padding or an end-of-file mark after the last line does not
// become an entry.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == 0x1A || c == 0; }

// A run of text with one kind of quoting: a"b"c is three pieces. The flag must survive tokenising,
// since trimming and substitution both leave quoted text alone.
struct Piece {
    std::u16string text;
    bool quoted = false;
};
using RawField = std::vector<Piece>;

struct RawLine {
    RawField key;
    bool hasKey = false;
    std::vector<RawField> fields;
    // The first physical line of the logical line; length errors in the second stage are reported
    // with it.
    unsigned number = 0;
};

struct RawSection {
    std::u16string name;
    std::vector<RawLine> lines;
};

// Whether the logical line goes on with the next physical one: its last unquoted, uncommented
// non-blank unit is a backslash, which is then dropped.
bool stripContinuation(std::u16string& line) {
    bool quoted = false;
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (c == u'"') {
            // A doubled quote flips the state twice and so leaves it unchanged, which is why it
            // needs no case of its own here.
            quoted = !quoted;
        } else if (!quoted && c == u';') {
            end = i;
            break;
        }
    }
    std::size_t last = end;
    while (last > 0 && isBlank(line[last - 1])) --last;
    // With a quote still open the backslash is ordinary text and the line ends here.
    if (quoted || last == 0 || line[last - 1] != u'\\') return false;
    line.erase(last - 1);
    return true;
}

// Only the unquoted outer ends are trimmed, so blanks inside quotes survive even at the edge of a
// field.
void trimField(RawField& field) {
    if (!field.empty() && !field.front().quoted) {
        std::u16string& t = field.front().text;
        std::size_t i = 0;
        while (i < t.size() && isBlank(t[i])) ++i;
        t.erase(0, i);
    }
    if (!field.empty() && !field.back().quoted) {
        std::u16string& t = field.back().text;
        while (!t.empty() && isBlank(t.back())) t.pop_back();
    }
}

// A quoted piece counts as content even with no text. That is what separates key = "", which has
// one empty field, from "key =", which has none.
bool fieldIsEmpty(const RawField& field) {
    for (const Piece& p : field) {
        if (p.quoted || !p.text.empty()) return false;
    }
    return true;
}

// Splits one logical line into key and fields. Quotes group; "" inside quotes is one quote.
RawLine tokenise(std::u16string_view text, unsigned number) {
    RawLine line;
    line.number = number;
    RawField current;
    bool quoted = false;
    // Starts a new piece whenever the quoting changes, so neighbouring pieces never blend quoted
    // and unquoted text.
    auto append = [&](char16_t c, bool inQuotes) {
        if (current.empty() || current.back().quoted != inQuotes) current.push_back(Piece{{}, inQuotes});
        current.back().text.push_back(c);
    };
    auto endField = [&]() {
        trimField(current);
        line.fields.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Commas, semicolons and equals signs are plain text in here. A quote that is never closed
        // therefore runs to the end of the logical line.
        if (quoted) {
            if (c == u'"') {
                if (i + 1 < text.size() && text[i + 1] == u'"') {
                    append(u'"', true);
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                append(c, true);
            }
            continue;
        }
        if (c == u'"') {
            quoted = true;
            // An empty quoted text still makes the field present.
            if (current.empty() || !current.back().quoted) current.push_back(Piece{{}, true});
            continue;
        }
        if (c == u';') break;
        // Only an equals sign outside quotes and before any comma ends a key. "k = a=b" has the
        // single field "a=b", and "a, b=c" has no key but two fields.
        if (c == u'=' && !line.hasKey && line.fields.empty()) {
            trimField(current);
            line.key = std::move(current);
            current.clear();
            line.hasKey = true;
            continue;
        }
        if (c == u',') {
            endField();
            continue;
        }
        append(c, false);
    }
    // A value that is blank and alone ("key =") is no field at all.
    trimField(current);
    // After a comma the last field is kept even when blank, so "k = a," has two fields, the second
    // empty.
    if (!line.fields.empty() || !fieldIsEmpty(current)) endField();
    return line;
}

// Holds the Strings entries under folded names and renders fields with them. With no Strings
// section the table is empty, and unknown tokens stay as they were written.
class Substitution {
public:
    explicit Substitution(const RawSection* strings) {
        if (strings == nullptr) return;
        for (const RawLine& l : strings->lines) {
            if (!l.hasKey || l.fields.empty()) continue;
            std::u16string value;
            for (const Piece& p : l.fields.front()) value += p.text;
            // emplace keeps an existing entry, so the first of several definitions of the same
            // name wins, whatever their case.
            values_.emplace(folded(joinPlain(l.key)), std::move(value));
        }
    }

    // Quoted pieces are taken as written; unquoted ones have their %name% tokens replaced.
    std::u16string render(const RawField& field) const {
        std::u16string out;
        for (const Piece& p : field) {
            if (p.quoted) {
                out += p.text;
            } else {
                expand(p.text, out);
            }
        }
        return out;
    }

    static std::u16string joinPlain(const RawField& field) {
        std::u16string out;
        for (const Piece& p : field) out += p.text;
        return out;
    }

private:
    // Copies text to out while replacing tokens in one pass. Both percent signs must lie in the
    // same unquoted piece, and inserted values are not scanned again, so a value that contains
    // %name% cannot cause endless expansion.
    void expand(const std::u16string& text, std::u16string& out) const {
        std::size_t i = 0;
        while (i < text.size()) {
            if (text[i] != u'%') {
                out.push_back(text[i++]);
                continue;
            }
            const std::size_t close = text.find(u'%', i + 1);
            // A percent sign without a partner is literal, and so is all the text after it.
            if (close == std::u16string::npos) {
                out.append(text, i, std::u16string::npos);
                return;
            }
            // Two percent signs in a row stand for one: "50%%" becomes "50%".
            if (close == i + 1) {
                out.push_back(u'%');
            } else {
                const auto it = values_.find(folded(std::u16string_view(text).substr(i + 1, close - i - 1)));
                if (it != values_.end()) {
                    out += it->second;
                } else {
                    // An unknown name is copied with both its percent signs, so the gap stays
                    // visible in the output.
                    out.append(text, i, close - i + 1);
                }
            }
            i = close + 1;
        }
    }

    std::unordered_map<std::u16string, std::u16string> values_;
};

// Decodes strictly and gives up on UTF-8 at the first bad sequence, so the result is never a mix
// of both encodings. For example, C3 A9 gives 0xE9, while a lone E9 before a plain letter sends
// the whole text to the Latin-1 path.
void decodeUtf8OrLatin1(std::string_view bytes, std::u16string& out) {
    out.clear();
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point allowed for the sequence length; it rejects overlong forms such
        // as C0 80, which would yield 0.
        char32_t minimum = 0;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            extra = -1;
        }
        // The last continuation byte sits at i + extra and must lie within the input, so a
        // sequence cut off at the end counts as invalid.
        bool valid = extra > 0 && i + static_cast<std::size_t>(extra) < bytes.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            // Not UTF-8 after all: the whole text is read as Latin-1 bytes.
            out.clear();
            for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
            return;
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 becomes 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
}

}  // namespace

bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldUnit(a[i]) != foldUnit(b[i])) return false;
    }
    return true;
}

// Names compare without regard to case, and -1 means not found. parseInf merges repeated headers,
// so at most one section can match in a document it built.
int Document::findSection(std::u16string_view name) const {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (equalsNoCase(sections[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

std::u16string decodeInfBytes(std::string_view bytes) {
    std::u16string out;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        out.reserve((bytes.size() - 2) / 2);
        // Little-endian units after the FF FE mark: 41 00 gives 0x0041. An odd byte at the end is
        // dropped.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return out;
    }
    // Left in, the mark would decode to a unit that is not blank, and a header on the first line
    // would no longer start with its bracket.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    decodeUtf8OrLatin1(bytes, out);
    return out;
}

// On failure the document is left without sections, and errorLine stays 0 when the text as a whole
// is too large.
bool parseInf(std::string_view bytes, Document& out, unsigned& errorLine, std::uint32_t& error) {
    out.sections.clear();
    errorLine = 0;
    error = 0;
    if (bytes.size() > kMaxTextBytes) {
        error = kErrorNotEnoughMemory;
        return false;
    }
    const std::u16string text = decodeInfBytes(bytes);

    std::vector<RawSection> sections;
    int currentSection = -1;
    std::size_t pos = 0;
    unsigned number = 0;
    while (pos < text.size()) {
        // One logical line: physical lines joined while each ends in a continuation.
        std::u16string logical;
        const unsigned first = number + 1;
        bool more = true;
        while (more && pos <= text.size()) {
            // A continuation on the very last line has nothing to join and simply ends.
            if (pos == text.size()) break;
            std::size_t end = pos;
            while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') ++end;
            std::u16string physical = text.substr(pos, end - pos);
            // CR LF counts as one line end; a lone CR or LF ends a line as well. Without this step
            // each CR LF would be counted twice and the line numbers would drift.
            if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
            pos = end < text.size() ? end + 1 : end;
            ++number;
            more = stripContinuation(physical);
            logical += physical;
        }

        std::size_t start = 0;
        while (start < logical.size() && isBlank(logical[start])) ++start;
        if (start == logical.size() || logical[start] == u';') continue;

        if (logical[start] == u'[') {
            // Text after the closing bracket is ignored.
            const std::size_t close = logical.find(u']', start + 1);
            if (close == std::u16string::npos) {
                errorLine = first;
                error = kErrorBadSectionNameLine;
                return false;
            }
            std::u16string name = logical.substr(start + 1, close - start - 1);
            while (!name.empty() && isBlank(name.back())) name.pop_back();
            std::size_t lead = 0;
            while (lead < name.size() && isBlank(name[lead])) ++lead;
            name.erase(0, lead);
            if (name.size() > kMaxSectionName) {
                errorLine = first;
                error = kErrorSectionNameTooLong;
                return false;
            }
            // A header seen before reopens its section, ignoring case, so later lines are added to
            // the earlier ones and the section keeps its first position and spelling.
            currentSection = -1;
            for (std::size_t i = 0; i < sections.size(); ++i) {
                if (equalsNoCase(sections[i].name, name)) currentSection = static_cast<int>(i);
            }
            if (currentSection < 0) {
                sections.push_back(RawSection{std::move(name), {}});
                currentSection = static_cast<int>(sections.size() - 1);
            }
            continue;
        }
        // Entries need a section, so any content before the first header is an error.
        if (currentSection < 0) {
            errorLine = first;
            error = kErrorExpectedSectionName;
            return false;
        }
        RawLine line = tokenise(std::u16string_view(logical).substr(start), first);
        if (line.hasKey || !line.fields.empty()) sections[static_cast<std::size_t>(currentSection)].lines.push_back(std::move(line));
    }

    // The pointer stays valid because the raw sections no longer grow from here on. It is also
    // compared by address below to recognise the Strings section.
    const RawSection* strings = nullptr;
    for (const RawSection& s : sections) {
        if (equalsNoCase(s.name, u"Strings")) strings = &s;
    }
    const Substitution substitution(strings);
    out.sections.reserve(sections.size());
    for (const RawSection& raw : sections) {
        const bool isStrings = &raw == strings;
        Section section;
        section.name = raw.name;
        section.lines.reserve(raw.lines.size());
        for (const RawLine& rl : raw.lines) {
            Line line;
            line.number = rl.number;
            line.hasKey = rl.hasKey;
            // Strings entries are copied without substitution, so a percent sign in them reads
            // back exactly as written.
            line.key = isStrings ? Substitution::joinPlain(rl.key) : substitution.render(rl.key);
            for (const RawField& f : rl.fields) {
                line.fields.push_back(isStrings ? Substitution::joinPlain(f) : substitution.render(f));
            }
            // Measured after substitution, because a short token can expand into a long value.
            bool tooLong = line.key.size() > kMaxFieldLength;
            for (const std::u16string& f : line.fields) tooLong = tooLong || f.size() > kMaxFieldLength;
            if (tooLong) {
                // Sections finished earlier in this loop are discarded too, so callers never see a
                // partial document.
                out.sections.clear();
                errorLine = rl.number;
                error = kErrorGeneralSyntax;
                return false;
            }
            section.lines.push_back(std::move(line));
        }
        out.sections.push_back(std::move(section));
    }
    return true;
}

}  // namespace kova::platform::inf
