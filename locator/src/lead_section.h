// The lead section: the first type-5 section, loaded at the start of banked memory. It is placed,
// relocated and written before every other section, because the header placement that follows
// needs its stored size.
#pragma once

int PlaceLeadSection();
int PlaceLeadSegments();
int ClearLeadFixups();
