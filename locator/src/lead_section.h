// The lead section: the first type-5 section, loaded at the start of banked memory. It is placed,
// relocated and written before every other section, because the header placement that follows
// needs its stored size.
#pragma once
#include "state.h"

int PlaceLeadSection(LocatorState& run);
int PlaceLeadSegments(LocatorState& run);
int ClearLeadFixups(LocatorState& run);
