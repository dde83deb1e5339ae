/*
 * Checks the signature on a PE image, an ELF file or a catalogue and returns a Windows trust
 * status, with the DER certificate chain when that status is 0. The first bytes choose the
 * checker. Each checker finds the signature, verifies it over the content with exactly one signer,
 * and only then asks buildChain to lead that signer to one of the given roots. The status is set
 * ahead of each stage, so an early return reports the stage that failed. The checkers clear the
 * chain on failure, because the chain helpers may leave part of one behind.
 */
#include "security/code_signature.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/system/pe_resources.h"

namespace kova::platform::detail {
namespace {

// The last 8 bytes of a signed ELF file; the array's own terminator is not compared.
constexpr char kTrailerMagic[] = "KOVASIG1";
// Four bytes of little-endian signature length, then the 8 bytes of the magic.
constexpr std::size_t kTrailerSize = 12;
// The content type checkPe requires inside the PKCS7 signature.
constexpr char kSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
// These two are compared with bytes 4 to 5 and 6 to 7 of the certificate table entry; any other
// pair counts as no signature.
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcs7 = 0x0002;

// One deleter for all OpenSSL types held by Owned, picked by overload on the pointer type.
struct Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    // Releases the certificates as well as the stack, so it suits only stacks that hold their own
    // references. A stack of borrowed certificates needs plain sk_X509_free.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reads byte by byte, so neither alignment nor host byte order matters: C8 00 00 00 gives 200. The
// casts come before the shifts to keep the top byte out of the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One DER element at `p`: its content's start and length; false when it does not fit.
bool derElement(const std::uint8_t*& p, long& remaining, int expectedTag, const std::uint8_t*& content,
                long& contentLength) {
    const unsigned char* q = p;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int flags = ASN1_get_object(&q, &length, &tag, &xclass, remaining);
    // Bit 0x80 reports a header that is malformed or too long for the input, and bit 1 an
    // indefinite length, which DER does not allow.
    if ((flags & 0x80) || (flags & 1) || tag != expectedTag || xclass != V_ASN1_UNIVERSAL) return false;
    const long headerLength = static_cast<long>(q - p);
    if (length > remaining - headerLength) return false;
    content = q;
    contentLength = length;
    // Steps to the next sibling: with 10 bytes remaining, a 2-byte header and 3 bytes of content
    // leave p 5 bytes on and 5 remaining. On failure p and remaining are unchanged.
    p = q + length;
    remaining -= headerLength + length;
    return true;
}

// The content type checkCatalogue requires.
constexpr char kCertificateTrustList[] = "1.3.6.1.4.1.311.10.1";

// Both ends of the validity period map to the expired status, and a self-signed end of chain that
// is not among the roots maps to untrusted root. Other errors, such as an issuer that cannot be
// found, become the general chaining status.
LONG chainStatus(X509_STORE_CTX* ctx) {
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return CERT_E_UNTRUSTEDROOT;
    default:
        return CERT_E_CHAINING;
    }
}

// Stores a copy of the encoding, so the result does not depend on the lifetime of any OpenSSL
// object.
bool appendDer(X509* cert, SignatureCheck& out) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return false;
    // Freed also when the copy finds no memory.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    out.chain.emplace_back(der, der + length);
    return true;
}

// Verifies `target` up to a trusted root and appends the chain from it.
LONG verifiedChain(X509* target, STACK_OF(X509) * untrusted, X509_STORE* roots, SignatureCheck& out) {
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, target, untrusted) != 1) return CERT_E_CHAINING;
    if (X509_verify_cert(ctx.get()) != 1) return chainStatus(ctx.get());
    // The chain runs from target to root and is appended in that order. The get1 call hands over
    // references, which Owned releases.
    Owned<STACK_OF(X509)> chain(X509_STORE_CTX_get1_chain(ctx.get()));
    if (!chain) return CERT_E_CHAINING;
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
        if (!appendDer(sk_X509_value(chain.get(), i), out)) return CERT_E_CHAINING;
    }
    return 0;
}

