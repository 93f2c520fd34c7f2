// The running executable's directory, which holds the host's configuration store.
#include "platform.h"

#include <cstring>
#include <unistd.h>

size_t PlatformExecutableDirectory(char* buffer, size_t size) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return 0;
    size_t length = size_t(slash - path) + 1;  // keep the separator
    if (!buffer || length + 1 > size) return 0;
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    return length;
}
