// COM, the subset the engine's audio code uses: per-thread apartments, object creation
// from a class table, interface references with counts, task memory and the property
// value record. COM-shaped interfaces are plain C++ classes with HRESULT results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/platform/base.h"
#include "kova/platform/guid.h"

namespace kova::platform {

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using VARTYPE = std::uint16_t;

constexpr DWORD ERROR_NOT_FOUND = 1168;

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);

// CoInitializeEx apartment flags. Any other bit is refused with E_INVALIDARG.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Each thread has an apartment record. The first CoInitializeEx of a thread gives S_OK,
// a further one of the same model S_FALSE (both counted, each needs a CoUninitialize),
// one of the other model RPC_E_CHANGED_MODE (not counted). A thread that never
// initialised COM still counts as multithreaded while any thread of the process holds
// the multithreaded apartment, as on Windows.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

extern const IID IID_IUnknown;

// Creates an object of a registered class (the multimedia device enumerator, the audio
// policy service). Outer object → CLASS_E_NOAGGREGATION; a context without
// CLSCTX_INPROC_SERVER or an unknown class → REGDB_E_CLASSNOTREG; no apartment on this
// thread and no multithreaded apartment in the process → CO_E_NOTINITIALIZED.
// CLSID_ShellWindows (shell_windows.h) is a local server instead: a context without
// CLSCTX_LOCAL_SERVER → REGDB_E_CLASSNOTREG; no desktop shell of this session answering →
// CO_E_SERVER_EXEC_FAILURE; a shell refusing the caller → E_ACCESSDENIED.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid, void** object);

void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* memory);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};

constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;

// The property value record, for the types the engine reads and writes.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        LPWSTR pwszVal;  // task memory, freed by PropVariantClear
        ULONGLONG uhVal;
    };
};

void PropVariantInit(PROPVARIANT* value);
// Frees what the value owns and empties it. An unknown type → DISP_E_BADVARTYPE.
HRESULT PropVariantClear(PROPVARIANT* value);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);

// An owning interface reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~ComPtr() { reset(); }
    ComPtr& operator=(const ComPtr& other) {
        if (this != &other) {
            if (other.p_) other.p_->AddRef();
            reset();
            p_ = other.p_;
        }
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Releases what is held and hands out the slot for an out parameter.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) {
            T* held = p_;
            p_ = nullptr;
            held->Release();
        }
    }
    // Takes over a reference the caller already owns.
    void attach(T* p) {
        reset();
        p_ = p;
    }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

// Test hooks: the calling thread's apartment record and the process's counts.
struct ComApartmentRecord {
    enum Model : int { None = 0, SingleThreaded = 1, MultiThreaded = 2 };
    Model model = None;
    unsigned initCount = 0;
};
ComApartmentRecord comApartmentOfThisThread();
struct ComProcessCounts {
    unsigned long long initializeCalls = 0;
    unsigned long long uninitializeCalls = 0;
    unsigned multithreadedThreads = 0;  // threads holding the multithreaded apartment now
};
ComProcessCounts comProcessCounts();

}  // namespace kova::platform
