// The fixture writers checked once by independent readers: Debian's lnkinfo for the
// shell links and python3-pefile for the resource-only executables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/routing/tests/catalogue_fixtures.h"
#include "engine/routing/tests/shell_link_writer.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

// Error output is merged in and the exit status is dropped, so callers judge by the text alone.
// Lines longer than the buffer arrive in pieces and are joined again; if the pipe cannot be opened
// the result is empty.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

class FixtureCheck : public test::SimWorldTest {};

TEST_F(FixtureCheck, LnkinfoReadsTheShellLinkWritersTargets) {
    if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "liblnk-utils is not installed";
    const std::string local = world.root() + "/local.lnk", env = world.root() + "/env.lnk";
    // The string is built from the byte range, so zero bytes inside the link do not cut it short.
    auto write = [](const std::string& path, const std::vector<std::uint8_t>& bytes) {
        test::writeFile(path, std::string(bytes.begin(), bytes.end()));
    };
    write(local, catalogue_test::shellLinkBytes("C:\\App\\app.exe", catalogue_test::LinkForm::LocalPath));
    write(env, catalogue_test::shellLinkBytes("%ProgramFiles%\\App\\app.exe", catalogue_test::LinkForm::EnvironmentTarget));
    // The tabs belong to lnkinfo's own column layout, so the match depends on its exact output
    // format.
    EXPECT_NE(commandOutput("lnkinfo " + catalogue_test::shellQuote(local)).find("Local path\t\t\t: C:\\App\\app.exe"),
              std::string::npos);
    EXPECT_NE(commandOutput("lnkinfo " + catalogue_test::shellQuote(env))
                  .find("Environment variables location\t: %ProgramFiles%\\App\\app.exe"),
              std::string::npos);
}

TEST_F(FixtureCheck, PefileReadsTheVersionFixture) {
    // Both are needed: the tools build the image and pefile reads it back.
    if (!catalogue_test::haveResourceTools() ||
        std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "binutils-mingw-w64-x86-64 or python3-pefile is not installed";
    }
    const std::string pe = world.root() + "/version.dll";
    ASSERT_TRUE(catalogue_test::buildResourcePe(
        catalogue_test::versionRc({{{0x0409, 1200, "English"}}}), world.root(), pe));
    // Prints each string table's key with its description, then the Translation entries, so the
    // two places that name the language are read separately.
    const std::string script =
        "import pefile,sys\n"
        "pe=pefile.PE(sys.argv[1])\n"
        "for fi in pe.FileInfo[0]:\n"
        "  if fi.Key==b'StringFileInfo':\n"
        "    for t in fi.StringTable: print(t.LangID.decode(), t.entries[b'FileDescription'].decode())\n"
        "  if fi.Key==b'VarFileInfo':\n"
        "    for v in fi.Var: print(v.entry)\n";
    test::writeFile(world.root() + "/check.py", script);
    const std::string out = commandOutput("/usr/bin/python3 " + catalogue_test::shellQuote(world.root() + "/check.py") +
                                          " " + catalogue_test::shellQuote(pe));
    // Code page 1200 is 0x04b0, so versionRc's "%04x%04x" gives the key 040904b0. The next check
    // finds the same pair in the Translation value, which is written there as hexadecimal language
    // and decimal code page.
    EXPECT_NE(out.find("040904b0 English"), std::string::npos) << out;
    EXPECT_NE(out.find("0x0409 0x04b0"), std::string::npos) << out;
}

}  // namespace
}  // namespace kova
