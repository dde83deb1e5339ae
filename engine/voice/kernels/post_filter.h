// The converted voice's last shaping: a −2 dB high shelf from about 6 kHz and a tanh soft clip
// above a knee.
#pragma once

namespace kova {

class PostFilter {
public:
    bool enabled = true;
    // The shelf at 48 kHz (corner 6000 Hz, −2 dB, slope 1), as tuned; not recomputed.
    float b0 = 0.844186f, b1 = -0.751943f, b2 = 0.266287f, a1 = -0.993057f, a2 = 0.351587f;
    float knee = 0.7f;

    void reset() { z1_ = z2_ = 0.0f; }
    // In place; allocation-free.
    void process(float* samples, unsigned count);
    // The clip alone (the filter output y to the sample written).
    float clip(float y) const;

private:
    float z1_ = 0.0f, z2_ = 0.0f;
};

}  // namespace kova
