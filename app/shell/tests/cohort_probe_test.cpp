// The probe's command forms and report path rules.
#include "app/shell/startup/cohort_probe.h"

#include <gtest/gtest.h>

#include "kova/platform/processes/command_line.h"

namespace {

using Kind = CohortProbeRequest::Kind;

// For Kind::report the expected path is not stored apart: it is the third argument.
struct ParseCase {
    std::vector<std::u16string> arguments;
    Kind kind;
};

// The rows separate two decisions. A case-blind match of the first 19 units tells `none` from the
// rest, so "--kova-cohort-probex" and the capital spelling do claim the run. After that, spelling,
// order and count must be exact, or the kind is invalidArguments.
TEST(CohortProbeArguments, FormsAndTheirKinds) {
    const ParseCase cases[] = {
        {{}, Kind::none},
        {{u"--start-minimized"}, Kind::none},
        {{u"--kova-cohort-prob"}, Kind::none},  // 18 units: not the option
        {{u"--kova-cohort-probe", u"--help"}, Kind::help},
        {{u"--KOVA-COHORT-PROBE", u"--help"}, Kind::invalidArguments},
        {{u"--help", u"--kova-cohort-probe"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe", u"--HELP"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe", u"--help", u"x"}, Kind::invalidArguments},
        {{u"--kova-cohort-probex", u"--help"}, Kind::invalidArguments},
        {{u"--Kova-Cohort-Probe-anything"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe", u"--report", u"C:\\a\\r.json"}, Kind::report},
        {{u"--kova-cohort-probe", u"--report", u"C:\\a\\r.txt"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe", u"--report"}, Kind::invalidArguments},
        {{u"--kova-cohort-probe", u"--Report", u"C:\\a\\r.json"}, Kind::invalidArguments},
        {{u"--report", u"C:\\a\\r.json", u"--kova-cohort-probe"}, Kind::invalidArguments},
    };
    for (const ParseCase& c : cases) {
        const CohortProbeRequest request = parseCohortProbeArguments(c.arguments);
        EXPECT_EQ(request.kind, c.kind) << "case with " << c.arguments.size() << " arguments, first "
                                        << (c.arguments.empty() ? "" : std::string(c.arguments[0].begin(), c.arguments[0].end()));
        // A refused path must not travel on in the request, so `path` stays empty for every kind
        // but report.
        if (c.kind == Kind::report) EXPECT_EQ(request.path, c.arguments[2]);
        else EXPECT_TRUE(request.path.empty());
    }
}

// For 240 the loop grows the path from 3 to 233 units, where another "a\" and a six-unit name
// would make 241; two 'r' and ".json" fill the remaining 7. For 241 it reaches 235 and one 'r' is
// enough. `units` must be at least 8, or the count of 'r' would wrap.
std::u16string pathOfLength(std::size_t units) {
    // "C:\" + "a\" repeated + name ending ".json"
    std::u16string path = u"C:\\";
    while (path.size() + 2 + 6 <= units) path += u"a\\";
    path += std::u16string(units - path.size() - 5, u'r') + u".json";
    return path;
}

// Valid rows include near misses of the device names: "com" and "lpt" without digits, and "con1".
// "com0" is refused because the rule takes any digits after "com".
TEST(CohortProbeArguments, ReportPathSyntax) {
    struct Case {
        std::u16string path;
        bool valid;
    };
    // The length limits are tested from both sides: "C:\.json" has the minimum of 8 units and
    // passes, "C:\json" has 7 and fails, and 240 and 241 stand on either side of the maximum.
    const Case cases[] = {
        {u"C:\\a\\r.json", true},
        {u"c:\\a\\R.JSON", true},
        {u"C:\\r.json", true},
        {u"C:\\com\\r.json", true},
        {u"C:\\lpt\\r.json", true},
        {u"C:\\con1\\r.json", true},
        {u"C:\\{x} (1)_-.y\\r.json", true},
        {u"a\\r.json", false},
        {u"\\\\server\\share\\r.json", false},
        {u"C:/dir/r.json", false},
        {u"C:\\a\\r.txt", false},
        {u"C:\\a\\nul.json", false},
        {u"C:\\a\\NUL .x\\r.json", false},
        {u"C:\\aux\\r.json", false},
        {u"C:\\COM1.x\\r.json", false},
        {u"C:\\lpt9\\r.json", false},
        {u"C:\\com0\\r.json", false},
        {u"C:\\a b \\r.json", false},
        {u"C:\\ ab\\r.json", false},
        {u"C:\\a\\..\\r.json", false},
        {u"C:\\.\\r.json", false},
        {u"C:\\a\\r.json.", false},
        {u"C:\\a\\\\r.json", false},
        {u"C:\\a\\r.json\\", false},
        {u"C:\\a\\r\u00e9.json", false},
        {u"C:\\a\\r\u0435.json", false},  // Cyrillic e
        {u"C:\\a\\r*.json", false},
        {u"C:\\a:b\\r.json", false},
        {u"1:\\a\\r.json", false},
        {u"C:a\\r.json", false},
        {u"C:\\.json", true},
        {u"C:\\json", false},
        {pathOfLength(240), true},
        {pathOfLength(241), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isReportPathSyntaxValid(c.path), c.valid)
            << std::string(c.path.begin(), c.path.end()) << " (" << c.path.size() << " units)";
    // Checks the helper itself; if it built another length, the two boundary rows would no longer
    // test the limit.
    EXPECT_EQ(pathOfLength(240).size(), 240u);
}

// Whole lines are compared, so the order of properties, the absence of spaces and the final line
// feed are all fixed. The exit codes are written as numbers, so a changed enum value shows up
// here.
TEST(CohortProbeDocuments, HelpAndErrorAreCompactLines) {
    EXPECT_EQ(cohortProbeHelpText(),
              "{\"schema\":\"kova.cohort-probe.help.v1\",\"usage\":\"KOVA.exe --kova-cohort-probe --report <new absolute "
              "local .json path>\",\"reportPath\":\"ASCII DOS path, at most 240 characters; existing non-reparse "
              "directories; new disk file only\",\"exitCodes\":{\"verified\":0,\"loaderRejected\":20,"
              "\"invalidArguments\":64,\"reportUnavailable\":73,\"internalFailure\":74},\"steamApiInitialised\":false}\n");
    EXPECT_EQ(cohortProbeErrorText(),
              "{\"schema\":\"kova.cohort-probe.error.v1\",\"status\":\"invalid_arguments\",\"exitCode\":64}\n");
}

TEST(CohortProbeRun, AFailingCommandLineSplitIsAnInternalFailure) {
    kova::platform::failNextCommandLineSplit(8);
    // 74 is internalFailure. The first value is true because a command line that could not be
    // split still counts as handled, and the application must not go on to start normally.
    EXPECT_EQ(runCohortProbe(), std::make_pair(true, 74));
}

TEST(CohortProbeRun, ATestProgramsCommandLineIsNoProbe) {
    // The probe's option is looked for before the arguments are counted, so a test runner started
    // with many flags still gets {false, 0} and not an argument error.
    EXPECT_EQ(runCohortProbe(), std::make_pair(false, 0));
}

}  // namespace
