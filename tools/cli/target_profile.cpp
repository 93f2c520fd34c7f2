// Parsing the target profile with inih. Every key is known in advance: an unknown section or
// key, a repeated key, a bad number or a missing field ends the load with a message, so a typo
// never silently becomes a default.
#include "target_profile.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <strings.h>
#include <vector>

#include "input_file.h"
#include "text_util.h"

namespace tool {

namespace {

// Loads a profile in stages: LoadTargetProfile checks the raw bytes, hands the text to the INI
// parser, and the parser calls OnEntry for each key. OnEntry checks a key against the two tables
// through Canonical and collects its value in a Loader, which also carries any error message back.
// Missing keys can only be found once parsing has ended, so that check comes last. The caller's
// profile is written after every check has passed and stays untouched when loading fails.
struct MemoryKey {
    const char* name;
    int64_t min, max;
    bool required;
};

// sectionLimit and areaSelect are taken raw: any 16-bit pattern, so that a profile can also
// describe the blocks that the locator refuses.
constexpr MemoryKey kMemoryKeys[] = {
    {"memoryTop", 0, 0xFFFFFFFF, true},     {"area4End", 0, 0xFFFFFFFF, true},
    {"area8End", 0, 0xFFFFFFFF, true},      {"area4Records", 0, 0xFFFFFFFF, true},
    {"area8Records", 0, 0xFFFFFFFF, true},  {"area4Align", 0, 0xFFFFFFFF, true},
    {"area8Align", 0, 0xFFFFFFFF, true},    {"sectionLimit", -32768, 0xFFFF, true},
    {"areaSelect", -32768, 0xFFFF, true},   {"unused28", 0, 0xFFFF, false},
    {"unused32", 0, 0xFFFF, false},
};

// A query takes exactly valueCount numbers, or the single word "fail".
struct QueryKey {
    const char* name;
    int valueCount;
};
// No count may exceed 3, the size of ProfileAnswer::values, because OnEntry fills that array by
// index up to this count.
constexpr QueryKey kQueryKeys[] = {{"startBank", 2}, {"emsInfo", 3}, {"projectWindow", 2}, {"codeWindow", 2}};

// State of one load, passed to OnEntry through the parser's user pointer. An empty error means
// that no entry has been refused.
struct Loader {
    std::string path;
    std::map<std::string, int64_t> memory;  // canonical key -> value
    std::map<std::string, ProfileAnswer> queries;
    // Holds names with their section in front, such as "memory.area4End", in the table's spelling,
    // so a repeat in other letter case is still found.
    std::set<std::string> seen;
    std::string error;
};

// Matches without regard to case and returns the table's own spelling, so "MEMORYTOP" and
// "memoryTop" reach the same map entry. valueCount is set only for a query key; for an unknown
// name the result is null and both outputs keep their values.
const char* Canonical(const char* name, bool* isMemory, int* valueCount) {
    for (const MemoryKey& k : kMemoryKeys)
        if (strcasecmp(k.name, name) == 0) {
            *isMemory = true;
            return k.name;
        }
    for (const QueryKey& k : kQueryKeys)
        if (strcasecmp(k.name, name) == 0) {
            *isMemory = false;
            *valueCount = k.valueCount;
            return k.name;
        }
    return nullptr;
}

// Parser callback for one name and value: 1 accepts the entry, 0 reports it as failed after
// l.error has been set.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
    Loader& l = *static_cast<Loader*>(user);
    std::string at = l.path + ": ";
    // An entry placed before any section header arrives with an empty section name and is refused
    // as unknown.
    bool inMemory = strcasecmp(section, "memory") == 0, inQueries = strcasecmp(section, "queries") == 0;
    if (!inMemory && !inQueries) {
        l.error = at + "unknown section [" + std::string(section) + "] (known: [memory], [queries])";
        return 0;
    }
    bool isMemory = false;
    int valueCount = 0;
    const char* key = Canonical(name, &isMemory, &valueCount);
    // A known key in the wrong section is refused too, for example startBank under [memory].
    if (!key || isMemory != inMemory) {
        l.error = at + "[" + section + "] has no key \"" + name + "\"";
        return 0;
    }
    std::string full = std::string(inMemory ? "memory." : "queries.") + key;
    if (!l.seen.insert(full).second) {
        l.error = at + full + " is given twice";
        return 0;
    }
    std::string why;
    if (isMemory) {
        for (const MemoryKey& k : kMemoryKeys)
            if (std::strcmp(k.name, key) == 0) {
                // Limits come from the key's own row: sectionLimit accepts -1 but refuses 70000.
                auto v = ParseInteger(value, k.min, k.max, &why);
                if (!v) {
                    l.error = at + full + ": " + why;
                    return 0;
                }
                l.memory[key] = *v;
            }
        return 1;
    }
    ProfileAnswer answer;
    answer.given = true;
    std::string text = value;
    // Only the whole value counts as "fail", in any letter case; the numbers then stay zero.
    if (strcasecmp(text.c_str(), "fail") == 0) {
        answer.fails = true;
        l.queries[key] = answer;
        return 1;
    }
    std::istringstream words(text);
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    // An empty value gives zero parts and is refused here, as is one number too many.
    if (int(parts.size()) != valueCount) {
        l.error = at + full + ": expected " + std::to_string(valueCount) + " numbers or \"fail\", found \"" + text + "\"";
        return 0;
    }
    for (int i = 0; i < valueCount; ++i) {
        auto v = ParseInteger(parts[i], 0, 0xFFFFFFFF, &why);
        if (!v) {
            l.error = at + full + ": value " + std::to_string(i + 1) + " " + why;
            return 0;
        }
        answer.values[i] = uint32_t(*v);
    }
    // Stored only after all its numbers have parsed, so a partly read answer never enters the map.
    l.queries[key] = answer;
    return 1;
}

}  // namespace

