// output_rt_probe <periods> — opens an output stream on the world's stand-in speakers
// and runs the render thread's calls (writableFrames, write) for the given number of
// device periods, counting every allocation this thread makes meanwhile. Prints
// "allocations <n> periods <n> frames <n>". The engine's tests run it, since the test
// binary has its own allocation counter.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/driver/wasapi_output.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/audio_service/endpoint_state.h"

namespace {
thread_local unsigned long long tAllocations = 0;
thread_local bool tCounting = false;
}  // namespace

void* operator new(std::size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    const unsigned long periods = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const std::u16string id = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-0000000000ff}";
    kova::platform::audio_service::DeviceDeclaration deviceInfo = kova::sim::audio::physicalOutput(id, u"Probe speakers");
    deviceInfo.recordPlayed = false;
    if (!kova::platform::audio_service::addDevice(deviceInfo)) return 1;
    kova::WasapiOutput output;
    if (!output.open(id.c_str()) || !output.start()) return 1;
    std::vector<float> block(static_cast<std::size_t>(output.bufferFrames()) * output.channels(), 0.1f);
    unsigned long done = 0;
    unsigned long long frames = 0;
    tCounting = true;
    while (done < periods) {
        const std::uint32_t n = output.writableFrames();
        if (n == 0) {
            kova::platform::Sleep(1);
            continue;
        }
        if (!output.write(block.data(), n)) break;
        frames += n;
        ++done;
    }
    tCounting = false;
    const unsigned long long counted = tAllocations;
    output.shutdown();
    std::printf("allocations %llu periods %lu frames %llu\n", counted, done, frames);
    return 0;
}
