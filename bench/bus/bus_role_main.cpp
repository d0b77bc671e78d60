// The entry of every role program: its arguments, then the peer's module.
#include <cstdio>

#include "bus_role.h"

int main(int argc, char **argv) {
    zel::busbench::RoleArgs a;
    if (!zel::busbench::ParseRoleArgs(argc, argv, &a)) {
        std::fprintf(stderr, "%s: a role of bus_bench, started by it\n", argv[0]);
        return 2;
    }
    zel::busbench::DieWithParent();
    return zel::busbench::RunRole(a);
}
