// The engine's placement half: the depot's engine folder walked against the table, copied
// into the protected staging folder and verified there; and the version the engine reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_fixtures.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace pi = kova::privileged_input;
using namespace store_fixtures;
using test_world::LogCapture;
using test_world::TokenScope;

// Drives placeEngine against a simulated depot and checks what lands in the staging folder, which
// version is handed back and which line is logged last. Fixture binaries are placed in the depot,
// the folder is opened as a directory handle, and the staged files are then listed or run. The
// remaining tests take the parts separately: the table of permitted paths, the text form of a
// version, and the reading of versions from images built on the spot. Those images need the MinGW
// windres and ld on the path.
constexpr const char* kEngineDepot = "D:\\Games\\KOVA\\engine";
constexpr const char* kProductFolder = "C:\\Program Files\\KOVA";
constexpr const char* kEngineIncoming = "C:\\Program Files\\KOVA\\engine.incoming";

class EnginePlacement : public test::SimWorldTest {
protected:
    // As a member the scope is in force before SetUp creates the protected folder, and it lasts
    // until the fixture is destroyed.
    TokenScope token{"elevated"};
    void SetUp() override {
        trustRoots(world);
        // The product folder is the parent of the staging folder, so it has to exist before the
        // protected folder is created inside it.
        fs::create_directories(world.hostPath(kProductFolder));
        ASSERT_TRUE(createProtectedFolder(platform::widen(kEngineIncoming)));
    }
    // Fixture name and depot name are separate, so a variant can take a standard file's place:
    // "kova_engine-other.exe" can be laid down as "kova_engine.exe" over the one standardDepot put
    // there.
    void depotFile(const std::string& fixture, const std::string& relative) {
        place(world, storeFixture("engine/" + fixture), std::string(kEngineDepot) + "\\" + relative);
    }
    void standardDepot(bool optional) {
        depotFile("kova_engine.exe", "kova_engine.exe");
        depotFile("onnxruntime.dll", "onnxruntime.dll");
        if (optional) {
            depotFile("DirectML.dll", "DirectML.dll");
            depotFile("dfn3_stream.onnx", "models\\nr\\dfn3_stream.onnx");
            depotFile("dfn3_stream.README.md", "models\\nr\\dfn3_stream.README.md");
        }
    }
    // The opened directory is passed on without a check, so a missing depot folder reaches
    // placeEngine, which has to report it itself.
    bool placeNow(std::u16string& version) {
        const pi::Directory depot = pi::Directory::openAbsolute(platform::widen(kEngineDepot), pi::loadNativeApi());
        return placeEngine(depot, platform::widen(kEngineIncoming), version);
    }
    // The staging folder's recorded path, as the gates name the copies.
    std::string recorded(const std::string& relative) const {
        // The path is asked of the opened directory rather than taken from the constant. With an
        // empty argument the result ends in a backslash, which lets callers use it as a prefix for
        // file names.
        return platform::narrow(pi::Directory::openAbsolute(platform::widen(kEngineIncoming), pi::loadNativeApi()).path()) + "\\" +
               relative;
    }
    // Lists regular files alone, so folders left empty do not show up. Paths are relative and use
    // the host's separators, hence "models/nr/..." in the expectations.
    std::vector<std::string> staged() const {
        std::vector<std::string> out;
        const std::string root = world.hostPath(kEngineIncoming);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
        }
        // Directory iteration has no defined order. The sort is by byte value, which puts
        // "DirectML.dll" before "kova_engine.exe".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(EnginePlacement, TheTwoRequiredFilesArePlaced) {
    standardDepot(false);
    LogCapture log(world);
    std::u16string version;
    EXPECT_TRUE(placeNow(version));
    EXPECT_EQ(version, u"0.1.9");
    EXPECT_EQ(staged(), (std::vector<std::string>{"kova_engine.exe", "onnxruntime.dll"}));
    EXPECT_EQ(log.messages().back(), "verified staged engine 0.1.9 in \"" + std::string(kEngineIncoming) + "\"");
}