bool LoadTargetProfile(const std::string& path, TargetProfile* profile, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, "target profile", kLargestProfile, &bytes, error)) return false;
    // The INI reader holds one line at a time and would read the rest of a longer line as a line
    // of its own (a key hidden in a comment would count); a NUL would end a value unseen.
    size_t lineNumber = 1, lineStart = 0;
    // Runs one step past the last byte so that a final line without a newline is measured too. The
    // end test must come before bytes[i] is read.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] == 0) {
            *error = path + ": line " + std::to_string(lineNumber) + " holds a NUL byte (at column " +
                     std::to_string(i - lineStart + 1) + "); a profile is text";
            return false;
        }
        if (i == bytes.size() || bytes[i] == '\n') {
            size_t length = i - lineStart;
            // The carriage return of a CRLF ending is not counted, so 199 characters plus "\r\n"
            // still pass.
            if (length > 0 && bytes[i - 1] == '\r') --length;
            if (length > kLongestProfileLine) {
                *error = path + ": line " + std::to_string(lineNumber) + " is " + std::to_string(length) +
                         " characters long; a profile line holds at most " + std::to_string(kLongestProfileLine);
                return false;
            }
            ++lineNumber;
            lineStart = i + 1;
        }
    }
    std::string text(bytes.begin(), bytes.end());
    Loader l;
    l.path = path;
    int result = ini_parse_string(text.c_str(), OnEntry, &l);
    // Tested before the parser's result, because a refused entry makes that result nonzero as well
    // and this message names the key.
    if (!l.error.empty()) {
        *error = l.error;
        return false;
    }
    if (result != 0) {
        *error = path + ":" + std::to_string(result) + ": not a valid INI line (expected [section] or key = value)";
        return false;
    }
    for (const MemoryKey& k : kMemoryKeys)
        if (k.required && !l.memory.count(k.name)) {
            *error = path + ": memory." + k.name + " is missing (every field of the target block must be given)";
            return false;
        }
    // Gives 0 for an absent key, which after the check above can only be unused28 or unused32.
    auto get = [&](const char* key) -> int64_t { return l.memory.count(key) ? l.memory[key] : 0; };
    ProfileMemory& m = profile->memory;
    m.memoryTop = uint32_t(get("memoryTop"));
    m.area4End = uint32_t(get("area4End"));
    m.area8End = uint32_t(get("area8End"));
    m.area4Records = uint32_t(get("area4Records"));
    m.area8Records = uint32_t(get("area8Records"));
    m.area4Align = uint32_t(get("area4Align"));
    m.area8Align = uint32_t(get("area8Align"));
    // Going through uint16_t keeps the 16-bit pattern, so -1 and 0xFFFF both end up as -1.
    m.sectionLimit = int16_t(uint16_t(get("sectionLimit")));
    m.areaSelect = int16_t(uint16_t(get("areaSelect")));
    m.unused28 = uint16_t(get("unused28"));
    m.unused32 = uint16_t(get("unused32"));
    // Indexing the map creates a default answer for a query the profile omits, so its given flag
    // stays false.
    profile->startBank = l.queries["startBank"];
    profile->emsInfo = l.queries["emsInfo"];
    profile->projectWindow = l.queries["projectWindow"];
    profile->codeWindow = l.queries["codeWindow"];
    return true;
}

}  // namespace tool
