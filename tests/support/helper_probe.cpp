// A target program that tests start as a helper process: prints the pointer
// width it was built for and its arguments, one per line.
#include <cstdio>

int main(int argc, char **argv) {
    std::printf("bits=%d\n", static_cast<int>(sizeof(void *) * 8));
    for (int i = 1; i < argc; i++) std::printf("arg=%s\n", argv[i]);
    return 7;
}
