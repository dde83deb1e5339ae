// bin/sim/cable_tool: plays into a cable's playback side and records its recording side
// through the stand-in driver of the world (KOVA_SIM_ROOT).
//   cable_tool play <cable> (--wav <file> | --tone <hz>) [--seconds <s>] [--keep-format]
//   cable_tool record <cable> --out <file.wav> [--seconds <s>]
//   cable_tool send "<driver command>"
// A WAV file plays in its own rate and channel count (a render override) unless
// --keep-format keeps the cable's; playing ends at the end of the file or after --seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>

#include <climits>
#include <cstdlib>

#include "sim/cable_driver/lib/driver_control.h"
#include "sim/cable_driver/lib/wav_file.h"

namespace {

using kova::sim::DriverControl;

// On standard output, and exit 0, when asked for with --help.
int usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: cable_tool play <cable> (--wav <file> | --tone <hz>) [--seconds <s>] [--keep-format]\n"
                 "       cable_tool record <cable> --out <file.wav> [--seconds <s>]\n"
                 "       cable_tool send \"<driver command>\"\n");
    // Misuse exits with 2, so a caller can tell it from a driver or file failure, which exits with
    // 1.
    return to == stdout ? 0 : 2;
}

// The driver receives this path inside a command, so it must not depend on this process's working
// directory. Run from /tmp, "a.wav" becomes "/tmp/a.wav"; if getcwd fails, the path goes out as
// given.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return (::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" : std::string()) + path;
}

// Sends one command and, on a refusal, prints both the command and the reply to standard error, so
// callers only choose the exit status.
bool require(DriverControl& control, const std::string& command) {
    const std::string reply = control.send(command);
    if (!DriverControl::isOk(reply)) {
        std::fprintf(stderr, "cable_tool: %s: %s\n", command.c_str(), reply.c_str());
        return false;
    }
    return true;
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the argument count, because --help alone would otherwise count as misuse.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(stdout);
    // From here on argv[2] exists for every verb.
    if (argc < 3) return usage();
    const std::string verb = argv[1];
    DriverControl control;
    if (!control.connect(10000)) {
        std::fprintf(stderr, "cable_tool: no stand-in cable driver in this world\n");
        return 1;
    }
    if (verb == "send") {
        // Only argv[2] is sent, so a command containing spaces has to be quoted as one argument.
        // The reply is printed whether or not it is ok.
        const std::string reply = control.send(argv[2]);
        std::printf("%s\n", reply.c_str());
        return DriverControl::isOk(reply) ? 0 : 1;
    }
    const std::string cable = argv[2];
    std::string wav, out;
    // Zero and -1 mean "not given". Without --seconds a tone or a recording lasts one second, and
    // a file plays to its end.
    double tone = 0, seconds = -1;
    bool keepFormat = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the usage error.
        if (arg == "--wav" && i + 1 < argc) {
            wav = absolute(argv[++i]);
        } else if (arg == "--tone" && i + 1 < argc) {
            tone = std::strtod(argv[++i], nullptr);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--out" && i + 1 < argc) {
            out = absolute(argv[++i]);
        } else if (arg == "--keep-format") {
            keepFormat = true;
        } else {
            return usage();
        }
    }
    if (verb == "play") {
        // Exactly one source is allowed. With both given the two sides are false, with neither
        // they are true, and either way they are equal and the call is refused.
        if (wav.empty() == (tone <= 0)) return usage();
        if (!wav.empty()) {
            kova::sim::WavAudio audio;
            std::string error;
            // Read here for the rate and channel count, and so that an unreadable file fails
            // before the driver is told anything.
            if (!kova::sim::readWavFile(wav, audio, error)) {
                std::fprintf(stderr, "cable_tool: %s\n", error.c_str());
                return 1;
            }
            // Sent before render-start so the stream starts in the file's format. A 44100 Hz mono
            // file gives "render=3:44100:1".
            if (!keepFormat &&
                !require(control, "override " + cable + " render=3:" + std::to_string(audio.sampleRate) + ":" +
                                      std::to_string(audio.channels))) {
                return 1;
            }
            if (!require(control, "render-start " + cable + " source=wav:" + wav)) return 1;
        } else if (!require(control, "render-start " + cable + " source=tone:" + std::to_string(tone))) {
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A given --seconds limits files and tones alike, so 0 stops on the first pass.
            // Without it only a tone has a limit here, and a file relies on the check below.
            if (seconds >= 0 ? elapsed >= seconds : (wav.empty() && elapsed >= 1.0)) break;
            // The fallback of 1 treats a reply without the field as finished, so a file with no
            // time limit cannot keep the loop running once the driver stops answering.
            if (!wav.empty() && DriverControl::number(control.ok("info " + cable), "finished", 1) == 1) break;
        }
        // Taken before render-stop, while the stream whose played count is printed below still
        // exists.
        const auto info = control.ok("info " + cable);
        if (!require(control, "render-stop " + cable)) return 1;
        // Undoes the override set above. A failure here is printed but leaves the exit status at
        // 0, since the playing itself succeeded.
        if (!wav.empty() && !keepFormat) require(control, "override " + cable + " render=0:0:0");
        std::printf("played %lld frames\n", static_cast<long long>(DriverControl::number(info, "played", 0)));
        return 0;
    }
    if (verb == "record") {
        if (out.empty()) return usage();
        if (!require(control, "capture-start " + cable + " record=" + out)) return 1;
        sleepSeconds(seconds >= 0 ? seconds : 1.0);
        // The frame count comes in this reply, so it is kept instead of going through require();
        // an empty result means failure.
        const auto stopped = control.ok("capture-stop " + cable);
        if (stopped.empty()) {
            std::fprintf(stderr, "cable_tool: capture-stop failed\n");
            return 1;
        }
        std::printf("recorded %lld frames into %s\n", static_cast<long long>(DriverControl::number(stopped, "frames", 0)),
                    out.c_str());
        return 0;
    }
    return usage();
}
