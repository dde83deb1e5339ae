// The elevated launch stand-in and the CSIDL folders.
#include "kova/platform/shell/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Fixture whose updater.exe is really a shell script, so a launch shows itself through files on
// the host. The arguments go to outPath, the KOVA_SIM_TOKEN value to outPath.token and the working
// directory to outPath.cwd. A missing outPath therefore means that nothing ran.
class ShellExecute : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\bin", nullptr));
        outPath = world.hostPath("C:\\bin\\args.out");
        const std::string script = world.hostPath("C:\\bin\\updater.exe");
        // The script ends each argument with a NUL, so an argument that holds spaces can be told
        // from two arguments. The redirection covers the whole loop, which creates the file even
        // when there are no arguments.
        test::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + outPath +
                                    "'\nprintf '%s' \"$KOVA_SIM_TOKEN\" > '" + outPath + ".token'\npwd > '" + outPath + ".cwd'\n");
        // request() names this folder as the working directory. A launch into a folder that is not
        // there fails with ERROR_PATH_NOT_FOUND, as the last test shows.
        std::filesystem::create_directories(world.hostPath("C:\\Program Files\\KOVA"));
        // owner_all includes the execute bit, without which the host would refuse to run the
        // script.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The policy is a file in the simulated world and stays there for later calls. A case that
    // needs no policy has to run before the first call of this method.
    void setConsent(const std::string& word) {
        std::filesystem::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/elevation-consent", word + "\n");
    }
    // Builds the launch request the tests share. The structure keeps the verb and file pointers as
    // given, so the strings must outlive it; the callers pass literals.
    static SHELLEXECUTEINFOW request(LPCWSTR verb, LPCWSTR file) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // The three flags are 0x100, 0x400 and 0x40, together the 0x540 that the log is expected
        // to show. SEE_MASK_NOCLOSEPROCESS asks for the process handle in hProcess, and the caller
        // must close it.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = verb;
        info.lpFile = file;
        // One command line string. The quotes keep the folder together, so the program receives
        // two arguments.
        info.lpParameters = u"recover \"C:\\Program Files\\KOVA\"";
        info.lpDirectory = u"C:\\Program Files\\KOVA";
        info.nShow = SW_SHOWNORMAL;
        return info;
    }
    std::string shellLog() const { return test::readFile(world.root() + "/log/shell.log"); }
    std::string outPath;
};

