// The loopback server as a process of its own (for the benchmarks and the
// soak): prints its port on the first line and serves the built-in routes
// until its standard input closes. "--port=N" listens on that port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/http/test_http_server.h"

int main(int argc, char** argv) {
    qmd_test::http::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0) options.tls = true;
        if (std::strncmp(argv[i], "--port=", 7) == 0) options.port = static_cast<uint16_t>(std::atoi(argv[i] + 7));
    }
    qmd_test::http::TestHttpServer server(options);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {}
    server.stop();
    return 0;
}
