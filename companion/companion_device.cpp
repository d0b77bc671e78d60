// Device and system services: shell commands, the device's identity texts,
// free space and file copies.
#include "zel_companion.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/boundary.h"
#include "companion/companion_internal.h"
#include "common/device_paths.h"

#ifndef ZEL_COMPANION_VERSION
#define ZEL_COMPANION_VERSION "0.0.0"
#endif

namespace {

// Configuration keys of the identity texts; each overrides what the host finds.
constexpr char kVersionKey[] = "Device.Version";
constexpr char kChipIdKey[] = "Device.CpuChipId";
constexpr char kSerialKey[] = "Device.CpuSerial";

constexpr char kBuiltinVersion[] = ZEL_COMPANION_VERSION;
constexpr char kUnknownChipId[] = "unknown";
constexpr char kUnknownSerial[] = "0000000000000000";

// What /proc/cpuinfo tells, read once: the texts live as long as the process.
// Without the file, or when it can't be read, the placeholders answer.
struct CpuInfo {
    const char *hardware = kUnknownChipId;
    const char *serial = kUnknownSerial;
};

// The value of a "Name<tabs> : value" line, trimmed.
bool CpuInfoField(const std::string &line, const char *name, std::string *pValue) {
    size_t len = std::strlen(name);
    if (line.compare(0, len, name) != 0) return false;
    size_t colon = line.find(':', len);
    if (colon == std::string::npos || line.find_first_not_of(" \t", len) != colon) return false;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    size_t end = line.find_last_not_of(" \t\r");
    *pValue = (start == std::string::npos || end < start) ? "" : line.substr(start, end - start + 1);
    return true;
}

// A text that is never freed, or the placeholder when there is none.
const char *KeepText(const std::string &text, const char *placeholder) noexcept {
    if (text.empty()) return placeholder;
    const char *copy = ::strdup(text.c_str());
    return copy ? copy : placeholder;
}

CpuInfo ReadCpuInfo() noexcept {
    CpuInfo info;
    try {
        std::ifstream in(zel::DevicePath(zel::kCpuInfoFile));
        std::string line;
        std::string value;
        std::string hardware;
        std::string serial;
        while (std::getline(in, line)) {
            if (hardware.empty() && CpuInfoField(line, "Hardware", &value)) hardware = value;
            if (serial.empty() && CpuInfoField(line, "Serial", &value)) serial = value;
        }
        info.hardware = KeepText(hardware, kUnknownChipId);
        info.serial = KeepText(serial, kUnknownSerial);
    } catch (...) {
        // Out of memory while reading: the placeholders stand.
    }
    return info;
}

const CpuInfo &HostCpuInfo() noexcept {
    static const CpuInfo kPlaceholders;
    static CpuInfo info;
    static std::once_flag once;
    try {
        std::call_once(once, [] { info = ReadCpuInfo(); });
    } catch (...) {
        return kPlaceholders;
    }
    return info;
}

int ReadAll(int fd, char **pText, size_t *pLen) {
    size_t cap = 0;
    size_t len = 0;
    char *buf = nullptr;
    for (;;) {
        if (cap - len < 4096) {
            size_t newCap = cap ? cap * 2 : 4096;
            auto *grown = static_cast<char *>(std::realloc(buf, newCap + 1));
            if (grown == nullptr) {
                std::free(buf);
                return -ENOMEM;
            }
            buf = grown;
            cap = newCap;
        }
        ssize_t n = ::read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = -errno;
            std::free(buf);
            return err;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
    *pText = buf;
    *pLen = len;
    return 0;
}

// Closes a descriptor on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

bool KernelCopyUnsupported(int err) {
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF || err == EPERM;
}

// Copies the rest of in to out from both current offsets: in the kernel with
// copy_file_range, else with sendfile, else through a buffer.
int CopyData(int in, int out) {
    constexpr size_t kChunk = 1 << 30;
    bool tryCopyRange = true;
    bool trySendfile = true;
    bool copiedAny = false;
    for (;;) {
        ssize_t n = -1;
        if (tryCopyRange) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            // Files of pseudo file systems report no bytes to copy_file_range;
            // a first answer of 0 is confirmed by the other ways.
            if ((n < 0 && KernelCopyUnsupported(errno)) || (n == 0 && !copiedAny)) {
                tryCopyRange = false;
                continue;
            }
        } else if (trySendfile) {
            n = ::sendfile(out, in, nullptr, kChunk);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                trySendfile = false;
                continue;
            }
        } else {
            char buf[65536];
            n = ::read(in, buf, sizeof(buf));
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return -errno;
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return 0;
        copiedAny = true;
    }
}

std::string DirName(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Symbolic links followed from the destination before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Where the copy goes: the destination itself, or what a symbolic link there
// names, followed link by link; the links stay and the file at the end is
// replaced, or made when it is not there yet (its folder must exist). A
// folder, a link to one and anything else that is not a regular file are
// refused before anything is written.
int ResolveDestination(const char *pDstPath, std::string *pTarget) {
    std::string path = pDstPath;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return -errno;
            *pTarget = path;  // a new file; mkostemp finds a missing folder
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) return -EISDIR;
            if (!S_ISREG(st.st_mode)) return -EINVAL;
            *pTarget = path;
            return 0;
        }
        if (links == kMaxLinks) return -ELOOP;
        char to[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), to, sizeof(to));
        if (n < 0) return -errno;
        if (static_cast<size_t>(n) == sizeof(to)) return -ENAMETOOLONG;
        std::string next(to, static_cast<size_t>(n));
        path = next[0] == '/' ? next : DirName(path) + "/" + next;
    }
}

