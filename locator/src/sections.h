// The section table and the accessors of the segment array that the layout steps share.
#pragma once
#include <cstdint>

#include "state.h"

// LookupSection selectors besides a slot index.
constexpr int kFreeSlot = -12;
constexpr int kFirstOfType1 = -1;
constexpr int kFirstOfType5 = -5;
constexpr int kFirstOfType9 = -9;
constexpr int kFirstOfType10 = -10;
constexpr int kFirstOfType11 = -11;

int AllocSectionTable(LocatorState& run);
int SectionCount(const LocatorState& run);
SectionRecord* LookupSection(const LocatorState& run, int selector);
int FindSectionIndex(const LocatorState& run, int type);
Segment* SegmentAt(const LocatorState& run, int index);
uint32_t LargestSegmentSize(const LocatorState& run);

// The steps that turn the grouped segments into sections and put them in placement order.
int BuildSections(LocatorState& run);
int SortSections(LocatorState& run);  // always 0

// The pieces of the sort.
int TypePriority(int type);
int SectionsOutOfOrder(LocatorState& run, int i, int j);
int SwapSections(LocatorState& run, int i, int j);  // 0; does nothing when either slot is not used
