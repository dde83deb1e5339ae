// Any probe command line (UTF-16 units, arguments split at a zero unit): parsed without
// fault; a report request names a path that keeps the path rules' promises, and the rules
// do not depend on the case of ASCII letters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/startup/cohort_probe.h"

namespace {

bool isAscii(const std::u16string& text) {
    for (char16_t c : text)
        if (c > 0x7F) return false;
    return true;
}

std::u16string upper(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::u16string> arguments(1);
    for (std::size_t i = 0; i + 1 < size && arguments.size() <= 5; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) arguments.emplace_back();
        else arguments.back().push_back(unit);
    }
    const CohortProbeRequest request = parseCohortProbeArguments(arguments);
    bool asked = false;
    for (const std::u16string& argument : arguments) asked = asked || startsCohortProbe(argument);
    check((request.kind == CohortProbeRequest::Kind::none) == !asked);
    for (const std::u16string& path : arguments) {
        const bool valid = isReportPathSyntaxValid(path);
        check(valid == isReportPathSyntaxValid(upper(path)));
        if (!valid) continue;
        check(path.size() >= 8 && path.size() <= 240 && isAscii(path) && path[1] == u':' && path[2] == u'\\');
        check(path.find(u"\\\\") == std::u16string::npos && path.find(u"\\..\\") == std::u16string::npos);
        check(upper(path.substr(path.size() - 5)) == u".JSON");
    }
    if (request.kind == CohortProbeRequest::Kind::report) check(request.path == arguments[2]);
    return 0;
}
