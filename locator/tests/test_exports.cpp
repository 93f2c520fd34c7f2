// liblocator exports exactly the two entry points the configuration tool binds.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {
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
}  // namespace
