// The demo program: one complete transport solve through the CPU unit.
#include <cstdio>

int main() {
    std::puts("vorn_demo: the transport solve is not built yet.");
    return 0;
}
