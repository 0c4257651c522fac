// The floor of the host's start-up figures: a C++ program that does nothing
// but, when given --reply_fd=N, writes one byte on N and waits for the
// parent to close its end (as a host serving one reply would).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const std::string prefix = "--reply_fd=";
    if (argc < 2 || std::strncmp(argv[1], prefix.c_str(), prefix.size()) != 0) return 0;
    const int fd = std::atoi(argv[1] + prefix.size());
    char byte = 1;
    if (::write(fd, &byte, 1) != 1) return 1;
    while (::read(fd, &byte, 1) > 0) {}
    return 0;
}
