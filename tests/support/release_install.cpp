#include "tests/support/release_install.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>
#include <algorithm>

#include "tests/support/build_paths.h"
#include "tests/support/quiet_shell.h"

namespace kova::test {

namespace {

// copy_file does not create missing folders, so the parent comes first. An existing target is
// replaced, and a failure throws.
void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

// Keeps a reference to the world, which must outlive this object. The folder is made now because
// the output streams that later write the helper's files would not create it.
ReleaseInstall::ReleaseInstall(const SimWorld& world) : world_(world), install_(world) {
    std::filesystem::create_directories(world.root() + "/user_setup");
}

std::string ReleaseInstall::userSetupStub() { return simTool("user_setup_stub"); }

bool ReleaseInstall::placeProgram(const std::string& program, const std::string& relative,
                                  const ReleaseImageVersion& version, const std::string& signer) const {
    const std::string work = world_.root() + "/fixtures";
    std::filesystem::create_directories(work);
    // Shared by all instances in the process, so every call gets its own file names
    // (release_image1, release_image2 and so on) and leaves earlier work files alone.
    static int counter = 0;
    const std::string base = work + "/release_image" + std::to_string(++counter);
    std::ofstream rc(base + ".rc");
    rc << "#pragma code_page(65001)\n";
    if (version.requireAdministrator) {
        // The temporary stream closes at the end of this statement, so the manifest is complete
        // before the resource script naming it is used.
        std::ofstream(base + ".manifest")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
               "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
               " <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
               "  <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
               " </requestedPrivileges></security></trustInfo>\n</assembly>\n";
        rc << "1 24 \"" << base << ".manifest\"\n";
    }
    // The values go in verbatim: fileVersion needs the comma form, such as 0,1,9,0, and the names
    // must hold no double quote.
    rc << "1 VERSIONINFO\nFILEVERSION " << version.fileVersion << "\nPRODUCTVERSION " << version.fileVersion
       << "\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
       << "   VALUE \"CompanyName\", \"" << version.companyName << "\"\n"
       << "   VALUE \"OriginalFilename\", \"" << version.originalFilename << "\"\n"
       << "   VALUE \"ProductName\", \"KOVA\"\n  END\n END\n";
    if (version.translation) rc << " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\n";
    rc << "END\n";
    // Flushes the script to disk for the shell tool that reads it below.
    rc.close();
    const std::string copy = base + ".bin";
    // objcopy edits in place, so the work is done on a copy and the build's own program stays as
    // it was.
    copyFile(program, copy);
    // Without its debugging sections: the same program, a fraction of the bytes to hash and pack.
    if (!quietShell("objcopy --strip-debug " + singleQuoted(copy))) return false;
    if (version.paddingBytes != 0) {
        // Bytes that do not compress, as a real program's would not much.
        std::ofstream pad(base + ".pad", std::ios::binary);
        // Seeded with the size, so the same padding size gives the same bytes on every run.
        std::mt19937_64 random(version.paddingBytes);
        std::vector<std::uint64_t> block(8192);
        for (std::uint64_t left = version.paddingBytes; left > 0;) {
            for (std::uint64_t& word : block) word = random();
            // A block is 8192 words of 8 bytes, 65536 in all, and the last one is cut short:
            // 100000 bytes are written as 65536 and then 34464.
            const std::uint64_t bytes = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
            pad.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
            left -= bytes;
        }
        // Closed before the check, so that a failed final flush shows in the stream state and
        // objcopy sees the whole file.
        pad.close();
        if (!pad || !quietShell("objcopy --add-section .kova_pad=" + singleQuoted(base + ".pad") + " " + singleQuoted(copy))) return false;
    }
    if (!quietShell(sourceTreeDir() + "/steam_bridge/add_version_resource.sh " + singleQuoted(base + ".rc") + " " + singleQuoted(copy) +
            " " + singleQuoted(work)))
        return false;
    // Signing is left to this last step because everything above changes the program's bytes.
    return install_.installFile(copy, relative, signer);
}

bool ReleaseInstall::placeSignedFixture(const std::string& fixture, const std::string& relative) const {
    return install_.installFile(buildTreeDir() + "/sim/pki/fixtures/" + fixture, relative);
}

void ReleaseInstall::placeBuildProof() const {
    const std::string proof = buildTreeDir() + "/sim/release_proof/";
    copyFile(proof + "full.jws", host("steam\\proof\\full.jws"));
    copyFile(proof + "app.zip", host("steam\\proof\\app.zip"));
}

bool ReleaseInstall::placeAll(const std::string& application) const {
    ReleaseImageVersion app;
    app.originalFilename = "KOVA.exe";
    ReleaseImageVersion helper;
    helper.originalFilename = "kova_steam_user_setup.exe";
    helper.requireAdministrator = true;
    ReleaseImageVersion storeSetup;
    storeSetup.originalFilename = "kova_steam_setup.exe";
    storeSetup.requireAdministrator = true;
    // The real store setup when this tree builds it, else a program that only exits.
    std::string setupProgram = buildTreeDir() + "/bin/steam_setup/kova_steam_setup";
    if (!std::filesystem::exists(setupProgram)) setupProgram = simTool("exit_with");
    // Stops at the first failure and leaves in place whatever was installed before it.
    if (!placeProgram(application, "KOVA.exe", app) ||
        !placeProgram(userSetupStub(), "steam\\kova_steam_user_setup.exe", helper) ||
        !placeProgram(setupProgram, "steam\\kova_steam_setup.exe", storeSetup) ||
        !placeSignedFixture("ms/DirectML.dll", "redist\\MicrosoftEdgeWebview2Setup.exe"))
        return false;
    writeDriverRelease("3.2.1.0");
    // Anything that changes an installed program after this needs another makeProof() call, or the
    // proof describes the earlier files.
    return makeProof();
}

// The script takes its arguments by position: source folder, target folder, the four installed
// programs, then the padding. Keep this order in step with the script.
bool ReleaseInstall::makeProof(std::uint64_t packagePadding) const {
    const std::string proof = buildTreeDir() + "/sim/release_proof";
    return quietShell("/usr/bin/python3 " + sourceTreeDir() + "/sim/release_proof/make_installation_proof.py " +
              singleQuoted(proof) + " " + singleQuoted(host("steam\\proof")) + " " + singleQuoted(host("KOVA.exe")) + " " +
              singleQuoted(host("steam\\kova_steam_user_setup.exe")) + " " + singleQuoted(host("steam\\kova_steam_setup.exe")) +
              " " + singleQuoted(host("redist\\MicrosoftEdgeWebview2Setup.exe")) + " " + std::to_string(packagePadding));
}

// Writes the same version in both places, unescaped, so it must be plain text without quotes or
// backslashes. An existing file is replaced; the proof is not remade.
void ReleaseInstall::writeDriverRelease(const std::string& infVersion) const {
    const std::string path = host("driver\\kova_driver_release.json");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "{\"schema\":\"com.kova.driver.release\",\"version\":1,\"packageKind\":\"attested\","
                           "\"releaseVersion\":\""
                        << infVersion << "\",\"inf\":{\"date\":\"06/01/2026\",\"version\":\"" << infVersion << "\"}}";
}

void ReleaseInstall::setHelperExitCode(std::uint32_t code) const {
    std::ofstream(world_.root() + "/user_setup/exit-code") << code;
}

// The file's existence is the signal. Releasing when nothing is held is fine, since remove() only
// returns false for a missing file.
void ReleaseInstall::holdHelper(bool hold) const {
    const std::string path = world_.root() + "/user_setup/hold";
    if (hold) std::ofstream(path) << "held";
    else std::filesystem::remove(path);
}

// Each log line is one run, made of tab-separated key=value fields. Without a log the first
// getline fails and the result is empty.
std::vector<HelperRun> ReleaseInstall::helperRuns() const {
    std::vector<HelperRun> runs;
    std::ifstream log(world_.root() + "/user_setup/runs.log");
    for (std::string line; std::getline(log, line);) {
        HelperRun run;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            const auto equals = field.find('=');
            if (equals == std::string::npos) continue;
            // Splits at the first equals sign only, so args=--mode=x keeps --mode=x as its value.
            const std::string key = field.substr(0, equals), value = field.substr(equals + 1);
            if (key == "args") {
                std::stringstream args(value);
                // Arguments are separated by the 0x1f character, so they may contain spaces; an
                // empty value yields no arguments.
                for (std::string arg; std::getline(args, arg, '\x1f');) run.arguments.push_back(arg);
            }
            if (key == "cwd") run.hostFolder = value;
            if (key == "elevated") run.elevated = value == "1";
            if (key == "show") run.show = value;
        }
        runs.push_back(run);
    }
    return runs;
}

}  // namespace kova::test
