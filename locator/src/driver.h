// The run driver: the phases of a pass, the pass loop with its retry, the result record and the
// release of everything a pass holds.
#pragma once
#include <cstdint>
#include <span>

#include "locator.h"

// One step of a table: its name, the code pushed with the table's stage when it fails, and the
// step itself.
struct Step {
    const char* name;
    int32_t code;
    int (*run)();
};
// Runs the steps in order and stops at the first that fails, adding (stage, the step's code)
// behind the entries of the step; 0 when every step succeeded.
int RunSteps(int32_t stage, std::span<const Step> steps);

// The caller's parameters checked and taken into the run settings; 1 with the entry queued.
int TakeRunSettings(const LocatorParams* params);
// One pass's phases in order and the result record, without the release and the report; 0 when
// nothing was queued.
int RunPhases(LocatorResult* result);
// The end of every pass: everything released, and the images put into place after a success
// or their temporaries removed.
void EndPass();

int ReadInputs();
int PrepareLayout();
int WriteImages();
int FillResult(LocatorResult* result);
int ReleaseRun();
int ReportErrors();  // the call's result, or 9 for another pass
int AskDeleteRecords();

// Back to the state of a freshly loaded library (tests run many calls in one process).
void ResetLocatorState();
