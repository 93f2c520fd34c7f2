// The run driver: the phases of a pass, the pass loop with its retry, the result record and the
// release of everything a pass holds.
#pragma once
#include <cstdint>
#include <span>

#include "locator.h"
#include "state.h"

// One step of a table: its name, the code pushed with the table's stage when it fails, and the
// step itself.
struct Step {
    const char* name;
    int32_t code;
    int (*perform)(LocatorState& run);
};
// Runs the steps in order and stops at the first that fails, adding (stage, the step's code)
// behind the entries of the step; 0 when every step succeeded.
int RunSteps(LocatorState& run, int32_t stage, std::span<const Step> steps);

// The caller's parameters checked and taken into the run settings; 1 with the entry queued.
int TakeRunSettings(LocatorState& run, const LocatorParams* params);
// One pass's phases in order and the result record, without the release and the report; 0 when
// nothing was queued.
int RunPhases(LocatorState& run, LocatorResult* result);
// The end of every pass: everything released, and the images put into place after a success
// or their temporaries removed.
void EndPass(LocatorState& run);

int ReadInputs(LocatorState& run);
int PrepareLayout(LocatorState& run);
int WriteImages(LocatorState& run);
int FillResult(LocatorState& run, LocatorResult* result);
int ReleaseRun(LocatorState& run);
int ReportErrors(LocatorState& run);  // the call's result, or 9 for another pass
int AskDeleteRecords(LocatorState& run);