TEST_F(ShellExecute, ConsentPolicyDecidesAndEveryCallIsLogged) {
    struct Case {
        const char* policy;  // nullptr: no policy file
        LPCWSTR verb;
        LPCWSTR file;
        BOOL result;
        DWORD error;
    };
    // The order matters. The case without a policy comes first because the policy file outlives
    // its case, and the successful launch comes last because its output would break the check that
    // refused cases leave no outPath.
    const Case cases[] = {
        {nullptr, u"runas", u"C:\\bin\\updater.exe", FALSE, ERROR_CANCELLED},
        {"decline", u"runas", u"C:\\bin\\updater.exe", FALSE, ERROR_CANCELLED},
        {"accept", u"open", u"C:\\bin\\updater.exe", FALSE, ERROR_NO_ASSOCIATION},
        {"accept", u"runas", u"C:\\bin\\missing.exe", FALSE, ERROR_FILE_NOT_FOUND},
        {"error=1155", u"runas", u"C:\\bin\\updater.exe", FALSE, 1155},
        {"accept", u"runas", u"C:\\bin\\updater.exe", TRUE, ERROR_SUCCESS},
    };
    std::string expectedLog;
    for (const Case& c : cases) {
        if (c.policy) setConsent(c.policy);
        SHELLEXECUTEINFOW info = request(c.verb, c.file);
        // Clears the error left by the case before, so that ERROR_SUCCESS can be expected and a
        // stale code cannot pass for a new one.
        SetLastError(0);
        EXPECT_EQ(ShellExecuteExW(&info), c.result) << narrow(c.verb) << " " << (c.policy ? c.policy : "-");
        EXPECT_EQ(GetLastError(), c.error);
        // The log line holds verb, file, parameters, folder, show command and mask, split by tabs.
        // It is added before the result is looked at, since refused calls are logged as well.
        expectedLog += narrow(c.verb) + "\t" + narrow(c.file) +
                       "\trecover \"C:\\Program Files\\KOVA\"\tC:\\Program Files\\KOVA\t1\t0x540\n";
        if (c.result) {
            ASSERT_NE(info.hProcess, nullptr);
            // The script writes its files while it runs, so they are read after the process has
            // ended.
            EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
            CloseHandle(info.hProcess);
            // The length is given because the literal contains NULs: 7 letters and a NUL, then 21
            // characters and a NUL, make 30.
            EXPECT_EQ(test::readFile(outPath), std::string("recover\0C:\\Program Files\\KOVA\0", 30));
            // Started elevated, in the folder asked for.
            EXPECT_NE(test::readFile(outPath + ".token").find("elevated"), std::string::npos);
            EXPECT_EQ(test::readFile(outPath + ".cwd"), world.hostPath("C:\\Program Files\\KOVA") + "\n");
        } else {
            EXPECT_EQ(info.hProcess, nullptr);
            EXPECT_FALSE(std::filesystem::exists(outPath));
        }
    }
    EXPECT_EQ(shellLog(), expectedLog);

    SHELLEXECUTEINFOW wrongSize = request(u"runas", u"C:\\bin\\updater.exe");
    // A cbSize that does not match the structure is refused before consent matters; the policy
    // still says accept here. This call comes after the log comparison, which therefore does not
    // cover it.
    wrongSize.cbSize = 8;
    EXPECT_FALSE(ShellExecuteExW(&wrongSize));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ShellExecute, CsidlFolders) {
    char16_t path[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files");
    // The create flag is combined with the folder id. The call must both return the path and leave
    // the directory in place, which the host-side check below confirms.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
    EXPECT_EQ(narrow(path), test::SimWorld::kLocalAppData);
    EXPECT_TRUE(std::filesystem::is_directory(world.hostPath(test::SimWorld::kLocalAppData)));
    // An unsupported folder id and, in the next call, a type other than SHGFP_TYPE_CURRENT (0)
    // both give E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 1, path), E_INVALIDARG);
    // A null value deletes the variable. The local folder then has no source and fails with
    // E_FAIL, while the common folder still resolves.
    ASSERT_TRUE(SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), E_FAIL);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\ProgramData");
}

TEST_F(ShellExecute, LocalSystemHasItsProfilesFolder) {
    // The token decides, not the environment.
    ::setenv("KOVA_SIM_TOKEN", "system", 1);
    char16_t path[MAX_PATH] = {};
    // Both answers are stored and checked after the variable is removed. A failing ASSERT returns
    // at once and would otherwise leave the system token set for later tests.
    const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path);
    const bool system = standInTokenIsLocalSystem();
    ::unsetenv("KOVA_SIM_TOKEN");
    EXPECT_TRUE(system);
    ASSERT_EQ(result, S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local");
    // With the variable gone the answer changes back, so the token is read anew and not
    // remembered.
    EXPECT_FALSE(standInTokenIsLocalSystem());
}

TEST_F(ShellExecute, OpenRecordsFoldersAndWebAddressesWithoutRunningAnything) {
    struct Case {
        LPCWSTR file;
        BOOL result;
        DWORD error;
    };
    // A folder and a web address open. A path that does not exist and a program without an
    // administrator manifest are refused, each with its own error.
    const Case cases[] = {
        {u"C:\\bin", TRUE, ERROR_SUCCESS},
        {u"https://www.kova-test.example/support", TRUE, ERROR_SUCCESS},
        {u"C:\\no\\such\\folder", FALSE, ERROR_FILE_NOT_FOUND},
        {u"C:\\bin\\updater.exe", FALSE, ERROR_NO_ASSOCIATION},
    };
    std::string expectedLog;
    for (const Case& c : cases) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpVerb = u"open";
        info.lpFile = c.file;
        info.nShow = SW_SHOWNORMAL;
        SetLastError(0);
        EXPECT_EQ(ShellExecuteExW(&info), c.result) << narrow(c.file);
        EXPECT_EQ(GetLastError(), c.error) << narrow(c.file);
        // Parameters and folder were left null and appear as empty columns. The mask is zero, so
        // the line ends in 0x0.
        expectedLog += "open\t" + narrow(c.file) + "\t\t\t1\t0x0\n";
    }
    EXPECT_EQ(shellLog(), expectedLog);
    EXPECT_FALSE(std::filesystem::exists(outPath)) << "nothing ran";

    std::filesystem::create_directories(world.root() + "/policy");
    // The same folder opened successfully above, so the failure now comes from this policy file
    // alone.
    test::writeFile(world.root() + "/policy/shell-open", "fail\n");
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = u"open";
    info.lpFile = u"C:\\bin";
    EXPECT_EQ(ShellExecuteExW(&info), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
}

