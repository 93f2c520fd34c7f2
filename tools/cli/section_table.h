// Showing a section table, as text for people and as JSON for scripts; shared by run and
// inspect so both print the same columns and the same field names.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

#include "image_check.h"

namespace tool {

void PrintSectionTable(std::FILE* out, const std::vector<ImageSection>& sections, bool withChunks);
nlohmann::ordered_json SectionJson(const ImageSection& s, size_t index, bool withChunks);
nlohmann::ordered_json TailJson(const ImageTail& t);

}  // namespace tool
