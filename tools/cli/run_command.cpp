// `locator run`: plays the configuration tool. It makes the TargetMemoryParams handle from the
// profile, scripts the host's target queries, points the store at its root, answers the
// delete-records dialog, then calls SyncVersion and LocaterStart through the library's exports
// and shows what came back: on success the result words, the use of each memory region and the
// section table; on failure the library's message and its cause in the engineer's terms.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "failure_cause.h"
#include "image_check.h"
#include "input_file.h"
#include "locate_call.h"
#include "locator.h"
#include "names_sidecar.h"
#include "platform.h"
#include "quorin_control.h"
#include "section_table.h"
#include "storix_control.h"
#include "target_profile.h"
#include "text_util.h"

namespace tool {

namespace {

// Takes one run from its arguments to an exit status. Options, profile, store folder and input
// files are checked first, and a failed check leaves through refuse; then the request is filled
// and handed to Locate. From there on the library's result is the exit status, and the rest only
// reads the outcome and the written files to report them, as text or as one JSON object. The
// dialog answers matter twice: the library gets them during the call, and RegionUsage uses them
// afterwards to work out how much room each area had.
constexpr int32_t kHostVersion = 3000;
constexpr int32_t kVersionAccepted = 6000;
constexpr uint64_t kLargestStoreEntry = 64 * 1024;

// Asks again until the reply is clear. End of input counts as no, so a closed standard input
// neither loops for ever nor agrees to a deletion. The question goes to standard error, which
// keeps standard output clear for the report.
bool AskYesNo(const std::string& question) {
    for (;;) {
        std::fprintf(stderr, "%s [y/n] ", question.c_str());
        std::fflush(stderr);
        std::string line;
        if (!std::getline(std::cin, line)) return false;
        if (line == "y" || line == "Y" || line == "yes") return true;
        if (line == "n" || line == "N" || line == "no") return false;
    }
}

// The area numbers 4 and 8 double as bits of the mask. The result is the part of the mask the user
// agreed to: for mask 12, no to area 4 and yes to area 8 give 8.
int32_t AskOnTerminal(int32_t mask) {
    int32_t yes = 0;
    for (int32_t area : {4, 8})
        if ((mask & area) &&
            AskYesNo("The project does not fit. Delete the data records of area " + std::to_string(area) + " on the device?"))
            yes |= area;
    return yes;
}

// A query the profile answers, as the host harness sets it; unset keeps the stand-in's default.
std::optional<QuorinAnswer> Answer(const ProfileAnswer& a) {
    if (!a.given) return std::nullopt;
    QuorinAnswer answer{};
    // A query that is set to fail is still an answer, with ok at 0; only one that was not given
    // yields nothing.
    answer.ok = a.fails ? 0 : 1;
    for (int i = 0; i < 3; ++i) answer.values[i] = a.values[i];
    return answer;
}

// An absent option gives the fallback and a bad one gives no value, so a typed 0 is not mistaken
// for an error. *error is written only on failure. The callers pass a max of at most 0xFFFFFFFF,
// which is what lets the result be narrowed to 32 bits.
std::optional<uint32_t> NumberOption(const Options& o, const char* name, uint32_t fallback, int64_t max,
                                     std::string* error) {
    const std::string* v = o.Value(name);
    if (!v) return fallback;
    std::string why;
    auto n = ParseInteger(*v, 0, max, &why);
    if (!n) {
        *error = std::string("--") + name + ": " + why;
        return std::nullopt;
    }
    return uint32_t(*n);
}

// One memory region's use after a successful run, as linkers print it.
struct Usage {
    std::string region;
    uint64_t used = 0, size = 0;
};

// Sizes come from the target's figures, less what the data records or the reserve keep. Use is the
// highest end any section reaches, not the sum of the sizes, so gaps between sections count as
// used.
std::vector<Usage> RegionUsage(const std::vector<ImageSection>& sections, const LocateRequest& r,
                               const LocateOutcome& outcome) {
    ProfileMemory m = r.target;
    // An area whose records the user agreed to delete keeps only the reserve.
    for (size_t i = 0; i < outcome.dialogs.size(); ++i) {
        // dialogs and answers run in parallel, one entry for each question. An area counts as
        // cleared only if it was both asked about and agreed to: a fixed answer of 12 to a dialog
        // with mask 4 clears area 4 alone, since 4 & 12 is 4.
        if (outcome.dialogs[i] & outcome.answers[i] & 4) m.area4Records = 0;
        if (outcome.dialogs[i] & outcome.answers[i] & 8) m.area8Records = 0;
    }
    // The size is measured from 0x100000, so a top of 0x180000 gives 0x80000. A top of 0 or one
    // below the base gives 0 where the subtraction would wrap.
    Usage banked{"banked memory", 0, m.memoryTop > 0x100000 ? m.memoryTop - 0x100000u : 0};
    Usage area4{"area 4", 0, 0}, area8{"area 8", 0, 0};
    // A reserve is raised by the area's offset before it is compared with the records figure:
    // 0x2000 for area 4 becomes 0x12000. No reserve stays 0, so that the offset alone does not
    // take room away.
    const uint32_t reserve4 = r.area4Reserve ? r.area4Reserve + 0x10000 : 0;
    const uint32_t reserve8 = r.area8Reserve ? r.area8Reserve + 0x20000 : 0;
    // Records and reserve overlap, so the larger one is taken off and not their sum.
    const uint32_t kept4 = std::max(m.area4Records, reserve4), kept8 = std::max(m.area8Records, reserve8);
    area4.size = m.area4End > kept4 ? m.area4End - kept4 : 0;
    area8.size = m.area8End > kept8 ? m.area8End - kept8 : 0;
    for (const ImageSection& s : sections) {
        // The address is widened to 64 bits before the size is added, so an end past 32 bits does
        // not wrap. A section at 0x108000 of 0x200 bytes brings the use to at least 0x8200.
        if (s.origin == 4 && s.type >= 1 && s.type <= 5)
            banked.used = std::max<uint64_t>(banked.used, uint64_t(s.address) + s.size - 0x100000);
        // This is no alternative to the test above: a section can count towards banked memory and
        // towards its storage area as well.
        Usage* area = s.area == 4 ? &area4 : s.area == 8 ? &area8 : nullptr;
        if (area) area->used = std::max<uint64_t>(area->used, PlaceEnd(s));
    }
    return {banked, area4, area8};
}

// A size of 0 must not reach the division: it gives "over" when something is used and "-" when
// nothing is. Otherwise 3 of 8 gives "37.50%".
std::string Percent(uint64_t used, uint64_t size) {
    if (size == 0) return used ? "over" : "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f%%", 100.0 * double(used) / double(size));
    return b;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    bool json = false;
    // The flag is searched for before the options are parsed, because a parsing error must itself
    // be reported as JSON when the flag is there.
    for (const std::string& a : args) json = json || a == "--json";
    // Every refusal before the call: one line on standard error, and with --json an object
    // that says the same on standard output.
    auto refuse = [&](int status, const std::string& message) {
        Complain("run", message);
        if (json)
            std::printf("%s\n", nlohmann::ordered_json{{"result", nullptr}, {"refusal", message}, {"exit", status}}
                                    .dump(2)
                                    .c_str());
        return status;
    };

