// Address assignment. Load addresses: the lead and the type-1 sections at bankBase, the sections
// of types 2, 3 and 4 after them at multiples of the granularity. Storage places: the header
// sections packed after the area header, the rest behind them at the area's alignment unit.
#include "placement.h"

#include <cstdint>

#include "errors.h"
#include "geometry.h"
#include "sections.h"

namespace {
constexpr int32_t kNoTypeOneSection = 8;
// A target area other than 4, 8 and 12, and a section whose type placement cannot place (a lead
// part found before any lead section).
constexpr int32_t kBadTargetArea = 24;
constexpr int32_t kPlaceSectionsFailed = 49;
constexpr int32_t kHeadersOneAreaFailed = 54;
constexpr int32_t kHeadersBothAreasFailed = 55;
constexpr int32_t kOffsetsOneAreaFailed = 56;
constexpr int32_t kOffsetsBothAreasFailed = 57;

// The header sections, in the order they are packed at the start of a storage area: BP-INFO,
// FW-INFO, the type-10 block and the lead section. Only the first section of each type counts.
constexpr int kHeaderTypes[] = {11, 9, 10, 5};

// Packs the header sections from the end of the area header on and returns the first free
// offset after them (not rounded). The stored sizes of the info blocks come from the store, so
// the sum is taken in 64 bits: an end beyond 32 bits does not fit any area, where a wrapped one
// would look small.
uint64_t PackHeaderSections(LocatorState& run, uint16_t area) {
    uint64_t cursor = kAreaHeaderBytes;
    for (int type : kHeaderTypes) {
        SectionRecord* s = LookupSection(run, -type);
        if (!s) continue;
        s->areaOffset = uint32_t(cursor + kSectionHeaderBytes);
        s->area = area;
        cursor += uint64_t(kSectionHeaderBytes) + s->awsSize;
    }
    return cursor;
}

// RoundUp without a wrap; units are at least 1.
uint64_t RoundUpWide(uint64_t value, uint32_t unit) {
    const uint64_t rest = value % unit;
    return rest == 0 ? value : value - rest + unit;
}

// Alignment tests are signed: a unit with the top bit set counts as below the floor.
bool AboveFloor(uint32_t unit) { return int32_t(unit) > kAlignmentFloor; }
}  // namespace

int AssignSegmentAddresses(LocatorState& run, SectionRecord* section) {
    uint32_t address = section->address;
    for (int i = section->firstSegment; i <= section->lastSegment; ++i) {
        Segment* s = SegmentAt(run, i);
        if (!s) {
            PushError(run, kStageAssignSegmentAddresses, kNoSegment);
            return 1;
        }
        s->address = address;
        address += s->size;
    }
    return 0;
}

int PlaceHeaders(LocatorState& run) {
    switch (run.targetArea) {
        case kArea4:
        case kArea8:
            if (PlaceHeadersOneArea(run) != 0) {
                PushError(run, kStagePlaceHeaders, kHeadersOneAreaFailed);
                return 1;
            }
            return 0;
        case kBothAreas:
            if (PlaceHeadersBothAreas(run) != 0) {
                PushError(run, kStagePlaceHeaders, kHeadersBothAreasFailed);
                return 1;
            }
            return 0;
        default:
            PushError(run, kStagePlaceHeaders, kBadTargetArea);
            return 1;
    }
}

int PlaceHeadersOneArea(LocatorState& run) {
    const uint64_t cursor = PackHeaderSections(run, run.targetArea);
    if (run.targetArea == kArea4) {
        const uint64_t used = RoundUpWide(cursor, run.area4Align);
        if (used < run.area4Size) {
            run.area4Used = uint32_t(used);
            return 0;
        }
        PushError(run, kStagePlaceHeadersOneArea, kArea4Full);
        return 1;
    }
    const uint64_t used = RoundUpWide(cursor, run.area8Align);
    if (used < run.area8Size) {
        run.area8Used = uint32_t(used);
        return 0;
    }
    PushError(run, kStagePlaceHeadersOneArea, kArea8Full);
    return 1;
}

int PlaceHeadersBothAreas(LocatorState& run) {
    // With both areas the header sections all go to area 8; area 4 holds only its area header.
    // Unlike the one-area form, the unrounded end is tested and may reach the area's size.
    const uint64_t cursor = PackHeaderSections(run, kArea8);
    if (cursor > run.area8Size) {
        PushError(run, kStagePlaceHeadersBothAreas, kDoesNotFit);
        return 1;
    }
    const uint32_t unit = AboveFloor(run.area8Align) ? run.area8Align : uint32_t(kAlignmentFloor);
    run.area8Used = RoundUp(uint32_t(cursor), unit);
    run.area4Used = kAreaHeaderBytes;
    return 0;
}

int ChooseGranularity(LocatorState& run) {
    const int found = SearchGranularity(run, kFirstGranularity);
    if (found == 1) return 1;  // the search pushed its own entry
    if (found < 0) {
        PushError(run, kStageChooseGranularity, kOverMemoryLimit);
        return 1;
    }
    run.granularity = uint32_t(found);
    if (PlaceSections(run) != 0) {
        PushError(run, kStageChooseGranularity, kPlaceSectionsFailed);
        return 1;
    }
    return 0;
}

