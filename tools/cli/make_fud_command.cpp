// `locator make-fud`: description in, object file out. The file is written through a temporary
// file and a rename, so a refused description or a failed write leaves any earlier file intact.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "fud_description.h"
#include "names_sidecar.h"
#include "project_builder.h"

namespace tool {

namespace {

// What makes the locator refuse a project whose object file is itself well formed.
std::vector<std::string> LocateWarnings(const fudbuild::Project& project) {
    std::vector<std::string> warnings;
    bool typeOne = false, fixups = false, lead = false;
    for (size_t i = 0; i < project.segments.size(); ++i) {
        const fudbuild::Segment& s = project.segments[i];
        typeOne = typeOne || s.type == 1;
        fixups = fixups || !s.fixups.empty();
        lead = lead || s.type == 5;
        if (!lead && s.type >= 6 && s.type <= 8)
            warnings.push_back("segments[" + std::to_string(i) + "] (\"" + s.name + "\") has type " +
                               std::to_string(s.type) + " before any type-5 segment: the locator refuses such a section "
                               "(stage 17, code 24)");
    }
    if (!typeOne)
        warnings.push_back("no segment of type 1: the locator refuses a project without one (stage 16, code 8)");
    if (!fixups)
        warnings.push_back("no fix-up record: the locator cannot hold an empty fix-up table (stage 29, code 61)");
    return warnings;
}

}  // namespace

int MakeFudCommand(const std::vector<std::string>& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args, {"output"}, {}, &o, &error) || o.positional.size() != 1) {
        Complain("make-fud", error.empty() ? "expected one description file: locator make-fud DESCRIPTION.json [--output FILE.FUD]" : error);
        return kExitUsage;
    }
    const std::string& description = o.positional[0];
    std::string output;
    if (const std::string* v = o.Value("output")) {
        output = *v;
    } else {
        size_t dot = description.find_last_of('.');
        size_t slash = description.find_last_of('/');
        output = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? description.substr(0, dot)
                                                                                         : description) + ".FUD";
    }
    if (output.empty()) {
        Complain("make-fud", "--output is empty");
        return kExitUsage;
    }
    fudbuild::Project project;
    if (!LoadFudDescription(description, &project, &error)) {
        Complain("make-fud", error);
        return kExitInput;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = fudbuild::BuildObjectFile(project);
    } catch (const std::exception& e) {
        // The description passed its own checks but the file would still not fit the format
        // (its fix-up records, say, push an offset past 32 bits).
        Complain("make-fud", description + ": cannot be laid out as an object file: " + e.what());
        return kExitInput;
    }
    if (!fudbuild::WriteFileAtomically(output, bytes, &error)) {
        Complain("make-fud", "cannot write " + output + " (" + error + ")");
        return kExitInput;
    }
    for (const std::string& warning : LocateWarnings(project))
        std::fprintf(stderr, "locator make-fud: warning: %s: %s\n", description.c_str(), warning.c_str());
    // The names the description gave, beside the object file; a failure here costs only names.
    const std::string outputBase = output.size() > 4 && (output.substr(output.size() - 4) == ".FUD" ||
                                                         output.substr(output.size() - 4) == ".fud")
                                       ? output.substr(0, output.size() - 4)
                                       : output;
    if (!fudbuild::WriteFileAtomically(SidecarPath(outputBase), MakeNamesSidecar(project), &error))
        std::fprintf(stderr, "locator make-fud: warning: cannot write %s (%s); the object file is written\n",
                     SidecarPath(outputBase).c_str(), error.c_str());
    size_t fixups = 0;
    for (const auto& s : project.segments) fixups += s.fixups.size();
    std::printf("%s: %zu segments, %zu fix-up records, %zu bytes\n", output.c_str(), project.segments.size(), fixups,
                bytes.size());
    return 0;
}

}  // namespace tool
