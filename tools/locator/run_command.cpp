// `locator run`: plays the configuration tool. It makes the TargetMemoryParams handle from the
// profile, scripts the host's target queries, points the store at its root, answers the
// delete-records dialog, then calls SyncVersion and LocaterStart through the library's exports
// and shows what came back.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "locator.h"
#include "platform.h"
#include "quorin_control.h"
#include "section_table.h"
#include "storix_control.h"
#include "target_profile.h"
#include "text_util.h"

namespace tool {

namespace {

// Checks all options first, then loads the profile, prepares the host side and makes one locate
// call. During that call the library reaches back through OnMessage and OnDialog, which share one
// HostRecord on RunCommand's stack. The report is built afterwards from that record, the
// LocatorResult and the section table read back from the written .RUN image. Bad arguments end
// with kExitUsage and failed preparation with kExitInput, while a completed call returns the
// library's own result.
constexpr int32_t kHostVersion = 3000;
constexpr int32_t kVersionAccepted = 6000;

// Carries data both ways across the callbacks: the message and dialog masks come out for the
// report, while `askTerminal` and `answer` go in before the call. `shown` tells a message whose
// fields are all zero from no message at all.
struct HostRecord {
    bool shown = false;
    int32_t number = 0;
    int32_t constant = 0;
    uint32_t packed = 0;
    std::vector<int32_t> dialogs;
    // How the dialog is answered: a fixed mask, or asked on the terminal.
    bool askTerminal = false;
    int32_t answer = 0;
};

// `user` is the HostRecord registered with the handler. A later message overwrites an earlier one,
// so the report shows the last.
void OnMessage(void* user, int32_t number, int32_t constant, uint32_t packed) {
    HostRecord& r = *static_cast<HostRecord*>(user);
    r.shown = true;
    r.number = number;
    r.constant = constant;
    r.packed = packed;
}

// Prompts on stderr so that the report on stdout, JSON included, stays free of them. End of input
// counts as no, which also ends the loop; any other unknown reply asks again.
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

// Records the mask before answering, so the report lists dialogs answered without a terminal too.
// A fixed answer is returned as it is, not narrowed to the mask. On the terminal each area bit is
// asked separately: with mask 12, yes to area 4 and no to area 8 returns 4.
int32_t OnDialog(void* user, int32_t mask) {
    HostRecord& r = *static_cast<HostRecord*>(user);
    r.dialogs.push_back(mask);
    if (!r.askTerminal) return r.answer;
    int32_t yes = 0;
    for (int32_t area : {4, 8})
        if ((mask & area) &&
            AskYesNo("The project does not fit. Delete the data records of area " + std::to_string(area) + " on the device?"))
            yes |= area;
    return yes;
}

// An answer the profile does not give is left unset, so the state after QuorinReset stays in force
// for that query. A failing answer sets `ok` to 0 and still passes its three values along.
void Apply(QuorinQuery query, const ProfileAnswer& a) {
    if (!a.given) return;
    QuorinAnswer answer{};
    answer.ok = a.fails ? 0 : 1;
    for (int i = 0; i < 3; ++i) answer.values[i] = a.values[i];
    QuorinSetAnswer(query, answer);
}

// An absent option yields the fallback, while a malformed or out-of-range one yields nullopt with
// the option's name put before the reason. Callers must therefore test the optional itself,
// because 0 is a valid number.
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

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args,
                      {"profile", "store", "area-mode", "area4-reserve", "area8-reserve", "bp-info", "fw-info",
                       "delete-records"},
                      {"json"}, &o, &error)) {
        Complain("run", error);
        return kExitUsage;
    }
    if (o.positional.size() != 1) {
        Complain("run", "expected one base path (the object file's path without .FUD)");
        return kExitUsage;
    }
    const std::string base = o.positional[0];
    if (base.size() > 255) {
        Complain("run", "the base path is longer than the 255 characters the locator uses");
        return kExitUsage;
    }
    // This check is what allows the later code to dereference Value for these three names without
    // a null test.
    for (const char* required : {"profile", "bp-info", "fw-info"})
        if (!o.Value(required)) {
            Complain("run", std::string("--") + required + " is missing");
            return kExitUsage;
        }
    // All three are parsed before the test, so with several bad numbers the last message is the
    // one printed. The limit of 255 lets the mode fit the `uint8_t` parameter, and the reserves
    // may use the full 32-bit range.
    auto areaMode = NumberOption(o, "area-mode", 2, 255, &error);
    auto area4Reserve = NumberOption(o, "area4-reserve", 0, 0xFFFFFFFF, &error);
    auto area8Reserve = NumberOption(o, "area8-reserve", 0, 0xFFFFFFFF, &error);
    if (!areaMode || !area4Reserve || !area8Reserve) {
        Complain("run", error);
        return kExitUsage;
    }
    if (*areaMode != 2 && *areaMode != 4 && *areaMode != 8 && *areaMode != 12) {
        Complain("run", "--area-mode: " + std::to_string(*areaMode) + " is none of 2, 4, 8 and 12");
        return kExitUsage;
    }
    // These strings must outlive LocaterStart, because the parameter block holds only pointers to
    // their characters.
    std::string texts[2];
    const char* textOptions[2] = {"bp-info", "fw-info"};
    for (int i = 0; i < 2; ++i) {
        // The length is checked after unescaping, so an escape sequence counts by what it
        // produces, not by how it is typed.
        auto t = Unescape(*o.Value(textOptions[i]), &error);
        if (!t) {
            Complain("run", std::string("--") + textOptions[i] + " " + error);
            return kExitUsage;
        }
        // The locator copies 32 bytes; a longer text would be cut without its end.
        if (t->size() > 31) {
            Complain("run", std::string("--") + textOptions[i] + " is " + std::to_string(t->size()) +
                                " characters long; an info text has at most 31");
            return kExitUsage;
        }
        texts[i] = *t;
    }
    HostRecord host;
    if (const std::string* d = o.Value("delete-records")) {
        // The text is matched before conversion, so `std::stoi` sees nothing but 4, 8 or 12 and
        // cannot throw.
        if (*d == "none") host.answer = 0;
        else if (*d == "4" || *d == "8" || *d == "12") host.answer = std::stoi(*d);
        else {
            Complain("run", "--delete-records: \"" + *d + "\" is none of 4, 8, 12 and none");
            return kExitUsage;
        }
    } else {
        // Both ends must be a terminal, since the question goes to stderr and the reply comes from
        // stdin. Otherwise `answer` stays 0 and no records are released, so a scripted run does
        // not wait for input.
        host.askTerminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    }

    TargetProfile profile;
    if (!LoadTargetProfile(*o.Value("profile"), &profile, &error)) {
        Complain("run", error);
        return kExitInput;
    }
    if (const std::string* store = o.Value("store")) {
        std::error_code code;
        // The error_code overload reports a missing or unreadable path as false instead of
        // throwing.
        if (!std::filesystem::is_directory(*store, code)) {
            Complain("run", "--store: " + *store + " is not a folder");
            return kExitInput;
        }
        StorixSetRoot(store->c_str());
    }

    // The reset precedes the answers and handlers so that it cannot undo them.
    QuorinReset();
    Apply(QUORIN_START_BANK, profile.startBank);
    Apply(QUORIN_EMS_INFO, profile.emsInfo);
    Apply(QUORIN_PROJECT_WINDOW, profile.projectWindow);
    Apply(QUORIN_CODE_WINDOW, profile.codeWindow);
    QuorinSetMessageHandler(OnMessage, &host);
    QuorinSetDialogHandler(OnDialog, &host);

    // The host hands the block over as a movable-memory handle, as the tool does.
    auto block = TargetParamsBytes(profile.memory);
    // The block is filled while locked and unlocked before the library gets the handle. `locked`
    // is null when either the allocation or the lock failed, so only an existing handle is freed.
    MemoryHandle handle = PlatformAlloc(uint32_t(block.size()));
    void* locked = handle ? PlatformLock(handle) : nullptr;
    if (!locked) {
        Complain("run", "cannot make the target memory block");
        if (handle) PlatformFree(handle);
        return kExitInput;
    }
    std::memcpy(locked, block.data(), block.size());
    PlatformUnlock(handle);

    // The version exchange comes before LocaterStart, and any reply but 6000 stops the run with
    // the block released.
    if (SyncVersion(kHostVersion) != kVersionAccepted) {
        Complain("run", "the library does not accept interface version 3000");
        PlatformFree(handle);
        return kExitInput;
    }
    // `params` owns nothing: it points at `base`, `texts`, `handle` and `result`, which all have
    // to stay alive and unchanged in place until the call returns.
    LocatorResult result{0, 0, 0};
    LocatorParams params{};
    params.basePath = base.c_str();
    params.area4Reserve = *area4Reserve;
    params.area8Reserve = *area8Reserve;
    params.areaMode = uint8_t(*areaMode);
    params.result = &result;
    params.bpInfoText = texts[0].c_str();
    params.targetMemory = &handle;
    params.fwInfoText = texts[1].c_str();
    const int32_t rc = LocaterStart(&params);
    // The handle can be released only after the call, which receives its address. Clearing the
    // handlers next drops the pointers to `host` before it goes out of scope.
    PlatformFree(handle);
    QuorinSetMessageHandler(nullptr, nullptr);
    QuorinSetDialogHandler(nullptr, nullptr);

    std::vector<ImageSection> sections;
    ImageTail tail;
    std::string tableProblem;
    // The table is read only after success, so a failed run does not report sections from a .RUN
    // file that was already there.
    bool haveTable = rc == 0 && ReadSectionTable(base + ".RUN", &tail, &sections, &tableProblem);

    // The packed word holds the stage in its upper half and the code in its lower half: 0x00020005
    // gives stage 2, code 5. Without a message both are 0, and the output below leaves them out.
    const uint32_t stage = host.packed >> 16, code = host.packed & 0xFFFF;
    if (o.Has("json")) {
        nlohmann::ordered_json j;
        j["result"] = rc;
        // Null marks values that do not exist, so a reader can tell a missing message or a failed
        // run from a genuine 0.
        j["message"] = host.shown ? nlohmann::ordered_json{{"number", host.number},
                                                   {"text", QuorinMessageText(host.number)},
                                                   {"packed", host.packed}}
                                  : nlohmann::ordered_json(nullptr);
        j["error"] = host.shown ? nlohmann::ordered_json{{"stage", stage}, {"code", code}} : nlohmann::ordered_json(nullptr);
        j["headerBytes"] = rc == 0 ? nlohmann::ordered_json(result.headerBytes) : nlohmann::ordered_json(nullptr);
        j["sectionBytes"] = rc == 0 ? nlohmann::ordered_json(result.sectionBytes) : nlohmann::ordered_json(nullptr);
        j["freeBytes"] = rc == 0 ? nlohmann::ordered_json(result.freeBytes) : nlohmann::ordered_json(nullptr);
        j["dialogs"] = host.dialogs;
        j["sections"] = nlohmann::ordered_json::array();
        for (size_t i = 0; i < sections.size(); ++i) j["sections"].push_back(SectionJson(sections[i], i, false));
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        std::printf("locator run %s: result %d\n", base.c_str(), rc);
        for (int32_t mask : host.dialogs)
            std::printf("dialog: delete the data records of area%s %s?\n", mask == 12 ? "s" : "",
                        mask == 12 ? "4 and 8" : std::to_string(mask).c_str());
        if (host.shown)
            std::printf("message %d: %s (stage %u, code %u; packed %s)\n", host.number, QuorinMessageText(host.number),
                        stage, code, Hex(host.packed, 8).c_str());
        if (rc == 0) {
            // The three words are signed: freeBytes goes below 0 when the caller's figures allow it.
            const std::pair<const char*, int32_t> words[] = {
                {"headerBytes ", result.headerBytes}, {"sectionBytes", result.sectionBytes}, {"freeBytes   ", result.freeBytes}};
            // The cast to unsigned keeps the bit pattern: a value of -16 prints as -16 and goes to
            // Hex as 0xFFFFFFF0.
            for (const auto& [name, value] : words)
                std::printf("%s %d bytes (%s)\n", name, value, Hex(uint32_t(value), 8).c_str());
            if (haveTable) {
                std::printf("sections of %s.RUN:\n", base.c_str());
                PrintSectionTable(stdout, sections, false);
            } else {
                std::printf("no section table: %s\n", tableProblem.c_str());
            }
            std::printf("images: %s.RUN %s.AWS\n", base.c_str(), base.c_str());
        }
    }
    return rc;
}

}  // namespace tool
