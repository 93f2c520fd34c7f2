// The section table: 65 slots of which 0..63 can hold sections, used from slot 0 without gaps.
// Lookups return null or -1 and push nothing; each caller decides what a miss means.
#include "sections.h"

#include "errors.h"

int AllocSectionTable() {
    ctx.sectionsHandle = PlatformAlloc(kSectionTableBytes);
    if (!ctx.sectionsHandle) {
        PushError(23, 60);
        return 1;
    }
    ctx.sections = static_cast<SectionRecord*>(PlatformLock(ctx.sectionsHandle));
    if (!ctx.sections) {
        ctx.sectionsHandle = PlatformFree(ctx.sectionsHandle);
        PushError(23, 61);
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
