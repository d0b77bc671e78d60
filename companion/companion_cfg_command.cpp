// Configuration commands: the bus commands from other modules that set,
// remove, reload and save the settings of the configuration store.
//
// The commands arrive over the bus from any module, so a key is taken apart
// and checked here, name by name, before libconfig sees it: its path lookup
// treats ':' and '/' as separators too and its name check lets through names
// ("true") that its own parser then refuses.
#include "zel_companion.h"

#include <fcntl.h>
#include <libconfig.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/boundary.h"
#include "companion/companion_cfg_store.h"
#include "companion/companion_internal.h"
#include "common/device_paths.h"
#include "common/module_table.h"

namespace {

using namespace zel::companion::cfg;

// Configuration commands (the offset from 2304 selects the operation).
constexpr int kCfgCmdSet = 2304;
constexpr int kCfgCmdRemove = 2305;
constexpr int kCfgCmdReload = 2306;
constexpr int kCfgCmdSave = 2307;
constexpr int kCfgCmdFirst = 2304;
constexpr int kCfgCmdLast = 2309;

// The most names a key of a set or remove command may have ("Global.Log.Level"
// has 3). libconfig reads and writes nested groups recursively, so a deeper
// tree would make a file that no longer loads, or a load that overflows the
// stack; a device configuration needs far fewer levels.
constexpr size_t kMaxKeyDepth = 16;

// Symbolic links a save follows from the configuration file to the file it
// writes, as the kernel's own limit for one path lookup.
constexpr int kMaxLinkHops = 40;

// ---- Configuration commands ----------------------------------------------

// A name libconfig can write and read back: a letter or '*', then letters,
// digits, '-', '_' and '*' (ASCII only, whatever the locale), and not a word
// its parser takes for a boolean.
bool ValidName(const std::string &name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !(letter(name[0]) || name[0] == '*')) return false;
    for (char c : name) {
        if (!(letter(c) || digit(c) || c == '-' || c == '_' || c == '*')) return false;
    }
    auto is = [&name](const char *word) {
        size_t len = std::strlen(word);
        if (name.size() != len) return false;
        for (size_t i = 0; i < len; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    return !is("true") && !is("false");
}

// The names of a command's key: -EINVAL unless it is 1 to kMaxKeyDepth valid
// names joined by single dots.
int SplitCommandKey(const std::string &key, std::vector<std::string> *pParts) {
    if (static_cast<size_t>(std::count(key.begin(), key.end(), '.')) >= kMaxKeyDepth) return -EINVAL;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!ValidName(parts.back())) return -EINVAL;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    *pParts = std::move(parts);
    return 0;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// The configuration as libconfig writes it, in memory.
int Serialize(const config_t *cfg, MallocText *pText, size_t *pLen) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = ::open_memstream(&buf, &len);
    if (mem == nullptr) return -ENOMEM;
    config_write(cfg, mem);
    bool ok = std::fflush(mem) == 0 && std::ferror(mem) == 0;
    if (std::fclose(mem) != 0) ok = false;
    pText->reset(buf);
    *pLen = len;
    return ok ? 0 : -ENOMEM;
}

// Whether libconfig's text of the number reads back as a number: it writes 15
// digits, so the largest doubles would come back infinite, and an infinite
// number is written as a word the parser refuses.
bool FloatSurvivesTheFile(double value) {
    if (!std::isfinite(value)) return false;
    ConfigPtr probe = NewConfig();
    if (!probe) throw std::bad_alloc();
    config_setting_t *setting = config_setting_add(config_root_setting(probe.get()), "v", CONFIG_TYPE_FLOAT);
    if (setting == nullptr || config_setting_set_float(setting, value) != CONFIG_TRUE) throw std::bad_alloc();
    MallocText text;
    size_t len = 0;
    if (Serialize(probe.get(), &text, &len) != 0) throw std::bad_alloc();
    ConfigPtr back = NewConfig();
    if (!back) throw std::bad_alloc();
    if (config_read_string(back.get(), text.get()) != CONFIG_TRUE) return false;
    config_setting_t *read = config_lookup(back.get(), "v");
    return read != nullptr && std::isfinite(config_setting_get_float(read));
}

int LeafType(const nlohmann::json &value) {
    if (value.is_boolean()) return CONFIG_TYPE_BOOL;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            return value.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)     ? CONFIG_TYPE_INT
                   : value.get<uint64_t>() <= static_cast<uint64_t>(LLONG_MAX) ? CONFIG_TYPE_INT64
                                                                               : CONFIG_TYPE_NONE;
        }
        int64_t v = value.get<int64_t>();
        return (v >= INT_MIN && v <= INT_MAX) ? CONFIG_TYPE_INT : CONFIG_TYPE_INT64;
    }
    if (value.is_number_float())
        return FloatSurvivesTheFile(value.get<double>()) ? CONFIG_TYPE_FLOAT : CONFIG_TYPE_NONE;
    if (value.is_string()) return CONFIG_TYPE_STRING;
    return CONFIG_TYPE_NONE;
}

