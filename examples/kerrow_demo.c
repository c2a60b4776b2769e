/*
 * A small host program: it drives the engine through its exported C interface
 * only, as a host editor would.
 */
#include <stdio.h>
#include <string.h>

#include <kerrow/project.h>

int main(void) {
    unsigned char *block = (unsigned char *)apiMallocMem(64);
    int zeroed = block != NULL;
    for (int i = 0; zeroed && i < 64; ++i) zeroed = block[i] == 0;
    apiFreeMem(block);
    printf("exchange allocator: %s\n", zeroed ? "zero-filled block" : "FAILED");

    SlideSetLastError(0);
    printf("last error: %d\n", apiSlideGetLastError());
    return zeroed ? 0 : 1;
}
