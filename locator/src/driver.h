// The run driver: the phases of a pass, the pass loop with its retry, the result record and the
// release of everything a pass holds.
#pragma once
#include <cstdint>

#include "locator.h"

int ReadInputs();
int PrepareLayout();
int WriteImages();
int FillResult(LocatorResult* result);
int ReleaseRun();
int ReportErrors();  // the call's result, or 9 for another pass
int AskDeleteRecords();

// Back to the state of a freshly loaded library (tests run many calls in one process).
void ResetLocatorState();
