// Bank grouping: sets the joined flags of the segments so that BuildSections opens no more
// sections than the target accepts. Groups of about one unit are formed; the unit grows until the
// sections fit or until it has outgrown what the two storage areas could ever hold.
#include "grouping.h"

#include "errors.h"
#include "sections.h"
#include "state.h"

namespace {
constexpr int32_t kNoGroupStarts = 92;  // the segments could not be counted

uint16_t SegmentTotal(const LocatorState& run) { return uint16_t(run.segmentCount); }

// One pass of grouping over the runs that begin with a segment of runType. A run is that segment
// and, when withFollowers is set, the type-3 segments right after it, which always join it.
// Runs are added to the current group while the group stays below the unit, or while the group
// is still smaller than a quarter unit. Segments of other types neither end nor reset a group.
void GroupByUnit(LocatorState& run, uint32_t unit, uint8_t runType, bool withFollowers) {
    const uint32_t quarter = unit / 4;
    const int total = SegmentTotal(run);
    uint32_t groupSize = 0;
    Segment* lastStart = nullptr;
    for (int i = 0; i < total; ++i) {
        Segment* start = SegmentAt(run, i);
        if (start->type != runType) continue;
        uint32_t runSize = start->size;
        if (withFollowers) {
            for (int j = i + 1; j < total && SegmentAt(run, j)->type == 3; ++j) {
                SegmentAt(run, j)->joined = 1;
                runSize += SegmentAt(run, j)->size;
            }
        }
        if (groupSize == 0) {
            // The first run (or the first after runs of size 0) opens a section of its own
            // anyway; its flag is left as it is.
            groupSize = runSize;
        } else if (groupSize + runSize < unit || groupSize < quarter) {
            start->joined = 1;
            groupSize += runSize;
        } else {
            start->joined = 0;
            groupSize = runSize;
            lastStart = start;
        }
    }
    // A final group below a quarter unit is not worth a section: fold it into the one before.
    if (lastStart) lastStart->joined = groupSize < quarter ? 1 : 0;
}
}  // namespace

int GroupRuns(LocatorState& run, uint32_t unit) {
    GroupByUnit(run, unit, 2, true);
    return 0;
}

int GroupType4(LocatorState& run, uint32_t unit) {
    GroupByUnit(run, unit, 4, false);
    return 0;
}

int AttachLeadParts(LocatorState& run) {
    // Every type-6, 7 or 8 segment after the first type-5 segment belongs to the lead section.
    bool afterLead = false;
    const int total = SegmentTotal(run);
    for (int i = 0; i < total; ++i) {
        Segment* s = SegmentAt(run, i);
        if (s->type == 5) {
            afterLead = true;
        } else if (afterLead && (s->type == 6 || s->type == 7 || s->type == 8)) {
            s->joined = 1;
        }
    }
    return 0;
}

int CountGroupStarts(LocatorState& run) {
    if (!SegmentAt(run, 0)) {
        PushError(run, kStageCountGroupStarts, kNoSegment);
        return -1;
    }
    int starts = 0;
    const int total = SegmentTotal(run);
    for (int i = 0; i < total; ++i)
        if (SegmentAt(run, i)->joined == 0) ++starts;
    return starts;
}

int GroupSegments(LocatorState& run) {
    const int infoSections = SectionCount(run);
    if (CountGroupStarts(run) == -1) {
        PushError(run, kStageGroupSegments, kNoGroupStarts);
        return 1;
    }
    // The unit and the bound are kept in 64 bits: with large storage areas, 2 x unit and
    // 3 x (area4Size + area8Size) leave the 32-bit range, and a wrapped bound would let the unit
    // grow for ever. A unit that no longer fits 32 bits has outgrown any area just as well.
    const uint64_t bound = 3 * (uint64_t(run.area4Size) + uint64_t(run.area8Size));
    uint64_t groupUnit = kFirstGroupUnit;
    for (;;) {
        GroupRuns(run, uint32_t(groupUnit));
        GroupType4(run, uint32_t(groupUnit));
        AttachLeadParts(run);
        const int starts = CountGroupStarts(run);
        if (starts == -1) {
            PushError(run, kStageGroupSegments, kNoGroupStarts);
            return 1;
        }
        groupUnit += kGroupUnitStep;
        // Tested before the count: a unit this large fails even when this round's grouping fits.
        if (groupUnit > UINT32_MAX || 2 * groupUnit > bound) {
            PushError(run, kStageGroupSegments, kDoesNotFit);
            return 1;
        }
        // The flags stay as grouped with the unit before the increase.
        if (infoSections + starts <= run.maxSections) return 0;
    }
}
