// Bank grouping: decides which neighbouring segments are loaded together as one section, so that
// the number of sections stays within the target's limit. Its only output is Segment.joined.
#pragma once
#include "state.h"
#include <cstdint>

// The first group unit tried, and how much it grows per round.
constexpr uint32_t kFirstGroupUnit = 0x10000;
constexpr uint32_t kGroupUnitStep = 0x8000;

int GroupSegments(LocatorState& run);
int GroupRuns(LocatorState& run, uint32_t unit);   // type-2 segments, each with the type-3 segments right after it
int GroupType4(LocatorState& run, uint32_t unit);  // type-4 segments
int AttachLeadParts(LocatorState& run);          // types 6, 7 and 8 after a type-5 segment
int CountGroupStarts(LocatorState& run);         // segments that open a section; -1 (pushed) without segments
