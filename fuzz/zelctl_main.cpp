// zelctl's own sources in the fuzz target that reaches its text rendering:
// its main gives way to libFuzzer's.
#define main zelctl_main
#include "tools/zelctl.cpp"
#undef main
