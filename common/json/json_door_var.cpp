#include "common/json/json_door_var.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_map>
#include <vector>

namespace kova::json {

namespace {

// JUCE offers no way to add a member without searching for it first. The members' array is
// reached through an explicit instantiation, which the language lets name a private member:
// a JUCE without that member fails to compile here rather than misbehave.
using MemberArray = juce::Array<juce::NamedValueSet::NamedValue>;
struct MembersTag {
    using Pointer = MemberArray juce::NamedValueSet::*;
    friend Pointer membersPointer(MembersTag);
};
template <typename Tag, typename Tag::Pointer Member>
struct Reach {
    friend typename Tag::Pointer membersPointer(Tag) { return Member; }
};
template struct Reach<MembersTag, &juce::NamedValueSet::values>;
MemberArray& membersOf(juce::NamedValueSet& set) { return set.*membersPointer(MembersTag{}); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// JUCE's reader of doubles (CharacterFunctions::readDoubleValue) over a token without its
// sign: at most 18 significant digits kept, the rest counted into the exponent, then the C
// library's conversion. Its exponent is read here without overflowing, and unlike JUCE's a
// zero stays zero whatever its exponent and the C library alone decides what underflows or
// overflows (JUCE cuts at 10^-308 and 10^309, losing subnormals and reading 0e400 as infinity).
double juceDouble(std::string_view token) {
    constexpr int kMaxSignificantDigits = 18;
    // Far past any exponent a double reaches, far below where an int would overflow.
    constexpr long kExponentCap = 100000000;
    char buffer[kMaxSignificantDigits + 7 + 1] = {};
    char* write = buffer;
    int significant = 0;
    long extraExponent = 0;
    bool pointFound = false;
    bool leadingZeros = false;
    std::size_t i = 0;
    const std::size_t n = token.size();
    for (;;) {
        if (i < n && isDigit(token[i])) {
            const int digit = token[i++] - '0';
            if (pointFound) {
                if (significant >= kMaxSignificantDigits) continue;
            } else {
                if (significant >= kMaxSignificantDigits) {
                    if (extraExponent < kExponentCap) ++extraExponent;
                    continue;
                }
                if (significant == 0 && digit == 0) {
                    leadingZeros = true;
                    continue;
                }
            }
            *write++ = static_cast<char>('0' + digit);
            ++significant;
        } else if (!pointFound && i < n && token[i] == '.') {
            ++i;
            *write++ = '.';
            pointFound = true;
        } else {
            break;
        }
    }
    if (!leadingZeros && significant == 0) return 0.0;
    if (token.substr(0, token.find_first_of("eE")).find_first_of("123456789") == std::string_view::npos) return 0.0;
    // Past these the value is 0 or infinity whatever its (at most 18) digits, and the exponent
    // still fits the three digits written below.
    constexpr long kExponentBound = 400;

    const auto writeExponentDigits = [](long exponent, char* destination) {
        long divisor = 100;
        while (divisor > 1) {
            const long digit = exponent / divisor;
            *destination++ = static_cast<char>('0' + static_cast<char>(digit));
            exponent -= digit * divisor;
            divisor /= 10;
        }
        *destination = static_cast<char>('0' + static_cast<char>(exponent));
    };

    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        *write++ = 'e';
        ++i;
        bool positive = true;
        if (i < n && (token[i] == '-' || token[i] == '+')) positive = token[i++] == '+';
        long exponent = 0;
        while (i < n && isDigit(token[i])) {
            const int digit = token[i++] - '0';
            if ((digit != 0 || exponent != 0) && exponent < kExponentCap) exponent = exponent * 10 + digit;
        }
        exponent = extraExponent + (positive ? exponent : -exponent);
        if (exponent < 0) {
            if (exponent < -kExponentBound) return 0.0;
            *write++ = '-';
            exponent = -exponent;
        } else if (exponent > kExponentBound) {
            return std::numeric_limits<double>::infinity();
        }
        writeExponentDigits(exponent, write);
    } else if (extraExponent > 0) {
        if (extraExponent > kExponentBound) return std::numeric_limits<double>::infinity();
        *write++ = 'e';
        writeExponentDigits(extraExponent, write);
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(buffer, nullptr, cLocale);
}

// Builds the value as the door reads it. Names repeat from record to record, and JUCE's name
// pool takes a lock: each name is pooled once per document. The pool is one sorted array for
// the whole process, so a new name costs the pool's size: a document may pool only so many,
// and a collection sweeps the dead names of earlier ones before the pool outgrows that bound.
class VarBuilder final : public JsonEvents {
public:
    juce::var root;

    void beginObject() override { push(juce::var(new juce::DynamicObject())); }
    void beginArray() override { push(juce::var(juce::Array<juce::var>())); }
    void endObject() override { pop(); }
    void endArray() override { pop(); }
    void key(std::string_view text) override {
        const auto found = names_.find(text);
        if (found != names_.end()) {
            pendingKey_ = found->second;
            return;
        }
        if (names_.size() >= kMaxDocumentNames) throw SinkRefusal{Refusal::Names};
        const juce::String name = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
        pendingKey_ = juce::Identifier(name);
        names_.emplace(std::string(text), pendingKey_);
    }
    void string(std::string_view text) override {
        place(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    }
    void number(std::string_view token) override { place(numberVar(token)); }
    void boolean(bool value) override { place(value); }
    void null() override { place(juce::var()); }
    std::size_t namesPooled() const { return names_.size(); }

private:
    struct Open {
        juce::var value;
        juce::Identifier key;  // the member this container will be, when its parent is an object
        // Where each member stands, by its pooled name, once the object outgrows a short search.
        std::unordered_map<const void*, int> members;
    };

    void place(juce::var value) {
        if (open_.empty()) {
            root = std::move(value);
            return;
        }
        Open& parent = open_.back();
        if (juce::Array<juce::var>* items = parent.value.getArray()) {
            items->add(std::move(value));
            return;
        }
        juce::NamedValueSet& properties = parent.value.getDynamicObject()->getProperties();
        // A repeated name keeps its first place and takes the last value, as JUCE's set() does;
        // set() alone searches every member, which would make the object cost its size squared.
        if (parent.members.empty()) {
            if (properties.size() < kShortSearch) {
                properties.set(pendingKey_, std::move(value));
                return;
            }
            for (int i = 0; i < properties.size(); ++i) parent.members.emplace(nameKey(properties.getName(i)), i);
        }
        const auto [at, fresh] = parent.members.emplace(nameKey(pendingKey_), properties.size());
        if (fresh) {
            membersOf(properties).add(juce::NamedValueSet::NamedValue(pendingKey_, std::move(value)));
        } else {
            *properties.getVarPointerAt(at->second) = std::move(value);
        }
    }
    static constexpr int kShortSearch = 16;
    // Pooled names are equal when their texts are one.
    static const void* nameKey(const juce::Identifier& name) { return name.getCharPointer().getAddress(); }
    void push(juce::var container) { open_.push_back({std::move(container), pendingKey_, {}}); }
    void pop() {
        Open done = std::move(open_.back());
        open_.pop_back();
        pendingKey_ = done.key;
        place(std::move(done.value));
    }

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::vector<Open> open_;
    juce::Identifier pendingKey_;
    std::unordered_map<std::string, juce::Identifier, NameHash, std::equal_to<>> names_;
};

// Names pooled by documents since the pool's last sweep, dead or alive.
std::atomic<std::size_t> namesPooledSinceSweep{0};

// JUCE sweeps its pool on its own only every 30 s; documents arriving faster would grow it.
void sweepNamePoolIfDue() {
    if (namesPooledSinceSweep.load(std::memory_order_relaxed) < kMaxDocumentNames) return;
    namesPooledSinceSweep.store(0, std::memory_order_relaxed);
    juce::StringPool::getGlobalPool().garbageCollect();
}

}  // namespace

juce::var numberVar(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (const char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (fits) {
            const auto value = static_cast<std::int64_t>(magnitude);
            const std::int64_t corrected = negative ? -value : value;
            if ((value >> 31) != 0) return juce::var(static_cast<juce::int64>(corrected));
            return juce::var(static_cast<int>(corrected));
        }
    }
    const double value = juceDouble(digits);
    return juce::var(negative ? -value : value);
}

DoorVerdict readJsonVar(std::string_view text, const Strictness& rules, juce::var& out) {
    out = juce::var();
    Strictness held = rules;
    held.allowNul = false;
    held.allowEmptyKeys = false;
    sweepNamePoolIfDue();
    VarBuilder builder;
    const DoorVerdict verdict = readJson(text, held, &builder);
    namesPooledSinceSweep.fetch_add(builder.namesPooled(), std::memory_order_relaxed);
    if (verdict.accepted()) out = std::move(builder.root);
    return verdict;
}

DoorVerdict readJsonVarText(const juce::String& text, const Strictness& rules, juce::var& out) {
    return readJsonVar(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()), rules, out);
}

}  // namespace kova::json
