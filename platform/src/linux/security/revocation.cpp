/*
 * Checks each certificate of a chain, apart from the last, against revocation lists kept as PEM
 * files under simRoot(). The lists in trust/crl are read first; if they hold none from a
 * certificate's issuer and retrieval is allowed, those in trust/crl-online are added once per call
 * and the lookup is repeated. The walk goes from the leaf upwards and stops at the first
 * certificate that is revoked or has no usable list.
 */
#include "security/revocation.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/world.h"

namespace kova::platform::detail {

namespace {

struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

Cert parse(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<Crl> readFolder(const std::string& folder) {
    std::vector<Crl> lists;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return lists;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        BIO* bio = BIO_new_file((folder + "/" + name).c_str(), "r");
        if (bio == nullptr) continue;
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) lists.emplace_back(crl);
        BIO_free(bio);
    }
    ::closedir(dir);
    return lists;
}

bool folderExists(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    ::closedir(dir);
    return true;
}

void recordOnlineLookup(const std::string& root) {
    const std::string path = root + "/trust/crl-online.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static constexpr char kLine[] = "revocation lists fetched\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
    ::close(fd);
}

// 1: the issuer's list names the certificate; 0: its list does not; -1: no list of that issuer.
int lookUp(const std::vector<Crl>& lists, X509* cert, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    int found = -1;
    for (const Crl& crl : lists) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0) continue;
        // A matching name is not enough: a list counts only if the issuer's key signed it.
        // Otherwise it is passed over as if it did not exist.
        if (key == nullptr || X509_CRL_verify(crl.get(), key) != 1) continue;
        X509_REVOKED* revoked = nullptr;
        // OpenSSL returns 2 for an entry that lifts an earlier hold; only 1 means revoked.
        if (X509_CRL_get0_by_serial(crl.get(), &revoked, X509_get_serialNumber(cert)) == 1) return 1;
        // The search goes on, as another list of this issuer may still name the certificate.
        found = 0;
    }
    return found;
}

}  // namespace

LONG checkRevocation(const std::vector<std::vector<std::uint8_t>>& chain, bool urlRetrieval) {
    const std::string root = simRoot();
    // Without this folder no revocation data is set up, and the check passes at once.
    if (!folderExists(root + "/trust/crl")) return 0;
    std::vector<Crl> lists = readFolder(root + "/trust/crl");
    bool fetched = false;
    // A chain of three gives the pairs 0-1 and 1-2. Comparing i + 1 with the size keeps an empty
    // chain from wrapping round below zero.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const Cert cert = parse(chain[i]);
        const Cert issuer = parse(chain[i + 1]);
        if (!cert || !issuer) return CERT_E_REVOCATION_FAILURE;
        int state = lookUp(lists, cert.get(), issuer.get());
        if (state < 0 && urlRetrieval) {
            if (!fetched) {
                recordOnlineLookup(root);
                for (Crl& crl : readFolder(root + "/trust/crl-online")) lists.push_back(std::move(crl));
                fetched = true;
            }
            state = lookUp(lists, cert.get(), issuer.get());
        }
        if (state < 0) return CERT_E_REVOCATION_FAILURE;
        if (state > 0) return CERT_E_REVOKED;
    }
    return 0;
}

}  // namespace kova::platform::detail
