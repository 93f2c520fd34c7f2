// The locator command: `run` plays the configuration tool around liblocator, `inspect` checks
// the two download images and draws their memory map, `make-fud` builds an object file from a
// JSON description.
#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "input_file.h"

namespace tool {

void Complain(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "locator %s: %s\n", command.c_str(), message.c_str());
}

// Returns a hint when the base ends in one of the extensions in any letter case, else an empty
// string. The extensions must be given in upper case, since only the base's tail is converted. For
// "demo.run" and ".RUN" the tail matches and the hint suggests "demo".
std::string BaseNameHint(const std::string& base, const std::string& command, const std::vector<std::string>& extensions) {
    for (const std::string& ext : extensions) {
        // The base must be longer than the extension, so that a stem remains to suggest.
        if (base.size() <= ext.size()) continue;
        std::string tail = base.substr(base.size() - ext.size());
        bool same = true;
        // toupper is defined only for unsigned char values and EOF; a plain char above 127 could
        // be negative.
        for (size_t i = 0; i < ext.size(); ++i) same = same && std::toupper((unsigned char)tail[i]) == ext[i];
        // A project may really be called "demo.run": if demo.run.FUD or demo.run.RUN exists, the
        // name is taken as a proper base.
        if (!same || PathExists(base + ".FUD") || PathExists(base + ".RUN")) continue;
        const std::string stem = base.substr(0, base.size() - ext.size());
        return base + " names a file of the project; give the base path without the extension: locator " + command +
               " " + stem;
    }
    return "";
}

// True for a flag and also for an option that was given with a value.
bool Options::Has(const std::string& name) const {
    for (const auto& f : flags)
        if (f == name) return true;
    return Value(name) != nullptr;
}

// The last occurrence wins: with --map a --map b the result is b. The pointer leads into `values`,
// so it holds only while the options live and are not added to.
const std::string* Options::Value(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : values)
        if (k == name) found = &v;
    return found;
}

bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flags, Options* out, std::string* error) {
    // getopt_long wants a C argument vector whose first entry is the program's name, and an
    // option table that ends in a row of zeros. Every option gets its index as its value.
    std::vector<std::string> names;
    std::vector<option> table;
    // The order matters: valued options come first, so an index below valued.size() identifies one
    // later. "help" is known here too, though Main answers --help before a subcommand parses its
    // options.
    for (const auto& v : valued) names.push_back(v);
    for (const auto& f : flags) names.push_back(f);
    names.push_back("help");
    // The table keeps pointers into the strings of `names`, so `names` must be complete before
    // this loop and stay untouched after it. Codes from 1000 up cannot collide with the characters
    // or the 1 that getopt_long returns.
    for (size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i].c_str(), i < valued.size() ? required_argument : no_argument, nullptr, int(1000 + i)});
    table.push_back({nullptr, 0, nullptr, 0});
    std::vector<std::string> storage{"locator"};
    for (const auto& a : args) storage.push_back(a);
    // The pointers lead into `storage`, a writable copy of the arguments, which must not grow once
    // they are taken.
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Keeps getopt_long from printing its own messages; the texts below go to the caller through
    // *error.
    opterr = 0;
    optind = 0;  // 0 starts getopt afresh, forgetting any earlier scan
    const int argc = int(argv.size() - 1);
    for (;;) {
        int longIndex = -1;
        // The leading '-' makes positional arguments come back in place as code 1, so options may
        // follow the base path. The ':' makes a missing value return ':' instead of '?'.
        int c = getopt_long(argc, argv.data(), "-:", table.data(), &longIndex);
        if (c == -1) break;
        if (c == 1) {  // a positional argument, in its place
            out->positional.push_back(optarg);
            continue;
        }
        // For a long option optind has already moved past the offending word, so that word is one
        // before it. "--json=1" gives the bare name "--json".
        std::string offending = optind >= 1 && optind <= argc ? argv[size_t(optind - 1)] : "";
        std::string bare = offending.substr(0, offending.find('='));
        if (c == ':') {
            *error = bare + " needs a value";
            return false;
        }
        // '?' stands for an unknown option as well as a flag that was given a value; a known name
        // followed by '=' tells the second case.
        if (c == '?') {
            for (const auto& f : names)
                if (bare == "--" + f && offending.find('=') != std::string::npos) {
                    *error = bare + " takes no value";
                    return false;
                }
            *error = "unknown option " + (bare.rfind("--", 0) == 0 ? bare : offending);
            return false;
        }
        // With valued {map, profile} and flags {json}, json has code 1002 and index 2. That is not
        // below 2, so it is recorded as a flag.
        size_t index = size_t(c - 1000);
        if (index < valued.size()) out->values.emplace_back(names[index], optarg ? optarg : "");
        else out->flags.push_back(names[index]);
    }
    // Whatever follows a "--" is left unscanned by getopt_long and is taken as positional, even if
    // it starts with a dash.
    for (int i = optind; i < argc; ++i) out->positional.push_back(argv[size_t(i)]);
    return true;
}

}  // namespace tool

