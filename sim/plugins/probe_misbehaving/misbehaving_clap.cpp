// A CLAP module that misbehaves on demand where a host first touches it: while it is loaded,
// in its entry's init, in get_factory and while its descriptors are read.
#include <clap/entry.h>
#include <clap/plugin-factory.h>
#include <clap/plugin-features.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/plugins/probe_misbehaving/clap_control.h"

namespace mc = kova::sim::misbehaving_clap;
namespace mb = kova::sim::misbehaving;

namespace {

// Maps the control file on the first call and keeps that mapping. Without a usable file it returns
// a zeroed local block, which means no act and the normal listing, so the module then behaves.
mc::Control* control() {
    static mc::Control* mapped = [] {
        static mc::Control local{};
        const char* path = std::getenv(mc::kControlEnv);
        if (path == nullptr || *path == '\0') return &local;
        const int fd = ::open(path, O_RDWR);
        if (fd < 0) return &local;
        // Shared, so that the counters reach the test and its switches reach the module. The file
        // must be at least as long as the struct, as touching pages past its end raises a bus
        // error.
        void* p = ::mmap(nullptr, sizeof(mc::Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return p == MAP_FAILED ? &local : static_cast<mc::Control*>(p);
    }();
    return mapped;
}

void enter(mc::Site site) {
    mc::Control* c = control();
    // Counted before the act, so the test can see that the site was reached even if the process
    // dies or hangs there.
    __atomic_add_fetch(&c->calls[site], 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&c->site, __ATOMIC_SEQ_CST) != site) return;
    mb::perform(static_cast<mb::Act>(__atomic_load_n(&c->act, __ATOMIC_SEQ_CST)), c->report);
}

// The descriptors the factory hands out, built once for the chosen listing.
struct Classes {
    std::vector<std::string> ids, names, vendors;
    // These hold pointers into the string vectors above, so the strings must not change or move
    // once the descriptors exist.
    std::vector<clap_plugin_descriptor_t> descriptors;
};

const char* kEffectFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};
const char* kSynthFeatures[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_SYNTHESIZER, nullptr};

Classes& classes() {
    // Built on the first call and then kept, so a listing changed later has no effect.
    static Classes list = [] {
        Classes l;
        const auto listing = static_cast<mc::Listing>(control()->listing);
        const std::size_t count = listing == mc::Listing::TooMany ? 257 : 2;
        for (std::size_t i = 0; i < count; ++i) {
            l.ids.push_back(i < 2 ? mc::kClassIds[i] : "org.kova.test.misbehaving-" + std::to_string(i));
            l.names.push_back(i < 2 ? mc::kClassNames[i] : "KOVA Misbehaving " + std::to_string(i));
            l.vendors.push_back("KOVA Test");
        }
        if (listing == mc::Listing::RepeatedId) l.ids[1] = l.ids[0];
        if (listing == mc::Listing::LineBreakInName) l.names[1] = "KOVA Misbehaving\nSynth";
        if (listing == mc::Listing::LongId) l.ids[1] = std::string(1025, 'i');
        if (listing == mc::Listing::LongVendor) l.vendors[1] = std::string(4097, 'v');
        // A second loop, because a growing vector moves its strings and would leave earlier c_str
        // pointers dangling. By now the strings are final.
        for (std::size_t i = 0; i < count; ++i) {
            clap_plugin_descriptor_t d{};
            d.clap_version = CLAP_VERSION;
            d.id = l.ids[i].c_str();
            d.name = l.names[i].c_str();
            d.vendor = l.vendors[i].c_str();
            d.version = "1.0.0";
            // Index 1 is the instrument; the others, including those past the first two, are
            // effects.
            d.features = i == 1 ? kSynthFeatures : kEffectFeatures;
            l.descriptors.push_back(d);
        }
        // The vectors keep their buffers when moved, so the stored pointers stay valid.
        return l;
    }();
    return list;
}

std::uint32_t pluginCount(const clap_plugin_factory_t*) { return static_cast<std::uint32_t>(classes().descriptors.size()); }

const clap_plugin_descriptor_t* pluginDescriptor(const clap_plugin_factory_t*, std::uint32_t index) {
    // Acts on each descriptor read, even for an index out of range.
    enter(mc::kInDescriptor);
    Classes& l = classes();
    return index < l.descriptors.size() ? &l.descriptors[index] : nullptr;
}

// Makes no instance: the classes can be listed but not run.
const clap_plugin_t* createPlugin(const clap_plugin_factory_t*, const clap_host_t*, const char*) { return nullptr; }

const clap_plugin_factory_t kFactory = {pluginCount, pluginDescriptor, createPlugin};

bool entryInit(const char*) {
    enter(mc::kInInit);
    return true;
}
void entryDeinit() {}
const void* entryGetFactory(const char* id) {
    enter(mc::kInGetFactory);
    return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

// Runs while the module is being loaded, before any of its entry points.
[[gnu::constructor]] void atLoad() { enter(mc::kAtLoad); }

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, entryInit, entryDeinit, entryGetFactory};
