// The section table: 65 slots of which 0..63 can hold sections, used from slot 0 without gaps.
// Lookups return null or -1 and push nothing; each caller decides what a miss means.
#include "sections.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "errors.h"

int AllocSectionTable(LocatorState& run) {
    run.sectionsHandle = PlatformAlloc(kSectionTableBytes);
    if (!run.sectionsHandle) {
        PushError(run, kStageAllocSectionTable, kAllocFailed);
        return 1;
    }
    run.sections = static_cast<SectionRecord*>(PlatformLock(run.sectionsHandle));
    if (!run.sections) {
        PlatformFree(run.sectionsHandle);
        run.sectionsHandle = nullptr;  // a block that would not lock is not held, freed or not
        PushError(run, kStageAllocSectionTable, kLockFailed);
        return 1;
    }
    return 0;
}

int SectionCount(const LocatorState& run) {
    if (!run.sectionsHandle || !run.sections) return 0;
    int n = 0;
    while (n < kSectionSlots && run.sections[n].type != 0) ++n;
    return n;
}

SectionRecord* LookupSection(const LocatorState& run, int selector) {
    if (!run.sectionsHandle || !run.sections) return nullptr;
    int count = SectionCount(run);
    if (selector >= 0) return selector < count ? &run.sections[selector] : nullptr;
    if (selector == kFreeSlot) {
        for (int i = 0; i < kSectionSlots - 1; ++i)
            if (run.sections[i].type == 0) return &run.sections[i];
        return nullptr;
    }
    switch (selector) {
        case kFirstOfType1: case kFirstOfType5: case kFirstOfType9: case kFirstOfType10: case kFirstOfType11: {
            int index = FindSectionIndex(run, -selector);
            return index < 0 ? nullptr : &run.sections[index];
        }
        default: return nullptr;
    }
}

int FindSectionIndex(const LocatorState& run, int type) {
    int count = SectionCount(run);
    for (int i = 0; i < count; ++i)
        if (run.sections[i].type == type) return i;
    return -1;
}

Segment* SegmentAt(const LocatorState& run, int index) {
    uint16_t count = uint16_t(run.segmentCount);
    if (index < 0 || index >= count || !run.segmentsHandle || !run.segments) return nullptr;
    return &run.segments[index];
}

uint32_t LargestSegmentSize(const LocatorState& run) {
    uint32_t largest = 0;
    if (!run.segmentsHandle || !run.segments) return 0;
    for (uint32_t i = 0; i < run.segmentCount; ++i)
        if (run.segments[i].size > largest) largest = run.segments[i].size;
    return largest;
}

namespace {
// Mode 1 opens the section with this segment; every mode adds its bytes.
void AddSegment(SectionRecord* section, const Segment* segment, int mode) {
    if (mode == 1) {
        section->fileOffset = segment->fileOffset;
        section->type = segment->type;
        section->encoding = segment->group;
        section->origin = 4;
    }
    section->size += segment->size;
}
}  // namespace

int BuildSections(LocatorState& run) {
    // The info blocks hold the first slots; sections made from segments follow them.
    SectionRecord* section = LookupSection(run, kFreeSlot);
    if (!section) {
        PushError(run, kStageBuildSections, kNoSection);
        return 1;
    }
    section->firstSegment = 0;
    section->lastSegment = 0;
    uint16_t count = uint16_t(run.segmentCount);
    for (int i = 0; i < count; ++i) {
        const Segment* segment = SegmentAt(run, i);
        // A section records its segments as 16-bit signed indices: a segment past 32767, or a
        // count without its table, cannot be given a section that the later steps would find.
        if (!segment || i > INT16_MAX) {
            PushError(run, kStageBuildSections, kNoSegment);
            return 1;
        }
        // A section still of type 0 is open to the next segment whatever its flag: a type-0
        // segment never makes a section of its own, the segment after it takes the slot over.
        int mode = section->type == 0 ? 1 : segment->joined ? 2 : 0;
        if (mode != 0) {
            AddSegment(section, segment, mode);
            section->lastSegment = int16_t(i);
            continue;
        }
        section = LookupSection(run, kFreeSlot);
        if (!section) {
            PushError(run, kStageBuildSections, kNoSection);
            return 1;
        }
        section->lastSegment = int16_t(i);
        section->firstSegment = int16_t(i);
        AddSegment(section, segment, 1);
    }
    return 0;
}

int TypePriority(int type) {
    // BP-INFO, FW-INFO, the type-10 block, the lead section, then the banked sections.
    constexpr int kOrder[] = {11, 9, 10, 5, 1, 2, 4};
    for (int position = 0; position < int(std::size(kOrder)); ++position)
        if (kOrder[position] == type) return position;
    return 11;
}

int SectionsOutOfOrder(LocatorState& run, int i, int j) {
    const SectionRecord* first = LookupSection(run, i);
    const SectionRecord* second = LookupSection(run, j);
    if (!first || !second) return 0;
    // Strictly greater: sections of one priority keep the order they were built in.
    return TypePriority(first->type) > TypePriority(second->type) ? 1 : 0;
}

int SwapSections(LocatorState& run, int i, int j) {
    SectionRecord* first = LookupSection(run, i);
    SectionRecord* second = LookupSection(run, j);
    if (!first || !second) return 0;
    SectionRecord held;
    std::memcpy(&held, first, sizeof held);
    std::memcpy(first, second, sizeof held);
    std::memcpy(second, &held, sizeof held);
    return 0;
}

int SortSections(LocatorState& run) {
    int count = SectionCount(run);
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i + 1 < count; ++i) {
            if (SectionsOutOfOrder(run, i, i + 1)) {
                SwapSections(run, i, i + 1);
                swapped = true;
            }
        }
    }
    return 0;
}