// The verified copy is what the logon task starts: it runs as a program.
TEST_F(EnginePlacement, TheStagedEngineRunsAsAProgram) {
    standardDepot(false);
    std::u16string version;
    ASSERT_TRUE(placeNow(version));
    const std::u16string engine = platform::widen(std::string(kEngineIncoming) + "\\kova_engine.exe");
    // CreateProcessW may write to its command line, so it gets a mutable string of its own. The
    // trailing 7 is the argument the fixture engine hands back as its exit code.
    std::u16string commandLine = u"\"" + engine + u"\" 7";
    platform::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    platform::PROCESS_INFORMATION info{};
    ASSERT_TRUE(platform::CreateProcessW(engine.c_str(), commandLine.data(), nullptr, nullptr, platform::FALSE, 0, nullptr,
                                         nullptr, &startup, &info))
        << platform::GetLastError();
    // The wait is bounded at 30 seconds, and the exit code means something only once the process
    // has ended; until then the call reports it as still active.
    EXPECT_EQ(platform::WaitForSingleObject(info.hProcess, 30000), platform::WAIT_OBJECT_0);
    platform::DWORD code = 0;
    EXPECT_TRUE(platform::GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    platform::CloseHandle(info.hThread);
    platform::CloseHandle(info.hProcess);
}

// The test build pins the model's digest in upper case; the staged copy's is lower case.
TEST_F(EnginePlacement, OptionalFilesAreCopiedAndTheReadmeIsNot) {
    standardDepot(true);
    LogCapture log(world);
    std::u16string version;
    EXPECT_TRUE(placeNow(version));
    // The README was in the depot and did not cause a refusal, yet it is missing here: the walk
    // tolerates it and the copy leaves it out.
    EXPECT_EQ(staged(), (std::vector<std::string>{"DirectML.dll", "kova_engine.exe", "models/nr/dfn3_stream.onnx",
                                                  "onnxruntime.dll"}));
    const std::string here = recorded("");
    // Every check ran on the copies.
    const std::vector<std::string> messages = log.messages();
    // The expected line holds the staged path and the digest of the accepting certificate, so it
    // proves both which copy was checked and which signer passed. The engine and the Microsoft
    // library are matched against different certificates.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "release signer accepted \"" + here + "kova_engine.exe\" (leaf SHA-256 " + certDigest("maker-pinned") + ")"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Microsoft signer accepted \"" + here + "DirectML.dll\" (leaf SHA-256 " + certDigest("ms") + ")"),
              messages.end());
}

