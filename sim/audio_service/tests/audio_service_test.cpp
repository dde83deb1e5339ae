// The stand-in audio endpoint service as other processes see it, and the COM rules the
// engine's audio code relies on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/audio/audio_policy.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// tool() runs the audio_service program as a child process in the fixture's world. A change made
// through it therefore comes from another process, while the as:: calls and COM objects in a test
// show how this process sees it.
class AudioServiceTest : public test::SimWorldTest {
protected:
    test::ChildResult tool(const std::vector<std::string>& args) {
        return test::runChild(world, test::simTool("audio_service"), args);
    }
};

// A shared-mode client of the device `id` in its mix format, started with a period event.
void startEventClient(p::IMMDeviceEnumerator* enumerator, const char16_t* id, p::ComPtr<p::IAudioClient>& client,
                      p::HANDLE& event) {
    p::ComPtr<p::IMMDevice> device;
    // A failed ASSERT returns from this helper only, not from the test, so callers check
    // HasFatalFailure() before they use client or event.
    ASSERT_EQ(enumerator->GetDevice(id, device.put()), p::S_OK);
    ASSERT_EQ(device->Activate(p::IID_IAudioClient, p::CLSCTX_ALL, nullptr, client.putVoid()), p::S_OK);
    // GetMixFormat allocates the format with the COM task allocator. It has to outlive Initialize,
    // which reads it, and is then freed with CoTaskMemFree.
    p::WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), p::S_OK);
    ASSERT_EQ(client->Initialize(p::AUDCLNT_SHAREMODE_SHARED, p::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix, nullptr),
              p::S_OK);
    p::CoTaskMemFree(mix);
    // An auto-reset event that starts unsignalled: each successful wait uses up one signal, so a
    // loop of waits can count periods. An event-driven client needs its handle before Start. The
    // caller closes the handle.
    event = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    ASSERT_EQ(client->SetEventHandle(event), p::S_OK);
    ASSERT_EQ(client->Start(), p::S_OK);
}

