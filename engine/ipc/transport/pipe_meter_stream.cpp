// The meter stream: a subscribed connection gets a "cables" frame every period in which
// the meters changed, and the same frame again every 30th period.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "engine/ipc/requests/engine_view.h"
#include "engine/ipc/transport/meter_frame.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/faults/guarded_call.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kMeterPeriodMs = 33;
// Thirty periods of 33 ms, so an unchanged frame is repeated about once a second.
constexpr int kResendPeriods = 30;

std::atomic<bool> faultNextFrame{false};

// "%.*f" into 32 bytes; a value that is not finite is written as 0 at the same precision.
// A huge value is cut at 31 characters; a cut right after the point would leave no JSON
// number, so the point goes too.
void appendFixed(std::string& out, float value, int precision) {
    char buffer[32];
    const double shown = std::isfinite(value) ? static_cast<double>(value) : 0.0;
    // snprintf returns the full length even when it cuts. The largest float needs 44 characters at
    // precision 4, so 31 digits remain, which is still a JSON number though a smaller one.
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", precision, shown);
    if (n <= 0) return;
    std::size_t length = static_cast<std::size_t>(n < 32 ? n : 31);
    if (buffer[length - 1] == '.') --length;
    out.append(buffer, length);
}

}  // namespace

void appendMeterCable(std::string& frame, unsigned cable, const CableMeterSnapshot& m) {
    frame += "{\"cable\":" + std::to_string(cable) + ",\"peakL\":";
    appendFixed(frame, m.peakL, 4);
    frame += ",\"peakR\":";
    appendFixed(frame, m.peakR, 4);
    frame += m.clip ? ",\"clip\":true,\"gain\":" : ",\"clip\":false,\"gain\":";
    appendFixed(frame, m.gain, 3);
    frame += m.muted ? ",\"muted\":true" : ",\"muted\":false";
    frame += ",\"renderXruns\":" + std::to_string(static_cast<long long>(m.renderXruns));
    frame += ",\"captureXruns\":" + std::to_string(static_cast<long long>(m.captureXruns));
    frame += ",\"midiActivity\":";
    // A cable that isn't MIDI reports 0.000 here, whatever its snapshot holds.
    appendFixed(frame, m.isMidi ? m.midiActivity : 0.0f, 3);
    frame.push_back('}');
}

void PipeServer::faultNextMeterFrameForTesting() { faultNextFrame.store(true); }

// Cables without a source are left out, and `first` places the commas between those written. With
// no sources at all, `data` is an empty array.
void PipeServer::writeMeterFrame(std::string& frame) {
    if (faultNextFrame.exchange(false)) throw std::runtime_error("injected meter frame fault");
    frame.assign(R"({"event":"cables","data":[)");
    bool first = true;
    for (unsigned cable = 0; cable < 10; ++cable) {
        if (!engine.cableHasSource(cable)) continue;
        if (!first) frame.push_back(',');
        first = false;
        appendMeterCable(frame, cable, engine.getCableMeters(cable));
    }
    frame += "]}";
}

// On false the frame may be half built and must not be sent; streamMeters ends the subscription.
bool PipeServer::meterFrameGuarded(std::string& frame) {
    std::uint32_t code = 0;
    try {
        code = p::unwindingGuardedCall([&] { writeMeterFrame(frame); });
    } catch (...) {
        code = kCppExceptionCode;
    }
    if (code == 0) return true;
    ipc::resetStackAfterFault(code);
    logNarrow("[IPC] meter frame fault: 0x%08lX (contained; dispatch lock released)\n", static_cast<unsigned long>(code));
    return false;
}

void PipeServer::streamMeters(PipeByteStream& stream) {
    std::string lastSent;
    std::string frame;
    // Starts at the limit, so the first frame built is sent.
    int periods = kResendPeriods;
    while (running.load()) {
        // Both the pace and the stop check: only a time-out leads on to a frame.
        if (p::WaitForSingleObject(stopEvent, kMeterPeriodMs) != p::WAIT_TIMEOUT) return;
        bool built = false;
        {
            // Held while the frame is built and released before the write, so a slow reader can't
            // hold up other requests.
            std::lock_guard lock(dispatchMutex);
            DispatchInFlightScope record(inFlight, "subscribeMeters", p::GetTickCount64());
            built = meterFrameGuarded(frame);
        }
        if (!built) return;
        ++periods;
        // `periods` is 0 after a send, so an unchanged frame is skipped 29 times and goes out on
        // the 30th.
        if (frame == lastSent && periods < kResendPeriods) continue;
        if (!writeMessage(stream, frame)) return;
        lastSent = frame;
        periods = 0;
    }
}

}  // namespace kova
