// A fresh stand-in world per test: its own folder laid out as every world is (a fresh
// Windows profile), its environment and session.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kova::test {

// The world's CLAP folder, as a drive path.
constexpr const char* kWorldClapDir = "C:\\Program Files\\Common Files\\CLAP";

class SimWorld {
public:
    SimWorld();   // creates the world folder and points this process's KOVA_SIM_ROOT at it
    // The same, with the world's folder made in `hostFolder` instead of TMPDIR (which the
    // world's programs keep as theirs).
    explicit SimWorld(const std::string& hostFolder);
    ~SimWorld();  // removes it (kept when KOVA_KEEP_WORLDS is set)
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    const std::string& root() const { return root_; }
    // Host path of a Windows drive path, e.g. hostPath("C:\\Users\\user\\AppData\\Local\\KOVA").
    std::string hostPath(const std::string& windowsPath) const;
    // Host path of %LOCALAPPDATA%\KOVA (created).
    std::string kovaDataDir() const;
    // The environment a child process of this world gets (KOVA_SIM_ROOT, the world's standard
    // variables, KOVA_SIM_SESSION, PATH ...).
    std::map<std::string, std::string> childEnvironment() const;

    static constexpr const char* kLocalAppData = "C:\\Users\\user\\AppData\\Local";

private:
    std::string root_;
};

// A folder of this machine's memory file system for worlds of tens of thousands of folders,
// TMPDIR when there is none: on a disk mounted with discard every folder's removal waits for
// the disk, seconds of waits for such a tree that another load on the disk makes minutes.
std::string memoryHostFolder();

// Test fixture owning a SimWorld.
class SimWorldTest : public ::testing::Test {
protected:
    SimWorld world;
};

struct ChildResult {
    bool started = false;
    bool exited = false;      // ended on its own (not killed by a signal from us)
    int signal = 0;           // the signal that ended it, if any
    unsigned exitCode = 0;    // full 32-bit code from the exit record, else the status byte
    bool hadExitRecord = false;
    std::string out;          // standard output and standard error together
    // With ChildOptions::separateStreams: each stream on its own (`out` is then the two
    // one after the other, standard output first).
    std::string stdoutText;
    std::string stderrText;
};

struct ChildOptions {
    std::map<std::string, std::string> env;  // added to / overriding the world's environment
    std::string stdinText;                   // written to the child's stdin, then closed
    bool closeStdin = true;                  // close stdin after writing stdinText
    int timeoutMs = 30000;                   // killed with SIGKILL after this
    unsigned runAsUid = 0;                   // when set: runs as this uid (and gid of the same number)
    bool separateStreams = false;            // standard error on a pipe of its own
};

// Runs `program` with `args` inside `world` and waits for it.
ChildResult runChild(const SimWorld& world, const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {});

// A running child the test controls.
class Child {
public:
    Child(const SimWorld& world, const std::string& program, const std::vector<std::string>& args,
          const ChildOptions& options = {});
    ~Child();  // kills and reaps it when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    bool running();
    void writeStdin(const std::string& text);
    void closeStdin();
    // Output so far (non-blocking drain).
    const std::string& output();
    // Waits until `needle` appears in the output or the time runs out.
    bool waitForOutput(const std::string& needle, int timeoutMs);
    ChildResult wait(int timeoutMs = 30000);
    void kill(int signal);

private:
    void drain(int timeoutMs);
    int pid_ = -1;
    int stdinFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;  // with separateStreams
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    ChildResult result_;
};

// Paths of the built programs, from the build's compile definitions.
// The engine's control pipe, as tools and the pipe client take it.
inline const std::string kEnginePipe = "\\\\.\\pipe\\KovaAudioEngine";
std::string productEngine();
std::string devEngine();
std::string simTool(const std::string& name);  // "$BUILD/bin/sim/<name>"

// Sets the world's stand-in audio service up with one output, `speakersId`, the default
// render endpoint for every role. False (the test failed with the tool's output) otherwise.
bool addDefaultSpeakers(const SimWorld& world, const std::string& speakersId);

std::string readFile(const std::string& hostPath);
void writeFile(const std::string& hostPath, const std::string& content);
bool fileExists(const std::string& hostPath);
std::vector<std::string> listDir(const std::string& hostPath);

}  // namespace kova::test
