// The door against the readers it stands in front of, over a generated corpus: documents built
// by the grammar, then broken in the ways that split a hand-written check from a library.
// - Its grammar verdict equals nlohmann's strict RFC 8259 reader's on every document.
// - Every document it accepts gives the value juce::JSON::parse gives for the same text,
//   wherever JUCE's reader is defined (no integer past 64 bits, no exponent JUCE's int
//   overflows on); a \u surrogate pair, which JUCE writes as two encoded surrogates, is
//   compared with the same document holding the character itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_door.h"
#include "common/json/json_door_var.h"
#include "tests/support/deep_json.h"
#include "common/json/tests/json_door_oracle.h"

namespace {

using kova::json::Refusal;
using kova::json::Strictness;

// Builds documents from the grammar with a seeded generator.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // The same document twice: with surrogate pairs as escapes where chosen, and with the
    // characters written out.
    std::pair<std::string, std::string> document() {
        // Both passes restart their own generator from this one draw, so they make the same
        // choices and differ only in how a pair is spelled, as long as no draw below depends on
        // surrogateEscapes.
        const std::uint64_t seed = rng_();
        std::string escaped;
        std::string plain;
        {
            // One document in four writes its pairs as escapes.
            std::mt19937_64 r(seed);
            write(r, escaped, 0, true, seed % 4 == 0);
        }
        {
            std::mt19937_64 r(seed);
            write(r, plain, 0, true, false);
        }
        return {escaped, plain};
    }

    // mutations() draws from this same sequence, so adding or removing a mutation changes each
    // document after the first.
    std::mt19937_64& rng() { return rng_; }

private:
    // A plain remainder gives the same corpus with each standard library, which
    // std::uniform_int_distribution does not promise. n must be positive.
    static int pick(std::mt19937_64& r, int n) { return static_cast<int>(r() % static_cast<std::uint64_t>(n)); }

    static void space(std::mt19937_64& r, std::string& out) {
        static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += kSpaces[pick(r, 7)];
    }

    static void digits(std::mt19937_64& r, std::string& out, int count, bool leadingNonZero) {
        for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + (i == 0 && leadingNonZero ? 1 + pick(r, 9) : pick(r, 10))));
    }

    static void number(std::mt19937_64& r, std::string& out) {
        if (pick(r, 3) == 0) out += '-';
        // Whole parts of up to 18 digits fit 63 bits; one time in eight the limit is 24 digits,
        // which can pass them, and the value may then go uncompared with JUCE.
        if (pick(r, 4) == 0) out += '0';
        else digits(r, out, 1 + pick(r, pick(r, 8) == 0 ? 24 : 18), true);
        if (pick(r, 2) == 0) {
            out += '.';
            digits(r, out, 1 + pick(r, pick(r, 4) == 0 ? 30 : 6), false);
        }
        if (pick(r, 3) == 0) {
            out += pick(r, 2) == 0 ? 'e' : 'E';
            static const char* kSigns[] = {"", "+", "-"};
            out += kSigns[pick(r, 3)];
            digits(r, out, 1 + pick(r, 4), false);
        }
    }

    static void text(std::mt19937_64& r, std::string& out, bool surrogateEscapes) {
        out += '"';
        const int length = pick(r, 4) == 0 ? pick(r, 200) : pick(r, 8);
        for (int i = 0; i < length; ++i) {
            switch (pick(r, 12)) {
                case 0: {
                    static const char* kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
                    out += kEscapes[pick(r, 8)];
                    break;
                }
                case 1: {
                    char buffer[8];
                    // From 1 to 0xD7FF: no U+0000, which the door refuses, and no surrogate. Units
                    // from 0xD000 up still look like one to hasSurrogateEscape(), which reads just
                    // the first digit; the plain text holds the same escape, so the comparison
                    // stands.
                    unsigned unit = 1 + static_cast<unsigned>(pick(r, 0xD7FF));
                    std::snprintf(buffer, sizeof buffer, pick(r, 2) == 0 ? "\\u%04x" : "\\u%04X", unit);
                    out += buffer;
                    break;
                }
                case 2: out += "\xC3\xA9"; break;
                case 3: out += "\xE2\x82\xAC"; break;
                case 4: {
                    // Drawn whatever the flag says. Moved behind surrogateEscapes in the && below,
                    // the draw would be skipped in the plain pass, and the two documents would
                    // part from there on.
                    const bool escape = pick(r, 2) == 0;
                    out += escape && surrogateEscapes ? "\\ud83d\\ude00" : "\xF0\x9F\x98\x80";
                    break;
                }
                case 5: {
                    static const char* kBrackets[] = {"[", "]", "{", "}", ",", ":", "-", "'"};
                    out += kBrackets[pick(r, 8)];
                    break;
                }
                default: out.push_back(static_cast<char>('a' + pick(r, 26))); break;
            }
        }
        out += '"';
    }

    void write(std::mt19937_64& r, std::string& out, int depth, bool top, bool surrogateEscapes) {
        // The default rules refuse a scalar at the top, so it is an object or an array. Past depth
        // 3 two kinds in five are containers, with two children on average: 0.8 values follow from
        // each, and the nesting dies out without a hard limit.
        const int kind = top ? pick(r, 2) : pick(r, depth > 3 ? 5 : 6);
        switch (kind) {
            case 0: {
                out += '{';
                space(r, out);
                const int members = pick(r, 5);
                for (int i = 0; i < members; ++i) {
                    if (i > 0) {
                        out += ',';
                        space(r, out);
                    }
                    if (pick(r, 6) == 0) out += "\"k\"";
                    else text(r, out, surrogateEscapes);
                    // An empty key would get the whole document refused, so "" becomes "e". A key
                    // ending in an escaped quotation mark matches as well: "\"" becomes "\"e",
                    // which is still valid.
                    if (out.ends_with("\"\"")) out.insert(out.size() - 1, "e");
                    space(r, out);
                    out += ':';
                    space(r, out);
                    write(r, out, depth + 1, false, surrogateEscapes);
                    space(r, out);
                }
                out += '}';
                return;
            }
            case 1: {
                out += '[';
                space(r, out);
                const int items = pick(r, 5);
                for (int i = 0; i < items; ++i) {
                    if (i > 0) {
                        out += ',';
                        space(r, out);
                    }
                    write(r, out, depth + 1, false, surrogateEscapes);
                    space(r, out);
                }
                out += ']';
                return;
            }
            case 2: text(r, out, surrogateEscapes); return;
            case 3: number(r, out); return;
            case 4: {
                if (depth > 3 && pick(r, 2) == 0) {
                    number(r, out);
                    return;
                }
                static const char* kLiterals[] = {"true", "false", "null"};
                out += kLiterals[pick(r, 3)];
                return;
            }
            default: write(r, out, depth + 1, depth < 8, surrogateEscapes); return;
        }
    }

    std::mt19937_64 rng_;
};

