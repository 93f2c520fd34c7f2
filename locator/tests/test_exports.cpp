// liblocator exports exactly the two entry points the configuration tool binds.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "locator.h"
#endif

namespace {
#if defined(_WIN32)
// Loaded by name as the configuration tool loads it, which binds quorin.dll by name and storix.dll
// by ordinal: a missing import fails the load. The export directory is read as the loader mapped it.
TEST(Exports, LibraryExportsExactlySyncVersionAndLocaterStart) {
    HMODULE library = LoadLibraryA(LOCATOR_LIBRARY_PATH);
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    const auto* base = reinterpret_cast<const unsigned char*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::set<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) exported.insert(reinterpret_cast<const char*>(base + names[i]));
    EXPECT_EQ(exported, (std::set<std::string>{"LocaterStart", "SyncVersion"}));
    EXPECT_EQ(exports->NumberOfFunctions, 2u) << "nothing may be exported by ordinal alone";

    // The undecorated cdecl entry answers as the locator built into this program does.
    using SyncVersionEntry = int32_t(__cdecl*)(int32_t);
    auto sync = reinterpret_cast<SyncVersionEntry>(reinterpret_cast<void*>(GetProcAddress(library, "SyncVersion")));
    ASSERT_NE(sync, nullptr);
    for (int32_t version : {0, 1, 2, 100}) EXPECT_EQ(sync(version), SyncVersion(version)) << version;
    FreeLibrary(library);
}
#else
TEST(Exports, LibraryExportsExactlySyncVersionAndLocaterStart) {
    std::string command = std::string("nm -D --defined-only ") + LOCATOR_LIBRARY_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[900];
        unsigned long long address;
        if (sscanf(line, "%llx %c %899s", &address, &type, name) == 3) exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(exported, (std::set<std::string>{"LocaterStart", "SyncVersion"}));
}
#endif
}  // namespace