// Opens the source without blocking and without taking it as the controlling
// terminal: a FIFO without a writer or a device would otherwise hold up the
// open. Only a regular file is copied; for it O_NONBLOCK is cleared again.
int OpenSource(const char *pSrcPath, int *pFd, struct stat *pSt) {
    int fd = ::open(pSrcPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    Fd in(fd);
    if (::fstat(in.fd, pSt) != 0) return -errno;
    if (S_ISDIR(pSt->st_mode)) return -EISDIR;
    if (!S_ISREG(pSt->st_mode)) return -EINVAL;
    int flags = ::fcntl(in.fd, F_GETFL);
    if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -errno;
    *pFd = in.fd;
    in.fd = -1;
    return 0;
}

// CopyFile's work. It allocates only before the temporary file exists, so an
// exception leaves nothing behind.
int CopyRegularFile(const char *pSrcPath, const char *pDstPath) {
    int srcFd = -1;
    struct stat st;
    int err = OpenSource(pSrcPath, &srcFd, &st);
    if (err != 0) return err;
    Fd in(srcFd);

    std::string dst;
    err = ResolveDestination(pDstPath, &dst);
    if (err != 0) return err;
    std::string tmp = DirName(dst) + "/.zelcopy.XXXXXX";
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    Fd out(::mkostemp(tmpName.data(), O_CLOEXEC));
    if (out.fd < 0) return -errno;

    err = CopyData(in.fd, out.fd);
    if (err == 0 && ::fchmod(out.fd, st.st_mode & 07777) != 0) err = -errno;
    if (err == 0 && ::fdatasync(out.fd) != 0) err = -errno;
    int closed = ::close(out.fd);
    out.fd = -1;
    if (err == 0 && closed != 0) err = -errno;
    if (err == 0 && ::rename(tmpName.data(), dst.c_str()) != 0) err = -errno;
    if (err != 0) ::unlink(tmpName.data());
    return err;
}

// GetShellExecResult's work, with valid arguments. No lock of this library
// is held across popen, and glibc's popen starts the shell with posix_spawn:
// nothing runs in the new process before the exec, so locks that other
// threads hold at that moment do not matter.
int RunShell(const char *pCmd, char **pResult) {
    FILE *pipe = ::popen(pCmd, "re");
    if (pipe == nullptr) return errno ? -errno : -ENOMEM;
    char *text = nullptr;
    size_t len = 0;
    int readErr = ReadAll(::fileno(pipe), &text, &len);
    int status = ::pclose(pipe);
    if (readErr == 0 && len > 0)
        *pResult = text;
    else
        std::free(text);
    if (readErr != 0) return readErr;
    if (status == -1) return -errno;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -ECHILD;
}

uint64_t FreeBytes(const char *pPartPath) {
    struct statvfs st;
    if (::statvfs(pPartPath, &st) != 0) return 0;
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return static_cast<uint64_t>(st.f_bavail) * unit;
}

// The identity texts are read once and kept by their callers (the log keeps
// them for the process's life), while the store's texts last only until their
// setting changes twice: hand out a copy that lives as long as the process.
const char *Stable(const char *text, const char *fallback) noexcept {
    const char *kept = zel::companion::KeepForProcess(text);
    return kept ? kept : fallback;
}

}  // namespace

// Runs the command through /bin/sh and collects all of its standard output.
// *pResult is set on every return: the malloc'ed output, or NULL when the
// command printed nothing. Returns the exit status (128 + signal for a command
// ended by a signal) or a negative errno.
int GetShellExecResult(const char *pCmd, char **pResult) {
    if (pResult != nullptr) *pResult = nullptr;
    if (pCmd == nullptr || pResult == nullptr) return -EINVAL;
    return zel::Guarded(-ENOMEM, [pCmd, pResult] { return RunShell(pCmd, pResult); });
}

const char *GetCurrentVersion(void) {
    return zel::Guarded(kBuiltinVersion,
                        [] { return Stable(CfgGetStringValue(kVersionKey, kBuiltinVersion), kBuiltinVersion); });
}

const char *GetCpuChipId(void) {
    return zel::Guarded(kUnknownChipId,
                        [] { return Stable(CfgGetStringValue(kChipIdKey, HostCpuInfo().hardware), kUnknownChipId); });
}

const char *GetCpuSerial(void) {
    return zel::Guarded(kUnknownSerial,
                        [] { return Stable(CfgGetStringValue(kSerialKey, HostCpuInfo().serial), kUnknownSerial); });
}

// The bytes an unprivileged process may still write there; 0 when the path
// can't be looked at.
uint64_t GetPartitionFreeSize(const char *pPartPath) {
    if (pPartPath == nullptr) return 0;
    return zel::Guarded(uint64_t{0}, [pPartPath] { return FreeBytes(pPartPath); });
}

// Copies a regular file. The copy is written to a hidden file beside the
// destination and renamed over it, so the destination is never seen half
// written; a symbolic link as destination is followed to the regular file it
// names. Returns 0 or a negative errno; the destination folder must exist.
int CopyFile(const char *pSrcPath, const char *pDstPath) {
    if (pSrcPath == nullptr || pDstPath == nullptr || *pSrcPath == '\0' || *pDstPath == '\0') return -EINVAL;
    return zel::Guarded(-ENOMEM, [pSrcPath, pDstPath] { return CopyRegularFile(pSrcPath, pDstPath); });
}

// The host build has no digest engine to prepare.
int EvpSystemInit(void) {
    return zel::Guarded(0, [] { return 0; });
}
