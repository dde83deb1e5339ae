// Adds one extension, given as its identifier and encoded value, to a certificate and signs it
// again with the issuer's key: what the openssl program cannot make, such as a second extension
// of a type the certificate has, or a value that does not decode as its type.
// Usage: sim_add_extension <cert.pem> <issuer.key> <dotted identifier> <value as hex> <out.pem>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <cert.pem> <issuer.key> <oid> <hex> <out.pem>\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "r");
    X509* cert = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in) std::fclose(in);
    FILE* keyFile = std::fopen(argv[2], "r");
    EVP_PKEY* key = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (keyFile) std::fclose(keyFile);
    ASN1_OBJECT* oid = OBJ_txt2obj(argv[3], 1);
    const std::string hex = argv[4];
    std::vector<unsigned char> value;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) value.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    if (!cert || !key || !oid || !data || hex.size() % 2 != 0 ||
        ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size())) != 1) {
        std::fprintf(stderr, "sim_add_extension: unreadable input\n");
        return 1;
    }
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    if (!extension || X509_add_ext(cert, extension, -1) != 1 || X509_sign(cert, key, EVP_sha256()) <= 0) {
        std::fprintf(stderr, "sim_add_extension: could not add the extension\n");
        return 1;
    }
    FILE* out = std::fopen(argv[5], "w");
    const bool written = out && PEM_write_X509(out, cert) == 1;
    if (out) std::fclose(out);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
    EVP_PKEY_free(key);
    X509_free(cert);
    return written ? 0 : 1;
}