// The ways hostile documents broke a grammar-following pre-scan, each applied at a chosen place.
std::vector<std::string> mutations(const std::string& doc, std::mt19937_64& r) {
    std::vector<std::string> out;
    // A byte offset from 0 to the size, the end included, so a piece may land inside an escape, a
    // number or a multi-byte character.
    const auto at = [&] { return doc.empty() ? std::size_t{0} : static_cast<std::size_t>(r() % (doc.size() + 1)); };
    const auto insert = [&](std::string_view piece) {
        std::string copy = doc;
        copy.insert(at(), piece);
        out.push_back(std::move(copy));
    };
    for (int i = 0; i < 3; ++i) insert("-");
    // Each piece goes into a fresh copy, so a text carries one break. Some do no harm where they
    // land, such as a space between tokens, so no verdict is written down here: judge() asks
    // nlohmann.
    static const char* kPieces[] = {
        "\xC0\xA2", "\xC0\x80", "\xE0\x80\xA2", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80", "\x80", "\xFF",
        "\\u0000", "\\ud800", "\\udc00", "\\x", "\\'", "\\a", "\\u12G4", "\\", "\"", "[", "]", "{", "}", ",", ":",
        "01", "1.", ".5", "+1", "1e", "1e+", "-0.0e-0", "1E400", "123456789012345678901", "0.0000000000000000000001234",
        "'a'", "/*c*/", "tru", "nan", " ", "\t", "\v", "\f", "\xC2\xA0",
    };
    for (const char* piece : kPieces) insert(piece);
    // The length is given because a view of the bare literal would end at the NUL and insert
    // nothing.
    insert(std::string_view("\0", 1));
    {
        std::string copy = doc;
        // at() may return the size itself, where there is no byte to erase; the remainder turns
        // that into 0.
        if (!copy.empty()) copy.erase(at() % copy.size(), 1);
        out.push_back(std::move(copy));
    }
    out.push_back(doc.substr(0, at()));
    for (const int extra : {-1, 0, 1}) {
        // The document adds at least one level of its own: a flat array ends up at kDoorNesting -
        // 1, kDoorNesting and kDoorNesting + 1 levels, and a deeper document passes the bound
        // sooner.
        const int levels = kova::json::kDoorNesting - 1 + extra;
        out.push_back(std::string(static_cast<std::size_t>(levels), '[') + doc + std::string(static_cast<std::size_t>(levels), ']'));
    }
    return out;
}

struct Tally {
    int documents = 0;
    int accepted = 0;
    int comparedWithJuce = 0;
    int comparedThroughPlainText = 0;
};

class Differential {
public:
    Tally tally;
    std::size_t bytes = 0;

