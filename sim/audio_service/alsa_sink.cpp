// A sink module that plays a stand-in render endpoint on a real ALSA device, so that a
// person on a Linux desktop hears the engine. The platform loads it at run time for
// endpoints declared with it (see kova_audio_sink_entry); nothing needs ALSA otherwise.
#include <alsa/asoundlib.h>
#include <time.h>

#include <cstdint>
#include <new>

#include "kova/platform/audio/audio_service_host.h"

namespace {

struct Sink {
    snd_pcm_t* pcm = nullptr;
    unsigned rate = 0;
    unsigned channels = 0;
    bool paced = false;  // a device without a clock of its own (the null plugin)
    timespec deadline{};
};

void addNanoseconds(timespec& t, long long ns) {
    long long total = t.tv_nsec + ns;
    t.tv_sec += static_cast<time_t>(total / 1000000000LL);
    t.tv_nsec = static_cast<long>(total % 1000000000LL);
}

void* sinkOpen(const char* device, unsigned sampleRate, unsigned channels, unsigned periodFrames) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device && *device ? device : "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        snd_config_update_free_global();
        return nullptr;
    }
    const unsigned latencyUs =
        static_cast<unsigned>(static_cast<unsigned long long>(periodFrames) * 3 * 1000000ull / (sampleRate ? sampleRate : 48000));
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, sampleRate, 1,
                           latencyUs) < 0) {
        snd_pcm_close(pcm);
        snd_config_update_free_global();
        return nullptr;
    }
    auto* sink = new (std::nothrow) Sink;
    if (!sink) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    sink->pcm = pcm;
    sink->rate = sampleRate;
    sink->channels = channels;
    sink->paced = snd_pcm_type(pcm) == SND_PCM_TYPE_NULL;
    clock_gettime(CLOCK_MONOTONIC, &sink->deadline);
    return sink;
}

int sinkWrite(void* handle, const float* interleaved, unsigned frames) {
    auto* sink = static_cast<Sink*>(handle);
    if (!sink || !sink->pcm) return -1;
    const float* at = interleaved;
    snd_pcm_uframes_t left = frames;
    while (left > 0) {
        const snd_pcm_sframes_t n = snd_pcm_writei(sink->pcm, at, left);
        if (n == -EPIPE || n == -ESTRPIPE || n == -EINTR) {
            if (snd_pcm_recover(sink->pcm, static_cast<int>(n), 1) < 0) return -1;
            continue;
        }
        if (n < 0) return -1;
        left -= static_cast<snd_pcm_uframes_t>(n);
        at += static_cast<std::size_t>(n) * sink->channels;
    }
    if (sink->paced) {
        addNanoseconds(sink->deadline, static_cast<long long>(frames) * 1000000000LL / sink->rate);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &sink->deadline, nullptr);
    }
    return static_cast<int>(frames);
}

void sinkClose(void* handle) {
    auto* sink = static_cast<Sink*>(handle);
    if (!sink) return;
    if (sink->pcm) {
        snd_pcm_drop(sink->pcm);
        snd_pcm_close(sink->pcm);
    }
    delete sink;
    // ALSA keeps its parsed configuration globally; the next open reads it again.
    snd_config_update_free_global();
}

const KovaAudioSinkApi kApi = {1, sinkOpen, sinkWrite, sinkClose};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KovaAudioSinkApi* kova_audio_sink_entry() { return &kApi; }