// OpenSSL builds no chain from a certificate whose extensions repeat or do not decode; Windows'
// chain engine does, and leaves such extensions to the policy. The leaf's own signature and
// dates are checked here and the chain is built from its issuer.
LONG chainFromIssuer(X509* signer, STACK_OF(X509) * untrusted, X509_STORE* roots, SignatureCheck& out) {
    // X509_cmp_current_time returns 0 for a time it cannot read, so the comparisons include 0 and
    // an unreadable date counts as expired.
    if (X509_cmp_current_time(X509_get0_notBefore(signer)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(signer)) <= 0)
        return CERT_E_EXPIRED;
    // The roots join the candidates because a root may have issued the signer directly, and then
    // no intermediate would match.
    Owned<STACK_OF(X509)> candidates(sk_X509_new_null());
    if (!candidates) return CERT_E_CHAINING;
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* c = sk_X509_value(untrusted, i);
        if (X509_up_ref(c) != 1 || !sk_X509_push(candidates.get(), c)) return CERT_E_CHAINING;
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // The store can also hold revocation lists, for which the certificate is null.
        if (!c || X509_up_ref(c) != 1) continue;
        // The stack did not take the certificate, so the reference just added is given back.
        if (!sk_X509_push(candidates.get(), c)) X509_free(c);
    }
    for (int i = 0; i < sk_X509_num(candidates.get()); ++i) {
        X509* issuer = sk_X509_value(candidates.get(), i);
        if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(signer)) != 0) continue;
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        // Names alone do not settle the issuer, since several certificates can share a subject
        // with different keys. Only one whose key verifies the signer's signature is used.
        if (!key || X509_verify(signer, key) != 1) continue;
        // The signer goes in first because verifiedChain appends from the issuer upwards, which
        // keeps the order from leaf to root.
        if (!appendDer(signer, out)) return CERT_E_CHAINING;
        const LONG status = verifiedChain(issuer, untrusted, roots, out);
        if (status == 0) return 0;
        // The signer is already in the chain at this point, so a failure above it has to remove it
        // again.
        out.chain.clear();
        return status;
    }
    return CERT_E_CHAINING;
}

// The chain from the signer to a trusted root, with Windows' status for its faults.
LONG buildChain(X509* signer, STACK_OF(X509) * carried, X509_STORE* roots, STACK_OF(X509) * intermediates,
                SignatureCheck& out) {
    if (!roots) return CERT_E_CHAINING;
    // The certificates the signature carries, then those the world offers; each holds a reference.
    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!untrusted) return CERT_E_CHAINING;
    for (STACK_OF(X509)* source : {carried, intermediates}) {
        // A null source is harmless: sk_X509_num gives -1 for it and the loop does not run.
        for (int i = 0; i < sk_X509_num(source); ++i) {
            X509* c = sk_X509_value(source, i);
            // The stack releases its certificates when it goes, while carried and intermediates
            // stay with their owners, so each entry needs a reference of its own.
            if (X509_up_ref(c) != 1) return CERT_E_CHAINING;
            if (!sk_X509_push(untrusted.get(), c)) {
                X509_free(c);
                return CERT_E_CHAINING;
            }
        }
    }
    // A signer whose key usages leave code signing out may sign no code, as Windows holds.
    if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(signer, NID_ext_key_usage, nullptr, nullptr))) {
        bool codeSigning = false;
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
            // The any-usage identifier counts as code signing. A signer without the extension has
            // no restriction and does not enter this block.
            if (nid == NID_code_sign || nid == NID_anyExtendedKeyUsage) codeSigning = true;
        }
        sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
        if (!codeSigning) return CERT_E_WRONG_USAGE;
    }
    // Reading the flags makes OpenSSL decode the extensions, and the invalid flag marks a signer
    // it would refuse in a chain.
    if (X509_get_extension_flags(signer) & EXFLAG_INVALID) return chainFromIssuer(signer, untrusted.get(), roots, out);
    return verifiedChain(signer, untrusted.get(), roots, out);
}

