// `locator inspect`: checks both images, prints their tails and section table, and on request
// writes the memory map. The images are only read; the map goes through a temporary file, so a
// failed write never leaves a half-written picture.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "image_check.h"
#include "memory_map.h"
#include "names_sidecar.h"
#include "project_builder.h"
#include "quorin_control.h"
#include "section_table.h"
#include "target_profile.h"
#include "text_util.h"

namespace tool {

namespace {

// The figures a map needs that the images do not carry: the profile's, else the host's defaults.
MapGeometry Geometry(const TargetProfile* profile, const std::string& profilePath) {
    // The reset comes before the first pick, because pick reads the answers back as its fallback
    // values.
    QuorinReset();
    // Takes the three values of one answer as a set: the profile's if it gives the answer and does
    // not mark it as failing, else the host's. The two sources are never mixed within an answer.
    auto pick = [&](QuorinQuery q, const ProfileAnswer* a) {
        QuorinAnswer d = QuorinGetAnswer(q);
        std::array<uint32_t, 3> v{d.values[0], d.values[1], d.values[2]};
        if (a && a->given && !a->fails) v = a->values;
        return v;
    };
    MapGeometry g;
    auto ems = pick(QUORIN_EMS_INFO, profile ? &profile->emsInfo : nullptr);
    auto project = pick(QUORIN_PROJECT_WINDOW, profile ? &profile->projectWindow : nullptr);
    auto code = pick(QUORIN_CODE_WINDOW, profile ? &profile->codeWindow : nullptr);
    g.bankSize = ems[0];
    // Only the low 16 bits are the page count: 0x00010004 gives 4.
    g.projectPages = ems[1] & 0xFFFF;
    g.codePages = ems[2] & 0xFFFF;
    g.projectWindowBase = project[0] * 16;
    // Window bounds count 16-byte units and the last one is included, hence the + 1. Bounds 0xC000
    // and 0xCFFF give base 0xC0000 and 0x1000 * 16 = 0x10000 bytes.
    g.projectWindowSize = (project[1] - project[0] + 1) * 16;
    g.codeWindowBase = code[0] * 16;
    g.codeWindowSize = (code[1] - code[0] + 1) * 16;
    // The area sizes come from a profile alone. Without one haveAreas is not set here, and the map
    // says that the size is not known.
    if (profile) {
        g.haveAreas = true;
        g.area4End = profile->memory.area4End;
        g.area8End = profile->memory.area8End;
        g.area4Records = profile->memory.area4Records;
        g.area8Records = profile->memory.area8Records;
        g.memoryTop = profile->memory.memoryTop;
        g.source = profilePath;
    } else {
        g.source = "the host's defaults (no --profile)";
    }
    return g;
}

}  // namespace

// Checks the arguments and the profile first, then the images, then writes the map, and prints the
// report last. A failure at any step returns before the report, so a printed report means that the
// steps before it succeeded.
int InspectCommand(const std::vector<std::string>& args) {
    Options o;
    std::string error;
    // ParseOptions leaves `error` empty when only the number of base paths is wrong, and the
    // message below is chosen by that.
    if (!ParseOptions(args, {"map", "profile"}, {"json"}, &o, &error) || o.positional.size() != 1) {
        Complain("inspect", error.empty() ? "expected one base path: locator inspect BASE [--json] [--map FILE.svg]" : error);
        return kExitUsage;
    }
    const std::string base = o.positional[0];
    const bool json = o.Has("json");
    // Checked before loading, because the extensions are appended to the base: BASE.RUN given as
    // the base would lead to a search for BASE.RUN.FUD.
    if (std::string hint = BaseNameHint(base, "inspect", {".RUN", ".AWS", ".FUD"}); !hint.empty()) {
        if (json) std::printf("%s\n", nlohmann::ordered_json{{"ok", false}, {"error", hint}}.dump(2).c_str());
        Complain("inspect", hint);
        return kExitUsage;
    }
    TargetProfile profile;
    const std::string* profilePath = o.Value("profile");
    if (profilePath && !LoadTargetProfile(*profilePath, &profile, &error)) {
        Complain("inspect", error);
        return kExitInput;
    }
    // An empty name is refused here, before the images are read and the map is drawn.
    if (const std::string* map = o.Value("map"); map && map->empty()) {
        Complain("inspect", "--map needs a file name");
        return kExitUsage;
    }

    ImagePair images;
    CheckOutcome outcome = LoadAndCheckImages(base, &images, &error);
    if (outcome != CheckOutcome::Good) {
        if (json) std::printf("%s\n", nlohmann::ordered_json{{"ok", false}, {"error", error}}.dump(2).c_str());
        Complain("inspect", error);
        // Images that cannot be read give the input status; images that were read but fail a check
        // give 1, so a script can tell the two apart.
        return outcome == CheckOutcome::Unreadable ? kExitInput : 1;
    }

    std::string why;
    // The object file and the names are optional extras. Their failure only fills `why`, which is
    // not printed, and the report goes on without segments or names. Names are looked for only
    // when the segments were read, since the segment count is passed along.
    auto segments = ReadObjectSegments(base + ".FUD", &why);
    NamesSidecar names;
    const bool haveNames = segments && LoadNamesSidecar(base, long(segments->size()), &names, &why);
    std::string mapPath;
    if (const std::string* map = o.Value("map")) {
        // Null stands for missing names or a missing profile; the map is then drawn with less
        // detail.
        std::string svg = RenderMemoryMap(base, images, segments, haveNames ? &names : nullptr,
                                          Geometry(profilePath ? &profile : nullptr, profilePath ? *profilePath : ""));
        if (!fudbuild::WriteFileAtomically(*map, std::vector<uint8_t>(svg.begin(), svg.end()), &error)) {
            Complain("inspect", "cannot write the map " + *map + " (" + error + ")");
            return kExitInput;
        }
        mapPath = *map;
    }

    if (json) {
        // ordered_json keeps the keys in the order they are added here, so the output reads in the
        // same order as the text report.
        nlohmann::ordered_json j;
        j["ok"] = true;
        j["run"] = {{"path", images.runPath}, {"length", images.runLength}, {"tail", TailJson(images.runTail)}};
        j["aws"] = {{"path", images.awsPath}, {"length", images.awsLength}, {"tail", TailJson(images.awsTail)}};
        j["sections"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < images.sections.size(); ++i) {
            nlohmann::ordered_json s = SectionJson(images.sections[i], i, true);
            if (haveNames) AddSegmentNames(&s, images.sections[i], names);
            j["sections"].push_back(s);
        }
        // The key is present even when no map was asked for; its value is then null.
        j["map"] = mapPath.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mapPath);
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
    // The loop runs over the addresses of the two path strings, and comparing the address tells
    // which image's tail and length belong to it.
    for (const auto* image : {&images.runPath, &images.awsPath}) {
        const ImageTail& t = image == &images.runPath ? images.runTail : images.awsTail;
        uint64_t length = image == &images.runPath ? images.runLength : images.awsLength;
        std::printf("%s: %llu bytes; tail: tableOffset %s, sectionCount %u, areaMode %u, fwInfoWord %s, info3 %s\n",
                    image->c_str(), static_cast<unsigned long long>(length), Hex(t.tableOffset).c_str(), t.sectionCount, t.areaMode,
                    Hex(t.fwInfoWord, 4).c_str(), Hex(t.info3, 4).c_str());
    }
    std::printf("sections:\n");
    PrintSectionTable(stdout, images.sections, true);
    if (haveNames) PrintSegmentNames(stdout, images.sections, names);
    std::printf("both images are consistent: tails, tables, ranges, CRCs and every chunk check out\n");
    if (!mapPath.empty()) std::printf("memory map: %s\n", mapPath.c_str());
    return 0;
}

}  // namespace tool
