// A CLAP factory and its descriptors built from arbitrary bytes (as a hostile module would
// present them), through the bounded copy, the feature scan and class selection; and
// arbitrary classUid and module path text (as the pipe delivers them) through the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hosting/clap/clap_metadata.h"

namespace {

namespace ch = kova::clap;

// Past the end of the input every read gives zero or an empty text, so even an empty input drives
// a complete run.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text(std::size_t limit) {
        std::size_t n = byte();
        // Spreads one byte over 0 to limit: with limit 64, byte 10 gives 170 % 65 = 40 characters.
        // The text comes out shorter when the input ends first.
        n = n * 17 % (limit + 1);
        std::string out;
        for (std::size_t i = 0; i < n && at < size; ++i) out.push_back(static_cast<char>(data[at++]));
        return out;
    }
};

// Owns everything a descriptor points to; texts are NUL-terminated unless the bytes say not.
struct FuzzClass {
    std::vector<char> id, name, vendor;
    std::vector<std::vector<char>> featureTexts;
    std::vector<const char*> features;
    bool nullFeatures = false;
    clap_plugin_descriptor descriptor{};
};

std::vector<char> ownedText(Reader& r, std::size_t limit) {
    const std::string t = r.text(limit);
    std::vector<char> out(t.begin(), t.end());
    // The terminator is added even to an empty text, so the vector is never empty; an empty id can
    // then stand for a null descriptor.
    out.push_back('\0');
    return out;
}

// The factory callbacks reach their data through these globals. gClasses points at a local of the
// current run, so it must be set before the factory is used.
std::vector<FuzzClass>* gClasses = nullptr;
std::uint32_t gCount = 0;

std::uint32_t fuzzCount(const clap_plugin_factory*) { return gCount; }
const clap_plugin_descriptor* fuzzDescriptor(const clap_plugin_factory*, std::uint32_t index) {
    if (gClasses->empty()) return nullptr;
    // The reported count is independent of the number of classes, so indexes wrap and descriptors
    // repeat: with 2 classes and a count of 7, indexes 0, 2, 4 and 6 all give the first.
    FuzzClass& c = (*gClasses)[index % gClasses->size()];
    return c.id.empty() ? nullptr : &c.descriptor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    const std::uint8_t mode = r.byte();
    // One mode value in four tests the text parser and ends there; the others build a factory.
    if (mode % 4 == 0) {
        const std::string path = r.text(300);
        const std::string uid(reinterpret_cast<const char*>(data + r.at), size - r.at);
        std::string wanted;
        // A non-empty uid that the parser accepts must yield a class id to look for.
        if (ch::parseClapClassUid(path, uid, wanted) && !uid.empty() && wanted.empty()) __builtin_trap();
        return 0;
    }
    std::vector<FuzzClass> classes(1 + r.byte() % 4);
    for (FuzzClass& c : classes) {
        const std::uint8_t shape = r.byte();
        if ((shape & 1) != 0) {
            // A long id made of one repeated byte, around the 4096-byte bound.
            c.id.assign(4090 + r.byte() % 12, static_cast<char>('a' + shape % 26));
            c.id.push_back('\0');
        } else {
            c.id = ownedText(r, 64);
        }
        if ((shape & 2) != 0) c.id.clear();  // a null descriptor
        c.name = ownedText(r, 64);
        c.vendor = ownedText(r, 64);
        c.nullFeatures = (shape & 4) != 0;
        // Either 250 to 259 features or 0 to 5.
        const std::size_t featureCount = (shape & 8) != 0 ? 250 + r.byte() % 10 : r.byte() % 6;
        for (std::size_t i = 0; i < featureCount; ++i) {
            if (r.byte() % 7 == 0) {
                c.featureTexts.push_back(std::vector<char>(1020 + r.byte() % 8, 'x'));
                c.featureTexts.back().push_back('\0');
            } else {
                c.featureTexts.push_back(ownedText(r, 16));
            }
        }
        for (auto& t : c.featureTexts) c.features.push_back(t.data());
        // A CLAP feature list ends with a null pointer.
        c.features.push_back(nullptr);
        // Major version 0 or 1; CLAP's own compatibility check accepts only 1 and above.
        c.descriptor.clap_version = clap_version{r.byte() % 2u, 1, 1};
        c.descriptor.id = c.id.empty() ? nullptr : c.id.data();
        c.descriptor.name = (shape & 16) != 0 ? nullptr : c.name.data();
        c.descriptor.vendor = c.vendor.data();
        c.descriptor.features = c.nullFeatures ? nullptr : c.features.data();
    }
    gClasses = &classes;
    gCount = r.byte() % 8;
    // One byte value in 256 replaces the small count of 0 to 7 with a large one, for the
    // kMaxClapClasses check at the end.
    if (r.byte() == 0xFF) gCount = 4097;
    clap_plugin_factory factory{fuzzCount, fuzzDescriptor, nullptr};

    for (FuzzClass& c : classes) {
        ch::ClapDescriptorCopy copy;
        const int copied = ch::copyClapDescriptor(&c.descriptor, copy);
        // Each pointer handed over is null or points to owned, terminated memory, so a reported
        // fault means a read went out of bounds.
        if (copied == ch::kClapReadFaulted) __builtin_trap();
        // An accepted copy must hold a non-empty id whose terminator lies within the capacity.
        if (copied == ch::kClapReadOk && (copy.id[0] == '\0' || std::strlen(copy.id) >= ch::kClapIdCapacity))
            __builtin_trap();
        bool instrument = false;
        (void)ch::clapDescriptorIsInstrument(&c.descriptor, instrument);
    }
    ch::ClapClassMatch match;
    const std::string wanted = r.text(8);
    const int found = ch::findClapClass(&factory, (mode & 8) != 0, wanted.c_str(), match);
    if (found == ch::kClapFindFaulted) __builtin_trap();
    if (found == ch::kClapFindOne && match.matches != 1) __builtin_trap();
    if (gCount > ch::kMaxClapClasses && found != ch::kClapFindInvalid) __builtin_trap();
    return 0;
}
