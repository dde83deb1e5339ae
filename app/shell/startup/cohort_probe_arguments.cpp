/*
 * Decides from text alone whether a command line is the probe's and whether its report path may be
 * used; no file or folder is touched. Recognition is loose and acceptance strict: a case-blind
 * prefix match claims the run, then only two exact forms are accepted and the rest become
 * invalidArguments. The path check walks the components after the drive root and ends with the
 * .json suffix.
 */
#include "app/shell/startup/cohort_probe.h"
#include "app/shell/startup/report_path_syntax.h"

// The probe's command forms and report path rules: pure text checks on UTF-16 units.
namespace {

constexpr char16_t kProbeOption[] = u"--kova-cohort-probe";
// The option's length without the terminator that the array also holds; counting the terminator
// would make the prefix match fail for longer arguments.
constexpr std::size_t kProbeOptionUnits = 19;

char16_t foldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool isComponentCharacter(char16_t c) {
    if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
    switch (c) {
        case u' ': case u'(': case u')': case u'-': case u'.': case u'_': case u'{': case u'}': return true;
        default: return false;
    }
}

// Only the part before the first dot counts, less its trailing spaces: "NUL .x" becomes "nul" and
// is refused.
bool isReservedDeviceName(std::u16string_view component) {
    std::u16string base(component.substr(0, component.find(u'.')));
    while (!base.empty() && base.back() == u' ') base.pop_back();
    for (char16_t& c : base) c = foldAscii(c);
    if (base == u"con" || base == u"prn" || base == u"aux" || base == u"nul") return true;
    // "com" and "lpt" alone pass, as does "con1"; followed by digits only, however many, they are
    // reserved, so "com0" and "com10" are both refused.
    if (base.size() <= 3 || (base.compare(0, 3, u"com") != 0 && base.compare(0, 3, u"lpt") != 0)) return false;
    for (std::size_t i = 3; i < base.size(); ++i)
        if (!isAsciiDigit(base[i])) return false;
    return true;
}

bool isComponentValid(std::u16string_view component) {
    if (component.empty() || component == u"." || component == u"..") return false;
    for (char16_t c : component)
        if (!isComponentCharacter(c)) return false;
    // Windows drops trailing dots and spaces from names, so such a component could name something
    // other than its text.
    if (component.front() == u' ' || component.back() == u'.' || component.back() == u' ') return false;
    return !isReservedDeviceName(component);
}

}  // namespace

bool startsCohortProbe(const std::u16string& argument) {
    if (argument.size() < kProbeOptionUnits) return false;
    for (std::size_t i = 0; i < kProbeOptionUnits; ++i)
        if (foldAscii(argument[i]) != kProbeOption[i]) return false;
    return true;
}

CohortProbeRequest parseCohortProbeArguments(const std::vector<std::u16string>& arguments) {
    CohortProbeRequest request;
    bool asked = false;
    for (const std::u16string& argument : arguments) asked = asked || startsCohortProbe(argument);
    if (!asked) return request;
    if (arguments.size() == 2 && arguments[0] == kProbeOption && arguments[1] == u"--help") {
        request.kind = CohortProbeRequest::Kind::help;
    } else if (arguments.size() == 3 && arguments[0] == kProbeOption && arguments[1] == u"--report" &&
               isReportPathSyntaxValid(arguments[2])) {
        request.kind = CohortProbeRequest::Kind::report;
        request.path = arguments[2];
    } else {
        request.kind = CohortProbeRequest::Kind::invalidArguments;
    }
    return request;
}

bool isReportPathSyntaxValid(const std::u16string& path) {
    // 8 is "C:\" (3) plus ".json" (5), which also keeps the suffix cut below from starting before
    // the string.
    if (path.size() < 8 || path.size() > 240) return false;
    if (!isAsciiLetter(path[0]) || path[1] != u':' || path[2] != u'\\') return false;
    const std::u16string_view rest = std::u16string_view(path).substr(3);
    // A doubled or final separator yields an empty component, which isComponentValid refuses.
    for (std::size_t start = 0;;) {
        const std::size_t end = rest.find(u'\\', start);
        if (!isComponentValid(rest.substr(start, end == std::u16string_view::npos ? end : end - start))) return false;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    std::u16string suffix = path.substr(path.size() - 5);
    for (char16_t& c : suffix) c = foldAscii(c);
    return suffix == u".json";
}

