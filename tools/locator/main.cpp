// The locator command: `run` plays the configuration tool around liblocator, `inspect` checks
// the two download images and draws their memory map, `make-fud` builds an object file from a
// JSON description.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace tool {

// Routes the first argument to one of three command functions and returns that function's result
// as the exit status. ParseOptions sorts a command's arguments into the flags, values and
// positional lists of an Options, and Has and Value then look names up there. A parse failure
// comes back as false with its text in `error`, which a command can print through Complain.
void Complain(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "locator %s: %s\n", command.c_str(), message.c_str());
}

// True for a bare flag and also for an option stored with a value, even an empty one.
bool Options::Has(const std::string& name) const {
    for (const auto& f : flags)
        if (f == name) return true;
    return Value(name) != nullptr;
}

const std::string* Options::Value(const std::string& name) const {
    // The search runs to the end so that the last of repeated options wins: `--store a --store b`
    // gives b. The pointer refers into `values`, so changing that list can invalidate it.
    const std::string* found = nullptr;
    for (const auto& [k, v] : values)
        if (k == name) found = &v;
    return found;
}

bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, Options* out, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone `--` or a single-dash word such as `-x` counts as positional.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out->positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        bool inlineValue = false;
        // Only the first `=` splits, so `--map=a=b.svg` gives the name `map` and the value
        // `a=b.svg`.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        bool isFlag = false, isValued = false;
        for (const auto& f : flags) isFlag = isFlag || f == name;
        for (const auto& v : valued) isValued = isValued || v == name;
        if (isFlag) {
            if (inlineValue) {
                *error = "--" + name + " takes no value";
                return false;
            }
            out->flags.push_back(name);
        } else if (isValued) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    *error = "--" + name + " needs a value";
                    return false;
                }
                // Advancing `i` consumes the next argument whatever it looks like: `--store
                // --json` stores `--json` as the value.
                value = args[++i];
            }
            out->values.emplace_back(name, value);
        } else {
            *error = "unknown option --" + name;
            return false;
        }
    }
    return true;
}

}  // namespace tool

namespace {

const char kUsage[] =
    "usage: locator run BASE --profile FILE --bp-info TEXT --fw-info TEXT [--store DIR]\n"
    "                  [--area-mode 2|4|8|12] [--area4-reserve N] [--area8-reserve N]\n"
    "                  [--delete-records 4|8|12|none] [--json]\n"
    "       locator inspect BASE [--json] [--map FILE.svg] [--profile FILE]\n"
    "       locator make-fud DESCRIPTION.json [--output FILE.FUD]\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? tool::kExitUsage : 0;
    }
    std::string command = argv[1];
    // At least two arguments exist here, so the range is valid and may be empty.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "run") return tool::RunCommand(args);
    if (command == "inspect") return tool::InspectCommand(args);
    if (command == "make-fud") return tool::MakeFudCommand(args);
    std::fprintf(stderr, "locator: unknown command \"%s\" (run, inspect or make-fud)\n%s", command.c_str(), kUsage);
    return tool::kExitUsage;
}
