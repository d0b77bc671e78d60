// A module program for the tests of the log's last lines and of its console
// colours: starts the log as a module does (the companion configuration under
// ZEL_ROOT says where the datagrams go), writes lines at levels of every
// colour class, and ends as its mode says, with no call of its own to the log
// before it ends:
//
//   log_exit_program MODE LINES
//     hold    waits for the end of its standard input, then returns from main
//     return  returns from main at once
//     exit    calls exit(0) at once
//     thread  another thread calls exit(0) while main waits for it
//     nested  returns from main; an exit handler of its own, registered after
//             the log's, logs "bye" and calls exit(4) again
//     fork    first a child that never starts its own log output calls
//             exit(0) ("child-ms=N" says how long it took); then returns
//     forklog the same, and then a second child starts its own log output,
//             writes LINES lines of its own ("child line I") and calls exit(0)
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zel_companion.h"
#include "zel_log.h"

namespace {

// A level of each console colour class, and one without colour.
constexpr int kLevels[] = {LOG_Error, LOG_Warn, LOG_Info, LOG_Test, LOG_Devp, LOG_Debug};

void WriteLines(const char *what, int lines) {
    for (int i = 0; i < lines; i++) {
        ZEL_LOG(kLevels[i % (sizeof(kLevels) / sizeof(kLevels[0]))], "%s %d of %d\n", what, i, lines);
    }
}

void *ExitNow(void *status) {
    std::exit(static_cast<int>(reinterpret_cast<long>(status)));
}

void ExitAgain() {
    ZEL_LOG(LOG_Info, "bye 0 of 1\n");
    std::exit(4);
}

long ElapsedMs(const timespec &from) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
}

// A fork's children end with exit(), as a helper process of a module might.
void Children(int lines, bool talking) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t quiet = fork();
    if (quiet == 0) std::exit(0);
    int status = 0;
    waitpid(quiet, &status, 0);
    std::printf("child-ms=%ld\n", ElapsedMs(start));
    std::fflush(stdout);
    if (!talking) return;

    pid_t child = fork();
    if (child == 0) {
        ZEL_RunLogService();
        WriteLines("child line", lines);
        std::exit(0);
    }
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s hold|return|exit|thread|nested|fork|forklog LINES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int lines = std::atoi(argv[2]);

    CfgFileInit();
    ZEL_InitLOG("lastlines", 0, 1);
    ZEL_EnableLogLevel(LOG_All, 1);
    ZEL_RunLogService();
    WriteLines("line", lines);

    if (mode == "hold") {
        char buf[64];
        while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
        }
    } else if (mode == "exit") {
        std::exit(0);
    } else if (mode == "thread") {
        pthread_t t;
        pthread_create(&t, nullptr, ExitNow, reinterpret_cast<void *>(0L));
        pthread_join(t, nullptr);
    } else if (mode == "nested") {
        std::atexit(ExitAgain);
    } else if (mode == "fork" || mode == "forklog") {
        Children(lines, mode == "forklog");
    }
    return 0;
}
