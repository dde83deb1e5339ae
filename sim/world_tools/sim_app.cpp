// sim_app: a stand-in application that plays sound through the layer, so that audio
// sessions come from real processes. Copies installed at Windows-shaped paths of the
// world (with their own ".kova_rsrc" resources) stand for different programs.
//
// Commands, one per line on stdin; each answers one line on stdout:
//   open [<endpoint id>|console|multimedia|communications]  render stream on that endpoint
//                                   (default: the console role's default) → "opened <n>"
//   play <n> / pause <n>            start / stop stream n → "playing <n>" / "paused <n>"
//   close <n>                       release stream n → "closed <n>"
//   quit                            → exits 0 (also when stdin closes)
// A failure answers "error <hex HRESULT>". While a stream plays, a 440 Hz tone is written.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/text.h"
#include "sim/tool_help.h"

using namespace kova::platform;

namespace {

// Shared by the command loop and the feeder thread. The open flag and the released pointers change
// under gMutex, playing is atomic because play and pause set it without the lock, and phase
// belongs to the feeder alone.
struct Stream {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    UINT32 bufferFrames = 0;
    WORD channels = 2;
    DWORD rate = 48000;
    // Radians, carried from one buffer to the next so the sine continues without a jump.
    double phase = 0;
    std::atomic<bool> playing{false};
    bool open = true;
};

std::mutex gMutex;
// The position is the stream number given to the user. Closed entries stay in place, so numbers
// are not reused, and unique_ptr keeps each Stream at its address when the vector grows.
std::vector<std::unique_ptr<Stream>> gStreams;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is block buffered, so without the flush a program waiting for the answer
    // would not see it.
    std::fflush(stdout);
}

void fail(HRESULT hr) {
    char text[32];
    // E_INVALIDARG, for example, prints as "error 80070057".
    std::snprintf(text, sizeof text, "error %08x", static_cast<unsigned>(hr));
    say(text);
}

// Builds the whole stream before taking the lock, so the feeder never sees a half-made one. On
// failure the smart pointers release what was created and index is left untouched.
HRESULT openStream(const std::string& where, int& index) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(enumerator.put()));
    if (FAILED(hr)) return hr;
    ComPtr<IMMDevice> device;
    // Any other word is taken as an endpoint id.
    if (where.empty() || where == "console" || where == "multimedia" || where == "communications") {
        const ERole role = where == "multimedia" ? eMultimedia : where == "communications" ? eCommunications : eConsole;
        hr = enumerator->GetDefaultAudioEndpoint(eRender, role, device.put());
    } else {
        std::u16string id;
        if (!utf8ToUtf16(where, id)) return E_INVALIDARG;
        hr = enumerator->GetDevice(id.c_str(), device.put());
    }
    if (FAILED(hr)) return hr;
    auto stream = std::make_unique<Stream>();
    hr = device->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(stream->client.put()));
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* mix = nullptr;
    hr = stream->client->GetMixFormat(&mix);
    if (FAILED(hr)) return hr;
    stream->channels = mix->nChannels;
    stream->rate = mix->nSamplesPerSec;
    // The tone is written as float whatever the endpoint's mix format is.
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = mix->nChannels;
    format.nSamplesPerSec = mix->nSamplesPerSec;
    format.wBitsPerSample = 32;
    // One frame holds a 4-byte float per channel: stereo at 48000 Hz gives 8 bytes a frame and
    // 384000 bytes a second.
    format.nBlockAlign = static_cast<WORD>(format.nChannels * 4);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    // GetMixFormat allocates the structure and the caller frees it; the needed fields have been
    // copied by now.
    CoTaskMemFree(mix);
    // Shared mode could refuse a format unlike the mix, so conversion is requested. The duration
    // is in 100 ns units: 200000 is 20 ms, twice the feeder's sleep.
    hr = stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, 200000, 0,
                                    &format, nullptr);
    if (FAILED(hr)) return hr;
    // The buffer granted can be larger than the one requested, so the real size is read back.
    if (FAILED(hr = stream->client->GetBufferSize(&stream->bufferFrames))) return hr;
    hr = stream->client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(stream->render.put()));
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> guard(gMutex);
    index = static_cast<int>(gStreams.size());
    gStreams.push_back(std::move(stream));
    return S_OK;
}

