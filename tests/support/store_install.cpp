/*
 * Builds an installed copy of the application inside a test's world from files of the build tree.
 * The constructor prepares the trusted roots and the folders; after that a versioned file gets its
 * resource on a scratch copy and then passes to installFile, which signs it or copies it into
 * place. Revocation lists come from a throwaway openssl CA directory made for each call. Scratch
 * files go to the world's "fixtures" folder, and the external tools run through quietShell, whose
 * result decides between true and false.
 */
#include "tests/support/store_install.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/build_paths.h"
#include "tests/support/quiet_shell.h"

namespace kova::test {

namespace {

std::string pki(const std::string& name) { return buildTreeDir() + "/sim/pki/signing/" + name; }

bool sign(const std::string& in, const std::string& out, const std::string& signer) {
    return quietShell(sourceTreeDir() + "/sim/pki/sign_elf.sh " + singleQuoted(in) + " " + singleQuoted(out) + " " +
              singleQuoted(pki(signer + ".pem")) + " " + singleQuoted(pki(signer + ".key")));
}

std::string commas(std::string version) {
    for (char& c : version)
        if (c == '.') c = ',';
    return version;
}

}  // namespace

StoreInstall::StoreInstall(const SimWorld& world) : world_(world) {
    std::filesystem::create_directories(world.root() + "/trust");
    std::filesystem::copy_file(buildTreeDir() + "/sim/pki/signing-roots.pem", world.root() + "/trust/roots.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(hostPath("ui\\native"));
}

std::string StoreInstall::windowsPath(const std::string& relative) const {
    std::string path = kFolder;
    path += '\\';
    path += relative;
    return path;
}

std::string StoreInstall::hostPath(const std::string& relative) const { return world_.hostPath(windowsPath(relative)); }

bool StoreInstall::installFile(const std::string& file, const std::string& relative, const std::string& signer) const {
    const std::string host = hostPath(relative);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // The copy below has no overwrite option and would fail on an existing target. Removing the
    // file first also gives the new one its own inode, so a process that still maps the old file
    // keeps the old content.
    std::filesystem::remove(host);
    if (!signer.empty()) return sign(file, host, signer);
    // The error code turns a failed copy into false, while a failure to create the folder or
    // remove the old file above still throws.
    std::error_code error;
    std::filesystem::copy_file(file, host, error);
    return !error;
}

bool StoreInstall::installVersioned(const std::string& program, const std::string& relative,
                                    const VersionFields& fields, const std::string& signer) const {
    const std::string work = world_.root() + "/fixtures";
    std::filesystem::create_directories(work);
    // Shared by all instances in the process, so each call gets its own script and scratch copy.
    static int counter = 0;
    const std::string base = work + "/versioned" + std::to_string(++counter);
    // Both numeric versions come from fileVersion; productVersion reaches only the string block,
    // so a test can make the two disagree. The block name 040904b0 is the pair that Translation
    // repeats: language 0x409 and code page 0x04b0, which is 1200.
    std::ofstream(base + ".rc") << "1 VERSIONINFO\nFILEVERSION " << commas(fields.fileVersion)
                                << "\nPRODUCTVERSION " << commas(fields.fileVersion)
                                << "\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
                                << "   VALUE \"CompanyName\", \"" << fields.companyName << "\"\n"
                                << "   VALUE \"FileVersion\", \"" << fields.fileVersion << "\"\n"
                                << "   VALUE \"OriginalFilename\", \"" << fields.originalFilename << "\"\n"
                                << "   VALUE \"ProductName\", \"" << fields.productName << "\"\n"
                                << "   VALUE \"ProductVersion\", \"" << fields.productVersion << "\"\n"
                                << "  END\n END\n BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n"
                                << " END\nEND\n";
    // The resource goes into a copy, which leaves `program` untouched, and has to be in before
    // installFile signs, because a later change to the bytes would invalidate the signature.
    const std::string copy = base + ".bin";
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    if (!quietShell(sourceTreeDir() + "/steam_bridge/add_version_resource.sh " + singleQuoted(base + ".rc") + " " + singleQuoted(copy) +
            " " + singleQuoted(work)))
        return false;
    return installFile(copy, relative, signer);
}

// Stops at the first step that fails, leaving the files before it in place. The SDK library is the
// one file copied without signing it here.
bool StoreInstall::installAll(const std::string& program) const {
    VersionFields app;
    app.originalFilename = "KOVA.exe";
    return installVersioned(program, "KOVA.exe", app) && installFile(bridgeLibrary(), "ui\\native\\kova_steam.dll", "maker") &&
           installFile(signedSdkLibrary(), "ui\\native\\steam_api64.dll");
}

// Each call starts from an empty certificate database, so a list names only the certificates
// passed to this call and nothing from earlier ones. An empty `revoked` still produces a valid
// list without entries.
bool StoreInstall::writeRevocationList(const std::string& folder, const std::vector<std::string>& revoked) const {
    static int counter = 0;
    const std::string ca = world_.root() + "/fixtures/ca" + std::to_string(++counter);
    std::filesystem::create_directories(ca);
    std::ofstream(ca + "/index.txt");
    std::ofstream(ca + "/crlnumber") << "01\n";
    std::ofstream(ca + "/ca.conf") << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << ca << "/index.txt\ncrlnumber=" << ca
                                   << "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n";
    const std::string signer = " -config " + singleQuoted(ca + "/ca.conf") + " -keyfile " + singleQuoted(pki("test-root.key")) +
                               " -cert " + singleQuoted(pki("test-root.pem"));
    // Each revocation is recorded in index.txt, from which -gencrl then builds the list, so the
    // revocations have to come first.
    for (const std::string& name : revoked)
        if (!quietShell("openssl ca" + signer + " -revoke " + singleQuoted(pki(name + ".pem")))) return false;
    // The file name is fixed, so a second call for the same folder replaces its list.
    const std::string out = world_.root() + "/trust/" + folder;
    std::filesystem::create_directories(out);
    return quietShell("openssl ca" + signer + " -gencrl -out " + singleQuoted(out + "/test-root.crl.pem"));
}

// The stream creates no folders; "steamapps" exists because the constructor made the installation
// folder below it. The installdir value matches the last part of kFolder.
void StoreInstall::installManifest(unsigned appId) const {
    const std::string path = world_.hostPath("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_" +
                                             std::to_string(appId) + ".acf");
    std::ofstream(path) << "\"AppState\"\n{\n\t\"appid\"\t\t\"" << appId << "\"\n\t\"installdir\"\t\t\"KOVA\"\n}\n";
}

std::string StoreInstall::bridgeLibrary() { return buildTreeDir() + "/bin/steam/kova_steam.dll"; }
std::string StoreInstall::bridgeLibrarySlotIntoLibc() {
    return buildTreeDir() + "/bin/steam/slot-into-libc/kova_steam.dll";
}
std::string StoreInstall::signedSdkLibrary() { return buildTreeDir() + "/bin/steam/signed/steam_api64.dll"; }

}  // namespace kova::test