    Options o;
    std::string error;
    if (!ParseOptions(args,
                      {"profile", "store", "area-mode", "area4-reserve", "area8-reserve", "bp-info", "fw-info",
                       "delete-records"},
                      {"json"}, &o, &error))
        return refuse(kExitUsage, error);
    if (o.positional.size() != 1)
        return refuse(kExitUsage, "expected one base path (the object file's path without .FUD)");
    const std::string base = o.positional[0];
    if (std::string hint = BaseNameHint(base, "run", {".FUD", ".RUN", ".AWS"}); !hint.empty())
        return refuse(kExitUsage, hint);
    if (base.size() > 255) return refuse(kExitUsage, "the base path is longer than the 255 characters the locator uses");
    // The code below dereferences the values of these three options without a further test, so
    // this check has to come first.
    for (const char* required : {"profile", "bp-info", "fw-info"})
        if (!o.Value(required)) return refuse(kExitUsage, std::string("--") + required + " is missing");
    auto areaMode = NumberOption(o, "area-mode", 2, 255, &error);
    auto area4Reserve = NumberOption(o, "area4-reserve", 0, 0xFFFFFFFF, &error);
    auto area8Reserve = NumberOption(o, "area8-reserve", 0, 0xFFFFFFFF, &error);
    // All three numbers are parsed before the check, so if several are bad the message is about
    // the last of them.
    if (!areaMode || !area4Reserve || !area8Reserve) return refuse(kExitUsage, error);
    if (*areaMode != 2 && *areaMode != 4 && *areaMode != 8 && *areaMode != 12)
        return refuse(kExitUsage, "--area-mode: " + std::to_string(*areaMode) + " is none of 2, 4, 8 and 12");
    std::string texts[2];
    const char* textOptions[2] = {"bp-info", "fw-info"};
    for (int i = 0; i < 2; ++i) {
        // The length limit below applies to the text after Unescape, not to what was typed.
        auto t = Unescape(*o.Value(textOptions[i]), &error);
        if (!t) return refuse(kExitUsage, std::string("--") + textOptions[i] + " " + error);
        // The locator copies 32 bytes; a longer text would be cut without its end.
        if (t->size() > 31)
            return refuse(kExitUsage, std::string("--") + textOptions[i] + " is " + std::to_string(t->size()) +
                                          " characters long; an info text has at most 31");
        texts[i] = *t;
    }
    LocateRequest request;
    bool askTerminal = false, deleteGiven = false;
    int32_t answer = 0;
    // A given option fixes one answer for every dialog. Without it the user is asked, but only if
    // standard input and standard error are both terminals, since the reply comes from one and the
    // question goes to the other. In a script without the option the answer stays 0 and no
    // deletion is agreed to.
    if (const std::string* d = o.Value("delete-records")) {
        deleteGiven = true;
        if (*d == "none") answer = 0;
        else if (*d == "4" || *d == "8" || *d == "12") answer = std::stoi(*d);
        else return refuse(kExitUsage, "--delete-records: \"" + *d + "\" is none of 4, 8, 12 and none");
    } else {
        askTerminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    }
    request.answerDialog = [askTerminal, answer](int32_t mask) { return askTerminal ? AskOnTerminal(mask) : answer; };

