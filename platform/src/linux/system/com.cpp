/*
 * Keeps COM apartment state per thread and creates the supported COM classes by class ID.
 * CoInitializeEx and CoUninitialize maintain a nesting count in thread-local storage and a
 * process-wide number of multithreaded threads. CoCreateInstance consults both before it hands
 * over to a factory function. The task memory and PROPVARIANT helpers share one allocator, malloc
 * and free.
 */
#include "kova/platform/com.h"
#include "kova/platform/system/task_scheduler.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "audio/audio_world.h"
#include "kova/platform/audio/audio_policy.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/shell/shell_windows.h"
#include "kova/platform/shell/wic.h"

namespace kova::platform {

namespace {

// The model has meaning only while count is above 0; count is the number of successful
// initialisations not yet undone.
struct Apartment {
    ComApartmentRecord::Model model = ComApartmentRecord::None;
    unsigned count = 0;
};

thread_local Apartment tApartment;
// Counts threads, not calls: it changes only when a thread's count goes between 0 and 1 or when an
// initialised thread ends.
std::atomic<unsigned> gMultithreadedThreads{0};
std::atomic<unsigned long long> gInitializeCalls{0};
std::atomic<unsigned long long> gUninitializeCalls{0};

// Drops the multithreaded apartment of a thread that ends without uninitialising.
struct ApartmentGuard {
    // Without this, a thread ending while still initialised would leave the number too high, and
    // CoCreateInstance would go on accepting uninitialised threads.
    ~ApartmentGuard() {
        if (tApartment.model == ComApartmentRecord::MultiThreaded && tApartment.count > 0) {
            gMultithreadedThreads.fetch_sub(1);
        }
    }
};
thread_local ApartmentGuard tApartmentGuard;

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
    if (reserved) return E_INVALIDARG;
    constexpr DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if ((coInit & ~known) != 0) return E_INVALIDARG;
    (void)&tApartmentGuard;
    // Counted once the arguments are accepted, so a call that then fails with RPC_E_CHANGED_MODE
    // is included.
    gInitializeCalls.fetch_add(1);
    const auto wanted = (coInit & COINIT_APARTMENTTHREADED) ? ComApartmentRecord::SingleThreaded
                                                             : ComApartmentRecord::MultiThreaded;
    Apartment& a = tApartment;
    if (a.count == 0) {
        a.model = wanted;
        a.count = 1;
        if (wanted == ComApartmentRecord::MultiThreaded) gMultithreadedThreads.fetch_add(1);
        return S_OK;
    }
    // The count stays unchanged here, so this failure must not be paired with CoUninitialize,
    // while S_FALSE below must be.
    if (a.model != wanted) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
}

void CoUninitialize() {
    gUninitializeCalls.fetch_add(1);
    Apartment& a = tApartment;
    // A surplus call still adds to the process counter but cannot push the thread's count below 0.
    if (a.count == 0) return;
    if (--a.count == 0) {
        if (a.model == ComApartmentRecord::MultiThreaded) gMultithreadedThreads.fetch_sub(1);
        a.model = ComApartmentRecord::None;
    }
}

ComApartmentRecord comApartmentOfThisThread() {
    ComApartmentRecord record;
    record.model = tApartment.count ? tApartment.model : ComApartmentRecord::None;
    record.initCount = tApartment.count;
    return record;
}

ComProcessCounts comProcessCounts() {
    ComProcessCounts counts;
    counts.initializeCalls = gInitializeCalls.load();
    counts.uninitializeCalls = gUninitializeCalls.load();
    counts.multithreadedThreads = gMultithreadedThreads.load();
    return counts;
}

namespace audio_detail {
HRESULT createShellLink(REFIID iid, void** object);
HRESULT createImagingFactory(REFIID iid, void** object);
HRESULT createShellWindows(REFIID iid, void** object);
HRESULT createTaskService(REFIID iid, void** object);
}  // namespace audio_detail

// The result pointer is cleared before the other checks, so those failures leave it null. The
// context flags are tested before the apartment: a wrong context gives REGDB_E_CLASSNOTREG even on
// an uninitialised thread.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The one local-server class: the desktop shell of the caller's session serves it.
    if (clsid == CLSID_ShellWindows) {
        if ((clsContext & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        if (tApartment.count == 0 && gMultithreadedThreads.load() == 0) return CO_E_NOTINITIALIZED;
        return audio_detail::createShellWindows(iid, object);
    }
    if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    // A thread that never initialised COM may still create objects while some other thread is in
    // the multithreaded apartment.
    if (tApartment.count == 0 && gMultithreadedThreads.load() == 0) return CO_E_NOTINITIALIZED;
    if (clsid == CLSID_MMDeviceEnumerator) return audio_detail::createDeviceEnumerator(iid, object);
    if (clsid == CLSID_PolicyConfig) return audio_detail::createPolicyConfig(iid, object);
    if (clsid == CLSID_ShellLink) return audio_detail::createShellLink(iid, object);
    if (clsid == CLSID_WICImagingFactory2) return audio_detail::createImagingFactory(iid, object);
    if (clsid == CLSID_TaskScheduler) return audio_detail::createTaskService(iid, object);
    return REGDB_E_CLASSNOTREG;
}

// A request for 0 bytes still allocates one, so a null result means only that memory ran out.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* memory) { std::free(memory); }

void PropVariantInit(PROPVARIANT* value) {
    if (value) std::memset(value, 0, sizeof *value);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (!value) return S_OK;
    switch (value->vt) {
        case VT_EMPTY:
        case VT_I4:
        case VT_UI4: break;
        // The string must come from CoTaskMemAlloc, because clearing the value releases it.
        case VT_LPWSTR: CoTaskMemFree(value->pwszVal); break;
        // Other types are refused before the memset, so the value keeps its contents.
        default: return DISP_E_BADVARTYPE;
    }
    std::memset(value, 0, sizeof *value);
    return S_OK;
}

}  // namespace kova::platform