// Turns every notification into a line of text that the test thread can wait for. Callbacks may
// arrive on another thread, so lines is guarded by mutex, while the reference count and the flag
// are atomic.
class RecordingClient final : public p::IMMNotificationClient {
public:
    p::HRESULT QueryInterface(p::REFIID, void** object) override {
        *object = nullptr;
        return p::E_NOINTERFACE;
    }
    // Counts without ever deleting, because the test keeps the object on its stack. refs starts at
    // 1 for that owner, so a final count of 1 shows that no other reference is left.
    p::ULONG AddRef() override { return ++refs; }
    p::ULONG Release() override { return --refs; }
    p::HRESULT OnDeviceStateChanged(p::LPCWSTR id, p::DWORD state) override {
        return add("state " + p::narrow(id) + " " + std::to_string(state));
    }
    p::HRESULT OnDeviceAdded(p::LPCWSTR id) override { return add("added " + p::narrow(id)); }
    p::HRESULT OnDeviceRemoved(p::LPCWSTR id) override { return add("removed " + p::narrow(id)); }
    // A null id is written as "-". A line reads flow, role, id: "default 0 2 x" is x becoming the
    // eRender default for eCommunications.
    p::HRESULT OnDefaultDeviceChanged(p::EDataFlow flow, p::ERole role, p::LPCWSTR id) override {
        return add("default " + std::to_string(flow) + " " + std::to_string(role) + " " +
                   (id ? p::narrow(id) : std::string("-")));
    }
    p::HRESULT OnPropertyValueChanged(p::LPCWSTR id, const p::PROPERTYKEY key) override {
        return add("property " + p::narrow(id) + " " + std::to_string(key.pid));
    }
    // Polls about every 5 ms until an equal line exists or ms has passed. Lines are kept, so one
    // recorded before the call also matches, and their order is not checked. The lock is dropped
    // before each sleep so that callbacks can add lines.
    bool waitFor(const std::string& line, int ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                for (const std::string& l : lines) {
                    if (l == line) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::atomic<p::ULONG> refs{1};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<bool> onCallerThread{false};
    std::thread::id caller = std::this_thread::get_id();

private:
    p::HRESULT add(std::string line) {
        // The flag stays set once a callback has run on the constructing thread, so one check at
        // the end covers all earlier callbacks.
        if (std::this_thread::get_id() == caller) onCallerThread = true;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::move(line));
        return p::S_OK;
    }
};

TEST_F(AudioServiceTest, AnotherProcessSeesTheSameEndpointsAndItsChangesAreNotified) {
    ASSERT_EQ(tool({"init", "--speakers", "--microphone"}).exitCode, 0u);
    // Ten cables with a render and a capture endpoint each make 20; the speakers and the
    // microphone bring it to 22.
    EXPECT_EQ(as::deviceIds().size(), 22u);
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    {
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                      enumerator.putVoid()),
                  p::S_OK);
        RecordingClient client;
        ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), p::S_OK);
        const std::string speakers = "{0.0.0.00000000}.{5a7a0001-0000-0000-0000-000000000001}";
        const std::string cable3 = p::narrow(sa::virtualEndpointId(3, 0));
        ASSERT_EQ(tool({"state", speakers, "unplugged"}).exitCode, 0u);
        // 8 is DEVICE_STATE_UNPLUGGED. Once unplugged, the speakers cannot take over as the
        // default further down.
        EXPECT_TRUE(client.waitFor("state " + speakers + " 8"));
        ASSERT_EQ(tool({"default", "render", "all", cable3}).exitCode, 0u);
        EXPECT_TRUE(client.waitFor("default 0 2 " + cable3));
        ASSERT_EQ(tool({"driver-visible", "3", "0", "0"}).exitCode, 0u);
        // 4 is DEVICE_STATE_NOTPRESENT: a hidden endpoint changes state but keeps its entry, as
        // the list at the end shows.
        EXPECT_TRUE(client.waitFor("state " + cable3 + " 4"));
        // The default moved away from the hidden endpoint to the next eligible one.
        EXPECT_TRUE(client.waitFor("default 0 0 " + p::narrow(sa::virtualEndpointId(0, 0))));
        ASSERT_EQ(tool({"add-output", "{0.0.0.00000000}.{usb}", "USB DAC"}).exitCode, 0u);
        EXPECT_TRUE(client.waitFor("added {0.0.0.00000000}.{usb}"));
        ASSERT_EQ(tool({"driver-name", cable3, "Game"}).exitCode, 0u);
        // The notification carries pid 2, the device description. The friendly name read below is
        // built around it: "Game" gives "Game (KOVA Virtual Audio Device)".
        EXPECT_TRUE(client.waitFor("property " + cable3 + " 2"));
        ASSERT_EQ(tool({"remove", "{0.0.0.00000000}.{usb}"}).exitCode, 0u);
        EXPECT_TRUE(client.waitFor("removed {0.0.0.00000000}.{usb}"));
        EXPECT_FALSE(client.onCallerThread.load());
        // The client sits on the stack, so it has to be unregistered before this scope ends.
        ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), p::S_OK);
        EXPECT_EQ(client.refs.load(), 1u);
        EXPECT_EQ(as::property(sa::virtualEndpointId(3, 0), p::PKEY_Device_FriendlyName)->text,
                  u"Game (KOVA Virtual Audio Device)");
    }
    p::CoUninitialize();
    // The listing comes from a new process, so the name and the hidden state must be kept in the
    // world rather than in the process that set them.
    const test::ChildResult list = tool({"list"});
    EXPECT_NE(list.out.find(p::narrow(sa::virtualEndpointId(3, 0)) + "\tnotpresent\tGame (KOVA Virtual Audio Device)"),
              std::string::npos)
        << list.out;
}

TEST_F(AudioServiceTest, DefaultEndpointSkipsNeverDefaultEndpoints) {
    ASSERT_TRUE(sa::installVirtualEndpoints());
    for (unsigned cable = 0; cable < 10; ++cable) {
        ASSERT_TRUE(as::setProperty(sa::virtualEndpointId(cable, 0), sa::kNeverSetAsDefaultKey, {p::VT_UI4, 263, {}}));
    }
    // Marking the current default does not move it; Windows only avoids it when choosing anew.
    EXPECT_EQ(as::defaultEndpoint(p::eRender, p::eConsole), sa::virtualEndpointId(0, 0));
    for (int role = 0; role < 3; ++role) ASSERT_TRUE(as::setDefaultEndpoint(p::eRender, static_cast<p::ERole>(role), u""));
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{speakers}", u"Speakers")));
    // The ten cables all carry the mark, so the speakers are the only output left to choose.
    EXPECT_EQ(as::defaultEndpoint(p::eRender, p::eMultimedia), u"{0.0.0.00000000}.{speakers}");
    // With the speakers disabled only marked cables remain, and none of them is taken in their
    // place.
    ASSERT_TRUE(as::setDeviceState(u"{0.0.0.00000000}.{speakers}", p::DEVICE_STATE_DISABLED));
    EXPECT_EQ(as::defaultEndpoint(p::eRender, p::eMultimedia), u"");
}

