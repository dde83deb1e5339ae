// WinVerifyTrust over the signature readers, and the provider data it leaves behind.
#include "kova/platform/security/code_trust.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "security/code_signature.h"
#include "security/revocation.h"
#include "files/file_system_internal.h"
#include "sync/handle_table.h"
#include "kova/platform/world.h"

namespace kova::platform {
namespace {

// What a verification leaves for the WTHelper accessors, until its close.
struct TrustState {
    std::vector<std::vector<std::uint8_t>> ders;
    std::vector<std::vector<std::uint8_t>> subjects;
    std::vector<std::vector<std::uint8_t>> issuers;
    std::vector<CERT_INFO> infos;
    std::vector<std::vector<std::string>> extensionOids;
    std::vector<std::vector<std::vector<std::uint8_t>>> extensionValues;
    std::vector<std::vector<CERT_EXTENSION>> extensions;
    std::vector<CERT_CONTEXT> contexts;
    std::vector<CRYPT_PROVIDER_CERT> certs;
    // data points at signer and signer at certs, so a TrustState has to stay at one address: it
    // lives on the heap and only its owning pointer moves.
    CRYPT_PROVIDER_SGNR signer{};
    CRYPT_PROVIDER_DATA data{};
};

std::mutex& statesMutex() {
    static std::mutex m;
    return m;
}
// The states handed out and not yet closed. A caller's hWVTStateData is looked up here before it
// is used, so a closed or unknown pointer is refused.
std::unordered_set<TrustState*>& liveStates() {
    static std::unordered_set<TrustState*> states;
    return states;
}
bool isLive(TrustState* state) {
    std::lock_guard lock(statesMutex());
    return liveStates().count(state) != 0;
}

std::vector<std::uint8_t> nameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0) return {};
    // Freed also when the copy finds no memory.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    return std::vector<std::uint8_t>(der, der + length);
}

// Every extension in the certificate's order, also those that do not decode.
void readExtensions(X509* cert, std::vector<std::string>& oids, std::vector<std::vector<std::uint8_t>>& values) {
    const int count = X509_get_ext_count(cert);
    for (int e = 0; e < count; ++e) {
        X509_EXTENSION* extension = X509_get_ext(cert, e);
        char text[128];
        const int n = OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(extension), 1);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        oids.emplace_back(n > 0 && n < static_cast<int>(sizeof text) ? text : "");
        const unsigned char* bytes = ASN1_STRING_get0_data(data);
        values.emplace_back(bytes, bytes + ASN1_STRING_length(data));
    }
}

// Builds the linked structures from the inside out: names and extensions first, then info, context
// and certificate entry, each pointing at what came before. An empty chain, as after a failed
// check, gives a state with no signer.
std::unique_ptr<TrustState> stateOf(const std::vector<std::vector<std::uint8_t>>& chain) {
    auto state = std::make_unique<TrustState>();
    state->ders = chain;
    // The outer vectors get their final size before an address is taken from them; growing one
    // later would move its elements and leave the stored pointers dangling.
    const std::size_t n = chain.size();
    state->subjects.resize(n);
    state->issuers.resize(n);
    state->infos.resize(n);
    state->contexts.resize(n);
    state->certs.resize(n);
    state->extensionOids.resize(n);
    state->extensionValues.resize(n);
    state->extensions.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = state->ders[i].data();
        const std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, static_cast<long>(state->ders[i].size())),
                                                           X509_free);
        // A certificate that does not decode keeps its place with empty names and no extensions,
        // so the indexes of the others do not shift.
        if (cert) {
            state->subjects[i] = nameDer(X509_get_subject_name(cert.get()));
            state->issuers[i] = nameDer(X509_get_issuer_name(cert.get()));
            readExtensions(cert.get(), state->extensionOids[i], state->extensionValues[i]);
        }
        // Runs only after readExtensions has filled both lists: a later push could move the
        // strings whose characters these entries point at.
        for (std::size_t e = 0; e < state->extensionOids[i].size(); ++e) {
            auto& value = state->extensionValues[i][e];
            state->extensions[i].push_back({state->extensionOids[i][e].data(), FALSE,
                                            {static_cast<DWORD>(value.size()), value.data()}});
        }
        state->infos[i].cExtension = static_cast<DWORD>(state->extensions[i].size());
        state->infos[i].rgExtension = state->extensions[i].empty() ? nullptr : state->extensions[i].data();
        state->infos[i].Subject = {static_cast<DWORD>(state->subjects[i].size()), state->subjects[i].data()};
        state->infos[i].Issuer = {static_cast<DWORD>(state->issuers[i].size()), state->issuers[i].data()};
        state->contexts[i] = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, state->ders[i].data(),
                              static_cast<DWORD>(state->ders[i].size()), &state->infos[i]};
        state->certs[i] = {sizeof(CRYPT_PROVIDER_CERT), &state->contexts[i]};
    }
    // For a chain of three the signer reports 3 certificates and data reports 1 signer; for an
    // empty one both counts are 0 and both pointers null.
    state->signer = {sizeof(CRYPT_PROVIDER_SGNR), static_cast<DWORD>(n), n ? state->certs.data() : nullptr};
    state->data = {sizeof(CRYPT_PROVIDER_DATA), n ? 1u : 0u, n ? &state->signer : nullptr};
    return state;
}

// The world's trusted roots, read for each verification: tests change them between calls.
using OwnedStore = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;

OwnedStore loadRoots() {
    const std::string path = simRoot() + "/trust/roots.pem";
    OwnedStore store(X509_STORE_new(), X509_STORE_free);
    if (!store) return store;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return store;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so the one from the reader is released whether or not
        // the add succeeds.
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
    }
    BIO_free(bio);
    return store;
}