// Each row builds a depot that must be refused and names the last log line. Some are turned down
// while the folder is listed, before a byte is copied; the others fail a check made on the staged
// copies.
TEST_F(EnginePlacement, RefusedDepotsAndTheirLines) {
    const struct {
        const char* name;
        std::function<void()> make;
        std::string line;   // the last line
        std::string version;  // handed back
        // True asks for an empty staging folder. False makes no claim about what remains there.
        bool nothingCopied;
    } rows[] = {
        {"a log file beside the engine",
         [&] {
             standardDepot(false);
             test::writeFile(world.hostPath(std::string(kEngineDepot) + "\\engine.log"), "x");
         },
         "engine directory has unexpected entry \"engine.log\"", "", true},
        {"another folder",
         [&] {
             standardDepot(false);
             fs::create_directories(world.hostPath(std::string(kEngineDepot) + "\\models\\plugins"));
         },
         "engine directory has unexpected entry \"models\\plugins\"", "", true},
        {"a table name in the wrong folder",
         [&] {
             standardDepot(false);
             // The same name is accepted at the top of the engine folder, so the refusal comes
             // from matching the whole relative path.
             depotFile("onnxruntime.dll", "models\\onnxruntime.dll");
         },
         "engine directory has unexpected entry \"models\\onnxruntime.dll\"", "", true},
        {"a link",
         [&] {
             standardDepot(false);
             fs::create_directories(world.hostPath(std::string(kEngineDepot) + "\\models\\nr"));
             // The link bears a name the table permits and points at a genuine depot file, so
             // being a link is the sole reason left to refuse it.
             fs::create_symlink(world.hostPath(std::string(kEngineDepot) + "\\onnxruntime.dll"),
                                world.hostPath(std::string(kEngineDepot) + "\\models\\nr\\dfn3_stream.onnx"));
         },
         "engine directory has unexpected entry \"models\\nr\\dfn3_stream.onnx\"", "", true},
        {"17 entries",
         [&] {
             standardDepot(true);
             // The standard depot has four entries at the top: three files and the models folder.
             // The 13 files "xa" to "xm" bring that to 17. The listing itself fails, so none of
             // the odd names is reported; the empty name in the line is the engine folder itself.
             for (char c = 'a'; c < 'a' + 13; ++c) {
                 std::string name = kEngineDepot;
                 name += "\\x";
                 name += c;
                 test::writeFile(world.hostPath(name), "x");
             }
         },
         "could not list the depot engine directory \"\"", "", true},
        {"no onnxruntime.dll",
         [&] { depotFile("kova_engine.exe", "kova_engine.exe"); },
         "the depot engine has no onnxruntime.dll", "", true},
        {"a fourth version part",
         [&] {
             standardDepot(false);
             // This engine's version has a nonzero fourth part, which formats as empty text, so
             // the line shows "" where a version would stand.
             depotFile("kova_engine-fourth.exe", "kova_engine.exe");
         },
         "the staged engine is version \"\", not this release's 0.1.9", "", false},
        {"another release",
         [&] {
             standardDepot(false);
             // A well-formed version of the wrong release is refused but still handed back to the
             // caller, unlike the empty one above.
             depotFile("kova_engine-0.2.0.exe", "kova_engine.exe");
         },
         "the staged engine is version \"0.2.0\", not this release's 0.1.9", "0.2.0", false},
        {"a changed model",
         [&] {
             standardDepot(true);
             test::writeFile(world.hostPath(std::string(kEngineDepot) + "\\models\\nr\\dfn3_stream.onnx"), "another model");
         },
         "\"" + std::string(kEngineIncoming) + "\\models\\nr\\dfn3_stream.onnx\" is not the pinned noise-reduction model", "", false},
        {"an engine of another publisher",
         [&] {
             standardDepot(false);
             // A zero from WinVerifyTrust means the signature itself verified, so this engine is
             // turned down for who signed it. The "@" in the line stands for the staging folder's
             // recorded path.
             depotFile("kova_engine-other.exe", "kova_engine.exe");
         },
         "signature gate: REJECTED \"@kova_engine.exe\" (WinVerifyTrust 0x00000000)", "", false},
        {"a Microsoft library of another signer",
         [&] {
             standardDepot(false);
             place(world, storeFixture("gate/ms-short.dll"), std::string(kEngineDepot) + "\\onnxruntime.dll");
         },
         "signature gate: REJECTED \"@onnxruntime.dll\" (WinVerifyTrust 0x00000000)", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both folders start afresh for each row; leftovers from the row before would change the
        // listing or the staged files.
        fs::remove_all(world.hostPath(kEngineDepot));
        ASSERT_TRUE(removeTree(platform::widen(kEngineIncoming)));
        ASSERT_TRUE(createProtectedFolder(platform::widen(kEngineIncoming)));
        row.make();
        LogCapture log(world);
        // A recognisable start value tells a version that was set to empty apart from one that was
        // never written.
        std::u16string version = u"untouched";
        EXPECT_FALSE(placeNow(version));
        // This has to be fatal, since back() on an empty list is undefined.
        ASSERT_FALSE(log.messages().empty());
        std::string line = row.line;
        // Puts the recorded folder, with its closing backslash, in place of the "@".
        // "@kova_engine.exe" becomes the full path of the staged engine; a line without the mark
        // is used as it is.
        if (const std::size_t at = line.find('@'); at != std::string::npos) line = line.substr(0, at) + recorded("") + line.substr(at + 1);
        EXPECT_EQ(log.messages().back(), line);
        // The version is compared when the row names one or when the line speaks of a version. The
        // second condition brings in the fourth-part row, where empty text must have replaced
        // "untouched".
        if (!row.version.empty() || row.line.find("is version") != std::string::npos) {
            EXPECT_EQ(platform::narrow(version), row.version);
        }
        if (row.nothingCopied) {
            EXPECT_TRUE(staged().empty());
        }
    }
}

// No depot file is placed here, so the engine folder does not exist. The refusal must be the only
// line logged.
TEST_F(EnginePlacement, NoDepotFolder) {
    LogCapture log(world);
    std::u16string version;
    EXPECT_FALSE(placeNow(version));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the depot has no engine directory"});
}

// A depot file changed once it has been copied changes nothing: the checks read the copies.
TEST_F(EnginePlacement, ChecksReadTheCopiesNotTheDepot) {
    standardDepot(true);
    const pi::Directory depot = pi::Directory::openAbsolute(platform::widen(kEngineDepot), pi::loadNativeApi());
    std::u16string version;
    ASSERT_TRUE(placeEngine(depot, platform::widen(kEngineIncoming), version));
    // The staged copies stay what was copied whatever the depot becomes.
    test::writeFile(world.hostPath(std::string(kEngineDepot) + "\\models\\nr\\dfn3_stream.onnx"), "changed after the copy");
    // The check runs again on the staged model after the depot's file was overwritten; had the
    // staged file been a link to the depot's, the digest would no longer match. The upper-case
    // lookup finds the same table entry.
    EXPECT_TRUE(checkStagedEngineFile(platform::widen(std::string(kEngineIncoming) + "\\models\\nr\\dfn3_stream.onnx"),
                                      *findEngineFileEntry(u"MODELS\\NR\\DFN3_STREAM.ONNX")));
}

// A lookup ignores case but needs the full path from the engine folder, neither a bare tail nor a
// known name elsewhere. The README has no entry, though a depot that holds it is accepted.
TEST(EngineFileTable, WholePathsInAnyCase) {
    EXPECT_TRUE(findEngineFileEntry(u"KOVA_ENGINE.EXE"));
    EXPECT_EQ(findEngineFileEntry(u"models\\nr\\dfn3_stream.onnx")->kind, EngineFileKind::PinnedModel);
    EXPECT_FALSE(findEngineFileEntry(u"models\\onnxruntime.dll"));
    EXPECT_FALSE(findEngineFileEntry(u"nr\\dfn3_stream.onnx"));
    EXPECT_FALSE(findEngineFileEntry(u"models\\nr\\dfn3_stream.README.md"));
}

TEST(FileVersionText, FourthPartMustBeZero) {
    // Each 32-bit half carries two 16-bit parts, the high word first: 0x00020004 gives 2 and 4,
    // 0x00070000 gives 7 and 0. The zero fourth part is dropped from the text; a nonzero one makes
    // the whole result empty.
    EXPECT_EQ(formatFileVersion(0x00020004, 0x00070000), u"2.4.7");
    EXPECT_EQ(formatFileVersion(0x00020004, 0x00070001), u"");
    EXPECT_EQ(formatFileVersion(0x00000001, 0x00090000), u"0.1.9");
    // The largest value for each of the three shown parts, which proves they are read as unsigned
    // 16-bit numbers.
    EXPECT_EQ(formatFileVersion(0xFFFFFFFF, 0xFFFF0000), u"65535.65535.65535");
}

// Resource-only images with a version block made by hand: its fixed part, then padding.
class FileVersionRead : public test::SimWorldTest {
protected:
    // Builds a DLL that holds nothing but a version resource and returns its Windows path. The
    // signature and the padding are parameters so that a test can spoil one or grow the other.
    std::string image(const std::string& name, std::uint32_t ms, std::uint32_t ls, std::uint32_t signature = 0xFEEF04BD,
                      std::size_t padding = 0) {
        std::string block;
        auto u16 = [&](std::uint16_t v) { block.append(reinterpret_cast<const char*>(&v), 2); };
        auto u32 = [&](std::uint32_t v) { block.append(reinterpret_cast<const char*>(&v), 4); };
        // The length counts 6 bytes of header, 32 for the key with its terminator, 2 to reach a
        // 32-bit boundary and 52 for the fixed part: 92 in all, before any padding.
        u16(92);
        u16(52);
        u16(0);
        for (char c : std::string("VS_VERSION_INFO")) u16(static_cast<std::uint16_t>(c));
        u16(0);
        u16(0);  // to a 32-bit boundary
        // Thirteen 32-bit values make up the 52 bytes announced in the header. The version pair
        // appears twice, as file version and as product version.
        for (std::uint32_t v : {signature, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u}) u32(v);
        block.append(padding, '\0');
        const std::string work = world.root() + "/res-" + name;
        fs::create_directories(work);
        test::writeFile(work + "/block.bin", block);
        // Resource type 16 is the version type. Naming it by number with a raw file makes windres
        // embed the bytes as they are, so malformed blocks survive the build.
        test::writeFile(work + "/version.rc", "1 16 \"" + work + "/block.bin\"\n");
        const std::string out = world.hostPath("C:\\images\\" + name);
        fs::create_directories(fs::path(out).parent_path());
        // An entry point of 0 lets the linker make a DLL from the resource object alone, with no
        // code in it.
        const std::string command = "x86_64-w64-mingw32-windres --preprocessor=cpp -i '" + work + "/version.rc' -o '" + work +
                                    "/version.o' && x86_64-w64-mingw32-ld --dll -e 0 -o '" + out + "' '" + work + "/version.o'";
        // If the tools fail, the path is returned all the same and reading it would give empty
        // text, just what some rows expect. This check is what reports the broken build.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return "C:\\images\\" + name;
    }
};

TEST_F(FileVersionRead, UsableBlocksOnly) {
    const struct {
        std::string path;
        const char16_t* version;
    } rows[] = {
        {image("a.dll", 0x00020004, 0x00070000), u"2.4.7"},
        {image("b.dll", 0x00020004, 0x00070001), u""},
        {image("c.dll", 0x00020004, 0x00070000, 0xFEEF04BC), u""},
        // A block just at 1 MiB is still read; one byte more is not.
        {image("d.dll", 0x00020004, 0x00070000, 0xFEEF04BD, 1048576 - 92), u"2.4.7"},
        {image("e.dll", 0x00020004, 0x00070000, 0xFEEF04BD, 1048576 - 92 + 1), u""},
        {"C:\\images\\missing.dll", u""},
    };
    // The images were built while the table was being filled in. The padded pair totals 1048576
    // and 1048577 bytes, one on either side of the limit; a missing file reads as empty text, just
    // like an unusable block.
    for (const auto& row : rows) EXPECT_EQ(readFileVersion(platform::widen(row.path)), row.version) << row.path;
    // A program without any resource.
    place(world, test::simTool("exit_with"), "C:\\images\\plain.exe");
    EXPECT_EQ(readFileVersion(u"C:\\images\\plain.exe"), u"");
}

}  // namespace
}  // namespace kova::steam_setup
