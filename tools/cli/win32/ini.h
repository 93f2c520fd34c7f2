// inih's reading interface for the Windows build of the locator command, which Debian ships for
// Linux only. The rules follow Debian's build of inih, so that a target profile reads the same on
// both platforms: comment lines, inline comments, continuation lines, first error line returned.
#pragma once
#include <cstdio>

extern "C" {
typedef int (*ini_handler)(void* user, const char* section, const char* name, const char* value);

// Calls `handler` for every name = value pair; returns 0, the number of the first bad line (or of
// the first line whose handler returned 0), or -1 when the file cannot be opened.
int ini_parse_file(FILE* file, ini_handler handler, void* user);
int ini_parse(const char* filename, ini_handler handler, void* user);
// The same for a NUL-terminated text held in memory.
int ini_parse_string(const char* text, ini_handler handler, void* user);
}
