/* A C program that uses the installed image locator the way a host would: it checks the
 * interface version and makes one call that must fail, since no target memory is given, with
 * the library's result for it. Prints what it found; exits 0 only when all is as expected. */
#include <locator.h>
#include <stdio.h>

int main(void) {
    int failures = 0;
    int32_t accepted = SyncVersion(3000);
    int32_t refused = SyncVersion(2999);
    printf("SyncVersion(3000) = %d, SyncVersion(2999) = %d\n", (int)accepted, (int)refused);
    if (accepted != 6000 || refused != -3000) failures++;

    LocatorResult result = {-1, -1, -1};
    void* noTargetMemory = NULL;
    LocatorParams params = {"no-such-folder/project", 0, 0, 4, &result, "EXAMPLE\nSTATION-1\nBP",
                            &noTargetMemory, "EXAMPLE\n\nFW"};
    int32_t status = LocaterStart(&params);
    printf("LocaterStart = %d, result words %d %d %d\n", (int)status, (int)result.headerBytes,
           (int)result.sectionBytes, (int)result.freeBytes);
    /* A failed run leaves the caller's result record as it was. */
    if (status != 1 || result.headerBytes != -1 || result.sectionBytes != -1 || result.freeBytes != -1) failures++;
    return failures == 0 ? 0 : 1;
}
