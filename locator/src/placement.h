// Address assignment: every section's load address in banked memory (and its segments'), and
// every section's storage place in area 4 or area 8.
#pragma once
#include <cstdint>

#include "state.h"

constexpr uint32_t kFirstGranularity = 0x8000;
constexpr uint32_t kSmallestGranularity = 16;
constexpr int32_t kAlignmentFloor = 16;  // an alignment unit is halved only while above this

int AssignSegmentAddresses(SectionRecord* section);

int PlaceHeaders();
int PlaceHeadersOneArea();
int PlaceHeadersBothAreas();

int ChooseGranularity();
// The granularity found; a negative shortfall when even 16 is too large; 1 (pushed) on failure.
int SearchGranularity(uint32_t start);
int PlaceSections();

int AssignAddresses();
int AssignOffsetsOneArea();
int AssignOffsetsBothAreas();
