// The first lines of a shell script standing in for the probe child: it sets "result" to the
// host path of the result file the probe names in its fourth argument.
#pragma once

#include <string>

namespace kova::test {

// `drive` is the host path of the world's C:\ drive. The probe's job admits few processes,
// so the path is made with one child process at a time (no pipeline).
inline std::string scriptedProbeChildHead(const std::string& drive) {
    return "#!/bin/sh\nresult=\"" + drive + "$(sed 's|^C:||; s|\\\\|/|g' <<EOF\n$4\nEOF\n)\"\n";
}

}  // namespace kova::test