// Sets one scalar at a checked key, creating the groups on the way. An
// existing scalar of another type is replaced; a group is never overwritten.
// A refused key leaves nothing behind: what this call added is taken out
// again on failure.
int SetKey(config_t *cfg, const std::vector<std::string> &parts, const nlohmann::json &value, int type) {
    config_setting_t *added = nullptr;  // the outermost setting this call added
    auto fail = [&added](int err) {
        if (added != nullptr) {
            config_setting_remove_elem(config_setting_parent(added),
                                       static_cast<unsigned>(config_setting_index(added)));
        }
        return err;
    };
    config_setting_t *parent = config_root_setting(cfg);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        config_setting_t *child = config_setting_get_member(parent, parts[i].c_str());
        if (child == nullptr) {
            child = config_setting_add(parent, parts[i].c_str(), CONFIG_TYPE_GROUP);
            if (child == nullptr) return fail(-ENOMEM);  // the name was checked
            if (added == nullptr) added = child;
        }
        if (!config_setting_is_group(child)) return fail(-EINVAL);
        parent = child;
    }
    const char *name = parts.back().c_str();
    config_setting_t *leaf = config_setting_get_member(parent, name);
    if (leaf != nullptr && config_setting_is_aggregate(leaf)) return fail(-EINVAL);
    if (leaf != nullptr && config_setting_type(leaf) != type) {
        config_setting_remove(parent, name);
        leaf = nullptr;
    }
    if (leaf == nullptr) {
        leaf = config_setting_add(parent, name, type);
        if (leaf == nullptr) return fail(-ENOMEM);
        if (added == nullptr) added = leaf;
    }
    int ok = CONFIG_FALSE;
    switch (type) {
    case CONFIG_TYPE_BOOL: ok = config_setting_set_bool(leaf, value.get<bool>() ? 1 : 0); break;
    case CONFIG_TYPE_INT: ok = config_setting_set_int(leaf, value.get<int>()); break;
    case CONFIG_TYPE_INT64: ok = config_setting_set_int64(leaf, value.get<long long>()); break;
    case CONFIG_TYPE_FLOAT: ok = config_setting_set_float(leaf, value.get<double>()); break;
    default: ok = config_setting_set_string(leaf, value.get_ref<const std::string &>().c_str()); break;
    }
    return ok == CONFIG_TRUE ? 0 : fail(-ENOMEM);
}

// Removes the setting at a checked key, a whole group included.
int RemoveKey(config_t *cfg, const std::vector<std::string> &parts) {
    config_setting_t *parent = config_root_setting(cfg);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = config_setting_get_member(parent, parts[i].c_str());
        if (parent == nullptr || !config_setting_is_group(parent)) return -ENOENT;
    }
    return config_setting_remove(parent, parts.back().c_str()) == CONFIG_TRUE ? 0 : -ENOENT;
}

// The file a save writes and what it keeps of the file it replaces.
struct SaveTarget {
    std::string path;
    bool exists = false;
    mode_t mode = 0644;  // a new file is readable by all, as the device's is
    uid_t uid = 0;
    gid_t gid = 0;
};

std::string FolderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows the symbolic links from the configuration file to the file they
// lead to (which need not exist yet), so that a save replaces that file and
// the links stay. -ELOOP for too many links, else -errno of lstat/readlink.
int ResolveSaveTarget(const std::string &path, SaveTarget *pTarget) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st = {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return -errno;
            pTarget->path = current;  // a new file; a missing folder fails when it is made
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            pTarget->path = current;
            pTarget->exists = true;
            pTarget->mode = st.st_mode & 07777;
            pTarget->uid = st.st_uid;
            pTarget->gid = st.st_gid;
            return 0;
        }
        if (hops == kMaxLinkHops) return -ELOOP;
        std::vector<char> buf(PATH_MAX);
        ssize_t n = 0;
        for (;;) {
            n = ::readlink(current.c_str(), buf.data(), buf.size());
            if (n < 0) return -errno;
            if (static_cast<size_t>(n) < buf.size()) break;
            buf.resize(buf.size() * 2);
        }
        std::string target(buf.data(), static_cast<size_t>(n));
        current = (!target.empty() && target[0] == '/') ? target : FolderOf(current) + "/" + target;
    }
}