// The digest an SpcIndirectDataContent names: its algorithm and value.
bool readIndirectDigest(const std::uint8_t* der, long length, const EVP_MD*& md, std::vector<std::uint8_t>& digest,
                        const std::uint8_t*& signedContent, long& signedLength) {
    // Expects an outer sequence holding two more: the first is stepped over, the second holds the
    // digest algorithm and then the digest as an octet string. signedContent points into der, so
    // the caller must keep that buffer alive.
    const std::uint8_t* p = der;
    long remaining = length;
    if (!derElement(p, remaining, V_ASN1_SEQUENCE, signedContent, signedLength)) return false;
    // The signature covers the sequence's content, without its own tag and length.
    const std::uint8_t* inner = signedContent;
    long innerRemaining = signedLength;
    const std::uint8_t* skipped = nullptr;
    long skippedLength = 0;
    if (!derElement(inner, innerRemaining, V_ASN1_SEQUENCE, skipped, skippedLength)) return false;
    const std::uint8_t* digestInfo = nullptr;
    long digestInfoLength = 0;
    if (!derElement(inner, innerRemaining, V_ASN1_SEQUENCE, digestInfo, digestInfoLength)) return false;
    const unsigned char* q = digestInfo;
    Owned<X509_ALGOR> algorithm(d2i_X509_ALGOR(nullptr, &q, digestInfoLength));
    if (!algorithm) return false;
    // The algorithm decoder moved q past what it read; the octet string may use only the rest of
    // the digest sequence.
    const long left = digestInfoLength - static_cast<long>(q - digestInfo);
    Owned<ASN1_OCTET_STRING> value(d2i_ASN1_OCTET_STRING(nullptr, &q, left));
    if (!value) return false;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm.get());
    md = EVP_get_digestbyobj(oid);
    // The stated digest must have the length of its algorithm, 32 bytes for SHA-256, so a
    // shortened one is refused before any comparison.
    if (!md || ASN1_STRING_length(value.get()) != EVP_MD_get_size(md)) return false;
    const unsigned char* bytes = ASN1_STRING_get0_data(value.get());
    digest.assign(bytes, bytes + ASN1_STRING_length(value.get()));
    return true;
}

// Hashes the file up to the certificate table, leaving out the 4-byte checksum and the 8-byte
// directory entry that locates the table, since signing changes both. With the checksum at 216,
// the entry at 296 and the table at 5120, it covers bytes 0 to 215, 220 to 295 and 304 to 5119.
bool peImageDigest(const std::uint8_t* data, const pe::SignatureLayout& layout, const EVP_MD* md,
                   std::vector<std::uint8_t>& digest) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    const std::uint64_t end = layout.tableOffset;
    const std::uint64_t ranges[3][2] = {{0, layout.checksumOffset},
                                        {layout.checksumOffset + 4, layout.securityEntryOffset},
                                        {layout.securityEntryOffset + 8, end}};
    for (const auto& range : ranges) {
        // The offsets are unsigned, so a range running backwards would otherwise turn into a huge
        // length.
        if (range[1] < range[0]) return false;
        if (EVP_DigestUpdate(ctx.get(), data + range[0], range[1] - range[0]) != 1) return false;
    }
    digest.resize(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
}

