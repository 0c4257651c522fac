// Demo driver. It grows with the system: for now it only proves the build runs.
#include <cstdio>

int main() {
    std::printf("qmd demo: build ok\n");
    return 0;
}
