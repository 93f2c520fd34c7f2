// Spawns the command with its output sent to files in a scratch folder, so that large outputs
// never block on a full pipe.
#include "tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Runs a program to its end and collects what it left behind, with small file helpers around that.
// RunProgram keeps standard input, output and error as files in a ScratchDir, starts the child,
// polls until it ends or the hang guard fires, and reads both outputs back before the folder goes
// away. RunLocator does the same with the built command. The child gets this process's environment
// through environ.
extern char** environ;

ToolResult RunLocator(const std::vector<std::string>& args, const std::string& input) {
    return RunProgram(LOCATOR_COMMAND, args, input);
}

ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    ScratchDir io;
    WriteText(io.file("in"), input);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must be complete first: a later insert
    // could move them.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, io.file("in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program has to be a path.
    int rc = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
    int status = 0;
    struct rusage usage {};
    ToolResult r;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which lets the loop watch the clock.
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(kHangGuardSeconds)) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child and fills status and usage.
            wait4(pid, &status, 0, &usage);
            r.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.peakKiB = usage.ru_maxrss;
    // A child ended by a signal, the guard's SIGKILL included, gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(io.file("out"));
    r.err = ReadText(io.file("err"));
    return r;
}

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "locator-tool-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty; Exists tells the two apart.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, {text.begin(), text.end()}); }

std::string ReadText(const std::string& path) {
    auto b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string SourcePath(const std::string& relative) { return std::string(LOCATOR_SOURCE_DIR) + "/" + relative; }

int LineCount(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    // The text a, newline, b counts 1 + 1 = 2; an empty text counts 0.
    return n + (!text.empty() && text.back() != '\n');
}

const char kTightAreaFourProfile[] = R"(
[memory]
memoryTop = 0x180000
area4End = 0x10000
area8End = 0x3000
area4Records = 0xE000
area8Records = 0x800
area4Align = 0x200
area8Align = 0x100
sectionLimit = 1
areaSelect = 4
)";
