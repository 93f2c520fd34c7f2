// Bank grouping: decides which neighbouring segments are loaded together as one section, so that
// the number of sections stays within the target's limit. Its only output is Segment.joined.
#pragma once
#include <cstdint>

// The first group unit tried, and how much it grows per round.
constexpr uint32_t kFirstGroupUnit = 0x10000;
constexpr uint32_t kGroupUnitStep = 0x8000;

int GroupSegments();
int GroupRuns(uint32_t unit);   // type-2 segments, each with the type-3 segments right after it
int GroupType4(uint32_t unit);  // type-4 segments
int AttachLeadParts();          // types 6, 7 and 8 after a type-5 segment
int CountGroupStarts();         // segments that open a section; -1 (pushed) without segments