// Two links are checked: the image must hash to the digest named in the signed content, and the
// signer must have signed that content. Either one alone would not tie the signer to the file.
SignatureCheck checkPe(const std::uint8_t* data, std::size_t size, X509_STORE* roots, STACK_OF(X509) * intermediates) {
    SignatureCheck out;
    pe::SignatureLayout layout;
    if (!pe::readSignatureLayout(pe::bufferReader(data, size), size, layout)) {
        out.status = TRUST_E_SUBJECT_FORM_UNKNOWN;
        return out;
    }
    out.status = TRUST_E_NOSIGNATURE;
    // Offset and size both zero mean the image has no certificate table.
    if (layout.tableSize == 0 && layout.tableOffset == 0) return out;
    // The table must follow the headers and fill the file to its end: no unsigned bytes beyond.
    const std::uint64_t tableEnd = static_cast<std::uint64_t>(layout.tableOffset) + layout.tableSize;
    // The offset test also keeps the last range of peImageDigest from running backwards, and the
    // size test ensures that the 8-byte entry header can be read.
    if (layout.tableOffset < layout.securityEntryOffset + 8 || tableEnd != size || layout.tableSize < 8) return out;
    const std::uint8_t* entry = data + layout.tableOffset;
    const std::uint32_t entryLength = le32(entry);
    const std::uint16_t revision = static_cast<std::uint16_t>(entry[4] | (entry[5] << 8));
    const std::uint16_t type = static_cast<std::uint16_t>(entry[6] | (entry[7] << 8));
    if (entryLength < 8 || entryLength > layout.tableSize || revision != kWinCertRevision2 || type != kWinCertTypePkcs7) {
        return out;
    }
    const unsigned char* p = entry + 8;
    // The entry's length counts its own 8-byte header, so the signature has 8 bytes less.
    Owned<PKCS7> p7(d2i_PKCS7(nullptr, &p, entryLength - 8));
    // A signature is present from here on, so a failure now means it does not hold rather than
    // that there is none.
    out.status = TRUST_E_BAD_DIGEST;
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents) return out;
    PKCS7* contents = p7->d.sign->contents;
    Owned<ASN1_OBJECT> indirect(OBJ_txt2obj(kSpcIndirectData, 1));
    if (!indirect || !contents->type || OBJ_cmp(contents->type, indirect.get()) != 0) return out;
    // OpenSSL has no structure for this content type and keeps it as a generic value. For a
    // sequence that value includes the tag and length, which readIndirectDigest takes off.
    const ASN1_TYPE* other = contents->d.other;
    if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return out;
    const EVP_MD* md = nullptr;
    std::vector<std::uint8_t> named;
    const std::uint8_t* signedContent = nullptr;
    long signedLength = 0;
    if (!readIndirectDigest(other->value.sequence->data, other->value.sequence->length, md, named, signedContent,
                            signedLength)) {
        return out;
    }
    std::vector<std::uint8_t> actual;
    // Compares whole vectors, so length and bytes must both agree.
    if (!peImageDigest(data, layout, md, actual) || actual != named) return out;

    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return out;
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (!signers) return out;
    X509* signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    // Frees only the stack; the signer belongs to p7, which lives until the function returns.
    sk_X509_free(signers);
    if (!signer) return out;
    // The signer's digest covers the signed content and is chosen apart from the image digest in
    // md.
    const EVP_MD* signerMd = EVP_get_digestbyobj(info->digest_alg->algorithm);
    if (!signerMd) return out;
    Owned<BIO> chainBio(BIO_new(BIO_f_md()));
    BIO* source = BIO_new_mem_buf(signedContent, static_cast<int>(signedLength));
    if (!chainBio || !source || BIO_set_md(chainBio.get(), signerMd) != 1) {
        // The two BIOs are not linked yet, so source needs its own release. After BIO_push,
        // freeing chainBio frees both.
        BIO_free(source);
        return out;
    }
    BIO_push(chainBio.get(), source);
    char buffer[4096];
    // Reading pulls the content through the digest filter, which is what computes the hash; the
    // bytes themselves are not needed. PKCS7_signatureVerify then takes the digest from the
    // filter.
    while (BIO_read(chainBio.get(), buffer, sizeof buffer) > 0) {
    }
    if (PKCS7_signatureVerify(chainBio.get(), p7.get(), info, signer) != 1) return out;
    out.status = buildChain(signer, p7->d.sign->cert, roots, intermediates, out);
    if (out.status != 0) out.chain.clear();
    return out;
}

