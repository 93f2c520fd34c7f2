// The JSON description that `locator make-fud` turns into an object file: segments with type,
// group, attributes and bytes, and fix-up records that name their target segment by name.
#pragma once
#include <string>

#include "project_builder.h"

namespace tool {

// The largest description read: far more than any hand-written one, and the object file's own
// limit is checked while the bytes are made.
constexpr uint64_t kLargestDescription = 64u << 20;

// Reads the description at `path` into a project for the project builder. Files named by the
// description are found relative to its folder. On failure *error is one line naming the file
// and the field (for example segments[2].fixups[0].target).
bool LoadFudDescription(const std::string& path, fudbuild::Project* project, std::string* error);

}  // namespace tool
