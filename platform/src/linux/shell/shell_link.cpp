// CLSID_ShellLink over the portable .lnk reader: Load reads the file, GetPath gives the
// stored target.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/com_object.h"
#include "files/file_system_internal.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/shell/shell_link_file.h"

namespace kova::platform {

const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace audio_detail {

namespace {

// Checked after each chunk is appended, so the buffer passes this limit by at most one chunk
// before Load gives up.
constexpr std::size_t kLargestLink = 1u << 20;

class ShellLink final : public IShellLinkW, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // With two interface bases, the pointer differs by interface. IUnknown is answered through
        // the IShellLinkW base each time, which keeps the object's COM identity stable.
        if (iid == IID_IUnknown || iid == IID_IShellLinkW) {
            *object = static_cast<IShellLinkW*>(this);
        } else if (iid == IID_IPersistFile) {
            *object = static_cast<IPersistFile*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        const ULONG left = refs_.release();
        if (left == 0) delete this;
        return left;
    }

    HRESULT Load(LPCWSTR fileName, DWORD mode) override {
        if (!fileName) return E_POINTER;
        if (mode != STGM_READ) return E_INVALIDARG;
        // Cleared before the file is touched, so a failed read or parse leaves no target from an
        // earlier Load.
        target_.clear();
        std::string host;
        if (!detail::resolvePath(fileName, host)) return E_FAIL;
        std::ifstream in(host, std::ios::binary);
        if (!in) return E_FAIL;
        std::vector<std::uint8_t> bytes;
        char chunk[4096];
        // The last read usually comes up short and sets the fail state, yet its bytes still count:
        // a 5000-byte file arrives as 4096 and then 904.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.insert(bytes.end(), chunk, chunk + in.gcount());
            if (bytes.size() > kLargestLink) return E_FAIL;
        }
        std::u16string target;
        if (!lnk::readLinkTarget(bytes.data(), bytes.size(), target)) return E_FAIL;
        target_ = std::move(target);
        return S_OK;
    }

    HRESULT GetPath(LPWSTR file, int units, WIN32_FIND_DATAW* findData, DWORD flags) override {
        (void)findData;
        (void)flags;
        if (!file || units <= 0) return E_INVALIDARG;
        file[0] = 0;
        // No target has been loaded: the caller gets an empty string and S_FALSE, which still
        // passes SUCCEEDED.
        if (target_.empty()) return S_FALSE;
        const std::size_t n = std::min(target_.size(), static_cast<std::size_t>(units - 1));
        std::copy(target_.begin(), target_.begin() + static_cast<std::ptrdiff_t>(n), file);
        file[n] = 0;
        return S_OK;
    }

private:
    // Private, so the object cannot live on the stack or be deleted from outside; Release is the
    // way it ends.
    ~ShellLink() = default;
    RefCount refs_;
    std::u16string target_;
};

}  // namespace

HRESULT createShellLink(REFIID iid, void** object) {
    auto* link = new ShellLink();
    const HRESULT hr = link->QueryInterface(iid, object);
    // Drops the creator's own reference. After a successful QueryInterface the caller's remains;
    // after a failed one the object goes away here.
    link->Release();
    return hr;
}

}  // namespace audio_detail

}  // namespace kova::platform