// COM initialisation belongs to a thread, so each part runs on a new thread that is joined before
// the next step. No apartment record carries over from one part to the other.
TEST(AudioServiceCom, ApartmentRecordAndCreationRules) {
    test::SimWorld world;
    std::thread([] {
        void* object = nullptr;
        EXPECT_EQ(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                      &object),
                  p::CO_E_NOTINITIALIZED);
        EXPECT_EQ(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED), p::S_OK);
        // The same model again gives S_FALSE but still counts, and COINIT_DISABLE_OLE1DDE does not
        // alter the model. The refused change of model after it does not count, which leaves
        // initCount at 2.
        EXPECT_EQ(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE), p::S_FALSE);
        EXPECT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::RPC_E_CHANGED_MODE);
        EXPECT_EQ(p::comApartmentOfThisThread().initCount, 2u);
        EXPECT_EQ(p::CoInitializeEx(nullptr, 0x10), p::E_INVALIDARG);
        // Two calls match the two counted initialisations; the refused model and the invalid flag
        // 0x10 need none.
        p::CoUninitialize();
        p::CoUninitialize();
        EXPECT_EQ(p::comApartmentOfThisThread().model, p::ComApartmentRecord::None);
        EXPECT_EQ(p::CoCreateInstance(p::CLSID_PolicyConfig, nullptr, p::CLSCTX_ALL, p::IID_IPolicyConfig, &object),
                  p::CO_E_NOTINITIALIZED);
    }).join();
    // While one thread holds the multithreaded apartment, others may create objects.
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    // This thread never calls CoInitializeEx. It relies on the test thread's apartment, which
    // stays open because the join comes before CoUninitialize.
    std::thread([] {
        p::ComPtr<p::IPolicyConfigVista> policy;
        EXPECT_EQ(p::CoCreateInstance(p::CLSID_PolicyConfig, nullptr, p::CLSCTX_ALL, p::IID_IPolicyConfigVista,
                                      policy.putVoid()),
                  p::S_OK);
        void* object = nullptr;
        // The class is offered in process only, so asking for a local server finds no registration
        // although the same class was created just above.
        EXPECT_EQ(p::CoCreateInstance(p::CLSID_PolicyConfig, nullptr, p::CLSCTX_LOCAL_SERVER, p::IID_IPolicyConfig,
                                      &object),
                  p::REGDB_E_CLASSNOTREG);
        // IID_IUnknown is passed as the class id here: it names an interface, so no class is found
        // under it.
        EXPECT_EQ(p::CoCreateInstance(p::IID_IUnknown, nullptr, p::CLSCTX_ALL, p::IID_IUnknown, &object),
                  p::REGDB_E_CLASSNOTREG);
    }).join();
    p::CoUninitialize();
}

TEST_F(AudioServiceTest, AlsaDeviceIsListedOnlyWhenItOpens) {
    const test::ChildResult missing = tool({"add-alsa", "kova_no_such_pcm"});
    EXPECT_EQ(missing.exitCode, 3u) << missing.out;
    EXPECT_TRUE(as::deviceIds().empty());
#ifdef KOVA_HAS_ALSA_SINK
    // ALSA's null device needs no hardware: the stream's frames go through the module.
    const test::ChildResult added = tool({"add-alsa", "null"});
    ASSERT_EQ(added.exitCode, 0u) << added.out;
    ASSERT_EQ(as::deviceIds().size(), 1u);
    const std::u16string id = as::deviceIds()[0];
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    {
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                      enumerator.putVoid()),
                  p::S_OK);
        p::ComPtr<p::IAudioClient> client;
        p::HANDLE event = nullptr;
        startEventClient(enumerator.get(), id.c_str(), client, event);
        if (HasFatalFailure()) return;
        // The device keeps time: about ten periods pass in a tenth of a second.
        int ticks = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) {
            // A wait that times out after 50 ms is not counted, and the limit keeps the loop from
            // hanging if no period comes.
            if (p::WaitForSingleObject(event, 50) == p::WAIT_OBJECT_0) ++ticks;
        }
        // 100 ms at about 10 ms a period gives 10 signals, and 6 to 14 allows four either way.
        // Periods that pass while nobody waits merge into one signal, as the event is auto-reset.
        EXPECT_GE(ticks, 6);
        EXPECT_LE(ticks, 14);
        // Stopped before the handle is closed, so that the stream does not signal a closed event.
        client->Stop();
        p::CloseHandle(event);
    }
    p::CoUninitialize();
