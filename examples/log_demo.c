/* A small module program: starts the log and writes levelled lines from
 * several threads. The lines reach the console in colour, the process's log
 * file under /tmp (under ZEL_ROOT when set) and, when the configuration asks
 * for it, the UDP log server.
 *
 *   ZEL_ROOT=/tmp/demo ./log_demo [threads] [lines-per-thread]
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "zel_companion.h"
#include "zel_log.h"

static int g_lines = 5;

static void *producer(void *arg) {
    static const int levels[] = {LOG_Error, LOG_Warn, LOG_Debug, LOG_Info, LOG_Step};
    int id = (int)(long)arg;
    for (int i = 0; i < g_lines; i++) {
        int level = levels[(id + i) % 5];
        LOG_EX(level, "thread %d line %d level %s\n", id, i, LogLeveToString((unsigned)level));
    }
    return NULL;
}

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 4;
    if (argc > 2) g_lines = atoi(argv[2]);
    if (threads < 1 || threads > 64 || g_lines < 0) {
        fprintf(stderr, "usage: %s [threads 1-64] [lines-per-thread]\n", argv[0]);
        return 2;
    }

    CfgFileInit();
    ZEL_InitLOG("logdemo", 0, 1);
    ZEL_EnableLogLevel(LOG_Fatal | LOG_Error | LOG_Warn | LOG_Debug | LOG_Info, 1);
    ZEL_RunLogService();
    LOG_EX(LOG_Info, "log demo: %d threads, %d lines each\n", threads, g_lines);

    pthread_t ids[64];
    for (int t = 0; t < threads; t++) pthread_create(&ids[t], NULL, producer, (void *)(long)t);
    for (int t = 0; t < threads; t++) pthread_join(ids[t], NULL);
    ZEL_LOG_UNTAG(LOG_Warn, "untagged line without header\n");
    LOG_EX(LOG_Info, "log demo done\n");
    /* Returning from main writes the queued lines before the process ends. */
    return 0;
}
