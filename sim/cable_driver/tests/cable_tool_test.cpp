// The play/record tool against the stand-in driver in its own process. The test stands
// in for the engine: it maps cable 0 itself and reads or fills the rings directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_io.h"
#include "sim/cable_driver/lib/cable_block.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "sim/cable_driver/lib/markers.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_world.h"

namespace kova::sim {
namespace {

using namespace platform;

// Starts the driver as a child process, keeps a control connection to it and maps cable 0 for
// reading and writing. The tests run the tool as another process and work on the other end of the
// same rings through the mapped block.
class CableTool : public test::SimWorldTest {
protected:
    void SetUp() override {
        driverProcess = std::make_unique<test::Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        // Connecting and opening the device come after the "ready" line, since both need a running
        // driver.
        ASSERT_TRUE(driverProcess->waitForOutput("ready", 20000)) << driverProcess->output();
        ASSERT_TRUE(control.connect());
        device = openDeviceInterface(kControlInterfacePath, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // The zeroed buffer is the request for cable 0: 4 bytes of cable number go in, and the
        // address of the view comes back in the first 8.
        std::uint8_t buffer[16] = {};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(device, 0x226000, buffer, 4, buffer, 16, &returned, nullptr));
        std::uint64_t address = 0;
        std::memcpy(&address, buffer, 8);
        block = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    }
    // The device is closed before the driver is told to quit, and the wait gives the child up to
    // five seconds to leave.
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        control.send("quit");
        driverProcess->wait(5000);
    }

    std::string wavPath(const std::string& name) const { return world.root() + "/" + name; }

    std::unique_ptr<test::Child> driverProcess;
    DriverControl control;
    HANDLE device = INVALID_HANDLE_VALUE;
    std::uint8_t* block = nullptr;
};

// Plays 4410 frames, a tenth of a second at 44100 Hz, and collects them from the playback ring.
// Each frame carries its own number as a marker, so a lost, repeated or reordered frame shows up
// in the comparison.
TEST_F(CableTool, PlaysAWavFileIntoThePlaybackSide) {
    WavAudio audio;
    audio.sampleRate = 44100;
    audio.channels = 2;
    constexpr std::uint32_t kFrames = 4410;
    audio.samples.resize(kFrames * 2);
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        for (std::uint32_t c = 0; c < 2; ++c) audio.samples[f * 2 + c] = markerSample(f, c);
    }
    std::string error;
    // Written as 32-bit float, so the marker samples are not rounded to 16 bits on the way.
    ASSERT_TRUE(writeWavFile(wavPath("in.wav"), audio, true, error)) << error;