// Writes the text next to the target, flushes it to the disk and only then
// renames it over the target, so that neither a reader nor a power cut ever
// meets half a file. config_write_file would not do: it ignores write errors,
// and a full disk would put a truncated file in place. The new file gets the
// old one's permission bits (and owner, where this process may give it away).
// -EIO when the text did not reach the disk whole, -errno when the temporary
// file can't be made (-ENOENT: no such folder) or renamed; the old file stays.
int WriteFileWhole(const SaveTarget &target, const char *text, size_t len) {
    std::string tmp = target.path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    if (target.exists && (target.uid != ::geteuid() || target.gid != ::getegid())) {
        if (::fchown(fd, target.uid, target.gid) != 0) {
            // Only root may give a file away: the file then belongs to this process.
        }
    }
    // After fchown, which clears the set-id bits. Should it fail, the file
    // stays private (mkstemp's 0600), never more open than it was.
    (void)::fchmod(fd, target.mode);
    int err = 0;
    for (size_t done = 0; err == 0 && done < len;) {
        ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            err = -EIO;
        else
            done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = -EIO;
    if (::close(fd) != 0 && err == 0) err = -EIO;
    if (err == 0 && ::rename(name.data(), target.path.c_str()) != 0) err = -errno;
    if (err != 0) ::unlink(name.data());
    return err;
}

int SaveConfig(CfgStore &s) {
    std::lock_guard<std::mutex> saveGuard(s.saveLock);
    MallocText text;
    size_t len = 0;
    {
        // The file is written from this copy after the lock is released, so
        // that the getters never wait for the disk.
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.main) return -ENODATA;
        if (int err = Serialize(s.main.get(), &text, &len)) return err;
    }
    // Only a text that loads again replaces the file: libconfig writes some
    // values it cannot read back (an infinite number read from the file).
    {
        ConfigPtr check = NewConfig();
        if (!check) return -ENOMEM;
        if (config_read_string(check.get(), text.get()) != CONFIG_TRUE) return -EINVAL;
    }
    SaveTarget target;
    if (int err = ResolveSaveTarget(zel::DevicePath(zel::kCompanionCfgFile), &target)) return err;
    return WriteFileWhole(target, text.get(), len);
}

// The key of a set or remove command: {"key": "Global.Log.Level", ...}.
int CommandKey(const nlohmann::json &doc, std::vector<std::string> *pParts) {
    if (!doc.is_object()) return -EINVAL;
    auto it = doc.find("key");
    if (it == doc.end() || !it->is_string()) return -EINVAL;
    return SplitCommandKey(it->get_ref<const std::string &>(), pParts);
}

int ProcessCommand(int busCmd, const char *pJsonStr) {
    CfgStore &s = Store();
    if (busCmd == kCfgCmdReload) return CfgFileInit();
    if (busCmd != kCfgCmdSet && busCmd != kCfgCmdRemove && busCmd != kCfgCmdSave) return -ENOTSUP;

    if (busCmd == kCfgCmdSave) return SaveConfig(s);

    if (pJsonStr == nullptr) return -EINVAL;
    nlohmann::json doc = nlohmann::json::parse(pJsonStr, nullptr, false);
    std::vector<std::string> parts;
    if (int err = CommandKey(doc, &parts)) return err;

    if (busCmd == kCfgCmdRemove) {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.main) return -ENOENT;
        int err = RemoveKey(s.main.get(), parts);
        if (err == 0) SweepTextsLocked(s);
        return err;
    }
    auto value = doc.find("value");
    if (value == doc.end()) return -EINVAL;
    int type = LeafType(*value);
    if (type == CONFIG_TYPE_NONE) return -EINVAL;
    std::lock_guard<std::mutex> guard(s.lock);
    // A change before any file was loaded starts an in-memory configuration.
    if (!s.main) s.main = NewConfig();
    if (!s.main) return -ENOMEM;
    return SetKey(s.main.get(), parts, *value, type);
}

}  // namespace

// Configuration commands from another module, 2304 to 2309:
//   2304 set     {"key": "Global.Log.Level", "value": 287}: sets one scalar (integer,
//                boolean, number or text) in the loaded configuration, in memory
//   2305 remove  {"key": "Global.Log.Level"}: removes it from memory
//   2306 reload  (text ignored): loads the files again, as CfgFileInit
//   2307 save    (text ignored): writes the configuration in memory to the file
//                (through symbolic links, keeping the file's permission bits)
//   2308, 2309   reserved: -ENOTSUP
// A key of a set or remove is 1 to kMaxKeyDepth (16) names joined by dots, each
// a letter or '*' and then letters, digits, '-', '_' or '*', never "true" or
// "false" in any case.
// Returns 0, or -EINVAL for a sender outside the module table, a command outside
// the range, a malformed text, a key outside those rules, a value that is not
// a scalar or a number the file can't hold, or a save whose text would not
// load again (the file stays); -ENOENT for a key that is not there and for a
// save into a folder that does not exist; -ENODATA for a save with nothing
// loaded; -EIO for a save that did not reach the disk whole; -ELOOP for too
// many symbolic links; another -errno of the file system; -ENOMEM.
int OnCfgMsgProcess(int srcModId, int busCmd, const char *pJsonStr) {
    return zel::Guarded(-ENOMEM, -EINVAL, [&] {
        if (!zel::ValidModuleId(srcModId)) return -EINVAL;
        if (busCmd < kCfgCmdFirst || busCmd > kCfgCmdLast) return -EINVAL;
        return ProcessCommand(busCmd, pJsonStr);
    });
}