    TargetProfile profile;
    if (!LoadTargetProfile(*o.Value("profile"), &profile, &error)) return refuse(kExitInput, error);
    std::string storeRoot;
    if (const std::string* store = o.Value("store")) {
        std::error_code code;
        // The error_code form makes a failed lookup count as "not a folder" instead of throwing.
        if (!std::filesystem::is_directory(*store, code)) return refuse(kExitInput, "--store: " + *store + " is not a folder");
        request.storeRoot = *store;
        storeRoot = *store;
        // The request keeps the path as typed. The local copy, used for the entry paths and for
        // explaining a failure, ends in a separator: "data/store" becomes "data/store/".
        if (!storeRoot.empty() && storeRoot.back() != '/' && storeRoot.back() != '\\') storeRoot += '/';
    } else {
        char folder[4096];
        // Without --store the request's root is left unset, and only the local copy names the
        // program's own folder. If that lookup fails, the copy stays empty.
        if (PlatformExecutableDirectory(folder, sizeof folder) > 0) storeRoot = folder;
    }

    // The inputs the library and the store will read: each must be a regular file of a size
    // its format allows, or the call would hang on a FIFO or read a device without end. A
    // missing file is left for the library to report.
    {
        InputFile check;
        if (PathExists(base + ".FUD") && !check.Open(base + ".FUD", "object file", kLargestObjectFile, &error))
            return refuse(kExitInput, error);
        const char* blocks[2] = {"BP-INFO", "FW-INFO"};
        for (int i = 0; i < 2; ++i) {
            std::string why;
            std::string entry = StoreEntryPath(storeRoot, texts[i], blocks[i], &why);
            // An empty entry path is passed over and its reason dropped; this loop refuses only
            // entries that exist and cannot be opened as required.
            if (!entry.empty() && PathExists(entry) && !check.Open(entry, "store entry", kLargestStoreEntry, &error))
                return refuse(kExitInput, error);
        }
    }

