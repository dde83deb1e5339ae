// Writing, opening, loading and deleting the activation state file by handle.
#include <algorithm>
#include <vector>

#include "devnode/catalog_rules.h"
#include "devnode/console.h"
#include "devnode/package/activation_state.h"
#include "devnode/text_rules.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

constexpr std::size_t kMaxIdUnits = 1024;

// The writer's step 1: the loud refusals, then the quiet ones.
bool stateWritable(const ActivationState& state) {
    // A fresh activation has no earlier endpoints to record, so any listed endpoint contradicts
    // the flag.
    if (!stateFieldsValid(state) || (state.fresh && (!state.catalog.empty() || !state.present.empty())) ||
        state.present.size() > kMaxListedEndpoints) {
        writeError(u"kova_devnode: refusing malformed activation state\n");
        return false;
    }
    if (!state.fresh && !validateCatalog(state.catalog).ok) return false;
    for (const CatalogEndpoint& e : state.catalog) {
        // Ids go into the text unescaped. A line break would split the record, and the bar is the
        // field separator of a catalogue line.
        if (e.endpointId.empty() || e.endpointId.size() > kMaxIdUnits || hasLineBreak(e.endpointId) ||
            e.endpointId.find(u'|') != std::u16string::npos) {
            return false;
        }
    }
    // A present id has its line to itself, so here a bar is allowed.
    for (const std::u16string& id : state.present) {
        if (id.empty() || id.size() > kMaxIdUnits || hasLineBreak(id)) return false;
    }
    return true;
}

// The conversion call allocates the descriptor with LocalAlloc, and this frees it on every return
// path.
struct OwnedDescriptor {
    p::PSECURITY_DESCRIPTOR value = nullptr;
    ~OwnedDescriptor() {
        if (value != nullptr) p::LocalFree(value);
    }
};

}  // namespace

std::map<std::u16string, pi::File> stateFiles;

// Replaces the whole content from offset 0. On false the file may be partly written, and the
// caller has to get rid of it.
bool writeFileContents(pi::File& file, const void* bytes, std::uint64_t count) {
    if (file.empty() || file.state()->writable == 0 || count > file.state()->sizeLimit) return false;
    const p::HANDLE handle = file.handle();
    p::LARGE_INTEGER zero{};
    if (!p::SetFilePointerEx(handle, zero, nullptr, p::FILE_BEGIN)) return false;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t done = 0;
    while (done < count) {
        // Each piece must fit the DWORD length of WriteFile; a short write counts as failure and
        // is not resumed.
        const auto piece = static_cast<p::DWORD>(std::min<std::uint64_t>(count - done, pi::kCopyChunkBytes));
        p::DWORD wrote = 0;
        if (!p::WriteFile(handle, data + done, piece, &wrote, nullptr) || wrote != piece) return false;
        done += piece;
    }
    // Cuts off any tail of longer, older content, then flushes before success is reported.
    if (!p::SetEndOfFile(handle) || !p::FlushFileBuffers(handle)) return false;
    // Done last, when content and length are final.
    return file.captureIdentity();
}

// Validates first, so a refused state leaves nothing on disk. The file is then created, checked,
// filled and finally registered in stateFiles.
bool writeActivationState(const std::u16string& path, const ActivationState& state) {
    if (!stateWritable(state)) return false;
    OwnedDescriptor descriptor;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateSddl, 1, &descriptor.value, nullptr)) {
        reportApiFailure(u"activation-state security descriptor", p::GetLastError());
        return false;
    }
    // The split below does not test for a missing backslash, so the path has to pass this first.
    if (!pi::isValidAbsolutePath(path)) return false;
    const std::size_t separator = path.rfind(u'\\');
    // A file directly under a drive keeps the root's backslash: C:\a.txt has its separator at 2
    // and gives parent C:\, while C:\d\a.txt has it at 4 and gives C:\d.
    const std::u16string parentText = separator <= 2 ? path.substr(0, 3) : path.substr(0, separator);
    const std::u16string leaf = path.substr(separator + 1);
    pi::File file;
    {
        const pi::Directory parent = pi::Directory::openAbsolute(parentText, pi::loadNativeApi());
        pi::Directory::createFile(parent, file, leaf, kStateFileLimit, descriptor.value);
    }
    if (file.empty() || !pi::isAdminOwnedProtected(file.handle())) {
        // Saved before the clean-up, which may change the last error.
        const p::DWORD error = p::GetLastError();
        if (!file.empty()) pi::deleteByHandle(file);
        reportApiFailure(u"safe create(activation state)", error);
        return false;
    }
    const std::u16string text = activationStateText(state);
    const std::uint64_t bytes = static_cast<std::uint64_t>(text.size()) * sizeof(char16_t);
    if (bytes > 0xFFFFFFFFull || !writeFileContents(file, text.data(), bytes)) {
        const p::DWORD error = p::GetLastError();
        // A partly written state must not stay behind for a later load.
        pi::deleteByHandle(file);
        reportApiFailure(u"WriteFile(activation state)", error);
        return false;
    }
    stateFiles[path] = file;
    writeOutput(u"kova_devnode: persisted protected pre-bind activation state\n");
    return true;
}

pi::File openActivationStateFile(const std::u16string& path) {
    const auto known = stateFiles.find(path);
    // A file this run already wrote or opened is used through its held handle, not looked up again
    // by path.
    if (known != stateFiles.end()) return known->second;
    // Delete access is requested here too, because deleteActivationState removes the file through
    // this same handle.
    pi::File file = pi::File::openAbsolute(path, kStateFileLimit, pi::kReadAndDeleteAccess, pi::loadNativeApi());
    if (file.empty()) return {};
    if (!pi::isAdminOwnedProtected(file.handle())) return {};
    stateFiles[path] = file;
    return file;
}

bool loadActivationState(const std::u16string& path, ActivationState& out) {
    const pi::File file = openActivationStateFile(path);
    if (file.empty()) {
        writeError(u"kova_devnode: activation state missing or unsafe\n");
        return false;
    }
    const std::uint64_t size = file.state()->size;
    // UTF-16 text has an even byte count, and an empty file is no state.
    if (size == 0 || size % 2 != 0) return false;
    std::vector<std::uint8_t> bytes;
    if (!pi::readBounded(file, bytes)) return false;
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first: 4B 00 becomes U+004B, the K that opens the header. A byte order mark is
        // not skipped, so it would fail the header comparison.
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (text[i] == u'\0') return false;
    }
    return parseActivationState(text, out);
}

void deleteActivationState(const std::u16string& path) {
    const pi::File file = openActivationStateFile(path);
    if (!file.empty()) {
        // The entry is dropped even when the delete fails, so a later call opens the path anew.
        if (!pi::deleteByHandle(file)) reportApiFailure(u"delete handle(activation state)", p::GetLastError());
        stateFiles.erase(path);
        return;
    }
    const p::DWORD error = p::GetLastError();
    // A file that does not exist is already in the wanted condition, so it is not reported.
    if (error != p::ERROR_FILE_NOT_FOUND) reportApiFailure(u"safe open for delete(activation state)", error);
}

}  // namespace kova::devnode
