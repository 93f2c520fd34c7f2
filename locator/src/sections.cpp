// The section table: 65 slots of which 0..63 can hold sections, used from slot 0 without gaps.
// Lookups return null or -1 and push nothing; each caller decides what a miss means.
#include "sections.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "errors.h"

int AllocSectionTable() {
    ctx.sectionsHandle = PlatformAlloc(kSectionTableBytes);
    if (!ctx.sectionsHandle) {
        PushError(kStageAllocSectionTable, kAllocFailed);
        return 1;
    }
    ctx.sections = static_cast<SectionRecord*>(PlatformLock(ctx.sectionsHandle));
    if (!ctx.sections) {
        PlatformFree(ctx.sectionsHandle);
        ctx.sectionsHandle = nullptr;  // a block that would not lock is not held, freed or not
        PushError(kStageAllocSectionTable, kLockFailed);
        return 1;
    }
    return 0;
}

int SectionCount() {
    if (!ctx.sectionsHandle || !ctx.sections) return 0;
    int n = 0;
    while (n < kSectionSlots && ctx.sections[n].type != 0) ++n;
    return n;
}

SectionRecord* LookupSection(int selector) {
    if (!ctx.sectionsHandle || !ctx.sections) return nullptr;
    int count = SectionCount();
    if (selector >= 0) return selector < count ? &ctx.sections[selector] : nullptr;
    if (selector == kFreeSlot) {
        for (int i = 0; i < kSectionSlots - 1; ++i)
            if (ctx.sections[i].type == 0) return &ctx.sections[i];
        return nullptr;
    }
    switch (selector) {
        case kFirstOfType1: case kFirstOfType5: case kFirstOfType9: case kFirstOfType10: case kFirstOfType11: {
            int index = FindSectionIndex(-selector);
            return index < 0 ? nullptr : &ctx.sections[index];
        }
        default: return nullptr;
    }
}

int FindSectionIndex(int type) {
    int count = SectionCount();
    for (int i = 0; i < count; ++i)
        if (ctx.sections[i].type == type) return i;
    return -1;
}

Segment* SegmentAt(int index) {
    uint16_t count = uint16_t(ctx.segmentCount);
    if (index < 0 || index >= count || !ctx.segmentsHandle || !ctx.segments) return nullptr;
    return &ctx.segments[index];
}

uint32_t LargestSegmentSize() {
    uint32_t largest = 0;
    if (!ctx.segmentsHandle || !ctx.segments) return 0;
    for (uint32_t i = 0; i < ctx.segmentCount; ++i)
        if (ctx.segments[i].size > largest) largest = ctx.segments[i].size;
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

int BuildSections() {
    // The info blocks hold the first slots; sections made from segments follow them.
    SectionRecord* section = LookupSection(kFreeSlot);
    if (!section) {
        PushError(kStageBuildSections, kNoSection);
        return 1;
    }
    section->firstSegment = 0;
    section->lastSegment = 0;
    uint16_t count = uint16_t(ctx.segmentCount);
    for (int i = 0; i < count; ++i) {
        const Segment* segment = SegmentAt(i);
        // A section records its segments as 16-bit signed indices: a segment past 32767, or a
        // count without its table, cannot be given a section that the later steps would find.
        if (!segment || i > INT16_MAX) {
            PushError(kStageBuildSections, kNoSegment);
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
        section = LookupSection(kFreeSlot);
        if (!section) {
            PushError(kStageBuildSections, kNoSection);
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

int SectionsOutOfOrder(int i, int j) {
    const SectionRecord* first = LookupSection(i);
    const SectionRecord* second = LookupSection(j);
    if (!first || !second) return 0;
    // Strictly greater: sections of one priority keep the order they were built in.
    return TypePriority(first->type) > TypePriority(second->type) ? 1 : 0;
}

int SwapSections(int i, int j) {
    SectionRecord* first = LookupSection(i);
    SectionRecord* second = LookupSection(j);
    if (!first || !second) return 0;
    SectionRecord held;
    std::memcpy(&held, first, sizeof held);
    std::memcpy(first, second, sizeof held);
    std::memcpy(second, &held, sizeof held);
    return 0;
}

int SortSections() {
    int count = SectionCount();
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i + 1 < count; ++i) {
            if (SectionsOutOfOrder(i, i + 1)) {
                SwapSections(i, i + 1);
                swapped = true;
            }
        }
    }
    return 0;
}