    QuorinReset();
    request.queries[QUORIN_START_BANK] = Answer(profile.startBank);
    request.queries[QUORIN_EMS_INFO] = Answer(profile.emsInfo);
    request.queries[QUORIN_PROJECT_WINDOW] = Answer(profile.projectWindow);
    request.queries[QUORIN_CODE_WINDOW] = Answer(profile.codeWindow);

    // The version exchange comes before Locate, and any reply but 6000 ends the run here.
    if (SyncVersion(kHostVersion) != kVersionAccepted)
        return refuse(kExitInput, "the library does not accept interface version 3000");
    request.basePath = base;
    request.target = profile.memory;
    request.area4Reserve = *area4Reserve;
    request.area8Reserve = *area8Reserve;
    request.areaMode = uint8_t(*areaMode);
    request.bpInfoText = texts[0];
    request.fwInfoText = texts[1];
    const LocateOutcome outcome = tool::Locate(request);
    if (!outcome.called) return refuse(kExitInput, "cannot make the target memory block");
    const int32_t rc = outcome.result;

    std::vector<ImageSection> sections;
    ImageTail tail{};
    std::string tableProblem;
    // The table is read only after a result of 0, so a .RUN file left by an earlier run is not
    // shown as the output of a failed one. A table that cannot be read leaves the result at 0.
    bool haveTable = rc == 0 && ReadSectionTable(base + ".RUN", &tail, &sections, &tableProblem);
    FailureCause cause;
    if (rc != 0) cause = ExplainFailure(request, outcome, storeRoot);
    // Why no dialog was offered although the project did not fit into the storage areas.
    std::string dialogNote;
    // Only the low byte picks the note, while the report shows the full code: 0x12F is reported as
    // 303 but is treated as 47 here.
    const uint32_t code = outcome.Code() & 0xFF;
    if (rc != 0 && (code == 47 || code == 99 || code == 100) && outcome.dialogs.empty()) {
        if (request.areaMode == 2)
            dialogNote = "no delete-records dialog: with --area-mode 2 the locator never offers it" +
                         std::string(deleteGiven ? ", so --delete-records is ignored" : "");
        else
            dialogNote = "no delete-records dialog: the device's data records are not more than the reserve in any "
                         "target area, so deleting them would give no room";
    }
    std::vector<Usage> usage;
    if (haveTable) usage = RegionUsage(sections, request, outcome);
    NamesSidecar names;
    std::string namesProblem;
    bool haveNames = false;
    // The object file is read for its segment count, which the sidecar has to match. Names are an
    // extra: if either file fails, they are left out and the run's result does not change.
    if (haveTable)
        if (auto segments = ReadObjectSegments(base + ".FUD", &namesProblem))
            haveNames = LoadNamesSidecar(base, long(segments->size()), &names, &namesProblem);

