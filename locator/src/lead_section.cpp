// The lead section handled whole: load addresses from bankBase, its own relocation entries and
// pages, its bytes in both images, and then its fix-ups cleared so that the general relocation
// and writing steps that follow pass over its segments.
#include "lead_section.h"

#include "errors.h"
#include "geometry.h"
#include "image_writer.h"
#include "placement.h"
#include "relocation.h"
#include "sections.h"
#include "state.h"

int PlaceLeadSegments() {
    SectionRecord* lead = LookupSection(kFirstOfType5);
    if (!lead) return 0;
    lead->address = ctx.bankBase;
    if (AssignSegmentAddresses(lead) != 0) {
        PushError(27, 52);
        return 1;
    }
    return 0;
}

int ClearLeadFixups() {
    const SectionRecord* lead = LookupSection(kFirstOfType5);
    if (!lead) return 0;
    for (int i = lead->firstSegment; i <= lead->lastSegment; ++i) {
        Segment* s = SegmentAt(i);
        if (!s) {
            PushError(28, 39);
            return 1;
        }
        s->fixupSize = 0;
        s->relocNumber = 0;
    }
    return 0;
}

int PlaceLeadSection() {
    // Pieces 2 to 6 run without a lead section too: they find nothing to do and succeed.
    struct Piece {
        int (*run)();
        int32_t code;
    };
    static constexpr Piece kPieces[] = {
        {PlaceLeadSegments, 27}, {CollectLeadRelocs, 28}, {SortRelocsByAddress, 29},
        {AssignRelocPages, 30},  {SortRelocsByIndex, 31}, {WriteLeadSection, 32},
    };
    for (const Piece& piece : kPieces) {
        if (piece.run() != 0) {
            PushError(6, piece.code);
            return 1;
        }
    }
    ClearLeadFixups();  // its outcome does not decide the step
    return 0;
}
