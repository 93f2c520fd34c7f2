// The BP-INFO and FW-INFO blocks: their descriptions come from the configuration store, named by
// the caller's two info texts, and enter the section table as sections of their own.
#pragma once
#include "state.h"
#include <cstdint>

#include "storix.h"

// The step of PrepareLayout: both blocks into the first two free slots.
int ReadInfoBlocks(LocatorState& run);

// Read `count` bytes (its low 16 bits) of the entry into `buffer`: 1 when all came, else 0.
int ReadBpInfo(LocatorState& run, uint32_t count, uint8_t* buffer);
int ReadFwInfo(LocatorState& run, uint32_t count, uint8_t* buffer);

// Opens the store and the entry; null when either fails. The store stays open for CloseInfoEntry.
StorixEntry* OpenInfoEntry(const char* line3, const char* line1, const char* line2, const char* blockName);
// `count` when the entry delivered exactly that many bytes, else 0.
uint32_t ReadInfoEntry(StorixEntry* entry, uint8_t* buffer, uint32_t count);
// Releases the entry (null is fine) and closes the store.
void CloseInfoEntry(StorixEntry* entry);

// Cut one line of a 32-byte info text into `line` (room for 32 characters); its length, or 0
// with an empty line when it is absent. No position past 31 of the text is ever read.
int GetInfoLine1(char* line, const char* text, int limit);
int GetInfoLine2(char* line, const char* text, int limit);
int GetInfoLine3(char* line, const char* text, int limit);

// The length limit of every line cut.
constexpr int kInfoLineLimit = 30;
// Bytes of an info text that its readers look at.
constexpr int kInfoTextBytes = 32;
// The description of an info block as the store delivers it.
constexpr uint32_t kInfoBlockBytes = 20;
