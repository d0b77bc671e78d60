// A module program for the viewer's tests: starts the log as a module does
// (the companion configuration under ZEL_ROOT says where the datagrams go),
// writes a few lines at several levels, and exits once the output thread has
// written the last of them.
//
// The output thread sends an item's datagram before it writes the item to the
// log file, so the last line in the file means every datagram is out.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zel_companion.h"
#include "zel_log.h"

namespace {

constexpr char kLastLine[] = "module done";

// The log file of this process: <ZEL_ROOT>/tmp/<program>_<pid>.log.
std::string OwnLogFile() {
    const char *root = std::getenv("ZEL_ROOT");
    std::string dir = std::string(root != nullptr ? root : "") + "/tmp";
    std::string suffix = "_" + std::to_string(getpid()) + ".log";
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found = dir + "/" + name;
            }
        }
        closedir(d);
    }
    return found;
}

bool FileHas(const std::string &path, const char *text) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    std::fclose(f);
    return content.find(text) != std::string::npos;
}

}  // namespace

int main() {
    CfgFileInit();
    ZEL_InitLOG("logview", 0, 1);
    ZEL_RunLogService();

    ZEL_LOG(LOG_Info, "[alarm] module started\n");
    ZEL_LOG(LOG_Error, "open %s failed: %d\n", "/dev/missing", 2);
    ZEL_LOG(LOG_Warn, "battery low: %d%%\n", 9);
    ZEL_LOG(LOG_Devp, "state %s -> %s\n", "idle", "ring");
    ZEL_LOG_UNTAG(LOG_Step, "step without header\n");
    ZEL_LogRawString(LOG_Fatal, "raw text without newline");
    ZEL_LOG(LOG_Info, "%s\n", kLastLine);

    std::string file = OwnLogFile();
    for (int i = 0; i < 6000; i++) {
        if (!file.empty() && FileHas(file, kLastLine)) return 0;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (file.empty()) file = OwnLogFile();
    }
    std::fprintf(stderr, "log_module: the last line never reached %s\n", file.c_str());
    return 1;
}
