// Checks a release receipt file as the store setup does, against the authority and compiled
// values of a release proof document, and then the application package it binds:
//   kova_receipt_check <receipt file> <release proof json> <present time, seconds> [<app.zip>]
// Prints "verified <app package sha256> <app package bytes>", and with a package one line
// "role <n> <sha256> <bytes>" per executable, and exits 0; or prints the failure word and
// exits 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/store/native_release/package_binding.h"
#include "common/json/json_door.h"
#include "app/store/native_release/receipt.h"

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kova::native_release;
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: kova_receipt_check <receipt> <release proof json> <now seconds> [<app.zip>]\n";
        return 2;
    }
    try {
        const std::string proofText = readFile(argv[2]);
        kova::json::Strictness rules;
        rules.top = kova::json::TopLevel::Object;
        const kova::json::Refusal refusal = kova::json::readJson(proofText, rules).refusal;
        if (refusal == kova::json::Refusal::Depth) throw std::runtime_error("json_depth");
        if (refusal != kova::json::Refusal::None) throw std::runtime_error("json_syntax");
        const nlohmann::json proof = nlohmann::json::parse(proofText);
        const nlohmann::json& a = proof.at("authority");
        const nlohmann::json& v = proof.at("values");
        ReleaseValues values;
        values.authorities.push_back(AuthorityRecord{
            a.at("keyId"), a.at("publicX"), a.at("publicY"), a.at("certificateDerSha256"),
            a.at("certificateSubject"), a.at("publisher"), a.at("validFrom"), a.at("validUntil")});
        values.requestNonce = v.at("requestNonce");
        values.channel = v.at("channel");
        values.appVersion = v.at("appVersion");
        values.engineVersion = v.at("engineVersion");
        values.contractSha256 = v.at("contractSha256");
        values.sourceRepository = compiledSourceRepository();
        VerifiedReceipt receipt;
        verifyReceipt(readFile(argv[1]), values, std::stoull(argv[3]), receipt);
        std::cout << "verified " << receipt.appPackageSha256 << " " << receipt.appPackageBytes << "\n";
        if (argc == 5) {
            std::FILE* package = std::fopen(argv[4], "rb");
            if (package == nullptr) throw std::runtime_error("package_open");
            fseeko(package, 0, SEEK_END);
            const auto size = static_cast<std::uint64_t>(ftello(package));
            PackageProof packageProof;
            try {
                bindAppPackage(package, receipt, size, compiledDeliveryValues(), packageProof);
            } catch (...) {
                std::fclose(package);
                throw;
            }
            std::fclose(package);
            for (std::size_t role = 0; role < packageProof.bindings.size(); ++role) {
                std::cout << "role " << role << " " << packageProof.bindings[role].sha256 << " " << packageProof.bindings[role].bytes
                          << "\n";
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
        return 1;
    }
}
