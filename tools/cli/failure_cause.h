// The cause of a failed locate run in the engineer's terms: the file that could not be opened,
// read or written and why, the store entry and where it was looked for, the field of the
// profile or the info text that the locator refused, or for a project that does not fit, the
// region, what it needs there and what is available. The library's message says which step
// failed; this says what to change.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "locate_call.h"

namespace tool {

struct Overflow {
    std::string region;  // "banked memory", "area 4" or "area 8"
    uint64_t needed = 0, available = 0;
};

struct FailureCause {
    std::string line;  // empty when nothing more can be said than the message
    std::optional<Overflow> overflow;
};

// `request` and `outcome` are the user's call; `storeRoot` the folder the store entries were
// looked for in. For an overflow the project is located again with that region's limit changed,
// in a scratch folder with a copy of the object file; the user's files are not touched.
FailureCause ExplainFailure(const LocateRequest& request, const LocateOutcome& outcome, const std::string& storeRoot);

// Why an info text cannot name a store entry, or "" when it can; `option` names it.
std::string InfoTextProblem(const std::string& text, const std::string& option);

// The three lines of an info text as the locator cuts them (line 2 may be empty).
struct InfoLines {
    std::string line1, line2, line3;
};
std::optional<InfoLines> CutInfoText(const std::string& text);

// The file that holds a store entry, or "" when the key is not allowed (*why says so).
std::string StoreEntryPath(const std::string& storeRoot, const std::string& infoText, const char* blockName,
                           std::string* why);

}  // namespace tool
