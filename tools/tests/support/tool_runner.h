// Running the built locator command from the tests as a user would: arguments in, exit status,
// standard output and standard error out, standard input from /dev/null unless given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out, err;
    long peakKiB = 0;    // the program's largest resident size
    bool hung = false;   // it had not ended after the guard's time and was killed
};

// How long a program may run before the runner takes it for hung and kills it: a guard against
// a test waiting forever, far beyond what any run here takes.
constexpr int kHangGuardSeconds = 60;

ToolResult RunLocator(const std::vector<std::string>& args, const std::string& input = "");
// Any other program, the same way: standard input from `input`, both outputs captured.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "");

// A folder under the system's temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);
std::string SourcePath(const std::string& relative);  // inside the source tree

// The number of lines of a text (a last line without a newline counts).
int LineCount(const std::string& text);

// A target profile whose area 4 holds the example only when the device's data records there are
// deleted (area mode 4 through areaSelect).
extern const char kTightAreaFourProfile[];
