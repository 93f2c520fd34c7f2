// The lead section handled whole: load addresses from bankBase, its own relocation entries and
// pages, its bytes in both images, and then its fix-ups cleared so that the general relocation
// and writing steps that follow pass over its segments.
#include "lead_section.h"

#include "driver.h"
#include "errors.h"
#include "geometry.h"
#include "image_writer.h"
#include "placement.h"
#include "relocation.h"
#include "sections.h"
#include "state.h"

int PlaceLeadSegments(LocatorState& run) {
    SectionRecord* lead = LookupSection(run, kFirstOfType5);
    if (!lead) return 0;
    lead->address = run.bankBase;
    if (AssignSegmentAddresses(run, lead) != 0) {
        PushError(run, kStagePlaceLeadSegments, kSegmentAddressesFailed);
        return 1;
    }
    return 0;
}

int ClearLeadFixups(LocatorState& run) {
    const SectionRecord* lead = LookupSection(run, kFirstOfType5);
    if (!lead) return 0;
    for (int i = lead->firstSegment; i <= lead->lastSegment; ++i) {
        Segment* s = SegmentAt(run, i);
        if (!s) {
            PushError(run, kStageClearLeadFixups, kNoSegment);
            return 1;
        }
        s->fixupSize = 0;
        s->relocNumber = 0;
    }
    return 0;
}

int PlaceLeadSection(LocatorState& run) {
    // Pieces 2 to 6 run without a lead section too: they find nothing to do and succeed.
    static constexpr Step kPieces[] = {
        {"PlaceLeadSegments", 27, PlaceLeadSegments},
        {"CollectLeadRelocs", 28, CollectLeadRelocs},
        {"SortRelocsByAddress", 29, SortRelocsByAddress},
        {"AssignRelocPages", 30, AssignRelocPages},
        {"SortRelocsByIndex", 31, SortRelocsByIndex},
        {"WriteLeadSection", 32, WriteLeadSection},
    };
    if (RunSteps(run, kStagePlaceLeadSection, kPieces) != 0) return 1;
    ClearLeadFixups(run);  // its outcome does not decide the step
    return 0;
}
