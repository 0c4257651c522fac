/* The floor of the host's start-up figures: a C program that does nothing
 * but, when given --reply_fd=N, writes one byte on N and waits for the
 * parent to close its end (as a host serving one reply would). */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static const char prefix[] = "--reply_fd=";
    if (argc < 2 || strncmp(argv[1], prefix, sizeof(prefix) - 1) != 0) return 0;
    const int fd = atoi(argv[1] + sizeof(prefix) - 1);
    char byte = 1;
    if (write(fd, &byte, 1) != 1) return 1;
    while (read(fd, &byte, 1) > 0) {}
    return 0;
}
