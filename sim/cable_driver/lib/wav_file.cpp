/*
 * Converts between WAV files and interleaved float samples. Reading loads the whole file into
 * memory, walks its chunks to find the format and the sample bytes, and only then decodes, so the
 * two may come in either order. Writing builds the complete file image in memory and puts it in
 * place by a rename. The small helpers at the top assemble and split integers low byte first, as
 * WAV stores them, whatever the alignment of the data.
 */
#include "sim/cable_driver/lib/wav_file.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kova::sim {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

bool readWavFile(const std::string& path, WavAudio& out, std::string& error) {
    // Cleared first, so a caller that gets false finds no samples of an earlier read in it.
    out = WavAudio{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return false;
    }
    std::uint16_t formatTag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* samples = nullptr;
    std::size_t sampleBytes = 0;
    std::size_t pos = 12;
    // A chunk needs its 8-byte header, a four-character name and a size; fewer bytes left at the
    // end are ignored. The condition also keeps the subtraction of body below from wrapping.
    while (pos + 8 <= data.size()) {
        const std::uint32_t size = le32(&data[pos + 4]);
        const std::size_t body = pos + 8;
        // A data chunk that claims more than the file holds is read as far as the file goes.
        // Another chunk that does so ends the walk, and what was found before it still counts.
        if (size > data.size() - body) {
            if (std::memcmp(&data[pos], "data", 4) != 0) break;
        }
        const std::size_t avail = std::min<std::size_t>(size, data.size() - body);
        if (std::memcmp(&data[pos], "fmt ", 4) == 0 && avail >= 16) {
            formatTag = le16(&data[body]);
            channels = le16(&data[body + 2]);
            rate = le32(&data[body + 4]);
            bits = le16(&data[body + 14]);
            // In the extensible format the real tag is the first two bytes of the sub-format, at
            // offset 24 of the chunk, hence the 26 bytes needed.
            if (formatTag == 0xFFFE && avail >= 26) formatTag = le16(&data[body + 24]);
        } else if (std::memcmp(&data[pos], "data", 4) == 0) {
            samples = &data[body];
            sampleBytes = avail;
        }
        // Chunks start on even offsets, so an odd body is followed by a pad byte: a body of 5
        // bytes advances by 6.
        pos = body + avail + (avail & 1);
    }
    const bool pcm = formatTag == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = formatTag == 3 && bits == 32;
    // A file without a format chunk fails here too, because its channels and rate are still zero.
    if (!samples || channels == 0 || channels > 16 || rate == 0 || (!pcm && !flt)) {
        error = "unsupported WAV format";
        return false;
    }
    const std::size_t width = bits / 8;
    // Drops a partial frame at the end: 1003 bytes of 16-bit stereo give 501 samples, then 250
    // frames, so 500 samples are kept.
    const std::size_t count = sampleBytes / width / channels * channels;
    out.sampleRate = rate;
    out.channels = channels;
    out.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = samples + i * width;
        float v = 0;
        if (flt) {
            std::memcpy(&v, p, 4);
            // A NaN or an infinity in the file becomes silence, so decoded samples are finite.
            if (!std::isfinite(v)) v = 0;
        } else if (bits == 16) {
            v = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else if (bits == 24) {
            const std::uint32_t u = p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
            // Shifting up and back down copies the sign bit of the 24-bit value into the top byte:
            // 0x800000 becomes -8388608, which scales to -1.0.
            v = static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) / 8388608.0f;
        } else {
            v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
        }
        out.samples[i] = v;
    }
    return true;
}

bool writeWavFile(const std::string& path, const WavAudio& audio, bool float32, std::string& error) {
    if (audio.channels == 0 || audio.sampleRate == 0) {
        error = "no audio format";
        return false;
    }
    const std::uint16_t bits = float32 ? 32 : 16;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(audio.samples.size() * (bits / 8));
    std::vector<std::uint8_t> out;
    out.reserve(44 + dataBytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte header, so it is the 44 header bytes less 8, plus
    // the samples.
    put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, float32 ? 3 : 1);
    put16(out, static_cast<std::uint16_t>(audio.channels));
    put32(out, audio.sampleRate);
    // Bytes per second, then bytes per frame: 48000 Hz stereo float gives 384000 and 8.
    put32(out, audio.sampleRate * audio.channels * (bits / 8));
    put16(out, static_cast<std::uint16_t>(audio.channels * (bits / 8)));
    put16(out, bits);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataBytes);
    for (float s : audio.samples) {
        if (!std::isfinite(s)) s = 0;
        if (float32) {
            std::uint32_t u;
            std::memcpy(&u, &s, 4);
            put32(out, u);
        } else {
            // Clamped before scaling, so that a sample beyond full scale cannot wrap to the
            // opposite sign in 16 bits. 1.0 is stored as 32767 and -1.0 as -32767.
            const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
            put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(c * 32767.0f))));
        }
    }
    // The temporary lies beside the target, so the rename stays within one directory, and the
    // process id keeps two writing processes apart.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // Flushing brings out a write error while the stream can still be checked; the end of the
        // block then closes the file before the rename.
        file.flush();
        if (!file) {
            error = "cannot write " + temp;
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename onto " + path;
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kova::sim
