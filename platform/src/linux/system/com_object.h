// The IUnknown part of the stand-in COM objects: one reference count, deletion on the
// last Release, and QueryInterface over a fixed list of interface IDs.
#pragma once

#include <atomic>

#include "kova/platform/com.h"

namespace kova::platform::audio_detail {

class RefCount {
public:
    ULONG add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG release() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<ULONG> count_{1};
};

// An object implementing Interface, created with one reference. QueryInterface hands out
// the Interface pointer for IID_IUnknown and each of Accepted; a class whose answer
// depends on more than the IID overrides it.
template <class Interface, const IID&... Accepted>
class ComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || ((iid == Accepted) || ...)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() final { return refs_.add(); }
    ULONG Release() final {
        const ULONG left = refs_.release();
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() = default;  // the last Release deletes the whole object

private:
    RefCount refs_;
};

// Hands out interface iid of a just-created object; its creation reference is dropped,
// so a refused iid deletes it.
template <class T>
HRESULT handOut(T* created, REFIID iid, void** object) {
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

}  // namespace kova::platform::audio_detail
