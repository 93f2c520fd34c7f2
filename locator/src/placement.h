// Address assignment: every section's load address in banked memory (and its segments'), and
// every section's storage place in area 4 or area 8.
#pragma once
#include <cstdint>

#include "state.h"

constexpr uint32_t kFirstGranularity = 0x8000;
constexpr uint32_t kSmallestGranularity = 16;
constexpr int32_t kAlignmentFloor = 16;  // an alignment unit is halved only while above this

int AssignSegmentAddresses(LocatorState& run, SectionRecord* section);

int PlaceHeaders(LocatorState& run);
int PlaceHeadersOneArea(LocatorState& run);
int PlaceHeadersBothAreas(LocatorState& run);

int ChooseGranularity(LocatorState& run);
// The granularity found; a negative shortfall when even 16 is too large; 1 (pushed) on failure.
int SearchGranularity(LocatorState& run, uint32_t start);
int PlaceSections(LocatorState& run);

int AssignAddresses(LocatorState& run);
int AssignOffsetsOneArea(LocatorState& run);
int AssignOffsetsBothAreas(LocatorState& run);
