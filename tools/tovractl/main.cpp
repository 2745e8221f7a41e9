// tovractl: command-line view of the app's logic. Commands are added as the logic lands.
#include <cstdio>

int main(int argc, char**)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tovractl <command> ...\n");
        return 2;
    }
    std::fprintf(stderr, "tovractl: unknown command\n");
    return 2;
}