// The stand-in setup helper with a manifest that requires administrators, at `windowsPath`.
bool placeAdministratorProgram(const test::SimWorld& world, const std::string& windowsPath) {
    const std::string work = world.root() + "/fixtures";
    std::filesystem::create_directories(work);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before the script below reads it.
    std::ofstream(work + "/admin.manifest")
        << "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><trustInfo "
           "xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges><requestedExecutionLevel "
           "level=\"requireAdministrator\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>\n";
    std::ofstream(work + "/admin.rc") << "1 24 \"" << work << "/admin.manifest\"\n";
    const std::string host = world.hostPath(windowsPath);
    // Works on a copy, so the manifest is added to the program inside the world and the built tool
    // stays as it was.
    std::filesystem::copy_file(test::simTool("user_setup_stub"), host, std::filesystem::copy_options::overwrite_existing);
    // True when the script exits with zero. Its output is discarded, so a failure shows up just as
    // the caller's failed ASSERT.
    return std::system((test::sourceTreeDir() + "/steam_bridge/add_version_resource.sh '" + work + "/admin.rc' '" + host +
                        "' '" + work + "' >/dev/null 2>&1")
                           .c_str()) == 0;
}

TEST_F(ShellExecute, OpenOfAProgramThatRequiresAdministratorsRaisesThePrompt) {
    ASSERT_TRUE(placeAdministratorProgram(world, "C:\\bin\\setup.exe"));
    std::filesystem::create_directories(world.hostPath("C:\\Program Files\\KOVA"));
    std::filesystem::create_directories(world.root() + "/user_setup");
    // The stub is told to exit with a code that needs all 32 bits. A host exit status keeps 8 bits
    // and would turn it into 5, so the check below proves that the full value comes back.
    test::writeFile(world.root() + "/user_setup/exit-code", "3221225477");
    const std::string runs = world.root() + "/user_setup/runs.log";
    struct Case {
        const char* policy;
        BOOL result;
        DWORD error;
    };
    // Accept comes last because it creates runs.log, which the refused cases expect to be absent.
    const Case cases[] = {{nullptr, FALSE, ERROR_CANCELLED}, {"decline", FALSE, ERROR_CANCELLED}, {"accept", TRUE, ERROR_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "no policy");
        if (c.policy) setConsent(c.policy);
        // The verb is open, not runas: the manifest in the program is what brings up the consent
        // decision.
        SHELLEXECUTEINFOW info = request(u"open", u"C:\\bin\\setup.exe");
        info.lpParameters = u"repair";
        info.nShow = SW_HIDE;
        SetLastError(0);
        EXPECT_EQ(ShellExecuteExW(&info), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        if (!c.result) {
            EXPECT_EQ(info.hProcess, nullptr);
            EXPECT_FALSE(std::filesystem::exists(runs));
            continue;
        }
        ASSERT_NE(info.hProcess, nullptr);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        EXPECT_EQ(code, 3221225477u);
        CloseHandle(info.hProcess);
        // canonical() resolves links in the path of the world, to match a working directory
        // reported without them. SW_HIDE arrives as show=0.
        EXPECT_EQ(test::readFile(runs), "args=repair\tcwd=" + std::filesystem::canonical(world.hostPath("C:\\Program Files\\KOVA")).string() +
                                            "\televated=1\tshow=0\n");
    }
    // A folder that is not there starts nothing.
    std::filesystem::remove(runs);
    // The policy still says accept, so this refusal is due to the folder. The log of the accepted
    // run was removed first, so a new one would betray a start.
    SHELLEXECUTEINFOW info = request(u"open", u"C:\\bin\\setup.exe");
    info.lpDirectory = u"C:\\no\\such\\folder";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(runs));
}

}  // namespace
}  // namespace kova::platform