// The file ends with the signature, its length and the magic. At 1000 bytes with a length of 200,
// the signed part is bytes 0 to 787, the signature 788 to 987, the length 988 to 991 and the magic
// 992 to 999.
SignatureCheck checkElf(const std::uint8_t* data, std::size_t size, X509_STORE* roots, STACK_OF(X509) * intermediates) {
    SignatureCheck out;
    out.status = TRUST_E_NOSIGNATURE;
    if (size < kTrailerSize || std::memcmp(data + size - 8, kTrailerMagic, 8) != 0) return out;
    const std::uint32_t length = le32(data + size - kTrailerSize);
    // The size test above keeps this subtraction from wrapping, and this test does the same for
    // signedSize.
    if (length == 0 || length > size - kTrailerSize) return out;
    const std::size_t signedSize = size - kTrailerSize - length;
    const unsigned char* p = data + signedSize;
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, length));
    out.status = TRUST_E_BAD_DIGEST;
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return out;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return out;
    // BIO_new_mem_buf takes its length as an int.
    if (signedSize > static_cast<std::size_t>(INT32_MAX)) return out;
    // CMS_verify leaks a read-only copy of a memory BIO given as content on some of its
    // refusals; behind a buffering filter the content is read as a stream instead.
    Owned<BIO> content(BIO_new(BIO_f_buffer()));
    BIO* bytes = BIO_new_mem_buf(data, static_cast<int>(signedSize));
    if (!content || !bytes) {
        BIO_free(bytes);
        return out;
    }
    BIO_push(content.get(), bytes);
    // The signature is detached, so the file's bytes are supplied as content. The flags keep those
    // bytes free of text conversion and leave the signer's certificate to buildChain.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return out;
    }
    Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
    // CMS_get0_signers hands out a new stack of borrowed certificates.
    STACK_OF(X509)* borrowed = signers.release();
    // CMS_verify has matched the signer to its certificate, which is why the signers are read only
    // after it. The certificate belongs to cms and outlives the freed stack.
    X509* signer = borrowed && sk_X509_num(borrowed) == 1 ? sk_X509_value(borrowed, 0) : nullptr;
    if (borrowed) sk_X509_free(borrowed);
    if (!signer) return out;
    Owned<STACK_OF(X509)> certs(CMS_get1_certs(cms.get()));
    out.status = buildChain(signer, certs.get(), roots, intermediates, out);
    if (out.status != 0) out.chain.clear();
    return out;
}

// A catalogue: the signed content is the trust list the file carries itself.
SignatureCheck checkCatalogue(const std::uint8_t* data, std::size_t size, X509_STORE* roots, STACK_OF(X509) * intermediates) {
    SignatureCheck out;
    out.status = TRUST_E_SUBJECT_FORM_UNKNOWN;
    if (size > static_cast<std::size_t>(INT32_MAX)) return out;
    const unsigned char* p = data;
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
    // The decoder must stop exactly at the end of the file; bytes after the structure make the
    // form unknown.
    if (!cms || p != data + size || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return out;
    Owned<ASN1_OBJECT> ctl(OBJ_txt2obj(kCertificateTrustList, 1));
    const ASN1_OBJECT* content = CMS_get0_eContentType(cms.get());
    if (!ctl || !content || OBJ_cmp(content, ctl.get()) != 0) return out;
    out.status = TRUST_E_NOSIGNATURE;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // A trust list without signers is well formed but unsigned, which gets a status of its own.
    if (!infos || sk_CMS_SignerInfo_num(infos) == 0) return out;
    out.status = TRUST_E_BAD_DIGEST;
    ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
    if (sk_CMS_SignerInfo_num(infos) != 1 || !embedded || !*embedded) return out;
    // No content is passed, so CMS_verify uses the embedded one, whose presence was checked just
    // before.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) return out;
    STACK_OF(X509)* borrowed = CMS_get0_signers(cms.get());
    X509* signer = borrowed && sk_X509_num(borrowed) == 1 ? sk_X509_value(borrowed, 0) : nullptr;
    if (borrowed) sk_X509_free(borrowed);
    if (!signer) return out;
    Owned<STACK_OF(X509)> certs(CMS_get1_certs(cms.get()));
    out.status = buildChain(signer, certs.get(), roots, intermediates, out);
    if (out.status != 0) out.chain.clear();
    return out;
}

}  // namespace

// Looks only at the leading bytes; the chosen checker does the real parsing. A file that matches
// none, such as a script starting with #!, is reported as an unknown form.
SignatureCheck checkCodeSignature(const std::uint8_t* data, std::size_t size, X509_STORE* roots,
                                  STACK_OF(X509) * intermediates) {
    if (size >= 2 && data[0] == 'M' && data[1] == 'Z') return checkPe(data, size, roots, intermediates);
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    if (size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0) return checkElf(data, size, roots, intermediates);
    // 0x30 is the DER tag of a sequence, the outermost element of a catalogue.
    if (size >= 2 && data[0] == 0x30) return checkCatalogue(data, size, roots, intermediates);
    SignatureCheck out;
    out.status = TRUST_E_SUBJECT_FORM_UNKNOWN;
    return out;
}

}  // namespace kova::platform::detail
