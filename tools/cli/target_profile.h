// The target profile of `locator run` and `locator inspect --profile`: an INI file that holds
// the caller's TargetMemoryParams block, field by field and raw, and the answers of the four
// target queries of the host (or that a query fails).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "locator.h"

namespace tool {

// One query's answer as the profile gives it. Unset queries keep the host stand-in's default.
struct ProfileAnswer {
    bool given = false;
    bool fails = false;
    std::array<uint32_t, 3> values{};
};

// The caller's TargetMemoryParams block, field by field as the profile names them.
using ProfileMemory = TargetMemoryParams;

struct TargetProfile {
    ProfileMemory memory{};
    ProfileAnswer startBank, emsInfo, projectWindow, codeWindow;
};

// The largest profile read, and the longest line the INI reader holds whole.
constexpr uint64_t kLargestProfile = 4u << 20;
constexpr size_t kLongestProfileLine = 199;

// Reads and checks the whole profile; on failure *error is one line naming the file and the
// key, or the line of a line that is not INI at all.
bool LoadTargetProfile(const std::string& path, TargetProfile* profile, std::string* error);

}  // namespace tool
