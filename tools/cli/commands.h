// The three subcommands of the locator command, each taking the arguments after its name.
// Each returns the process's exit status (see the README for their meaning).
#pragma once
#include <string>
#include <vector>

namespace tool {

// Exit statuses of the command's own failures; `run` otherwise exits with LocaterStart's result
// and `inspect` with 1 for an inconsistent image.
constexpr int kExitUsage = 64;  // the command line is wrong
constexpr int kExitInput = 65;  // an input file is missing, unreadable or malformed, or an output cannot be written
constexpr int kExitInternal = 70;  // a failure the command did not foresee (out of memory, say)

int RunCommand(const std::vector<std::string>& args);
int InspectCommand(const std::vector<std::string>& args);
int MakeFudCommand(const std::vector<std::string>& args);

// When `base` ends in one of `extensions` (any case) and no such file exists with the extension
// added once more, the user gave a file name where the base path belongs: the hint to drop it.
// "" otherwise.
std::string BaseNameHint(const std::string& base, const std::string& command, const std::vector<std::string>& extensions);

// Prints "locator <command>: <message>" as one line on standard error.
void Complain(const std::string& command, const std::string& message);

// Splits "--name=value" and "--name value" options with getopt_long; positional arguments go to
// `positional`, in order. `flags` take no value; --help is known everywhere. Returns false with
// *error on an unknown option, a missing value or a value given to a flag.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> values;  // in order; later ones win
    std::vector<std::string> flags;
    bool Has(const std::string& name) const;
    const std::string* Value(const std::string& name) const;
};
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, Options* out, std::string* error);

}  // namespace tool