    // `plain` is the same document with its pairs written out; without it, a text holding a
    // surrogate escape gets the grammar check but no value check. A failed ASSERT returns from
    // this method alone, so the caller must look at HasFatalFailure() to stop.
    void judge(const std::string& text, const std::string* plain = nullptr) {
        ++tally.documents;
        bytes += text.size();
        // The grammar alone, as nlohmann's strict reader decides it.
        ASSERT_TRUE(kova::test::grammarAgreesWithNlohmann(text)) << testing::PrintToString(text.substr(0, 4000));

        juce::var value;
        const auto verdict = kova::json::readJsonVar(text, Strictness{}, value);
        ASSERT_LE(verdict.offset, text.size());
        if (!verdict.accepted()) {
            ASSERT_TRUE(value.isVoid());
            return;
        }
        ++tally.accepted;
        // A second read of the same text, now for its number tokens: a whole part such as
        // 99999999999999999999 is outside what JUCE's reader defines, and the value is left
        // uncompared.
        kova::test::NumberLimits numbers;
        kova::json::readJson(text, Strictness{}, &numbers);
        if (!numbers.juceDefined) return;
        const std::string* juceText = &text;
        if (kova::test::hasSurrogateEscape(text)) {
            if (plain == nullptr) return;
            juceText = plain;
            ++tally.comparedThroughPlainText;
        }
        juce::var juceValue;
        const std::string_view juceBytes = kova::test::juceText(*juceText);
        ASSERT_TRUE(juce::JSON::parse(juce::String::fromUTF8(juceBytes.data(), static_cast<int>(juceBytes.size())), juceValue).wasOk())
            << testing::PrintToString(text.substr(0, 4000));
        // Bits and kinds are compared, so -0.0 against 0.0, or 1 against 1.0, is a failure
        // although the numbers are equal.
        ASSERT_TRUE(kova::test::sameVar(value, juceValue)) << testing::PrintToString(text.substr(0, 4000)) << "\nJUCE: "
                                               << juce::JSON::toString(juceValue, true) << "\ndoor: "
                                               << juce::JSON::toString(value, true);
        ++tally.comparedWithJuce;
    }
};

// The sanitizers' tree reads a third of the corpus, in about the plain tree's time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDocuments = 500;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports a sanitizer through __has_feature, asked in an #if of its own because a
// preprocessor without it could not parse the call, even behind defined().
constexpr int kDocuments = 500;
#else
constexpr int kDocuments = 1500;
#endif
#else
constexpr int kDocuments = 1500;
#endif

// Each document is judged as generated and in 51 altered forms. With 1500 documents that is 78,000
// texts, plus 300 with a byte-order mark and 30 with the long string: 78,330 in all.
TEST(JsonDoorDifferentialTest, AgreesWithTheGrammarAndWithJucesValues) {
    Generator generator(0x6b6f7661);
    Differential differential;
    for (int i = 0; i < kDocuments; ++i) {
        const auto [escaped, plain] = generator.document();
        differential.judge(escaped, &plain);
        if (testing::Test::HasFatalFailure()) return;
        if (i % 10 == 0) {
            // A byte-order mark first is skipped by both readers; after white space, by neither.
            const std::string bom = "\xEF\xBB\xBF";
            const std::string plainWithMark = bom + plain;
            differential.judge(bom + escaped, &plainWithMark);
            differential.judge(" " + bom + escaped);
            if (testing::Test::HasFatalFailure()) return;
        }
        if (i % 100 == 0) {
            // A long string before a part nested to the bound and one past it.
            for (const int levels : {kova::json::kDoorNesting - 1, kova::json::kDoorNesting}) {
                // The outer array is a level too: kDoorNesting - 1 levels inside it reach the
                // bound exactly, and kDoorNesting go one over. The million brackets in the string
                // must not count.
                differential.judge("[\"" + std::string(1 << 20, '[') + "\"," +
                                   kova::test::nestedJson(static_cast<std::size_t>(levels), i % 200 == 0) + "]");
            }
        }
        // Judged without a plain text, since an offset in the escaped document has no fixed
        // counterpart in the other.
        for (const std::string& mutated : mutations(escaped, generator.rng())) {
            differential.judge(mutated);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    const Tally& t = differential.tally;
    std::printf("bytes %zu, documents %d, accepted %d, compared with JUCE %d (%d through the plain text)\n", differential.bytes, t.documents, t.accepted,
                t.comparedWithJuce, t.comparedThroughPlainText);
    // The corpus must reach both sides and JUCE often enough to mean something.
    EXPECT_GT(t.accepted, t.documents / 10);
    // These floors fail a corpus that agrees merely because nearly all of it is refused or
    // skipped. With 1500 documents, at least 101 must go through the plain text.
    EXPECT_GT(t.comparedWithJuce, t.accepted / 2);
    EXPECT_GT(t.comparedThroughPlainText, kDocuments / 15);
}

}  // namespace