// Certificates the world offers for building chains ("trust/intermediates.pem"), as Windows
// finds intermediates in its stores besides those a signature carries.
using OwnedCerts = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

OwnedCerts loadIntermediates() {
    OwnedCerts certs(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    const std::string path = simRoot() + "/trust/intermediates.pem";
    BIO* bio = certs ? BIO_new_file(path.c_str(), "r") : nullptr;
    if (!bio) return certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // Unlike the store, the stack takes over the reference it is given, so the certificate is
        // freed here only when the push fails.
        if (!sk_X509_push(certs.get(), cert)) X509_free(cert);
    }
    BIO_free(bio);
    return certs;
}

std::mutex& handleReadsMutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<HANDLE, unsigned long long>& handleReads() {
    static std::unordered_map<HANDLE, unsigned long long> reads;
    return reads;
}

// With a handle the bytes are those of the open file, whatever its path leads to now.
LONG verifyFile(LPCWSTR path, HANDLE file, std::vector<std::vector<std::uint8_t>>& chain) {
    int fd = -1;
    if (file != nullptr && file != INVALID_HANDLE_VALUE) {
        auto object = detail::lookupHandleAs<detail::FileObject>(file);
        if (!object) return TRUST_E_SUBJECT_FORM_UNKNOWN;
        // A duplicate is used so that both branches end with a descriptor this function closes,
        // while the caller's handle stays open. The 3 keeps it clear of standard input, output and
        // error.
        fd = ::fcntl(object->fd(), F_DUPFD_CLOEXEC, 3);
        std::lock_guard lock(handleReadsMutex());
        ++handleReads()[file];
    } else {
        std::string host;
        if (!detail::resolvePath(path, host)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
        fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    struct stat st {};
    // mmap refuses a length of zero, so an empty file is turned away here along with folders,
    // pipes and devices.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        ::close(fd);
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // Mapping from offset 0 leaves the read position shared with the caller's handle alone, and
    // the mapping outlasts the closing of fd.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    // Unmapped and freed also when the check finds no memory.
    struct Unmap {
        void* map;
        std::size_t size;
        ~Unmap() { ::munmap(map, size); }
    } unmap{map, size};
    // Declared after unmap, so the certificates and the check result are destroyed before the
    // bytes are unmapped.
    const OwnedStore roots = loadRoots();
    const OwnedCerts intermediates = loadIntermediates();
    detail::SignatureCheck check =
        detail::checkCodeSignature(static_cast<const std::uint8_t*>(map), size, roots.get(), intermediates.get());
    chain = std::move(check.chain);
    return check.status;
}

}  // namespace

LONG WinVerifyTrust(HWND, const GUID* action, void* data) {
    if (!action || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_PROVIDER_UNKNOWN;
    auto* trust = static_cast<WINTRUST_DATA*>(data);
    if (!trust || trust->cbStruct < sizeof(WINTRUST_DATA)) return static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // Close is handled before the file fields are checked, so a caller may close without a valid
    // pFile.
    if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
        auto* state = static_cast<TrustState*>(trust->hWVTStateData);
        if (state) {
            std::lock_guard lock(statesMutex());
            // Only a listed pointer is deleted: closing with an unknown value frees nothing, and
            // the clearing below makes a second close a no-op that still returns 0.
            if (liveStates().erase(state)) delete state;
        }
        trust->hWVTStateData = nullptr;
        return 0;
    }
    if (trust->dwUnionChoice != WTD_CHOICE_FILE || !trust->pFile || !trust->pFile->pcwszFilePath) {
        return static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    }
    std::vector<std::vector<std::uint8_t>> chain;
    // A failed check leaves the chain empty and its status stands; the revocation step can only
    // turn a 0 into an error.
    LONG status = verifyFile(trust->pFile->pcwszFilePath, trust->pFile->hFile, chain);
    // The root itself is never looked up: Windows checks it only when the caller asks.
    if (status == 0 && trust->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN)
        status = detail::checkRevocation(chain, (trust->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL) == 0);
    if (trust->dwStateAction == WTD_STATEACTION_VERIFY) {
        // State is left for failed checks too, so the caller can still ask for provider data. It
        // has no signer if the signature failed, but the full chain if only revocation did.
        std::unique_ptr<TrustState> state = stateOf(chain);
        std::lock_guard lock(statesMutex());
        // Owned here until it is listed: a listing that fails for want of memory frees it.
        liveStates().insert(state.get());
        trust->hWVTStateData = state.release();
    }
    return status;
}

// Looks the count up by handle value; a handle that no verification has used gives 0.
unsigned long long trustReadsThroughHandle(HANDLE file) {
    std::lock_guard lock(handleReadsMutex());
    const auto found = handleReads().find(file);
    return found == handleReads().end() ? 0 : found->second;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
    auto* s = static_cast<TrustState*>(state);
    if (!s || !isLive(s)) return nullptr;
    return &s->data;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex, BOOL counterSigner,
                                                    DWORD) {
    // Counter-signers are not recorded, so asking for one gives null; as there is at most one
    // signer, only index 0 can succeed.
    if (!data || counterSigner || signerIndex >= data->csSigners) return nullptr;
    return &data->pasSigners[signerIndex];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
    // For a chain of three, indexes 0 to 2 give leaf to root and 3 gives null.
    if (!signer || certIndex >= signer->csCertChain) return nullptr;
    return &signer->pasCertChain[certIndex];
}

}  // namespace kova::platform
