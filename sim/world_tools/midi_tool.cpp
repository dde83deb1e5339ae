// midi_tool: the stand-in world's MIDI keyboards, played from outside the engine.
//
//   midi_tool plug <name> [--path <interface path>] [--index <n>] [--caps-fail]
//                  [--iface fails|size1|size65538|noterm] [--open-fail <code>] [--start-fail <code>]
//       prints the new device's id
//   midi_tool unplug <id> [--close]      pulls it out (with --close its handles get MIM_CLOSE)
//   midi_tool replug <id> [--index <n>]  plugs it in again; prints the new id
//   midi_tool list                       one line per present device: "<index> <id>"
//   midi_tool play <id> <interval ms> <step>...
//       steps, one every interval (0: as fast as possible): "90:3c:64" (a short message
//       in hex bytes), "wait:<ms>", "unplug", "unplug-close"; prints "played <n>" at the end
//   midi_tool flood <id> <count>         <count> note messages as fast as possible
//
// Names and paths are UTF-8; "\uXXXX" (four hex digits) puts a UTF-16 unit in as it is (e.g. a lone surrogate).
// Exit 1 on a failed step, 2 on usage errors.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "kova/platform/audio/midi_device_host.h"
#include "kova/platform/text.h"

using namespace kova::platform;
namespace ms = kova::platform::midi_service;

namespace {

// On standard output, and exit 0, when asked for with --help.
int usage(std::FILE* to = stderr) {
    std::fprintf(to, "usage: midi_tool plug|unplug|replug|list|play|flood ... (see the source)\n");
    return to == stdout ? 0 : 2;
}

bool isUnitEscape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::u16string widen(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !isUnitEscape(text, end)) ++end;
        if (end > i) {
            const std::string_view part = text.substr(i, end - i);
            const int n = MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()), nullptr, 0);
            std::u16string units(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
            if (n > 0) MultiByteToWideChar(CP_UTF8, 0, part.data(), static_cast<int>(part.size()), units.data(), n);
            out += units;
        }
        if (end >= text.size()) break;
        out.push_back(static_cast<char16_t>(std::strtoul(std::string(text.substr(end + 2, 4)).c_str(), nullptr, 16)));
        i = end + 6;
    }
    return out;
}

bool parseMessage(std::string_view step, std::uint32_t& message) {
    message = 0;
    int shift = 0;
    std::size_t i = 0;
    while (i <= step.size() && shift < 24) {
        const std::size_t colon = step.find(':', i);
        const std::string byte(step.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i));
        char* end = nullptr;
        const unsigned long value = std::strtoul(byte.c_str(), &end, 16);
        if (byte.empty() || *end != 0 || value > 0xFF) return false;
        message |= static_cast<std::uint32_t>(value) << shift;
        shift += 8;
        if (colon == std::string_view::npos) return true;
        i = colon + 1;
    }
    return false;
}

int plug(int argc, char** argv) {
    if (argc < 3) return usage();
    ms::MidiDeviceDeclaration device;
    device.name = widen(argv[2]);
    int index = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--path" && hasValue) device.interfacePath = widen(argv[++i]);
        else if (a == "--index" && hasValue) index = std::atoi(argv[++i]);
        else if (a == "--caps-fail") device.capsFail = true;
        else if (a == "--open-fail" && hasValue) device.openResult = static_cast<MMRESULT>(std::atoi(argv[++i]));
        else if (a == "--start-fail" && hasValue) device.startResult = static_cast<MMRESULT>(std::atoi(argv[++i]));
        else if (a == "--iface" && hasValue) {
            const std::string_view v = argv[++i];
            if (v == "fails") device.interfaceReply = ms::InterfaceReply::Fails;
            else if (v == "size1") device.interfaceReply = ms::InterfaceReply::SizeOne;
            else if (v == "size65538") device.interfaceReply = ms::InterfaceReply::Size65538;
            else if (v == "noterm") device.interfaceReply = ms::InterfaceReply::NoTerminator;
            else return usage();
        } else return usage();
    }
    const std::uint32_t id = ms::plugDevice(device, index);
    if (id == 0) {
        std::printf("error no world or no room\n");
        return 1;
    }
    std::printf("%u\n", id);
    return 0;
}

int play(std::uint32_t id, int intervalMs, int argc, char** argv, int first) {
    auto next = std::chrono::steady_clock::now();
    int played = 0;
    for (int i = first; i < argc; ++i) {
        const std::string_view step = argv[i];
        if (step.rfind("wait:", 0) == 0) {
            next += std::chrono::milliseconds(std::atoi(argv[i] + 5));
            std::this_thread::sleep_until(next);
            continue;
        }
        if (step == "unplug" || step == "unplug-close") {
            if (!ms::unplugDevice(id, step == "unplug-close")) return 1;
            continue;
        }
        std::uint32_t message = 0;
        if (!parseMessage(step, message)) return usage();
        if (!ms::queueMessage(id, message)) {
            std::printf("error device gone after %d\n", played);
            return 1;
        }
        ++played;
        if (intervalMs > 0) {
            next += std::chrono::milliseconds(intervalMs);
            std::this_thread::sleep_until(next);
        }
    }
    std::printf("played %d\n", played);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(stdout);
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "plug") return plug(argc, argv);
    if (command == "list") {
        for (std::uint32_t id : ms::presentDevices()) std::printf("%d %u\n", ms::deviceIndex(id), id);
        return 0;
    }
    if (argc < 3) return usage();
    const auto id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (command == "unplug") {
        const bool close = argc > 3 && std::string_view(argv[3]) == "--close";
        return ms::unplugDevice(id, close) ? 0 : 1;
    }
    if (command == "replug") {
        const int index = argc > 4 && std::string_view(argv[3]) == "--index" ? std::atoi(argv[4]) : -1;
        const std::uint32_t newId = ms::replugDevice(id, index);
        if (newId == 0) return 1;
        std::printf("%u\n", newId);
        return 0;
    }
    if (command == "play" && argc >= 4) return play(id, std::atoi(argv[3]), argc, argv, 4);
    if (command == "flood" && argc >= 4) {
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            const std::uint32_t message = ms::shortMessage(i % 2 ? 0x80 : 0x90, static_cast<std::uint8_t>(36 + i % 48), 100);
            if (!ms::queueMessage(id, message)) return 1;
        }
        std::printf("played %ld\n", count);
        return 0;
    }
    return usage();
}
