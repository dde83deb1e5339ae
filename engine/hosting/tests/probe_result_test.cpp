/*
 * Pins down the byte format of probe results by encoding class lists, decoding them again and
 * forging images that must be refused. An image is a 32-byte header, with status, class count,
 * payload length and checksum, followed by one record for each class. Helpers build valid images,
 * change a 32-bit field in place, and bring length and checksum back in line with a changed
 * payload. Without that last step a forged record could be refused for its checksum alone, leaving
 * the record rules untested.
 */
#include "engine/hosting/scan/probe_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kova {
namespace {

using ProbeBytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFound = static_cast<std::uint32_t>(ProbeStatus::ClassesFound);
constexpr std::uint32_t kNone = static_cast<std::uint32_t>(ProbeStatus::NoClasses);

ProbeDescriptor probeClass(const std::string& uid, bool instrument = false) {
    return ProbeDescriptor{uid, "Name " + uid, "Vendor", instrument ? "Instrument|Synth" : "Fx", instrument};
}

// The third class has a one-byte uid and three empty texts, so its record is just 21 bytes; the
// three records make a 205-byte payload and a 237-byte image.
std::vector<ProbeDescriptor> threeProbeClasses() {
    return {probeClass("vst3:juce:b089a0c5:d025fe13"), probeClass("clap:id:com.example.synth", true),
            ProbeDescriptor{"u", "", "", "", false}};
}

ProbeBytes encodedProbe(std::uint32_t status, const std::vector<ProbeDescriptor>& classes) {
    ProbeBytes image;
    EXPECT_TRUE(encodeProbeResult(status, classes, image));
    return image;
}

bool decodesProbe(const ProbeBytes& image) {
    std::uint32_t status = 99;
    std::vector<ProbeDescriptor> classes;
    return decodeProbeResult(image, status, classes);
}

// Low byte first: 257 at offset 16 gives 01 01 00 00.
void putProbeU32(ProbeBytes& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rewrites the header's length and checksum after the payload has been changed.
void resealProbe(ProbeBytes& image) {
    // Needs at least the 32 header bytes; with fewer the subtraction wraps round.
    putProbeU32(image, 20, static_cast<std::uint32_t>(image.size() - 32));
    // 64-bit FNV-1a over the payload. Header fields are outside it, so a test that changes the
    // status or count alone need not reseal.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 32; i < image.size(); ++i) {
        hash ^= image[i];
        hash *= 0x100000001b3ull;
    }
    for (int i = 0; i < 8; ++i) image[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hash >> (8 * i));
}

TEST(ProbeResultCodec, TheEmptyFileByteForByte) {
    const ProbeBytes image = encodedProbe(kNone, {});
    // After the magic come version, status, count and payload length, four bytes each, low byte
    // first, from offset 8. With no payload to hash, the checksum at offset 24 is the hash's start
    // value, 0xcbf29ce484222325, low byte first.
    const ProbeBytes expected = {'K', 'O', 'V', 'A', 'P', 'R', 'B', '1', 0x01, 0, 0, 0, 0x01, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0x25, 0x23, 0x22, 0x84, 0xe4, 0x9c, 0xf2, 0xcb};
    EXPECT_EQ(image, expected);
    std::uint32_t status = 99;
    std::vector<ProbeDescriptor> classes{probeClass("stale")};
    ASSERT_TRUE(decodeProbeResult(image, status, classes));
    EXPECT_EQ(status, kNone);
    EXPECT_TRUE(classes.empty());
}

TEST(ProbeResultCodec, RoundTripsInListOrderUpTo256Classes) {
    const std::vector<ProbeDescriptor> three = threeProbeClasses();
    std::uint32_t status = 99;
    std::vector<ProbeDescriptor> decoded;
    ASSERT_TRUE(decodeProbeResult(encodedProbe(kFound, three), status, decoded));
    EXPECT_EQ(status, kFound);
    EXPECT_EQ(decoded, three);

    std::vector<ProbeDescriptor> many;
    // Ids run from id255 down to id0, so a codec that sorted them would fail the comparison; 256
    // is the most a result may hold.
    for (int i = 0; i < 256; ++i) many.push_back(probeClass("id" + std::to_string(255 - i), i % 2 == 0));
    ASSERT_TRUE(decodeProbeResult(encodedProbe(kFound, many), status, decoded));
    EXPECT_EQ(decoded, many);
    many.push_back(probeClass("one too many"));
    ProbeBytes image{1, 2, 3};
    EXPECT_FALSE(encodeProbeResult(kFound, many, image));
}

TEST(ProbeResultCodec, DescriptorLimitsAndTheTextRule) {
    struct Case {
        const char* what;
        ProbeDescriptor descriptor;
        bool valid;
    };
    const auto withName = [](std::string name) { return ProbeDescriptor{"uid", std::move(name), "", "", false}; };
    // Some sequences have a plausible shape but a forbidden value: C0 80 and E0 80 80 are longer
    // spellings of U+0000, ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000. U+0085
    // passes although it is a control character too.
    const Case cases[] = {
        {"uid of 1024", ProbeDescriptor{std::string(1024, 'u'), "", "", "", false}, true},
        {"uid of 1025", ProbeDescriptor{std::string(1025, 'u'), "", "", "", false}, false},
        {"empty uid", ProbeDescriptor{"", "n", "v", "c", false}, false},
        {"name of 4096", withName(std::string(4096, 'n')), true},
        {"name of 4097", withName(std::string(4097, 'n')), false},
        {"vendor of 4097", ProbeDescriptor{"uid", "", std::string(4097, 'v'), "", false}, false},
        {"category of 4097", ProbeDescriptor{"uid", "", "", std::string(4097, 'c'), false}, false},
        {"tab", withName("a\tb"), false},
        {"CR", withName("a\rb"), false},
        {"LF", withName("a\nb"), false},
        {"DEL", withName("a\x7f"), false},
        {"NUL", withName(std::string("a\0b", 3)), false},
        {"overlong C0 80", withName("\xC0\x80"), false},
        {"overlong E0 80 80", withName("\xE0\x80\x80"), false},
        {"overlong F0 8F BF BF", withName("\xF0\x8F\xBF\xBF"), false},
        {"surrogate ED A0 80", withName("\xED\xA0\x80"), false},
        {"F5 lead", withName("\xF5\x80\x80\x80"), false},
        {"above U+10FFFF", withName("\xF4\x90\x80\x80"), false},
        {"lone continuation", withName("\x80"), false},
        {"cut sequence", withName("ok\xE2\x82"), false},
        {"bad continuation", withName("\xE2\x28\xA1"), false},
        {"U+0085 C2 85", withName("\xC2\x85"), true},
        {"empty text", withName(""), true},
        {"U+FFFF and U+10FFFF", withName("\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), true},
        {"bad vendor", ProbeDescriptor{"uid", "", "\xC0\x80", "", false}, false},
        {"bad uid", ProbeDescriptor{"u\nid", "", "", "", false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validateProbeDescriptor(c.descriptor), c.valid);
        ProbeBytes image;
        EXPECT_EQ(encodeProbeResult(kFound, {c.descriptor}, image), c.valid);
        if (c.valid) continue;
        // The decoder refuses the same record written by hand.
        ProbeBytes forged = encodedProbe(kFound, {probeClass("x")});
        // Keeps the header, with its status and count of 1, and drops the record; the bad one is
        // then laid out as flags followed by the four texts, each with its length in front.
        forged.resize(32);
        appendU32LE(forged, 0);
        for (const std::string* text : {&c.descriptor.classUid, &c.descriptor.name, &c.descriptor.vendor,
                                        &c.descriptor.category}) {
            appendU32LE(forged, static_cast<std::uint32_t>(text->size()));
            forged.insert(forged.end(), text->begin(), text->end());
        }
        // Without this the image could be refused for its length or checksum before the text rules
        // are reached.
        resealProbe(forged);
        EXPECT_FALSE(decodesProbe(forged));
    }
}

TEST(ProbeResultCodec, RepeatedIdsAndStatusCountMismatches) {
    // The twin differs in name and flag, so the refusal shows that the uid alone makes a repeat.
    ProbeDescriptor twin = probeClass("same");
    twin.name = "Other";
    twin.isInstrument = true;
    ProbeBytes image;
    EXPECT_FALSE(encodeProbeResult(kFound, {probeClass("same"), twin}, image));
    EXPECT_TRUE(encodeProbeResult(kFound, {probeClass("same"), probeClass("Same")}, image));  // case counts

    EXPECT_FALSE(encodeProbeResult(kFound, {}, image));
    for (std::uint32_t status : {1u, 2u, 3u}) EXPECT_FALSE(encodeProbeResult(status, {probeClass("a")}, image));
    EXPECT_FALSE(encodeProbeResult(4, {}, image));

    // The same rules on the reading side, on images forged from valid ones.
    const ProbeBytes one = encodedProbe(kFound, {probeClass("same")});
    ProbeBytes doubled = one;
    // Copying the record from offset 32 on repeats its uid; count, length and checksum are then
    // set to fit, which leaves the repeat as the reason to refuse.
    doubled.insert(doubled.end(), one.begin() + 32, one.end());
    putProbeU32(doubled, 16, 2);
    resealProbe(doubled);
    EXPECT_FALSE(decodesProbe(doubled));

    ProbeBytes foundButEmpty = encodedProbe(kNone, {});
    putProbeU32(foundButEmpty, 12, kFound);
    std::uint32_t status = 99;
    std::vector<ProbeDescriptor> classes;
    EXPECT_FALSE(decodeProbeResult(foundButEmpty, status, classes));
    EXPECT_EQ(status, kFound);  // set once the header holds
    for (std::uint32_t other : {1u, 2u, 3u}) {
        ProbeBytes withRecords = one;
        putProbeU32(withRecords, 12, other);
        EXPECT_FALSE(decodesProbe(withRecords)) << other;
    }
}

TEST(ProbeResultCodec, DecoderRefusals) {
    const ProbeBytes valid = encodedProbe(kFound, threeProbeClasses());
    ASSERT_TRUE(decodesProbe(valid));
    struct Case {
        const char* what;
        std::function<void(ProbeBytes&)> change;
    };
    // Offsets 32 and 36 are the flags and uid length of the first record, and byte 40 starts its
    // uid: v becomes w there, still good text, so the checksum has to catch it. Count 2 leaves a
    // record unread, count 4 asks for one that is not there. A uid length of 1000 is within the
    // 1024 limit but runs past the 237-byte image.
    const Case cases[] = {
        {"magic", [](ProbeBytes& b) { b[7] = '2'; }},
        {"version 2", [](ProbeBytes& b) { putProbeU32(b, 8, 2); }},
        {"status 4", [](ProbeBytes& b) { putProbeU32(b, 12, 4); }},
        {"count 257", [](ProbeBytes& b) { putProbeU32(b, 16, 257); }},
        {"count one short", [](ProbeBytes& b) { putProbeU32(b, 16, 2); }},
        {"count one more", [](ProbeBytes& b) { putProbeU32(b, 16, 4); }},
        {"flags 2", [](ProbeBytes& b) { putProbeU32(b, 32, 2); resealProbe(b); }},
        {"a payload byte changed", [](ProbeBytes& b) { b[40] ^= 0x01; }},
        {"payloadLength + 1", [](ProbeBytes& b) { putProbeU32(b, 20, static_cast<std::uint32_t>(b.size() - 31)); }},
        {"payloadLength - 1", [](ProbeBytes& b) { putProbeU32(b, 20, static_cast<std::uint32_t>(b.size() - 33)); }},
        {"a trailing byte", [](ProbeBytes& b) { b.push_back(0); resealProbe(b); }},
        {"uid length 1025", [](ProbeBytes& b) { putProbeU32(b, 36, 1025); resealProbe(b); }},
        {"uid length past the end", [](ProbeBytes& b) { putProbeU32(b, 36, 1000); resealProbe(b); }},
        {"31 bytes", [](ProbeBytes& b) { b.resize(31); }},
        {"1 048 577 bytes", [](ProbeBytes& b) { b.resize(1048577, 0); resealProbe(b); }},
    };
    for (const Case& c : cases) {
        ProbeBytes image = valid;
        c.change(image);
        EXPECT_FALSE(decodesProbe(image)) << c.what;
    }
}

TEST(ProbeResultCodec, TruncationsAndFlipsAreNeverAcceptedWithoutTheChecksum) {
    const ProbeBytes valid = encodedProbe(kFound, threeProbeClasses());
    for (std::size_t size = 0; size < valid.size(); ++size) {
        EXPECT_FALSE(decodesProbe(ProbeBytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size))))
            << size;
        // Keeps at least 32 bytes, since resealing writes into the header; with length and
        // checksum made good, the refusal must come from the count of 3 not matching the records
        // left.
        ProbeBytes resealed(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(size, 32)));
        if (resealed.size() == valid.size()) continue;
        resealProbe(resealed);
        EXPECT_FALSE(decodesProbe(resealed)) << "resealed at " << size;
    }
    std::mt19937 random(37);
    std::uniform_int_distribution<std::size_t> position(0, valid.size() - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    for (int round = 0; round < 4000; ++round) {
        ProbeBytes image = valid;
        const int flips = 1 + round % 3;
        for (int f = 0; f < flips; ++f) image[position(random)] ^= static_cast<std::uint8_t>(1u << bit(random));
        if (image == valid) continue;
        const bool resealed = round % 2 == 1;  // half keep a good checksum, to reach the record checks
        // Resealing also undoes flips in bytes 20 to 31; a round that hit nothing else is the
        // valid image again and is accepted below.
        if (resealed) resealProbe(image);
        std::uint32_t status = 0;
        std::vector<ProbeDescriptor> classes;
        if (!decodeProbeResult(image, status, classes)) continue;
        ASSERT_TRUE(resealed) << "a changed file passed its old checksum in round " << round;
        // What is accepted re-encodes to the very same bytes.
        ProbeBytes again;
        // Holds if a list has a single byte form: a stray flag bit that the decoder let through,
        // say, would be lost here and show as a difference.
        ASSERT_TRUE(encodeProbeResult(status, classes, again));
        EXPECT_EQ(again, image);
    }
}

}  // namespace
}  // namespace kova