    const uint32_t stage = outcome.Stage(), fullCode = outcome.Code();
    if (o.Has("json")) {
        using J = nlohmann::ordered_json;
        J j;
        j["result"] = rc;
        // message, error and cause are present in every report and null when they do not apply,
        // whereas overflow and dialogNote are left out altogether.
        j["message"] = outcome.shown ? J{{"number", outcome.number},
                                         {"text", QuorinMessageText(outcome.number)},
                                         {"packed", outcome.packed}}
                                     : J(nullptr);
        j["error"] = outcome.shown ? J{{"stage", stage}, {"code", fullCode}} : J(nullptr);
        j["cause"] = cause.line.empty() ? J(nullptr) : J(cause.line);
        if (cause.overflow)
            j["overflow"] = {{"region", cause.overflow->region},
                             {"needed", cause.overflow->needed},
                             {"available", cause.overflow->available}};
        // The result words count only after a success. A failed run gives null, so that a reader
        // does not take a 0 for a measured size.
        j["headerBytes"] = rc == 0 ? J(outcome.words.headerBytes) : J(nullptr);
        j["sectionBytes"] = rc == 0 ? J(outcome.words.sectionBytes) : J(nullptr);
        j["freeBytes"] = rc == 0 ? J(outcome.words.freeBytes) : J(nullptr);
        j["dialogs"] = outcome.dialogs;
        if (!dialogNote.empty()) j["dialogNote"] = dialogNote;
        // The array is there even when no table was read; it is then empty.
        j["usage"] = J::array();
        for (const Usage& u : usage) j["usage"].push_back({{"region", u.region}, {"used", u.used}, {"size", u.size}});
        j["sections"] = J::array();
        for (size_t i = 0; i < sections.size(); ++i) {
            J s = SectionJson(sections[i], i, false);
            if (haveNames) AddSegmentNames(&s, sections[i], names);
            j["sections"].push_back(s);
        }
        std::printf("%s\n", j.dump(2).c_str());
        // The JSON report ends here, so that none of the text below mixes with the object on
        // standard output.
        return rc;
    }
    std::printf("locator run %s: result %d\n", base.c_str(), rc);
    for (int32_t mask : outcome.dialogs)
        std::printf("dialog: delete the data records of area%s %s?\n", mask == 12 ? "s" : "",
                    mask == 12 ? "4 and 8" : std::to_string(mask).c_str());
    if (outcome.shown) {
        std::printf("message %d: %s (stage %u, code %u; packed %s)\n", outcome.number,
                    QuorinMessageText(outcome.number), stage, fullCode, Hex(outcome.packed, 8).c_str());
        if (!cause.line.empty()) std::printf("cause: %s\n", cause.line.c_str());
    }
    if (!dialogNote.empty()) std::printf("note: %s\n", dialogNote.c_str());
    if (rc == 0) {
        // The three words are signed: freeBytes goes below 0 when the caller's figures allow it.
        const std::pair<const char*, int32_t> words[] = {
            {"headerBytes ", outcome.words.headerBytes}, {"sectionBytes", outcome.words.sectionBytes},
            {"freeBytes   ", outcome.words.freeBytes}};
        // Each word is shown as a signed number and as its raw 32 bits, so -16 appears beside the
        // hex digits FFFFFFF0.
        for (const auto& [name, value] : words)
            std::printf("%s %d bytes (%s)\n", name, value, Hex(uint32_t(value), 8).c_str());
        if (haveTable) {
            std::printf("%-16s %12s %12s %9s\n", "memory region", "used", "size", "used %");
            for (const Usage& u : usage)
                std::printf("%-16s %10llu B %10llu B %9s\n", (u.region + ":").c_str(),
                            static_cast<unsigned long long>(u.used), static_cast<unsigned long long>(u.size),
                            Percent(u.used, u.size).c_str());
            std::printf("sections of %s.RUN:\n", base.c_str());
            PrintSectionTable(stdout, sections, false);
            if (haveNames) PrintSegmentNames(stdout, sections, names);
        } else {
            // The run itself succeeded, so this is reported as part of the output and the exit
            // status stays 0.
            std::printf("no section table: %s\n", tableProblem.c_str());
        }
        std::printf("images: %s.RUN %s.AWS\n", base.c_str(), base.c_str());
    }
    return rc;
}

}  // namespace tool
