// Every fixed device path of the framework and its companion stand-ins, named
// once with the device's value. When ZEL_ROOT is set it prefixes all of them,
// so a test or the demo runs against a private tree instead of /tmp, /dev and
// /mnt; unset, the paths are exactly the device's.
#ifndef ZEL_DEVICE_PATHS_H
#define ZEL_DEVICE_PATHS_H

#include <cstdlib>
#include <string>

namespace zel {

// Folders.
constexpr const char kTmpDir[] = "/tmp";
constexpr const char kDownloadDir[] = "/tmp/dl";
constexpr const char kUdiskDir[] = "/mnt/UDISK";

// Device files the bus engine reads.
constexpr const char kBootStateFile[] = "/tmp/booting_state";
constexpr const char kDebugMarkerFile[] = "/mnt/UDISK/debug.dbg";
constexpr const char kKeyInputDevice[] = "/dev/input/event2";

// Network.
constexpr const char kCaBundleFile[] = "/etc/ssl/certs/ca-certificates.crt";

// Log archive upload.
constexpr const char kBackupScript[] = "/usr/sbin/backuplocalfiles.sh";
constexpr const char kRamLogArchive[] = "/tmp/backuplog.tar.gz";
constexpr const char kNandLogArchive[] = "/mnt/UDISK/backuplog_nand.tar.gz";

// Companion stand-ins (host build of the device's companion libraries).
constexpr const char kCompanionCfgFile[] = "/etc/zel/zel.cfg";
constexpr const char kCompanionCfgFallbackFile[] = "/etc/zel/zel.default.cfg";
constexpr const char kCompanionSkinCatalogue[] = "/etc/zel/skins.json";
// Where the device services read the CPU's hardware name and serial.
constexpr const char kCpuInfoFile[] = "/proc/cpuinfo";

// The ZEL_ROOT prefix, or "" when unset.
inline const char *DeviceRoot() {
    const char *root = std::getenv("ZEL_ROOT");
    return root ? root : "";
}

// A device path under ZEL_ROOT.
inline std::string DevicePath(const char *devicePath) {
    return std::string(DeviceRoot()) + devicePath;
}

}  // namespace zel

#endif  // ZEL_DEVICE_PATHS_H