int SearchGranularity(LocatorState& run, uint32_t start) {
    if (!LookupSection(run, 0)) {
        PushError(run, kStageSearchGranularity, kNoSection);
        return 1;
    }
    const int first = FindSectionIndex(run, 1);
    if (first < 0) {
        PushError(run, kStageSearchGranularity, kNoTypeOneSection);
        return 1;
    }
    // The header sections before the first type-1 section take no room of their own: the lead
    // shares its load address with the type-1 section, the info blocks carry their own.
    const int count = SectionCount(run);
    for (uint32_t g = start;; g /= 2) {
        uint32_t sum = 0;
        for (int i = first; i < count; ++i) sum += RoundUp(LookupSection(run, i)->size, g);
        if (sum <= run.memoryLimit) return int(g);
        if (g <= kSmallestGranularity) {
            // The shortfall is negative by nature; one too large for an int stays negative rather
            // than turning into something that reads as a granularity.
            const int64_t shortfall = int64_t(run.memoryLimit) - int64_t(sum);
            return shortfall < INT32_MIN ? INT32_MIN : int(shortfall);
        }
    }
}

int PlaceSections(LocatorState& run) {
    // The running address starts at the first type-1 section; the sort has put every type-1
    // section before the sections of types 2, 3 and 4.
    uint32_t running = run.bankBase;
    const int count = SectionCount(run);
    for (int i = 0; i < count; ++i) {
        SectionRecord* s = LookupSection(run, i);
        switch (s->type) {
            case 1:
                s->address = run.bankBase;
                running = RoundUpToGranularity(run, run.bankBase + s->size);
                break;
            case 2:
            case 3:
            case 4:
                s->address = running;
                running = RoundUpToGranularity(run, running + s->size);
                break;
            case 5:
            case 9:
            case 10:
            case 11:
                break;  // the lead is placed on its own; the info blocks carry their address
            default:
                // Types 6, 7 and 8 are lead parts found before any lead section.
                PushError(run, kStagePlaceSections, kBadTargetArea);
                return 1;
        }
        if (s->firstSegment != -1 && AssignSegmentAddresses(run, s) != 0) {
            PushError(run, kStagePlaceSections, kSegmentAddressesFailed);
            return 1;
        }
    }
    return 0;
}

int AssignAddresses(LocatorState& run) {
    switch (run.targetArea) {
        case kArea4:
        case kArea8:
            if (AssignOffsetsOneArea(run) != 0) {
                PushError(run, kStageAssignAddresses, kOffsetsOneAreaFailed);
                return 1;
            }
            return 0;
        case kBothAreas:
            if (AssignOffsetsBothAreas(run) != 0) {
                PushError(run, kStageAssignAddresses, kOffsetsBothAreasFailed);
                return 1;
            }
            return 0;
        default:
            // PlaceHeaders refuses every other area first; should this step ever see one, it
            // places nothing rather than pretend it did.
            PushError(run, kStageAssignAddresses, kBadTargetArea);
            return 1;
    }
}

int AssignOffsetsOneArea(LocatorState& run) {
    const bool area4 = run.targetArea == kArea4;
    uint32_t unit = area4 ? run.area4Align : run.area8Align;
    const uint32_t used = area4 ? run.area4Used : run.area8Used;
    const uint32_t size = area4 ? run.area4Size : run.area8Size;
    const int first = FindSectionIndex(run, 1);
    if (first < 0) return 0;  // nothing from a type-1 section on to place
    const int count = SectionCount(run);
    // Each attempt starts again from the end of the header sections; a smaller unit wastes less
    // room between the sections.
    for (;;) {
        uint32_t cursor = used;
        bool placed = true;
        for (int i = first; i < count && placed; ++i) {
            SectionRecord* s = LookupSection(run, i);
            const uint32_t start = RoundUp(cursor, unit);
            const uint32_t end = start + AreaSpan(s->awsSize);
            if (end > size) {
                placed = false;
            } else {
                s->areaOffset = start + kSectionHeaderBytes;
                s->area = run.targetArea;
                cursor = end;
            }
        }
        if (placed) return 0;
        if (!AboveFloor(unit)) {
            PushError(run, kStageAssignOffsetsOneArea, kDoesNotFit);
            return 1;
        }
        unit >>= 1;
    }
}

int AssignOffsetsBothAreas(LocatorState& run) {
    uint32_t unit4 = run.area4Align;
    uint32_t unit8 = run.area8Align;
    const int first = FindSectionIndex(run, 1);
    if (first < 0) return 0;
    const int count = SectionCount(run);
    // Area 8 is preferred; a section that does not fit there goes to area 4 but leaves area 8
    // open for a later, smaller section.
    for (;;) {
        uint32_t cursor4 = run.area4Used;
        uint32_t cursor8 = run.area8Used;
        bool placed = true;
        for (int i = first; i < count && placed; ++i) {
            SectionRecord* s = LookupSection(run, i);
            const uint32_t span = AreaSpan(s->awsSize);
            const uint32_t start8 = RoundUp(cursor8, unit8);
            if (start8 + span <= run.area8Size) {
                s->areaOffset = start8 + kSectionHeaderBytes;
                s->area = kArea8;
                cursor8 = start8 + span;
                continue;
            }
            const uint32_t start4 = RoundUp(cursor4, unit4);
            if (start4 + span <= run.area4Size) {
                s->areaOffset = start4 + kSectionHeaderBytes;
                s->area = kArea4;
                cursor4 = start4 + span;
                continue;
            }
            placed = false;
        }
        if (placed) return 0;
        if (!AboveFloor(unit4) && !AboveFloor(unit8)) {
            PushError(run, kStageAssignOffsetsBothAreas, kDoesNotFit);
            return 1;
        }
        if (AboveFloor(unit4)) unit4 >>= 1;
        if (AboveFloor(unit8)) unit8 >>= 1;
    }
}
