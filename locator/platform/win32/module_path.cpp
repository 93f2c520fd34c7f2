// The directory of the process's main executable, which holds the host's configuration store.
#include "platform.h"

#include <windows.h>

#include <cstring>

size_t PlatformExecutableDirectory(char* buffer, size_t size) {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return 0;  // failed, or the name was cut
    path[n] = '\0';
    char* separator = std::strrchr(path, '\\');
    if (char* slash = std::strrchr(path, '/'); slash && (!separator || slash > separator)) separator = slash;
    if (!separator) return 0;
    size_t length = size_t(separator - path) + 1;  // keep the separator
    if (!buffer || length + 1 > size) return 0;
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    return length;
}
