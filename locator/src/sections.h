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

int AllocSectionTable();
int SectionCount();
SectionRecord* LookupSection(int selector);
int FindSectionIndex(int type);
Segment* SegmentAt(int index);
uint32_t LargestSegmentSize();

// The steps that turn the grouped segments into sections and put them in placement order.
int BuildSections();
int SortSections();  // always 0

// The pieces of the sort.
int TypePriority(int type);
int SectionsOutOfOrder(int i, int j);
int SwapSections(int i, int j);  // 0; does nothing when either slot is not used
