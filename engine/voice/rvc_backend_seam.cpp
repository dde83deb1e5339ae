/*
 * Delays mono audio by a fixed number of samples through a ring buffer, behind the VCBackend
 * interface that makeRvcBackend returns. initialize sizes and zeroes the ring, process writes one
 * sample and reads an older one per step, and release frees it. process returns 0 before
 * initialize and again after release.
 */
#include "engine/voice/rvc_backend_seam.h"

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/file_system.h"
#include "kova/platform/text.h"

namespace kova {

namespace {

class RvcStandInBackend final : public VCBackend {
public:
    static constexpr std::uint32_t kLatency = 28800;
    // Must stay a power of two so that & (kSize - 1) wraps an index, and above kLatency so the
    // delayed sample is not yet overwritten.
    static constexpr std::uint32_t kSize = 32768;  // power of two above the latency

    VCBackendInfo info() const override { return {"RVC v2", 40000, 120.0f, true, false, true}; }
    bool wantsMonoInput() const override { return true; }
    std::int32_t latencySamples() const override { return kLatency; }
    bool initialize(const char* voiceModelPath) override {
        (void)voiceModelPath;
        line.assign(kSize, 0.0f);
        writePos = 0;
        return true;
    }
    bool loadVoiceModel(const char* path) override {
        std::u16string wide;
        if (path == nullptr || !platform::utf8ToUtf16(path, wide) || wide.empty()) return false;
        // Only the attributes are checked: the path must name an existing file, not a directory,
        // and its contents are not read.
        const platform::DWORD attributes = platform::GetFileAttributesW(wide.c_str());
        return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    bool loadReferenceAudio(const float* samples, std::uint32_t frames, std::uint32_t rate) override {
        (void)samples;
        (void)frames;
        (void)rate;
        return false;
    }
    void setPitch(float semitones, float formant) override {
        (void)semitones;
        (void)formant;
    }
    void setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) override {
        (void)alpha;
        (void)protect;
        (void)k;
        (void)nprobe;
    }
    std::uint32_t process(const float* in, float* out, std::uint32_t frames) override {
        if (line.empty() || in == nullptr || out == nullptr) return 0;
        for (std::uint32_t i = 0; i < frames; ++i) {
            line[writePos] = in[i];
            // Adding kSize first keeps the unsigned difference from wrapping: writePos 0 reads
            // slot 3968, and writePos 28800 reads slot 0, the first sample stored. in[i] is read
            // before out[i] is written, so both may be the same buffer.
            out[i] = line[(writePos + kSize - kLatency) & (kSize - 1)];
            writePos = (writePos + 1) & (kSize - 1);
        }
        return frames;
    }
    bool isPassthrough() override { return false; }
    std::uint8_t degradeKind() const override { return 1; }
    std::uint64_t skippedChunks() const override { return 0; }
    std::uint32_t recoveryAttempts() const override { return 0; }
    void reset() override {
        std::fill(line.begin(), line.end(), 0.0f);
        writePos = 0;
    }
    // Swapping with an empty temporary gives the memory back, which clear() need not do.
    void release() override { std::vector<float>().swap(line); }

private:
    std::vector<float> line;
    std::uint32_t writePos = 0;
};

}  // namespace

std::unique_ptr<VCBackend> makeRvcBackend() { return std::make_unique<RvcStandInBackend>(); }

}  // namespace kova