    test::Child tool(world, test::simTool("cable_tool"), {"play", "0", "--wav", wavPath("in.wav")});
    // Read the ring while the file plays; the tool stops the stream at its end.
    std::vector<float> got;
    std::int64_t readPos = 0;
    std::uint32_t generation = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends once the 8820 samples have arrived; the deadline keeps a stream that never starts from
    // hanging the test.
    while (got.size() < kFrames * 2 && std::chrono::steady_clock::now() < deadline) {
        const std::uint32_t g = load32(block, off::renderGeneration);
        // A generation of zero means that no stream has started yet. A new generation counts its
        // positions from zero, so the reader starts over with it.
        if (g != 0 && g != generation) {
            generation = g;
            readPos = 0;
        }
        const SideFormat format = renderFormatOf(block);
        const std::int64_t w = load64(block, off::renderWritePos);
        if (generation != 0 && format.usable() && w > readPos) {
            // Positions are running byte counts, so their difference is the amount to fetch;
            // ringRead is given the ring's size to place a position within it.
            const std::size_t bytes = static_cast<std::size_t>(w - readPos);
            std::vector<std::uint8_t> raw(bytes);
            ringRead(block + load32(block, off::renderRingOffset), load32(block, off::renderRingSize), readPos,
                     raw.data(), bytes);
            const std::size_t old = got.size();
            // The bytes are decoded by the format the block announces and appended as floats, so
            // the comparison below does not depend on how the ring stores them.
            got.resize(old + bytes / format.sampleBytes());
            decodeSamples(raw.data(), bytes / format.sampleBytes(), format.format, got.data() + old);
            readPos = w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const test::ChildResult result = tool.wait(20000);
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_NE(result.out.find("played 4410 frames"), std::string::npos) << result.out;
    ASSERT_EQ(got.size(), kFrames * 2);
    // Markers repeat after kMarkerModulus frames, so the expected number is reduced the same way.
    for (std::uint32_t f = 0; f < kFrames; ++f) ASSERT_EQ(markerFrame(&got[f * 2], 2), f % kMarkerModulus) << f;
    // The stream played in the file's own format, which the tool puts back afterwards.
    EXPECT_EQ(load32(block, off::renderChannelsOverride), 0u);
}

// Records 0.4 seconds while the test writes numbered frames into the capture ring, then checks
// that the file holds them without a gap after the opening silence.
TEST_F(CableTool, RecordsTheRecordingSideIntoAWavFile) {
    test::Child tool(world, test::simTool("cable_tool"), {"record", "0", "--out", wavPath("out.wav"), "--seconds", "0.4"});
    // Feed the capture ring as the engine would, until the tool is done.
    std::uint64_t marker = 0;
    std::uint32_t generation = 0;
    std::int64_t writePos = 0;
    // Room for one block of 480 frames at 8 bytes a frame, two channels of 4 bytes each.
    std::vector<std::uint8_t> bytes(480 * 8);
    const std::uint32_t ringOffset = load32(block, off::captureRingOffset);
    const std::uint32_t ringSize = load32(block, off::captureRingSize);
    while (tool.running()) {
        const std::uint32_t g = load32(block, off::captureGeneration);
        // Writes only while a recorder is active; before that there is no read position to follow.
        if (g != 0 && load32(block, off::captureActive) != 0) {
            if (g != generation) {
                generation = g;
                // Starts where the reader stands and not at zero, so that the first block is not
                // written behind a reader that has already moved on.
                writePos = load64(block, off::captureReadPos);
            }
            // What is written but not yet read must stay within the ring. With a ring of 65536
            // bytes and 65000 unread, 536 are free, which allows 67 frames; a block is capped at
            // 480.
            const std::int64_t free = ringSize - (writePos - load64(block, off::captureReadPos));
            const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(free / 8, 480));
            if (frames > 0) {
                encodeMarkerFrames(marker, frames, 2, 3, bytes.data());
                ringWrite(block + ringOffset, ringSize, writePos, bytes.data(), frames * 8);
                writePos += frames * 8;
                marker += frames;
                // The position moves only after the bytes are in the ring, so a reader that
                // follows it does not fetch unwritten data. The acknowledgement comes last, when
                // the position already belongs to the generation it names.
                store64(block, off::captureWritePos, writePos);
                store32(block, off::captureAckGeneration, generation);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const test::ChildResult result = tool.wait(20000);
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    WavAudio recorded;
    std::string error;
    ASSERT_TRUE(readWavFile(wavPath("out.wav"), recorded, error)) << error;
    EXPECT_EQ(recorded.channels, 2u);
    EXPECT_EQ(recorded.sampleRate, 48000u);
    // 0.4 seconds at 48000 Hz are 19200 frames, the least the take may hold.
    ASSERT_GE(recorded.frames(), 48000u * 4 / 10);  // as long as it ran
    // Silence until this writer's first block (what a recorder gets before anything is
    // written), then every frame it wrote, in order.
    std::size_t start = 0;
    // A frame without a marker must be silence; anything else before the first marker is an error.
    while (start < recorded.frames() && !markerFrame(&recorded.samples[start * 2], 2)) {
        ASSERT_EQ(recorded.samples[start * 2], 0.0f) << start;
        ++start;
    }
    // The writer has to get going within 4800 frames, a tenth of a second, or the take is mostly
    // silence and proves little.
    ASSERT_LT(start, 4800u);
    const auto first = markerFrame(&recorded.samples[start * 2], 2);
    ASSERT_TRUE(first.has_value());
    for (std::size_t f = start; f < recorded.frames(); ++f) {
        // Counts on from the first marker found: if frame 100 carries 5, frame 102 must carry 7.
        // This catches a gap as well as a repeated block.
        ASSERT_EQ(markerFrame(&recorded.samples[f * 2], 2), (*first + f - start) % kMarkerModulus) << f;
    }
}

// Uses cable 3, which the fixture has not mapped, and learns the outcome from the driver's own
// counters.
TEST_F(CableTool, PlaysAToneForAGivenTime) {
    const test::ChildResult result =
        test::runChild(world, test::simTool("cable_tool"), {"play", "3", "--tone", "1000", "--seconds", "0.2"});
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_NE(result.out.find("played "), std::string::npos);
    const auto info = DriverControl::fields(control.send("info 3"));
    // 0.2 seconds at 48000 Hz would be 9600 frames; asking for more than half of that leaves room
    // for timing. The counter is still readable after the stream has stopped.
    EXPECT_GT(DriverControl::number(info, "played"), 4800);
    EXPECT_EQ(DriverControl::number(info, "renderActive"), 0);
}

TEST_F(CableTool, RefusesBadArguments) {
    // Exit code 2 stands for a command line without a source to play, and 1 for a well-formed one
    // whose file cannot be opened.
    EXPECT_EQ(test::runChild(world, test::simTool("cable_tool"), {"play", "0"}).exitCode, 2u);
    EXPECT_EQ(test::runChild(world, test::simTool("cable_tool"), {"play", "0", "--wav", wavPath("missing.wav")}).exitCode,
              1u);
    // The counterpart to the refusals: a valid command is passed on to the driver, and its reply
    // is printed.
    const auto sent = test::runChild(world, test::simTool("cable_tool"), {"send", "ping"});
    EXPECT_EQ(sent.exitCode, 0u);
    EXPECT_NE(sent.out.find("ok"), std::string::npos);
}

}  // namespace
}  // namespace kova::sim