namespace {

// LOCATOR_VERSION is the project's version, given by the build.
const char kVersion[] = "locator " LOCATOR_VERSION " (image locator interface version 3000)";

const char kRunUsage[] =
    "usage: locator run BASE --profile FILE --bp-info TEXT --fw-info TEXT [--store DIR]\n"
    "                  [--area-mode 2|4|8|12] [--area4-reserve N] [--area8-reserve N]\n"
    "                  [--delete-records 4|8|12|none] [--json]\n"
    "  Locates BASE.FUD into BASE.RUN and BASE.AWS as the configuration tool does, then shows the\n"
    "  result words, the use of each memory region and the section table, or the message of a\n"
    "  failure and its cause.\n";
const char kInspectUsage[] =
    "usage: locator inspect BASE [--json] [--map FILE.svg] [--profile FILE]\n"
    "  Checks BASE.RUN and BASE.AWS against each other and themselves, prints their tails and\n"
    "  section table, and draws the memory map on request.\n";
const char kMakeFudUsage[] =
    "usage: locator make-fud DESCRIPTION.json [--output FILE.FUD]\n"
    "  Builds an object file from a JSON description (see the README), and the names sidecar\n"
    "  FILE.names.json beside it.\n";

struct Subcommand {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};
// Find, the full usage and the per-command help work from this table. The messages for an unknown
// subcommand spell the names out, so a new entry must be added there too.
const Subcommand kSubcommands[] = {
    {"run", tool::RunCommand, kRunUsage},
    {"inspect", tool::InspectCommand, kInspectUsage},
    {"make-fud", tool::MakeFudCommand, kMakeFudUsage},
};

// Exact match only; null when there is none, which the callers turn into a usage error.
const Subcommand* Find(const std::string& name) {
    for (const Subcommand& s : kSubcommands)
        if (name == s.name) return &s;
    return nullptr;
}

// Help that was asked for goes to stdout; usage shown because of a wrong call goes to stderr, away
// from any piped output.
void PrintUsage(std::FILE* out) {
    std::fputs("usage: locator SUBCOMMAND ... (locator help SUBCOMMAND for its options)\n", out);
    for (const Subcommand& s : kSubcommands) std::fputs(s.usage, out);
    std::fputs("       locator --version | --help | help SUBCOMMAND\n", out);
}

int Main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return tool::kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("%s\n", kVersion);
        return 0;
    }
    if (first == "help") {
        if (argc == 2) {
            PrintUsage(stdout);
            return 0;
        }
        if (const Subcommand* s = Find(argv[2])) {
            std::fputs(s->usage, stdout);
            return 0;
        }
        std::fprintf(stderr, "locator help: unknown subcommand \"%s\" (run, inspect or make-fud)\n", argv[2]);
        return tool::kExitUsage;
    }
    const Subcommand* s = Find(first);
    if (!s) {
        std::fprintf(stderr, "locator: unknown subcommand \"%s\" (run, inspect or make-fud; locator --help)\n",
                     first.c_str());
        return tool::kExitUsage;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Looked for before the subcommand parses anything, so --help works even beside missing or
    // wrong options, and nothing is read or written.
    for (const std::string& a : args)
        if (a == "--help") {
            std::fputs(s->usage, stdout);
            return 0;
        }
    return s->run(args);
}

}  // namespace

int main(int argc, char** argv) {
    // Every failure the command foresees is reported in its own words; anything else (memory
    // running out, say) still ends in one line and a status of its own, never in an abort.
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc&) {
        // bad_alloc is caught ahead of its base class std::exception, and the fixed text needs no
        // string to be built while memory is short.
        std::fprintf(stderr, "locator: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "locator: unexpected failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "locator: unexpected failure\n");
    }
    // Reached only from one of the handlers, since a normal run returns inside the try.
    return tool::kExitInternal;
}