// Keeps the playing streams' buffers filled with the tone, in float.
void feed(const std::atomic<bool>& stop) {
    // COM is initialised per thread, so the call in main does not replace this one.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop.load()) {
        {
            // Held for the whole pass, so close cannot release the interfaces between GetBuffer
            // and ReleaseBuffer.
            std::lock_guard<std::mutex> guard(gMutex);
            for (auto& s : gStreams) {
                if (!s->open || !s->playing.load()) continue;
                UINT32 padding = 0;
                // Padding is what is queued but not yet played. With 960 frames of buffer and 480
                // of padding, 480 are written; a full buffer or an error waits for the next pass.
                if (FAILED(s->client->GetCurrentPadding(&padding)) || padding >= s->bufferFrames) continue;
                const UINT32 frames = s->bufferFrames - padding;
                BYTE* data = nullptr;
                if (FAILED(s->render->GetBuffer(frames, &data))) continue;
                auto* out = reinterpret_cast<float*>(data);
                for (UINT32 f = 0; f < frames; ++f) {
                    const float v = 0.2f * static_cast<float>(std::sin(s->phase));
                    // At 48000 Hz each frame advances about 0.0576 radians, so one cycle takes
                    // about 109 frames.
                    s->phase += 2.0 * 3.14159265358979 * 440.0 / s->rate;
                    for (WORD c = 0; c < s->channels; ++c) *out++ = v;
                }
                s->render->ReleaseBuffer(frames, 0);
            }
        }
        // Sleeps outside the lock so that commands can get in between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CoUninitialize();
}

// Gives null for a number out of range or a closed stream. The pointer stays usable after the lock
// is dropped, because only the command thread, which calls this, closes streams.
Stream* streamAt(int index) {
    std::lock_guard<std::mutex> guard(gMutex);
    if (index < 0 || static_cast<std::size_t>(index) >= gStreams.size() || !gStreams[static_cast<std::size_t>(index)]->open) {
        return nullptr;
    }
    return gStreams[static_cast<std::size_t>(index)].get();
}

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: sim_app\n"
                              "  A stand-in application of the world that plays sound. Commands on standard input, one a line:\n"
                              "    open [<endpoint id>|console|multimedia|communications]   -> opened <n>\n"
                              "    play <n> | pause <n> | close <n>                         -> playing|paused|closed <n>\n"
                              "    quit (or the end of the input)\n"
                              "  A failure answers \"error <hex HRESULT>\"; a playing stream writes a 440 Hz tone.\n")) {
        return 0;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    std::atomic<bool> stop{false};
    std::thread feeder([&] { feed(stop); });
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        if (command == "quit") break;
        if (command == "open") {
            int index = -1;
            const HRESULT hr = openStream(argument, index);
            if (FAILED(hr)) fail(hr);
            else say("opened " + std::to_string(index));
            continue;
        }
        // A missing number becomes -1, which streamAt refuses.
        const int index = argument.empty() ? -1 : std::atoi(argument.c_str());
        Stream* s = streamAt(index);
        if (!s) {
            fail(E_INVALIDARG);
            continue;
        }
        if (command == "play") {
            const HRESULT hr = s->client->Start();
            if (FAILED(hr)) fail(hr);
            else {
                // Set only after Start succeeds, so a stream that failed to start is not fed.
                s->playing = true;
                say("playing " + argument);
            }
        } else if (command == "pause") {
            // Cleared before Stop so the feeder skips the stream from its next pass. Stop keeps
            // the queued frames, and a later play goes on from them.
            s->playing = false;
            s->client->Stop();
            say("paused " + argument);
        } else if (command == "close") {
            // Waits for the feeder to finish its pass before the interfaces go away; afterwards
            // the cleared open flag keeps it off the null pointers.
            std::lock_guard<std::mutex> guard(gMutex);
            s->playing = false;
            s->client->Stop();
            s->render = nullptr;
            s->client = nullptr;
            s->open = false;
            say("closed " + argument);
        } else {
            fail(E_INVALIDARG);
        }
    }
    stop = true;
    // The feeder uses the streams and the local stop flag, so it must end before either is
    // destroyed.
    feeder.join();
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // The streams are global and would otherwise release their COM interfaces at exit, after
        // CoUninitialize.
        gStreams.clear();
    }
    CoUninitialize();
    return 0;
}