#endif
}

// Threads of this process in SCHED_FIFO at `priority`.
int realTimeThreads(int priority) {
    int found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        // atoi gives 0 for "." and "..", which are not threads.
        if (tid <= 0) continue;
        sched_param param{};
        // A thread may end between readdir and these calls; they then return -1, which passes
        // neither test, and the thread is not counted.
        if (sched_getscheduler(tid) == SCHED_FIFO && sched_getparam(tid, &param) == 0 && param.sched_priority == priority) {
            ++found;
        }
    }
    closedir(tasks);
    return found;
}

// Tries SCHED_FIFO on a thread made for the purpose, so the test thread keeps its own class. The
// join comes before allowed is read, so a plain bool is enough.
bool mayUseRealTime() {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

// A device's period comes from its hardware, which no thread of the machine delays: the
// stand-in's clock thread runs above the engine's threads, as the cable driver's clock does,
// so that a loaded machine does not make it drain several periods at once.
TEST_F(AudioServiceTest, DeviceClocksRunInTheRealTimeClass) {
    if (!mayUseRealTime()) GTEST_SKIP() << "this machine refuses real-time scheduling";
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"{0.0.0.00000000}.{clock-speakers}", u"Speakers")));
    ASSERT_TRUE(as::addDevice(sa::physicalInput(u"{0.0.1.00000000}.{clock-mic}", u"Microphone")));
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    {
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                      enumerator.putVoid()),
                  p::S_OK);
        // Counts the threads that already run at 80, so that the check below sees only what the
        // two streams add.
        const int before = realTimeThreads(80);
        ASSERT_GE(before, 0);
        std::vector<p::ComPtr<p::IAudioClient>> clients;
        std::vector<p::HANDLE> events;
        for (const char16_t* id : {u"{0.0.0.00000000}.{clock-speakers}", u"{0.0.1.00000000}.{clock-mic}"}) {
            p::ComPtr<p::IAudioClient> client;
            p::HANDLE event = nullptr;
            startEventClient(enumerator.get(), id, client, event);
            if (HasFatalFailure()) return;
            // The clock has set its class once it has signalled a period.
            ASSERT_EQ(p::WaitForSingleObject(event, 10000), p::WAIT_OBJECT_0);
            clients.push_back(client);
            events.push_back(event);
        }
        // Both streams are still running, as the vector holds their clients; each adds one clock
        // thread.
        EXPECT_EQ(realTimeThreads(80), before + 2);
        for (auto& client : clients) client->Stop();
        for (p::HANDLE event : events) p::CloseHandle(event);
    }
    p::CoUninitialize();
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// What an output device played is asked for by an id `list` names; another id is refused by name.
TEST_F(AudioServiceTest, PlayedNamesAnUnknownEndpointInsteadOfCountingNothing) {
    ASSERT_EQ(tool({"add-output", "{0.0.0.00000000}.{played-speakers}", "Speakers"}).exitCode, 0u);
    const test::ChildResult listed = tool({"list"});
    EXPECT_NE(listed.out.find("{0.0.0.00000000}.{played-speakers}"), std::string::npos) << listed.out;
    const test::ChildResult known = tool({"played", "{0.0.0.00000000}.{played-speakers}"});
    EXPECT_EQ(known.exitCode, 0u);
    EXPECT_EQ(known.out, "chunks 0 frames 0\n");
    // "Speakers" is the name the device was added under and not its id, so the lookup fails.
    const test::ChildResult unknown = tool({"played", "Speakers"});
    EXPECT_EQ(unknown.exitCode, 1u);
    EXPECT_EQ(unknown.out, "audio_service: no endpoint Speakers in this world (audio_service list names them)\n");
}

}  // namespace
}  // namespace kova
